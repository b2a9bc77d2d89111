/*
 * Builds the JSON bodies for the hold and park calls, posts them through send_with_retry, and
 * reads the replies into typed structs. A post function has its whole body built before it enters
 * the retried send, and a failure comes back as an ApiError. The from_json readers share one
 * pattern: check the shape, read the fields, then ask finish() whether the reads succeeded.
 * Reading the screenshot from disk stands apart from the calls and needs no client.
 */
#include "api/holds.hpp"

#include "api/client.hpp"
#include "api/needs_you.hpp"  // serialize_park_options
#include "api/record_read.hpp"
#include "api/reply.hpp"
#include "common/file_io.hpp"

namespace sorvin {

using namespace records;

namespace {

constexpr std::string_view kHoldOpenPath = "worker-hold/open";
constexpr std::string_view kHoldRefillPath = "worker-hold/refill";
constexpr std::string_view kSnapshotUrlPath = "worker-hold/snapshot-url";
constexpr std::string_view kParkPath = "worker-hold/park";
constexpr std::string_view kCodeWallPath = "worker-hold/code-wall";

// For members that must appear in the body even without a value: an empty optional is written as
// null, where put_if would leave the member out.
Json text_or_null(const std::optional<std::string>& v) {
  return v ? Json(*v) : Json(nullptr);
}

// Tests whether a value is present, not what it is: an optional holding false, 0 or "" is still
// written.
template <class T>
void put_if(Json& obj, const char* name, const std::optional<T>& v) {
  if (v) obj[name] = *v;
}

// Builds one entry of `extra_questions` in a park body. Only question_text is written
// unconditionally.
Json park_question_json(const ParkQuestion& q) {
  Json out = Json::object();
  out["question_text"] = q.question_text;
  put_if(out, "question_key", q.question_key);
  put_if(out, "field_label", q.field_label);
  put_if(out, "kind", q.kind);
  if (q.options) out["options"] = serialize_park_options(*q.options);
  put_if(out, "options_truncated", q.options_truncated);
  put_if(out, "required", q.required);
  put_if(out, "essay", q.essay);
  put_if(out, "max_length", q.max_length);
  return out;
}

}  // namespace

// Keeps the order of `rows`. The three nullable texts are written as null when empty, so those
// members are present in every row.
Json write_hold_fields(const std::vector<HoldField>& rows) {
  Json out = Json::array();
  for (const auto& r : rows) {
    Json row = Json::object();
    row["field_group"] = r.field_group;
    row["label"] = r.label;
    row["display_value"] = text_or_null(r.display_value);
    row["source"] = r.source;
    row["bank_value"] = text_or_null(r.bank_value);
    row["refusal_reason"] = text_or_null(r.refusal_reason);
    row["credit_used"] = r.credit_used;
    // Unlike the nullable texts above, this member is left out when no option was chosen.
    if (r.chosen_option) row["chosen_option"] = *r.chosen_option;
    row["ordinal"] = r.ordinal;
    out.push_back(std::move(row));
  }
  return out;
}

// The value is copied whatever its JSON type, so a `gates` that is null or an array is passed on
// as it stands; only a missing member gives {}.
Json hold_gates(const Json& engine) {
  if (engine.is_object()) {
    if (auto it = engine.find("gates"); it != engine.end()) return *it;
  }
  return Json::object();
}

bool hold_all_gates_pass(const Json& engine) {
  if (!engine.is_object()) return false;
  auto it = engine.find("all_gates_pass");
  // The type is checked before get<bool>(), which would throw on another type. A text "true" or
  // the number 1 therefore counts as not passed.
  return it != engine.end() && it->is_boolean() && it->get<bool>();
}

// Copies what it needs, so the outcome stays usable by the caller afterwards; only pick_id is
// moved.
HoldOpenRequest HoldOpenRequest::from_outcome(std::string pick_id, const RunOutcome& outcome) {
  HoldOpenRequest r;
  r.pick_id = std::move(pick_id);
  r.fields = outcome.fields;
  r.resume_filename = outcome.resume.filename;
  r.resume_format = outcome.resume.format;
  r.gates = hold_gates(outcome.engine);
  r.all_gates_pass = hold_all_gates_pass(outcome.engine);
  // A missing hash becomes "", and hold_open_request_json still writes the member, so the body
  // carries an empty text, not null.
  r.snapshot_sha256 = outcome.snapshot_sha256.value_or("");
  return r;
}

// The assignments follow the body's fixed member order; keep that order when adding a member.
Json hold_open_request_json(const HoldOpenRequest& request, std::string_view idempotency_key) {
  Json out = Json::object();
  out["pick_id"] = request.pick_id;
  out["idempotency_key"] = std::string(idempotency_key);
  out["fields"] = write_hold_fields(request.fields);
  out["resume_filename"] = text_or_null(request.resume_filename);
  out["resume_format"] = text_or_null(request.resume_format);
  out["gates"] = request.gates;
  out["all_gates_pass"] = request.all_gates_pass;
  out["snapshot_sha256"] = request.snapshot_sha256;
  return out;
}

std::expected<HoldOpenResponse, JsonError> HoldOpenResponse::from_json(const Json& value) {
  // Declared outside the record_object call so that whatever obj refers to in it lives until the
  // reads through f are over.
  Json storage;
  auto obj = record_object(value, "HoldOpenResponse", {"hold_id", "expires_at", "server_now", "upload_url"},
                           storage);
  if (!obj) return std::unexpected(obj.error());
  Fields f(**obj, "HoldOpenResponse");
  HoldOpenResponse out;
  out.hold_id = f.str("hold_id");
  out.expires_at = f.str("expires_at");
  out.server_now = f.str("server_now");
  out.upload_url = f.str("upload_url");
  // The str() calls return plain values and report nothing themselves. A failed read shows up
  // here, so `out` must not be used before this check.
  if (auto r = f.finish(); !r) return std::unexpected(r.error());
  return out;
}

// The key comes from the request itself, not from a separate argument as in the other bodies.
Json hold_refill_request_json(const HoldRefillRequest& request) {
  Json out = Json::object();
  out["hold_id"] = request.hold_id;
  out["idempotency_key"] = request.idempotency_key;
  // No list and an empty list differ: without one the member is left out, while an empty vector is
  // sent as [].
  if (request.fields) out["fields"] = write_hold_fields(*request.fields);
  out["snapshot_sha256"] = request.snapshot_sha256;
  return out;
}

std::expected<HoldRefillResponse, JsonError> HoldRefillResponse::from_json(const Json& value) {
  Json storage;
  auto obj = record_object(value, "HoldRefillResponse",
                           {"hold_id", "expires_at", "refill_count", "server_now", "pull_item"}, storage);
  if (!obj) return std::unexpected(obj.error());
  Fields f(**obj, "HoldRefillResponse");
  HoldRefillResponse out;
  out.hold_id = f.str("hold_id");
  out.expires_at = f.str("expires_at");
  // The count falls back to 0 when the reply does not give it.
  out.refill_count = def_i64(f, "refill_count", 0);
  out.server_now = f.str("server_now");
  out.pull_item = opt_record<PullPick>(f, "pull_item");
  if (auto r = f.finish(); !r) return std::unexpected(r.error());
  return out;
}

JsonParseRules HoldRefillResponse::json_rules() {
  JsonParseRules rules;
  // The pull item is registered under two paths, by name and by position. Counting from 0 in the
  // name list of from_json, hold_id is 0, expires_at 1, refill_count 2, server_now 3 and pull_item
  // 4, hence "/4". Reordering that list means changing this number too.
  for (const char* item : {"/pull_item", "/4"}) {
    for (auto& p : pull_pick_map_paths(item)) rules.map_paths.push_back(std::move(p));
  }
  return rules;
}

Json park_request_json(const ParkRequest& request, std::string_view idempotency_key) {
  Json out = Json::object();
  out["pick_id"] = request.pick_id;
  out["idempotency_key"] = std::string(idempotency_key);
  out["park_reason"] = request.park_reason;
  // Without info the body holds just the pick, the key, the reason and, if known, the portal host.
  if (const auto& info = request.info) {
    put_if(out, "question_text", info->question_text);
    put_if(out, "question_key", info->question_key);
    put_if(out, "field_label", info->field_label);
    put_if(out, "blocked_reason", info->blocked_reason);
    put_if(out, "kind", info->kind);
    if (info->options) out["options"] = serialize_park_options(*info->options);
    put_if(out, "options_truncated", info->options_truncated);
    put_if(out, "required", info->required);
    put_if(out, "essay", info->essay);
    put_if(out, "max_length", info->max_length);
    // An empty list is left out, not sent as [].
    if (!info->extra_questions.empty()) {
      Json extra = Json::array();
      for (const auto& q : info->extra_questions) extra.push_back(park_question_json(q));
      out["extra_questions"] = std::move(extra);
    }
  }
  put_if(out, "portal_host", request.portal_host);
  return out;
}

Json code_wall_request_json(const CodeWallRequest& request, std::string_view idempotency_key) {
  Json out = Json::object();
  out["hold_id"] = request.hold_id;
  out["idempotency_key"] = std::string(idempotency_key);
  // The wall is a constant, so the caller supplies only the hold.
  out["wall"] = std::string(kEmailCodeWall);
  return out;
}

std::expected<CodeWallResponse, JsonError> CodeWallResponse::from_json(const Json& value) {
  Json storage;
  auto obj = record_object(value, "CodeWallResponse", {"hold_id", "status", "code_expires_at", "server_now"},
                           storage);
  if (!obj) return std::unexpected(obj.error());
  Fields f(**obj, "CodeWallResponse");
  CodeWallResponse out;
  out.hold_id = f.str("hold_id");
  out.status = f.str("status");
  out.code_expires_at = f.str("code_expires_at");
  out.server_now = f.str("server_now");
  if (auto r = f.finish(); !r) return std::unexpected(r.error());
  return out;
}

// Both paths are resolved first, then compared, and only then is the file read. Comparing
// unresolved paths would let a link or ".." inside the folder lead elsewhere.
std::expected<std::string, std::string> read_snapshot_file(const std::filesystem::path& pick_shots_dir,
                                                           std::string_view snapshot_path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // canonical needs an existing path, so a missing folder ends here with the system's message;
  // passing ec keeps it from throwing.
  const fs::path folder = fs::canonical(pick_shots_dir, ec);
  if (ec) return std::unexpected("the shots folder cannot be read: " + ec.message());
  fs::path given(snapshot_path);
  // An absolute path skips this step but must still pass the same containment check below.
  if (given.is_relative()) given = folder / given;
  const fs::path file = fs::canonical(given, ec);
  if (ec) return std::unexpected("the snapshot cannot be read: " + ec.message());
  // Inside means: the folder's components, then at least one more.
  auto f = file.begin();
  // Compares whole components, not characters: for the folder /a/shots, the file /a/shots2/x.png
  // fails at "shots2", although its text begins with the folder's. The end test comes first
  // because a file path shorter than the folder's would otherwise be dereferenced past its end.
  for (auto d = folder.begin(); d != folder.end(); ++d, ++f) {
    if (f == file.end() || *f != *d)
      return std::unexpected(std::string("the snapshot is outside the pick's shots folder"));
  }
  // Reached with all components matched and none left, the path is the folder itself, as with "."
  // given as the snapshot path.
  if (f == file.end()) return std::unexpected(std::string("the snapshot is outside the pick's shots folder"));
  // Refuses directories, pipes and devices; a failed status query also gives false and ends here.
  if (!fs::is_regular_file(file, ec))
    return std::unexpected(std::string("the snapshot is not a regular file"));
  // The cap is 64 * 1024 * 1024 = 67,108,864 bytes.
  auto bytes = read_file(file, kMaxSnapshotBytes);
  if (!bytes) return std::unexpected(std::move(bytes.error().message));
  return std::move(*bytes);
}

std::expected<HoldOpenResponse, ApiError> post_hold_open(const BackendClient& client,
                                                         const HoldOpenRequest& request) {
  // The key is made once, outside the retried send, so repeated attempts carry the same key and
  // can be recognised as one request.
  const RequestBody body = hold_open_request_json(request, new_idempotency_key());
  return send_with_retry<HoldOpenResponse>(client, kHoldOpenPath, body, true);
}

// No key is made here: the caller must set a new one in the request before each call.
std::expected<HoldRefillResponse, ApiError> post_hold_refill(const BackendClient& client,
                                                             const HoldRefillRequest& request) {
  return send_with_retry<HoldRefillResponse>(client, kHoldRefillPath, hold_refill_request_json(request),
                                             true);
}

// This body carries no idempotency key. The reply is returned unparsed, so a missing address is
// found by snapshot_upload_url, not reported as an ApiError.
std::expected<Json, ApiError> post_snapshot_url(const BackendClient& client, std::string_view hold_id) {
  Json body = Json::object();
  body["hold_id"] = std::string(hold_id);
  return send_with_retry<Json>(client, kSnapshotUrlPath, body, true);
}

std::optional<std::string> snapshot_upload_url(const Json& reply) {
  if (!reply.is_object()) return std::nullopt;
  auto it = reply.find("upload_url");
  if (it == reply.end() || !it->is_string()) return std::nullopt;
  // An empty text counts as present and is returned as it is.
  return it->get<std::string>();
}

std::expected<void, ApiError> post_park(const BackendClient& client, const ParkRequest& request) {
  const RequestBody body = park_request_json(request, new_idempotency_key());
  // The successful result carries nothing to hand on, so only the error is moved out.
  auto r = send_with_retry<NoReply>(client, kParkPath, body, true);
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

std::expected<CodeWallResponse, ApiError> post_code_wall(const BackendClient& client,
                                                         const CodeWallRequest& request) {
  const RequestBody body = code_wall_request_json(request, new_idempotency_key());
  return send_with_retry<CodeWallResponse>(client, kCodeWallPath, body, true);
}

}  // namespace sorvin
