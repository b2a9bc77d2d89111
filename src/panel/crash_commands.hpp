// The crash card's commands: the recorded crash marker, forgetting it, sending it as a report, and sending
// a report of the panel page's own failure. None takes the state lock itself or pushes the panel state;
// each report is one request, never retried.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "crashlog/crash_marker.hpp"

namespace sorvin {

class App;

inline constexpr std::string_view kNoCrashRecorded = "E_NO_CRASH_RECORDED";

// The marker as JSON, or null.
Json get_last_crash();
void dismiss_last_crash();
// Sends the recorded marker; on success deletes it (only while the file still holds the marker sent).
std::expected<void, std::string> send_last_crash_report(App& app);
// Sends the report of a panel page failure; touches no marker.
std::expected<void, std::string> send_crash_report(App& app, std::string_view message,
                                                   const std::optional<std::string>& stack);

// The report of the panel page's failure: the message and the first 20 stack lines redacted.
CrashReportBody frontend_crash_report(std::string_view message, const std::optional<std::string>& stack);
// The stack's lines: split at "\n" with one "\r" before it dropped; text after the last line end is a line;
// a final line end adds none.
std::vector<std::string> stack_lines(std::string_view stack);

// Sends `body` with the App's client and device id, copied under the state lock.
std::expected<void, std::string> send_report(App& app, CrashReportBody body);

}  // namespace sorvin
