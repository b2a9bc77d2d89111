// What the person can do from the needs-you list to a parked pick: skip it, take it over, or answer its open
// question. Each goes through the user session with one repeat after a refused token.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "api/rpc.hpp"
#include "common/json.hpp"

namespace sorvin {

class ApiError;
class BackendClient;

// The reply of skip_pick and hand_off_pick: one object (a list of rows is refused).
struct PicksRow {
  std::string id;
  std::string status;
  std::optional<std::string> park_reason;

  static std::expected<PicksRow, JsonError> from_json(const Json& value);
  friend bool operator==(const PicksRow&, const PicksRow&) = default;
};

struct AnswerParkedResponse {
  bool ok = false;
  std::string pick_id;
  std::string status;
  bool replayed = false;
  std::optional<bool> remembered;
  std::optional<std::string> remember_refused;
  std::optional<std::uint32_t> remaining;

  static std::expected<AnswerParkedResponse, JsonError> from_json(const Json& value);
  friend bool operator==(const AnswerParkedResponse&, const AnswerParkedResponse&) = default;
};

// The panel's replies: every member, absent ones as null.
Json picks_row_json(const PicksRow& row);
Json answer_parked_response_json(const AnswerParkedResponse& reply);

// Argument objects (members in byte order of their names).
RpcArgs pick_id_args(std::string_view pick_id);
RpcArgs answer_parked_args(std::string_view pick_id, const std::optional<std::string>& question_id,
                           std::string_view value);

std::expected<PicksRow, ApiError> rpc_with_session(const BackendClient& client, std::string_view name,
                                                   const RpcArgs& arguments);
std::expected<PicksRow, ApiError> rpc_skip_pick(const BackendClient& client, std::string_view pick_id);
std::expected<PicksRow, ApiError> rpc_hand_off_pick(const BackendClient& client, std::string_view pick_id);
// `value` is already trimmed and 1 to 2000 bytes long (the panel command checks).
std::expected<AnswerParkedResponse, ApiError> rpc_answer_parked_question(
    const BackendClient& client, std::string_view pick_id, const std::optional<std::string>& question_id,
    std::string_view value);

}  // namespace sorvin
