// How a log record is written as a line: the file logger's lines and those said before it is installed.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "logging/log.hpp"

namespace sorvin {

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE" ("OFF" for Off).
std::string_view level_name(log::Level level);

// "[2026-12-13T19:31:42.123] INFO  target: message": local time, the level padded to five characters. Not yet
// redacted.
std::string format_log_line(std::chrono::system_clock::time_point now, log::Level level,
                            std::string_view target, std::string_view message);
// The same line appended to `out`.
void append_log_line(std::string& out, std::chrono::system_clock::time_point now, log::Level level,
                     std::string_view target, std::string_view message);

}  // namespace sorvin
