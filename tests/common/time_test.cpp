/*
 * Checks RFC 3339 formatting and parsing of nanosecond time points, and the reduction of such
 * points to whole Unix seconds. Expected values are raw nanosecond counts from the epoch, so no
 * second date library is involved. Tables drive the accepted and refused texts, and each formatted
 * text is also parsed back to the same count. Particular attention goes to instants before 1970
 * and to both ends of the 64-bit range, where rounding and overflow mistakes show up.
 */
#include "common/time.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <ostream>
#include <string>

namespace sorvin {
namespace time_test {
namespace {

// Builds an instant from its distance to 1970-01-01T00:00:00Z. Negative counts lie before it.
SysTime at_ns(std::int64_t ns) {
  return SysTime{std::chrono::nanoseconds{ns}};
}

// Nanoseconds in one second. Products with it must stay within 64 bits, which limits the seconds
// to about 9.2 billion either way.
constexpr std::int64_t kSec = 1'000'000'000;

// The name becomes part of the test's own name, so it must be unique and use only letters, digits
// and underscores.
struct FormatCase {
  const char* name;
  std::int64_t ns;
  UtcSuffix suffix;
  const char* expected;
};

class FormatRfc3339 : public testing::TestWithParam<FormatCase> {};

TEST_P(FormatRfc3339, FormatsAndParsesBack) {
  const FormatCase& c = GetParam();
  const std::string text = format_rfc3339(at_ns(c.ns), c.suffix);
  EXPECT_EQ(text, c.expected);
  auto back = parse_rfc3339(text);
  ASSERT_TRUE(back.has_value()) << back.error().message;
  // Compares the full count, so a digit lost in either direction is noticed.
  EXPECT_EQ(back->time_since_epoch().count(), c.ns);
}

// As nanoseconds these limits reach roughly 292 years to each side of 1970, that is from 1677 to
// 2262.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// The fraction is left out when zero and otherwise has 3, 6 or 9 digits, the fewest that hold the
// value: half a second prints as .500, one nanosecond as .000000001. Before the epoch the seconds
// round down and the fraction stays positive: -1 ns is second -1 plus 999,999,999 ns, hence
// 23:59:59.999999999 on the previous day.
INSTANTIATE_TEST_SUITE_P(
    Cases, FormatRfc3339,
    testing::Values(FormatCase{"epoch", 0, UtcSuffix::Z, "1970-01-01T00:00:00Z"},
                    FormatCase{"epoch_plus_zero", 0, UtcSuffix::PlusZero, "1970-01-01T00:00:00+00:00"},
                    FormatCase{"millis", 123'000'000, UtcSuffix::Z, "1970-01-01T00:00:00.123Z"},
                    FormatCase{"micros", 123'456'000, UtcSuffix::Z, "1970-01-01T00:00:00.123456Z"},
                    FormatCase{"one_nano", 1, UtcSuffix::Z, "1970-01-01T00:00:00.000000001Z"},
                    FormatCase{"nanos_plus_zero", 1'700'000'000 * kSec + 123'456'789, UtcSuffix::PlusZero,
                               "2023-11-14T22:13:20.123456789+00:00"},
                    FormatCase{"one_nano_before_epoch", -1, UtcSuffix::Z, "1969-12-31T23:59:59.999999999Z"},
                    FormatCase{"one_second_before_epoch", -kSec, UtcSuffix::Z, "1969-12-31T23:59:59Z"},
                    FormatCase{"half_second_before_epoch", -kSec / 2, UtcSuffix::Z,
                               "1969-12-31T23:59:59.500Z"},
                    FormatCase{"day_and_a_nano_before", -86'400 * kSec - 1, UtcSuffix::Z,
                               "1969-12-30T23:59:59.999999999Z"},
                    FormatCase{"leap_day", 951'782'400 * kSec, UtcSuffix::Z, "2000-02-29T00:00:00Z"},
                    // The ends of the nanosecond time point, where day arithmetic must not overflow.
                    FormatCase{"latest", kMax, UtcSuffix::Z, "2262-04-11T23:47:16.854775807Z"},
                    FormatCase{"earliest", kMin, UtcSuffix::Z, "1677-09-21T00:12:43.145224192Z"}),
    [](const testing::TestParamInfo<FormatCase>& info) { return std::string(info.param.name); });

// Several texts may share one instant, because the offset is resolved and not kept.
struct ParseCase {
  const char* text;
  std::int64_t ns;  // expected UTC instant
};

// GoogleTest finds this overload by argument type and shows the text, where it would otherwise
// dump the struct's bytes.
void PrintTo(const ParseCase& c, std::ostream* os) {
  *os << c.text;
}

class ParseRfc3339Accepts : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseRfc3339Accepts, YieldsUtcInstant) {
  auto got = parse_rfc3339(GetParam().text);
  // Stops here on a refusal, since reading the value of a failed result below would be invalid.
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(got->time_since_epoch().count(), GetParam().ns);
}

// In seconds, so whole days and offsets can be added before multiplying by kSec.
constexpr std::int64_t k2024 = 1'704'067'200;  // 2024-01-01T00:00:00Z

// The offset is subtracted from the local time: 05:30 at +05:30 is 00:00 UTC, and 16:00 on the day
// before at -08:00 is 24:00, the same midnight. With +23:59, 23:59:59 leaves 59 seconds. Fraction
// digits count from the left, so .1 is 100,000,000 ns and .1234567 is 123,456,700 ns. February 29
// is 31 + 28 = 59 days after January 1, and noon adds 43,200 seconds. Lower-case t and z are
// accepted as well.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseRfc3339Accepts,
    testing::Values(ParseCase{"2024-01-01T00:00:00Z", k2024* kSec},
                    ParseCase{"2024-01-01t00:00:00z", k2024* kSec},
                    ParseCase{"2024-01-01T00:00:00+00:00", k2024* kSec},
                    ParseCase{"2024-01-01T00:00:00-00:00", k2024* kSec},
                    ParseCase{"2024-01-01T05:30:00+05:30", k2024* kSec},
                    ParseCase{"2023-12-31T16:00:00-08:00", k2024* kSec},
                    ParseCase{"2024-01-01T23:59:59+23:59", (k2024 + 59) * kSec},
                    ParseCase{"2024-01-01T00:00:00.1Z", k2024* kSec + 100'000'000},
                    ParseCase{"2024-01-01T00:00:00.12Z", k2024* kSec + 120'000'000},
                    ParseCase{"2024-01-01T00:00:00.123Z", k2024* kSec + 123'000'000},
                    ParseCase{"2024-01-01T00:00:00.1234Z", k2024* kSec + 123'400'000},
                    ParseCase{"2024-01-01T00:00:00.12345Z", k2024* kSec + 123'450'000},
                    ParseCase{"2024-01-01T00:00:00.123456Z", k2024* kSec + 123'456'000},
                    ParseCase{"2024-01-01T00:00:00.1234567Z", k2024* kSec + 123'456'700},
                    ParseCase{"2024-01-01T00:00:00.12345678Z", k2024* kSec + 123'456'780},
                    ParseCase{"2024-01-01T00:00:00.123456789Z", k2024* kSec + 123'456'789},
                    ParseCase{"2024-01-01T05:30:00.5+05:30", k2024* kSec + 500'000'000},
                    ParseCase{"1969-12-31T23:59:59.999999999Z", -1},
                    ParseCase{"2024-02-29T12:00:00Z", (k2024 + 59 * 86'400 + 43'200) * kSec},
                    ParseCase{"2000-02-29T00:00:00Z", 951'782'400 * kSec}));

// Holds texts that must be turned down as a whole, with no partial result.
class ParseRfc3339Refuses : public testing::TestWithParam<const char*> {};

TEST_P(ParseRfc3339Refuses, WithMessageThatOmitsInput) {
  const std::string text = GetParam();
  auto got = parse_rfc3339(text);
  // If a text is accepted by mistake, the failure output shows which instant it was taken for.
  ASSERT_FALSE(got.has_value()) << format_rfc3339(*got);
  EXPECT_FALSE(got.error().message.empty());
  // Searching for an empty text always succeeds at position 0, so the check below would fail for
  // that case whatever the message says.
  if (!text.empty()) {
    EXPECT_EQ(got.error().message.find(text), std::string::npos) << got.error().message;
  }
}

// The texts cover wrong shape, fields out of range, days the calendar lacks, and stray characters
// at either end. The last two are well formed but do not fit: the year 9999 would need about
// 2.5e20 ns, while the 64-bit maximum is about 9.2e18. A leap second is refused too, although RFC
// 3339 allows it.
INSTANTIATE_TEST_SUITE_P(Cases, ParseRfc3339Refuses,
                         testing::Values("",                                 // empty
                                         "2024-01-01",                       // no time
                                         "2024-01-01T00:00:00",              // no zone
                                         "2024-01-01T00:00Z",                // no seconds
                                         "24-01-01T00:00:00Z",               // two-digit year
                                         "02024-01-01T00:00:00Z",            // five-digit year
                                         "2024-1-01T00:00:00Z",              // one-digit month
                                         "2024-01-01 00:00:00Z",             // space separator
                                         "2024-02-30T00:00:00Z",             // no such day
                                         "2023-02-29T00:00:00Z",             // not a leap year
                                         "1900-02-29T00:00:00Z",             // century, not a leap year
                                         "2024-13-01T00:00:00Z",             // month 13
                                         "2024-00-10T00:00:00Z",             // month 0
                                         "2024-01-00T00:00:00Z",             // day 0
                                         "2024-01-01T24:00:00Z",             // hour 24
                                         "2024-01-01T00:60:00Z",             // minute 60
                                         "2024-01-01T23:59:60Z",             // leap second
                                         "2024-01-01T00:00:00.Z",            // empty fraction
                                         "2024-01-01T00:00:00.1234567890Z",  // ten fraction digits
                                         "2024-01-01T00:00:00Z ",            // trailing space
                                         " 2024-01-01T00:00:00Z",            // leading space
                                         "2024-01-01T00:00:00+24:00",        // offset hour 24
                                         "2024-01-01T00:00:00+05:60",        // offset minute 60
                                         "2024-01-01T00:00:00+0530",         // offset without colon
                                         "2024-01-01T00:00:00+05",           // offset without minutes
                                         "2024-01-01T00:00:00ZZ",            // trailing garbage
                                         "2024-01-01T00:00:00,5Z",           // comma fraction
                                         "2024-01-01T0a:00:00Z",             // letter in hour
                                         "9999-12-31T23:59:59Z",             // beyond the nanosecond range
                                         "1600-01-01T00:00:00Z"));           // before the nanosecond range

TEST(ParseRfc3339, RangeEdgesAreExact) {
  // The last and first representable instants parse; one nanosecond beyond does not.
  auto last = parse_rfc3339("2262-04-11T23:47:16.854775807Z");
  ASSERT_TRUE(last.has_value()) << last.error().message;
  EXPECT_EQ(last->time_since_epoch().count(), kMax);
  // One more than the maximum count. It must be refused, not wrapped round to a date in 1677.
  EXPECT_FALSE(parse_rfc3339("2262-04-11T23:47:16.854775808Z").has_value());
  // The harder end. The whole seconds here are -9,223,372,037, and that many seconds in
  // nanoseconds already lie below the minimum. Only adding the fraction of 145,224,192 ns brings
  // the sum back to exactly kMin, so a range check on the seconds alone would refuse a valid
  // instant.
  auto first = parse_rfc3339("1677-09-21T00:12:43.145224192Z");
  ASSERT_TRUE(first.has_value()) << first.error().message;
  EXPECT_EQ(first->time_since_epoch().count(), kMin);
  // One nanosecond less in the fraction puts the sum just below kMin.
  EXPECT_FALSE(parse_rfc3339("1677-09-21T00:12:43.145224191Z").has_value());
  // An offset can move an in-range local time out of range.
  EXPECT_FALSE(parse_rfc3339("2262-04-11T23:47:16-01:00").has_value());
}

// Integer division rounds towards zero and would put -1 ns in second 0. Rounding down gives -1, so
// every second covers the same length of time on both sides of the epoch.
TEST(UnixSeconds, FloorsTowardsPast) {
  EXPECT_EQ(unix_seconds(at_ns(0)), 0);
  EXPECT_EQ(unix_seconds(at_ns(kSec - 1)), 0);
  EXPECT_EQ(unix_seconds(at_ns(-1)), -1);
  // An exact negative second stays as it is, and one nanosecond earlier already belongs to second
  // -2.
  EXPECT_EQ(unix_seconds(at_ns(-kSec)), -1);
  EXPECT_EQ(unix_seconds(at_ns(-kSec - 1)), -2);
  // The minimum is about -9,223,372,036.85 seconds, which rounds down to ...037. The result is a
  // count of seconds, so it fits although the same value in nanoseconds would not.
  EXPECT_EQ(unix_seconds(at_ns(kMin)), -9'223'372'037);
  EXPECT_EQ(unix_seconds(at_ns(k2024 * kSec + 999'999'999)), k2024);
}

}  // namespace
}  // namespace time_test
}  // namespace sorvin
