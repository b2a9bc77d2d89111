#include "api/decisions.hpp"

#include "api/client.hpp"
#include "api/record_read.hpp"
#include "api/reply.hpp"

namespace sorvin {

using namespace records;

namespace {

constexpr std::string_view kDecisionPath = "worker-hold/decision";
constexpr std::string_view kEditsAppliedPath = "worker-hold/edits-applied";

// An optional record member read with `read` (absent or null: none).
template <class R, class Reader>
std::optional<R> opt_member(Fields& f, std::string_view key, Reader read) {
  const Json* v = f.opt_any(key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  auto r = read(*v);
  if (!r) {
    f.fail(key, r.error().message);
    return std::nullopt;
  }
  return std::move(*r);
}

template <class R, class Reader>
std::expected<std::vector<R>, JsonError> read_list(const Json& list, std::string_view what, Reader read) {
  if (!list.is_array()) {
    return std::unexpected(
        JsonError{std::string(what) + ": expected an array, found " + std::string(json_kind_name(list))});
  }
  std::vector<R> out;
  out.reserve(list.size());
  std::size_t index = 0;
  for (const Json& element : list) {
    auto r = read(element);
    if (!r) {
      return std::unexpected(
          JsonError{std::string(what) + ": element " + std::to_string(index) + ": " + r.error().message});
    }
    out.push_back(std::move(*r));
    ++index;
  }
  return out;
}

}  // namespace

std::expected<WallCodeRelay, JsonError> read_wall_code_relay(const Json& value) {
  Json storage;
  auto obj = record_object(value, "WallCodeRelay", {"type", "code"}, storage);
  if (!obj) return std::unexpected(obj.error());
  Fields f(**obj, "WallCodeRelay");
  WallCodeRelay out;
  out.type = f.str("type");
  out.code = f.str("code");
  if (auto r = f.finish(); !r) return std::unexpected(r.error());
  return out;
}

std::expected<EditRelay, JsonError> read_edit_relay(const Json& value) {
  Json storage;
  auto obj = record_object(value, "EditRelay",
                           {"edit_id", "field_id", "element_id", "ordinal", "label", "value"}, storage);
  if (!obj) return std::unexpected(obj.error());
  Fields f(**obj, "EditRelay");
  EditRelay out;
  out.edit_id = f.str("edit_id");
  out.field_id = f.str("field_id");
  out.element_id = f.opt_str("element_id");
  out.ordinal = f.i64("ordinal");
  out.label = f.str("label");
  out.value = f.str("value");
  if (auto r = f.finish(); !r) return std::unexpected(r.error());
  return out;
}

std::expected<std::vector<EditRelay>, JsonError> read_edit_relays(const Json& list) {
  return read_list<EditRelay>(list, "EditsRelay.edits", read_edit_relay);
}

std::expected<EditsRelay, JsonError> read_edits_relay(const Json& value) {
  Json storage;
  auto obj = record_object(value, "EditsRelay", {"type", "edits"}, storage);
  if (!obj) return std::unexpected(obj.error());
  Fields f(**obj, "EditsRelay");
  EditsRelay out;
  out.type = f.str("type");
  const Json& edits = f.any("edits");
  if (f.ok()) {
    if (auto rows = read_edit_relays(edits)) {
      out.edits = std::move(*rows);
    } else {
      f.fail("edits", rows.error().message);
    }
  }
  if (auto r = f.finish(); !r) return std::unexpected(r.error());
  return out;
}

std::expected<Decision, JsonError> read_decision(const Json& value) {
  Json storage;
  auto obj = record_object(
      value, "Decision",
      {"hold_id", "pick_id", "status", "expires_at", "refill_count", "decided", "wall_code", "edits"},
      storage);
  if (!obj) return std::unexpected(obj.error());
  Fields f(**obj, "Decision");
  Decision out;
  out.hold_id = f.str("hold_id");
  out.pick_id = f.str("pick_id");
  out.status = f.str("status");
  out.expires_at = f.str("expires_at");
  out.refill_count = def_i64(f, "refill_count", 0);
  out.decided = f.boolean("decided");
  out.wall_code = opt_member<WallCodeRelay>(f, "wall_code", read_wall_code_relay);
  out.edits = opt_member<EditsRelay>(f, "edits", read_edits_relay);
  if (auto r = f.finish(); !r) return std::unexpected(r.error());
  return out;
}

std::expected<std::vector<Decision>, JsonError> read_decisions(const Json& list) {
  return read_list<Decision>(list, "DecisionResponse.decisions", read_decision);
}

std::expected<DecisionResponse, JsonError> DecisionResponse::from_json(const Json& value) {
  Json storage;
  auto obj = record_object(value, "DecisionResponse", {"decisions", "server_now"}, storage);
  if (!obj) return std::unexpected(obj.error());
  Fields f(**obj, "DecisionResponse");
  DecisionResponse out;
  if (f.has("decisions")) {
    const Json& list = f.array("decisions");
    if (f.ok()) {
      if (auto rows = read_decisions(list)) {
        out.decisions = std::move(*rows);
      } else {
        f.fail("decisions", rows.error().message);
      }
    }
  }
  out.server_now = f.str("server_now");
  if (auto r = f.finish(); !r) return std::unexpected(r.error());
  return out;
}

Json decision_request_json(const std::vector<std::string>& hold_ids, std::uint32_t max_wait_seconds) {
  Json out = Json::object();
  out["hold_ids"] = hold_ids;
  out["max_wait_seconds"] = max_wait_seconds;
  return out;
}

Json edits_applied_request_json(std::string_view hold_id, const std::vector<AppliedEdit>& applied,
                                std::string_view idempotency_key) {
  Json rows = Json::array();
  for (const auto& a : applied) {
    Json row = Json::object();
    row["edit_id"] = a.edit_id;
    row["readback_value"] = a.readback_value;
    rows.push_back(std::move(row));
  }
  Json out = Json::object();
  out["hold_id"] = std::string(hold_id);
  out["applied"] = std::move(rows);
  out["idempotency_key"] = std::string(idempotency_key);
  return out;
}

std::expected<EditsAppliedResponse, JsonError> EditsAppliedResponse::from_json(const Json& value) {
  Json storage;
  auto obj = record_object(value, "EditsAppliedResponse", {"ok", "applied_count", "server_now"}, storage);
  if (!obj) return std::unexpected(obj.error());
  Fields f(**obj, "EditsAppliedResponse");
  EditsAppliedResponse out;
  out.ok = f.boolean("ok");
  out.applied_count = f.i64("applied_count");
  out.server_now = f.str("server_now");
  if (auto r = f.finish(); !r) return std::unexpected(r.error());
  return out;
}

std::expected<DecisionResponse, ApiError> post_hold_decision(const BackendClient& client,
                                                             const std::vector<std::string>& hold_ids,
                                                             std::uint32_t max_wait_seconds) {
  return send_poll_once<DecisionResponse>(client, kDecisionPath,
                                          decision_request_json(hold_ids, max_wait_seconds), true);
}

std::expected<EditsAppliedResponse, ApiError> post_edits_applied(const BackendClient& client,
                                                                 std::string_view hold_id,
                                                                 const std::vector<AppliedEdit>& applied) {
  const RequestBody body = edits_applied_request_json(hold_id, applied, new_idempotency_key());
  return send_with_retry<EditsAppliedResponse>(client, kEditsAppliedPath, body, true);
}

}  // namespace sorvin
