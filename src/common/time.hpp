// RFC 3339 time stamps in UTC.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace sorvin {

using SysTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

enum class UtcSuffix { Z, PlusZero };  // "Z" or "+00:00"

// Formats `t` in UTC with 0, 3, 6 or 9 fraction digits: the fewest of those that keep the value exact.
std::string format_rfc3339(SysTime t, UtcSuffix suffix = UtcSuffix::Z);

struct TimeParseError {
  std::string message;  // never holds the input
};

// Strict RFC 3339: "YYYY-MM-DDTHH:MM:SS[.fraction](Z|z|+hh:mm|-hh:mm)", 'T' or 't', fraction of 1..9 digits,
// valid calendar date, leap second refused; the offset is applied so the result is UTC.
std::expected<SysTime, TimeParseError> parse_rfc3339(std::string_view text);
// The same, also with a space between date and time (which RFC 3339 allows too).
std::expected<SysTime, TimeParseError> parse_rfc3339_spaced(std::string_view text);

// `t + d`, saturating at the clock's ends instead of overflowing.
SysTime saturating_add(SysTime t, std::chrono::nanoseconds d);

// Whole seconds since the Unix epoch (floor).
std::int64_t unix_seconds(SysTime t);

}  // namespace sorvin
