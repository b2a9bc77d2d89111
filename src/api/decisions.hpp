// The person's decisions on held forms ("worker-hold/decision", a long poll sent once and never retried),
// with the two relays a decision may carry to the engine (a code typed for an e-mail-code wall, reviewer
// edits to held fields), and the report of what the form showed after the edits ("worker-hold/edits-applied",
// retried).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/errors.hpp"
#include "common/json.hpp"

namespace sorvin {

class BackendClient;

// Status words the callers act on; any other status is ignored.
namespace decision_status {
inline constexpr std::string_view kSkipped = "skipped";
inline constexpr std::string_view kParked = "parked";
inline constexpr std::string_view kExpired = "expired";
inline constexpr std::string_view kClosed = "closed";
inline constexpr std::string_view kAbandoned = "abandoned";
inline constexpr std::string_view kApproved = "approved";
}  // namespace decision_status

struct WallCodeRelay {
  std::string type;
  std::string code;

  // The code is handed on only for type "wall_code".
  bool usable() const { return type == "wall_code"; }
  friend bool operator==(const WallCodeRelay&, const WallCodeRelay&) = default;
};

struct EditRelay {
  std::string edit_id;
  std::string field_id;
  std::optional<std::string> element_id;
  std::int64_t ordinal = 0;
  std::string label;
  std::string value;
  friend bool operator==(const EditRelay&, const EditRelay&) = default;
};

struct EditsRelay {
  std::string type;
  std::vector<EditRelay> edits;

  // The edits are taken only for type "edits" with at least one row.
  bool usable() const { return type == "edits" && !edits.empty(); }
  friend bool operator==(const EditsRelay&, const EditsRelay&) = default;
};

struct Decision {
  std::string hold_id;
  std::string pick_id;
  std::string status;
  std::string expires_at;
  std::int64_t refill_count = 0;
  bool decided = false;
  std::optional<WallCodeRelay> wall_code;
  std::optional<EditsRelay> edits;
  friend bool operator==(const Decision&, const Decision&) = default;
};

struct DecisionResponse {
  std::vector<Decision> decisions;
  std::string server_now;

  static std::expected<DecisionResponse, JsonError> from_json(const Json& value);
};

// The readers of the reply's records.
std::expected<WallCodeRelay, JsonError> read_wall_code_relay(const Json& value);
std::expected<EditRelay, JsonError> read_edit_relay(const Json& value);
std::expected<std::vector<EditRelay>, JsonError> read_edit_relays(const Json& list);
std::expected<EditsRelay, JsonError> read_edits_relay(const Json& value);
std::expected<Decision, JsonError> read_decision(const Json& value);
std::expected<std::vector<Decision>, JsonError> read_decisions(const Json& list);

Json decision_request_json(const std::vector<std::string>& hold_ids, std::uint32_t max_wait_seconds);

struct AppliedEdit {
  std::string edit_id;
  std::string readback_value;
};
Json edits_applied_request_json(std::string_view hold_id, const std::vector<AppliedEdit>& applied,
                                std::string_view idempotency_key);

struct EditsAppliedResponse {
  bool ok = false;
  std::int64_t applied_count = 0;
  std::string server_now;

  static std::expected<EditsAppliedResponse, JsonError> from_json(const Json& value);
};

// One attempt; the server may hold it open for up to `max_wait_seconds` (the client's whole-request time-out
// bounds it).
std::expected<DecisionResponse, ApiError> post_hold_decision(const BackendClient& client,
                                                             const std::vector<std::string>& hold_ids,
                                                             std::uint32_t max_wait_seconds);
std::expected<EditsAppliedResponse, ApiError> post_edits_applied(const BackendClient& client,
                                                                 std::string_view hold_id,
                                                                 const std::vector<AppliedEdit>& applied);

}  // namespace sorvin
