/*
 * Converts between nanosecond UTC instants and RFC 3339 text, and adds durations without wrapping.
 * Formatting splits the instant into floor seconds and a non-negative remainder, then takes day
 * and time of day from the seconds. Parsing goes the other way: a cursor walks the text left to
 * right, the fields are checked, the zone offset is subtracted, and the seconds are scaled to
 * nanoseconds with overflow checks. Malformed text comes back as an error value naming the rule it
 * broke.
 */
#include "common/time.hpp"

#include <array>
#include <cstdio>

namespace sorvin {
namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr std::int64_t kSecondsPerDay = 86'400;

// Floor division, so instants before 1970 land on the right second and day.
constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  // C++ division truncates toward zero, so an inexact quotient of mixed signs is one too high: -1
  // / 86'400 gives 0 and becomes -1.
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

struct SplitTime {
  std::int64_t seconds;  // floor seconds since the epoch
  std::int64_t nanos;    // 0 .. 999'999'999
};

// Done on the raw count: chrono's floor<days> would overflow near the ends of the nanosecond range.
SplitTime split(SysTime t) {
  const std::int64_t ns = t.time_since_epoch().count();
  std::int64_t secs = ns / kNanosPerSecond;
  std::int64_t rem = ns % kNanosPerSecond;
  // One nanosecond before the epoch gives 0 seconds and remainder -1, which becomes second -1 plus
  // 999'999'999 ns.
  if (rem < 0) {
    rem += kNanosPerSecond;
    --secs;
  }
  return {secs, rem};
}

}  // namespace

std::int64_t unix_seconds(SysTime t) {
  return split(t).seconds;
}

