/*
 * Builds one log record's text by appending to the caller's string; the returning form wraps the
 * appending one, so both give the same line.
 */
#include "logging/log_line.hpp"

#include <fmt/format.h>

#include <ctime>
#include <iterator>

namespace sorvin {

std::string_view level_name(log::Level level) {
  switch (level) {
    case log::Level::Off:
      return "OFF";
    case log::Level::Error:
      return "ERROR";
    case log::Level::Warn:
      return "WARN";
    case log::Level::Info:
      return "INFO";
    case log::Level::Debug:
      return "DEBUG";
    case log::Level::Trace:
      return "TRACE";
  }
  // Reached only by a value outside the enum, such as a cast integer.
  return "INFO";
}

std::string format_log_line(std::chrono::system_clock::time_point now, log::Level level,
                            std::string_view target, std::string_view message) {
  std::string out;
  append_log_line(out, now, level, target, message);
  return out;
}

void append_log_line(std::string& out, std::chrono::system_clock::time_point now, log::Level level,
                     std::string_view target, std::string_view message) {
  using namespace std::chrono;
  // Rounding down keeps the milliseconds within 0 to 999 even before 1970: -0.25 s gives second -1
  // and 750.
  const auto secs = floor<seconds>(now);
  const auto millis = duration_cast<milliseconds>(now - secs).count();
  const std::time_t t = system_clock::to_time_t(time_point_cast<system_clock::duration>(secs));
  std::tm local{};
  // Fills this call's own tm, so threads logging at once share no buffer.
  localtime_r(&t, &local);
  // tm counts years from 1900 and months from 0: 126 and 11 print as 2026-12.
  fmt::format_to(std::back_inserter(out), "[{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}] {:<5} {}: {}",
                 local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                 local.tm_sec, millis, level_name(level), target, message);
}

}  // namespace sorvin
