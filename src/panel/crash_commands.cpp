/*
 * Carries crashes to the backend from two sources: the marker a crash left on disk, and a failure
 * the panel page reports itself. Both become a CrashReportBody and leave through send_report; only
 * the marker road deletes anything, and only after the send succeeded.
 */
#include "panel/crash_commands.hpp"

#include "api/crash_report.hpp"
#include "crashlog/file_logger.hpp"
#include "logging/redact.hpp"
#include "state/app.hpp"

namespace sorvin {

Json get_last_crash() {
  auto marker = read_crash_marker();
  return marker ? crash_marker_to_json(*marker) : Json(nullptr);
}

void dismiss_last_crash() {
  clear_crash_marker();
}

std::expected<void, std::string> send_report(App& app, CrashReportBody body) {
  BackendClient client = copy_backend_client(*app.state);
  // The lock is held just for this statement, so the request below runs without it and a slow
  // backend does not block the panel's state.
  std::optional<std::string> device_id = app.state->lock()->config.device_id;
  return post_crash_report(client, std::move(body), std::move(device_id));
}

std::expected<void, std::string> send_last_crash_report(App& app) {
  auto marker = read_crash_marker();
  if (!marker) return std::unexpected(std::string(kNoCrashRecorded));
  // A failed send returns here with the marker still in place, so the person can try again.
  if (auto sent = send_report(app, crash_report_from_marker(*marker)); !sent) return sent;
  // A crash recorded while the report was on its way is a new marker: it stays for the next card.
  clear_crash_marker(*marker);
  return {};
}

// For example "a\r\nb\n" gives "a" and "b", and "a\n\nb" keeps the empty line in the middle. A
// "\r" at the very end, with no "\n" after it, stays in its line.
std::vector<std::string> stack_lines(std::string_view stack) {
  std::vector<std::string> lines;
  while (!stack.empty()) {
    const std::size_t end = stack.find('\n');
    std::string_view line = stack.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
    if (end == std::string_view::npos) break;
    stack.remove_prefix(end + 1);
  }
  return lines;
}

CrashReportBody frontend_crash_report(std::string_view message, const std::optional<std::string>& stack) {
  CrashReportBody body;
  body.app_version = std::string(kAppVersion);
  body.os = std::string(kCrashOs);
  body.kind = std::string(kCrashKindFrontend);
  body.message = redact_text(message);
  if (stack) {
    for (std::string& line : stack_lines(*stack)) {
      // Checked before redacting, so lines past the limit cost no redaction.
      if (body.backtrace.size() == kMaxBacktraceLines) break;
      redact_in_place(line);
      body.backtrace.push_back(std::move(line));
    }
  }
  body.log_tail = log_tail();
  return body;
}

std::expected<void, std::string> send_crash_report(App& app, std::string_view message,
                                                   const std::optional<std::string>& stack) {
  return send_report(app, frontend_crash_report(message, stack));
}

}  // namespace sorvin
