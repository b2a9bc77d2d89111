// The crash marker: last-crash.json in the data directory records the last fatal failure of the worker (kind
// "panic") or of an engine process (kind "sidecar"), so the panel can show it after a restart and send it as
// a crash report. Only the last crash is kept. Every text in it has passed the redactor.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/time.hpp"

namespace sorvin {

inline constexpr std::string_view kAppVersion = SORVIN_APP_VERSION;
// The platform value the backend reads; it stays as the backend expects it on every build.
inline constexpr std::string_view kCrashOs = "windows";
inline constexpr std::string_view kCrashKindPanic = "panic";
inline constexpr std::string_view kCrashKindSidecar = "sidecar";
inline constexpr std::size_t kMaxBacktraceLines = 20;

// Members in written order.
struct CrashMarker {
  std::string when;  // RFC 3339, UTC written "+00:00"
  std::string app_version;
  std::string os;
  std::string kind;
  std::string message;
  std::vector<std::string> backtrace;
  std::vector<std::string> sidecar_stderr_tail;

  bool operator==(const CrashMarker&) const = default;
};

// The body of a crash report, members in the order they are sent. `device_id` is filled by the sender.
struct CrashReportBody {
  std::string app_version;
  std::string os;
  std::string kind;
  std::string message;
  std::vector<std::string> backtrace;
  std::vector<std::string> log_tail;
  std::optional<std::string> device_id;

  bool operator==(const CrashReportBody&) const = default;
};

std::filesystem::path crash_marker_path();  // data_dir() / "last-crash.json"

// Builds the marker: the message and every stderr line redacted here, the backtrace lines kept as given
// (their producer redacts them).
CrashMarker build_crash_marker(SysTime when, std::string_view kind, std::string_view message,
                               std::vector<std::string> backtrace,
                               const std::vector<std::string>& stderr_tail);

// Builds a marker stamped now and writes last-crash.json (pretty, atomically), replacing any earlier one.
// Failures go to standard error only, never through the logger.
void write_crash_marker(std::string_view kind, std::string_view message, std::vector<std::string> backtrace,
                        const std::vector<std::string>& stderr_tail);

// The marker on disk; nullopt when it is missing, unreadable or not a valid marker. Reports nothing but a
// file that is not the person's own, which it moves aside.
std::optional<CrashMarker> read_crash_marker();

// Deletes last-crash.json; any failure, a missing file included, is ignored.
void clear_crash_marker();

// Deletes last-crash.json only while it still holds `expected` (the marker that was just sent), so a crash
// recorded meanwhile survives. True when that marker was deleted.
bool clear_crash_marker(const CrashMarker& expected);

// The report of a recorded crash, with the log tail of this moment; `device_id` left unset.
CrashReportBody crash_report_from_marker(const CrashMarker& marker);

std::expected<CrashMarker, JsonError> parse_crash_marker(std::string_view text);
Json crash_marker_to_json(const CrashMarker& marker);

// The report as sent: all seven members always written, in declared order; empty lists as [] and an unset
// `device_id` as null.
Json crash_report_body_json(const CrashReportBody& body);

}  // namespace sorvin
