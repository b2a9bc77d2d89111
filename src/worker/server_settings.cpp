/*
 * Fetches the account's settings and copies them into the shared state, and answers whether a
 * given moment is quiet. A pull sends its request with no lock held, writes the whole reply under
 * one later lock, and hands on the expired holds after that lock is gone. The window's times stay
 * text in the state and are parsed again at each check, so the pull's warnings and the check judge
 * them by the same parser. Only the pace goes further than the state, into the saved config.
 */
#include "worker/server_settings.hpp"

#include <date/tz.h>
#include <fmt/format.h>

#include <exception>
#include <vector>

#include "api/client.hpp"
#include "api/errors.hpp"
#include "config/config.hpp"
#include "logging/log.hpp"
#include "state/app.hpp"
#include "worker/expired_holds.hpp"
#include "worker/reachability.hpp"

namespace sorvin {
namespace {

using std::chrono::nanoseconds;

// Outside text in a log line: in double quotes, with quotes, backslashes and control characters escaped, so
// one value stays one line.
std::string log_quoted(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    // Plain char may be signed, and then the bytes of a non-ASCII letter would be negative and
    // pass the test for control characters below. As unsigned they are 0x80 or more and go out
    // unchanged.
    const auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

// Reads `n` digits (exactly) at `pos` into `value`.
bool digits(std::string_view text, std::size_t& pos, std::size_t n, std::uint32_t& value) {
  // On failure `pos` stays where it was, though `value` may hold the digits read so far. Callers
  // ask for at most 9 digits, and 999999999 still fits 32 bits.
  if (pos + n > text.size()) return false;
  value = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const char c = text[pos + i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  pos += n;
  return true;
}

bool is_digit(std::string_view text, std::size_t pos) {
  return pos < text.size() && text[pos] >= '0' && text[pos] <= '9';
}

// The zone of a window: its name when the database knows it, else UTC; none when not even UTC is there.
const date::time_zone* window_zone(const std::optional<std::string>& name) {
  try {
    // locate_zone throws on a name it doesn't know, so the fallback to UTC hangs on the catch and
    // not on a null result.
    return date::locate_zone(name ? *name : "UTC");
  } catch (const std::exception&) {
  }
  try {
    return date::locate_zone("UTC");
  } catch (const std::exception&) {
    return nullptr;
  }
}

bool zone_known(const std::string& name) {
  try {
    return date::locate_zone(name) != nullptr;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

std::optional<std::uint32_t> pace_for_profile(std::string_view profile) {
  if (profile == "slow") return 6;
  if (profile == "human") return 12;
  if (profile == "brisk") return 20;
  return std::nullopt;
}

std::optional<nanoseconds> parse_time_of_day(std::string_view text) {
  std::size_t pos = 0;
  std::uint32_t hour = 0;
  std::uint32_t minute = 0;
  std::uint32_t second = 0;
  // The second character decides the width of the hour: "7:30" has a colon there and reads one
  // digit, "07:30" reads two. "123:00" reads 12 and then fails, as the next character is no colon.
  if (!digits(text, pos, is_digit(text, 1) ? 2 : 1, hour) || hour > 23) return std::nullopt;
  if (pos >= text.size() || text[pos++] != ':') return std::nullopt;
  if (!digits(text, pos, 2, minute) || minute > 59) return std::nullopt;
  nanoseconds fraction{0};
  if (pos < text.size()) {
    if (text[pos++] != ':') return std::nullopt;
    if (!digits(text, pos, 2, second) || second > 59) return std::nullopt;
    if (pos < text.size()) {
      if (text[pos++] != '.') return std::nullopt;
      const std::size_t n = text.size() - pos;
      // Rules out a bare dot at the end ("10:00:00.") and keeps the value within 32 bits.
      if (n < 1 || n > 9) return std::nullopt;
      std::uint32_t value = 0;
      if (!digits(text, pos, n, value)) return std::nullopt;
      // Scales the digits to nanoseconds: in ".5" n is 1, so 5 is multiplied by ten eight times
      // and gives 500000000.
      for (std::size_t i = n; i < 9; ++i) value *= 10;
      fraction = nanoseconds{value};
    }
  }
  return std::chrono::hours{hour} + std::chrono::minutes{minute} + std::chrono::seconds{second} + fraction;
}

bool in_quiet_window(const std::optional<QuietHours>& window, SysTime at) {
  if (!window || !window->start || !window->end) return false;
  const auto start = parse_time_of_day(*window->start);
  const auto end = parse_time_of_day(*window->end);
  if (!start || !end) return true;
  if (*start == *end) return false;

  nanoseconds t{0};
  if (const date::time_zone* zone = window_zone(window->timezone)) {
    // Taking away the start of the local day leaves the time a wall clock shows there, which is
    // what the window's ends are written in.
    const auto local = zone->to_local(at);
    t = local - date::floor<date::days>(local);
  } else {
    t = at - date::floor<date::days>(at);
  }
  // The start belongs to the window and the end doesn't, so 09:00 to 17:00 is over at 17:00
  // exactly.
  if (*start < *end) return *start <= t && t < *end;
  // A start later than the end means the window runs over midnight. With 22:00 to 07:00, 23:30
  // passes the first test, 06:59 the second, and 12:00 neither.
  return t >= *start || t < *end;
}

bool in_quiet_hours(const AppState& state, const Clock& clock) {
  return in_quiet_window(state.quiet_window, server_now(state, clock));
}

void pull_config(App& app) {
  std::optional<BackendClient> client;
  {
    StateGuard state = app.state->lock();
    if (!state->paired()) return;
    // Taken while the lock is held, so the request can run after the guard is gone.
    client.emplace(state->client);
  }
  auto reply = post_queue_state(*client, kQueueActionPullConfig);
  // A failed request leaves before the state is touched, so the settings of the last good pull
  // stay in force.
  if (!reply) {
    log::warn(kWorkerLogTarget, "could not pull config: {}", reply.error().code());
    return;
  }

  {
    StateGuard state = app.state->lock();
    state->paused = reply->paused;
    state->auto_mode = reply->auto_mode;
    state->offline = false;
    state->quiet_window = reply->quiet_hours;
    // These checks only log. The window is stored above as it came, and in_quiet_window makes the
    // same choices each time it is asked.
    if (const auto& q = state->quiet_window; q && q->start && q->end) {
      if (!parse_time_of_day(*q->start) || !parse_time_of_day(*q->end)) {
        log::warn(kWorkerLogTarget,
                  "quiet hours could not be parsed (start={} end={}); treating the window as ACTIVE (no new "
                  "fills) until this is fixed",
                  log_quoted(*q->start), log_quoted(*q->end));
      } else if (q->timezone && !zone_known(*q->timezone)) {
        log::warn(kWorkerLogTarget, "quiet hours name an unknown time zone {}; the window is read in UTC",
                  log_quoted(*q->timezone));
      }
    }
    state->ats_hold_windows = reply->ats_hold_windows;
    if (reply->pace_profile) {
      const std::string& profile = *reply->pace_profile;
      // The unknown name is tested first, so `*pace` has a value in the branches after it.
      if (auto pace = pace_for_profile(profile); !pace) {
        log::warn(kWorkerLogTarget, "unknown pace profile {}; leaving pace alone", log_quoted(profile));
      } else if (state->config.pace_chosen_here) {
        log::info(kWorkerLogTarget, "account pace is {}; this device's own pace stands", profile);
      } else if (state->config.pace_per_hour != *pace) {
        log::info(kWorkerLogTarget, "adopting the account's pace: {} ({}/h)", profile, *pace);
        state->config.pace_per_hour = *pace;
        save_config(state->config);
      }
    }
    log::info(kWorkerLogTarget, "config: paused={} auto_mode={} held={} poll={}s quiet={} ats_windows={}",
              reply->paused, reply->auto_mode, reply->held_count, reply->poll_interval_seconds,
              in_quiet_hours(*state, app.clock), state->ats_hold_windows.size());
  }

  // `reply` is local to this function, so its holds can still be read with the state unlocked.
  for (const ExpiredHold& hold : reply->expired_holds) {
    recover_expired_hold(app, hold.hold_id, hold.pick_id, hold.refill_count);
  }
}

}  // namespace sorvin
