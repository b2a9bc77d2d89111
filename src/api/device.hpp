// The worker endpoints about this computer itself: pairing ("worker-register"), revoking the pairing
// ("worker-register/revoke") and the heartbeat ("worker-heartbeat") with the commands it brings back.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/queue_state.hpp"
#include "api/session.hpp"
#include "common/json.hpp"

namespace sorvin {

class ApiError;
class BackendClient;

// The version the worker reports to the backend.
inline constexpr std::string_view kWorkerAppVersion = "0.1.39";
// The backend's contract names the platform; the value stays as the backend expects it on every system.
inline constexpr std::string_view kWorkerPlatform = "windows";
// The heartbeat reports at most this many saved job-site passwords.
inline constexpr std::uint32_t kMaxReportedPortalPasswords = 500;

struct PairResponse {
  std::string device_token;
  std::string device_id;
  std::string account_id;
  std::optional<WorkerSession> worker_session;
  AtsHoldWindows ats_hold_windows;
  std::uint64_t poll_interval_seconds = 20;

  static std::expected<PairResponse, JsonError> from_json(const Json& value);
  static JsonParseRules json_rules();
};

struct RevokeResponse {
  bool revoked = false;
  std::string server_now;

  static std::expected<RevokeResponse, JsonError> from_json(const Json& value);
};

struct WorkerCommand {
  std::string type;  // "set_paused", "refill_hold"; others are ignored by the heartbeat task
  std::optional<bool> paused;
  std::optional<std::string> hold_id;
  std::optional<std::string> pick_id;
  std::optional<std::uint64_t> refill_count;

  static std::expected<WorkerCommand, JsonError> from_json(const Json& value);
  friend bool operator==(const WorkerCommand&, const WorkerCommand&) = default;
};

struct HeartbeatResponse {
  bool paused = false;
  std::vector<WorkerCommand> commands;

  static std::expected<HeartbeatResponse, JsonError> from_json(const Json& value);
};

// The heartbeat's `state`, by index 0 to 3.
enum class HeartbeatState { Idle = 0, Filling = 1, Paused = 2, Error = 3 };
std::string_view heartbeat_state_name(HeartbeatState state);

// The typed pairing code trimmed of surrounding Unicode white space, when it is exactly six ASCII digits.
std::optional<std::string> normalize_pairing_code(std::string_view typed);

// Where the computer's name comes from; a seam so tests need not change the process environment.
struct DeviceNameSources {
  std::function<std::optional<std::string>(const char*)> env;  // a variable's value, when set
  std::function<std::optional<std::string>()> host_name;       // the system's host name, when known
};
DeviceNameSources system_device_name_sources();
// "COMPUTERNAME", else "HOSTNAME" (each as it is, when valid UTF-8), else the host name source's text
// (invalid bytes replaced, white space trimmed) when not blank, else "windows worker".
std::string device_name(const DeviceNameSources& sources = system_device_name_sources());

// Request bodies, in written order.
Json pair_request_json(std::string_view code, std::string_view device_name);
Json heartbeat_request_json(HeartbeatState state, std::uint32_t queue_depth, std::uint32_t held_count,
                            const std::optional<std::string>& error_code,
                            std::uint32_t portal_password_count);

// The pairing request's compact JSON text, members in written order (as pair_request_json writes them).
std::string pair_request_text(std::string_view code, std::string_view device_name);

// Pairing: one attempt, and the device token is never sent (even when the client holds one). Neither the
// code nor the token is left in freed memory.
std::expected<PairResponse, ApiError> post_pair(const BackendClient& client, std::string_view code,
                                                std::string_view device_name);
std::expected<RevokeResponse, ApiError> post_revoke(const BackendClient& client);
// Counts the job-site index's rows itself (capped at 500) and reports this worker's version.
std::expected<HeartbeatResponse, ApiError> post_heartbeat(const BackendClient& client, HeartbeatState state,
                                                          std::uint32_t queue_depth, std::uint32_t held_count,
                                                          const std::optional<std::string>& error_code);

}  // namespace sorvin
