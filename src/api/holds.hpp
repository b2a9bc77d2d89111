// The hold endpoints ("worker-hold/..."): holding a filled form for the person's approval, holding it again
// after it expired, a fresh screenshot target, parking a pick that cannot go on without the person, and the
// e-mail-code wall met on a held form. Every body is written byte-exact (member order, null versus left out);
// every call goes through the retried pipeline with one idempotency key per call.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/errors.hpp"
#include "api/picks.hpp"
#include "common/json.hpp"
#include "records/engine_result.hpp"

namespace sorvin {

class BackendClient;

// The filled-field rows of a hold body, in the engine's order; an empty list is an empty array.
Json write_hold_fields(const std::vector<HoldField>& rows);

// `gates` of a hold body: a copy of engine.gates when `engine` is an object holding it, else {}.
Json hold_gates(const Json& engine);
// `all_gates_pass` of a hold body: engine.all_gates_pass when it is a JSON boolean, else false.
bool hold_all_gates_pass(const Json& engine);

struct HoldOpenRequest {
  std::string pick_id;
  std::vector<HoldField> fields;
  std::optional<std::string> resume_filename;
  std::optional<std::string> resume_format;
  Json gates = Json::object();
  bool all_gates_pass = false;
  std::string snapshot_sha256;  // empty when the engine gave none

  // The request for a fill's held form.
  static HoldOpenRequest from_outcome(std::string pick_id, const RunOutcome& outcome);
};
Json hold_open_request_json(const HoldOpenRequest& request, std::string_view idempotency_key);

struct HoldOpenResponse {
  std::string hold_id;
  std::string expires_at;
  std::string server_now;
  std::string upload_url;

  static std::expected<HoldOpenResponse, JsonError> from_json(const Json& value);
};

struct HoldRefillRequest {
  std::string hold_id;
  std::string idempotency_key;                   // the caller's, new for every call
  std::optional<std::vector<HoldField>> fields;  // left out when none
  std::string snapshot_sha256;                   // may be empty
};
Json hold_refill_request_json(const HoldRefillRequest& request);

struct HoldRefillResponse {
  std::string hold_id;
  std::string expires_at;
  std::int64_t refill_count = 0;
  std::string server_now;
  std::optional<PullPick> pull_item;

  static std::expected<HoldRefillResponse, JsonError> from_json(const Json& value);
  static JsonParseRules json_rules();
};

struct ParkRequest {
  std::string pick_id;
  std::string park_reason;
  // What the engine reported about the wall or question; its own `park_reason` is not sent.
  std::optional<ParkInfo> info;
  std::optional<std::string> portal_host;
};
Json park_request_json(const ParkRequest& request, std::string_view idempotency_key);

struct CodeWallRequest {
  std::string hold_id;
};
inline constexpr std::string_view kEmailCodeWall = "email_code_wall";
Json code_wall_request_json(const CodeWallRequest& request, std::string_view idempotency_key);

struct CodeWallResponse {
  std::string hold_id;
  std::string status;
  std::string code_expires_at;
  std::string server_now;

  static std::expected<CodeWallResponse, JsonError> from_json(const Json& value);
};

std::expected<HoldOpenResponse, ApiError> post_hold_open(const BackendClient& client,
                                                         const HoldOpenRequest& request);
std::expected<HoldRefillResponse, ApiError> post_hold_refill(const BackendClient& client,
                                                             const HoldRefillRequest& request);
// The reply as any JSON value; see snapshot_upload_url.
std::expected<Json, ApiError> post_snapshot_url(const BackendClient& client, std::string_view hold_id);
// The reply's `upload_url` when the reply is an object holding it as a text.
std::optional<std::string> snapshot_upload_url(const Json& reply);
// Any 2xx is success; the reply is not read.
std::expected<void, ApiError> post_park(const BackendClient& client, const ParkRequest& request);
std::expected<CodeWallResponse, ApiError> post_code_wall(const BackendClient& client,
                                                         const CodeWallRequest& request);

// The bytes of the screenshot the engine names for upload. The engine's path is taken only when it leads
// (links resolved) to a regular file inside the pick's own shots folder, so an engine cannot make the worker
// upload any other file; a relative path is taken inside that folder. The error text says why not.
inline constexpr std::size_t kMaxSnapshotBytes = 64u * 1024 * 1024;
std::expected<std::string, std::string> read_snapshot_file(const std::filesystem::path& pick_shots_dir,
                                                           std::string_view snapshot_path);

}  // namespace sorvin
