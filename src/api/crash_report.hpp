// The crash report ("worker-crash-report"): a recorded crash or a failure of the panel's front end, sent once
// when the person agrees. One attempt, no retry; the caller gets the failure's code text.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "common/json.hpp"
#include "crashlog/crash_marker.hpp"

namespace sorvin {

class BackendClient;

inline constexpr std::string_view kCrashKindFrontend = "frontend";

struct CrashReportResponse {
  bool ok = false;  // not used: any reply that reads is a success

  static std::expected<CrashReportResponse, JsonError> from_json(const Json& value);
};

// Sends `body` with its `device_id` replaced by `device_id` (the setting at the time of sending, copied by
// the caller together with the client). Without a device token: "E_DEVICE_TOKEN_INVALID" and nothing is sent.
// On failure: the ApiError's code ("E_UNREACHABLE", "E_INTERNAL", or the refusal's code).
std::expected<void, std::string> post_crash_report(const BackendClient& client, CrashReportBody body,
                                                   std::optional<std::string> device_id);

}  // namespace sorvin
