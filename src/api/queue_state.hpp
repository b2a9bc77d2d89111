// The account's settings for this worker ("worker-queue/state"): read with "pull_config", and told of a pause
// or resume made on this computer. Applying the settings belongs to the job loops; this reads the records.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace sorvin {

class ApiError;
class BackendClient;

struct QuietHours {
  std::optional<std::string> start;
  std::optional<std::string> end;
  std::optional<std::string> timezone;

  static std::expected<QuietHours, JsonError> from_json(const Json& value);
  friend bool operator==(const QuietHours&, const QuietHours&) = default;
};

// How long one applicant-tracking system lets a filled form be held.
struct AtsHoldWindow {
  std::uint64_t window_seconds = 1200;
  bool stateless = false;
  bool keepalive_extends = false;

  static std::expected<AtsHoldWindow, JsonError> from_json(const Json& value);
  friend bool operator==(const AtsHoldWindow&, const AtsHoldWindow&) = default;
};

using AtsHoldWindows = std::map<std::string, AtsHoldWindow>;  // ordered by key

struct ExpiredHold {
  std::string hold_id;
  std::string pick_id;
  std::uint64_t refill_count = 0;

  static std::expected<ExpiredHold, JsonError> from_json(const Json& value);
  friend bool operator==(const ExpiredHold&, const ExpiredHold&) = default;
};

struct StateResponse {
  bool paused = false;
  std::optional<std::string> pace_profile;
  bool auto_mode = false;
  std::uint32_t held_count = 0;
  std::optional<QuietHours> quiet_hours;
  AtsHoldWindows ats_hold_windows;
  std::vector<ExpiredHold> expired_holds;
  std::uint64_t poll_interval_seconds = 20;

  static std::expected<StateResponse, JsonError> from_json(const Json& value);
  static JsonParseRules json_rules();
};

inline constexpr std::string_view kQueueActionPullConfig = "pull_config";
inline constexpr std::string_view kQueueActionPause = "pause";
inline constexpr std::string_view kQueueActionResume = "resume";

// The `ats_hold_windows` member shared by the state and pairing replies: absent gives the empty map.
AtsHoldWindows read_ats_hold_windows(Fields& f);

Json queue_state_request_json(std::string_view action);

std::expected<StateResponse, ApiError> post_queue_state(const BackendClient& client, std::string_view action);

}  // namespace sorvin