std::string format_rfc3339(SysTime t, UtcSuffix suffix) {
  using namespace std::chrono;
  const SplitTime st = split(t);
  const std::int64_t day = floor_div(st.seconds, kSecondsPerDay);
  // Since the day was floored, this stays within 0 .. 86'399: second -1 is day -1 and 86'399,
  // printed as 23:59:59.
  const std::int64_t sod = st.seconds - day * kSecondsPerDay;
  const year_month_day ymd{sys_days{days{day}}};

  std::array<char, 64> buf{};
  int n = std::snprintf(buf.data(), buf.size(), "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                        static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                        static_cast<int>(sod / 3600), static_cast<int>(sod / 60 % 60),
                        static_cast<int>(sod % 60));
  std::string out(buf.data(), static_cast<std::size_t>(n));

  if (st.nanos != 0) {
    // Zero padding keeps the place value: 120'000'000 ns prints as .120, while 1'500 ns needs all
    // nine digits, .000001500.
    if (st.nanos % 1'000'000 == 0) {
      n = std::snprintf(buf.data(), buf.size(), ".%03d", static_cast<int>(st.nanos / 1'000'000));
    } else if (st.nanos % 1'000 == 0) {
      n = std::snprintf(buf.data(), buf.size(), ".%06d", static_cast<int>(st.nanos / 1'000));
    } else {
      n = std::snprintf(buf.data(), buf.size(), ".%09d", static_cast<int>(st.nanos));
    }
    out.append(buf.data(), static_cast<std::size_t>(n));
  }
  out += suffix == UtcSuffix::Z ? "Z" : "+00:00";
  return out;
}

namespace {

class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}

  bool at_end() const { return pos_ == text_.size(); }
  char peek() const { return at_end() ? '\0' : text_[pos_]; }

  // Reads exactly `count` decimal digits.
  bool digits(std::size_t count, int& value) {
    // `pos_` never passes the end, so the subtraction cannot wrap. On failure neither `pos_` nor
    // `value` changes, which lets the fraction loop stop at the first non-digit and leave it for
    // the zone check.
    if (text_.size() - pos_ < count) return false;
    int v = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const char c = text_[pos_ + i];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    pos_ += count;
    value = v;
    return true;
  }

  bool literal(char c) {
    if (at_end() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }

  bool one_of(char a, char b) { return literal(a) || literal(b); }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

std::unexpected<TimeParseError> fail(const char* why) {
  return std::unexpected(TimeParseError{why});
}

}  // namespace

std::expected<SysTime, TimeParseError> parse_rfc3339(std::string_view text) {
  using namespace std::chrono;
  Cursor in(text);
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!in.digits(4, year) || !in.literal('-') || !in.digits(2, month) || !in.literal('-') ||
      !in.digits(2, day)) {
    return fail("time stamp: malformed date (expected YYYY-MM-DD)");
  }
  if (!in.one_of('T', 't')) return fail("time stamp: expected 'T' between date and time");
  if (!in.digits(2, hour) || !in.literal(':') || !in.digits(2, minute) || !in.literal(':') ||
      !in.digits(2, second)) {
    return fail("time stamp: malformed time of day (expected hh:mm:ss)");
  }

  std::int64_t nanos = 0;
  if (in.literal('.')) {
    int digit = 0;
    int count = 0;
    while (in.digits(1, digit)) {
      // Checked before the digit is added, so `nanos` stays below one second.
      if (++count > 9) return fail("time stamp: more than 9 fraction digits");
      nanos = nanos * 10 + digit;
    }
    if (count == 0) return fail("time stamp: empty fraction");
    // Scales a short fraction up to nanoseconds: ".5" reads as 5 and is multiplied by ten eight
    // times, giving 500'000'000.
    for (int i = count; i < 9; ++i) nanos *= 10;
  }

  std::int64_t offset_seconds = 0;
  if (!in.one_of('Z', 'z')) {
    int sign = 0;
    if (in.literal('+')) {
      sign = 1;
    } else if (in.literal('-')) {
      sign = -1;
    } else {
      return fail("time stamp: missing time zone (expected Z or +hh:mm)");
    }
    int off_h = 0, off_m = 0;
    if (!in.digits(2, off_h) || !in.literal(':') || !in.digits(2, off_m)) {
      return fail("time stamp: malformed time zone offset (expected +hh:mm)");
    }
    if (off_h > 23 || off_m > 59) return fail("time stamp: time zone offset out of range");
    offset_seconds = sign * (static_cast<std::int64_t>(off_h) * 3600 + off_m * 60);
  }
  if (!in.at_end()) return fail("time stamp: unexpected characters after the time zone");

  const year_month_day ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                           std::chrono::day{static_cast<unsigned>(day)}};
  // Must come before the `sys_days` conversion, which would turn a date such as 30 February into a
  // day in March instead of failing.
  if (!ymd.ok()) return fail("time stamp: no such calendar date");
  if (hour > 23 || minute > 59 || second > 59) return fail("time stamp: time of day out of range");

  const std::int64_t day_number = sys_days{ymd}.time_since_epoch().count();
  // Local time minus its offset is UTC: 01:00 at +02:00 becomes 23:00 on the previous day.
  // Four-digit years cannot overflow here; only the scaling to nanoseconds can.
  const std::int64_t seconds =
      day_number * kSecondsPerDay + hour * 3600 + minute * 60 + second - offset_seconds;
  // Nanosecond time points reach only from 1677 to 2262.
  // Borrow a second for negative instants so the product stays in range at the far end.
  std::int64_t whole = seconds;
  std::int64_t part = nanos;
  // The earliest instant is second -9'223'372'037 plus 145'224'192 ns, and that second alone
  // overflows when scaled. Borrowing makes it -9'223'372'036 and -854'775'808, which fits exactly.
  if (whole < 0 && part > 0) {
    whole += 1;
    part -= kNanosPerSecond;
  }
  std::int64_t total = 0;
  // The addition needs its own check: second 9'223'372'036 scales without overflow, but a fraction
  // above 854'775'807 ns does not fit.
  if (__builtin_mul_overflow(whole, kNanosPerSecond, &total) || __builtin_add_overflow(total, part, &total)) {
    return fail("time stamp: outside the supported range (1677-09-21 to 2262-04-11)");
  }
  return SysTime{nanoseconds{total}};
}

std::expected<SysTime, TimeParseError> parse_rfc3339_spaced(std::string_view text) {
  // Index 10 is the character just after YYYY-MM-DD; the length test comes first so that it
  // exists.
  if (text.size() <= 10 || text[10] != ' ') return parse_rfc3339(text);
  std::string with_t(text);
  with_t[10] = 'T';
  return parse_rfc3339(with_t);
}

SysTime saturating_add(SysTime t, std::chrono::nanoseconds d) {
  SysTime::rep sum = 0;
  if (__builtin_add_overflow(t.time_since_epoch().count(),
                             std::chrono::duration_cast<SysTime::duration>(d).count(), &sum)) {
    // A sum overflows only when both operands have the same sign, so the sign of `d` tells which
    // end was crossed.
    return d.count() > 0 ? SysTime::max() : SysTime::min();
  }
  return SysTime{SysTime::duration{sum}};
}

}  // namespace sorvin
