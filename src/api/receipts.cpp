/*
 * Builds and sends the receipt that closes a pick, either from the engine's result or as a fixed
 * hand-off object. For a submit, receipt_body copies the result, repairs its time members, sets
 * the worker's own members over it, applies a wall met after the click and sorts the names last.
 * The post functions supply a new idempotency key, and for a submit the clock, then send with
 * retries. A caller can pass a failed call's ApiError to is_receipt_refusal to tell a refusal from
 * other failures.
 */
#include "api/receipts.hpp"

#include <chrono>
#include <map>

#include "api/client.hpp"
#include "api/record_read.hpp"
#include "api/reply.hpp"
#include "logging/log.hpp"

namespace sorvin {

using namespace records;

namespace {

constexpr std::string_view kReceiptPath = "worker-receipt";
constexpr std::string_view kRejectedPrefix = "submit_rejected_";

// A copy of `value` whose objects, at every depth, hold their members in byte order of the names: the
// receipt is an unordered map on the backend's side and is always written this one way.
Json sorted_members(const Json& value) {
  // The map sorts the names and holds pointers into `value`, so members are copied only once, when
  // written out. {"b": 1, "a": {"d": 2, "c": 3}} becomes {"a": {"c": 3, "d": 2}, "b": 1}.
  if (value.is_object()) {
    std::map<std::string, const Json*> by_name;
    for (const auto& [name, member] : value.items()) by_name[name] = &member;
    Json out = Json::object();
    for (const auto& [name, member] : by_name) out[name] = sorted_members(*member);
    return out;
  }
  // Elements keep their order, since it carries meaning in an array; only objects inside them are
  // sorted.
  if (value.is_array()) {
    Json out = Json::array();
    for (const Json& element : value) out.push_back(sorted_members(element));
    return out;
  }
  return value;
}

}  // namespace

std::expected<ReceiptResponse, JsonError> ReceiptResponse::from_json(const Json& value) {
  Json storage;
  auto obj = record_object(value, "ReceiptResponse", {"receipt_id", "upload_url", "replayed"}, storage);
  if (!obj) return std::unexpected(obj.error());
  Fields f(**obj, "ReceiptResponse");
  ReceiptResponse out;
  out.receipt_id = f.str("receipt_id");
  out.upload_url = f.opt_str("upload_url");
  out.replayed = def_bool(f, "replayed", false);
  if (auto r = f.finish(); !r) return std::unexpected(r.error());
  return out;
}

std::expected<HandoffReceiptResponse, JsonError> HandoffReceiptResponse::from_json(const Json& value) {
  Json storage;
  auto obj = record_object(value, "HandoffReceiptResponse", {"ok", "pick_id", "status", "replayed"}, storage);
  if (!obj) return std::unexpected(obj.error());
  Fields f(**obj, "HandoffReceiptResponse");
  HandoffReceiptResponse out;
  // Only `ok` is required here; a reply without pick_id or status still reads.
  out.ok = f.boolean("ok");
  out.pick_id = f.opt_str("pick_id");
  out.status = f.opt_str("status");
  out.replayed = def_bool(f, "replayed", false);
  if (auto r = f.finish(); !r) return std::unexpected(r.error());
  return out;
}

bool is_receipt_time_member(std::string_view name) {
  // The underscore matters: "submit_ts" is a time member, "attempts" is not.
  return name == "ts" || (name.size() >= 3 && name.ends_with("_ts"));
}

bool is_rfc3339_date_time(std::string_view text) {
  // The date and time may also be separated by a space.
  return parse_rfc3339_spaced(text).has_value();
}

// The key and the time are parameters, so the same inputs give the same body.
std::expected<Json, std::string> receipt_body(const Json& result, std::string_view pick_id,
                                              const std::optional<std::string>& hold_id,
                                              const std::optional<std::string>& withdraw_url,
                                              const std::optional<std::string>& post_click_wall,
                                              std::string_view idempotency_key, SysTime now) {
  if (!result.is_object()) return std::unexpected(std::string(kReceiptNotAnObject));
  Json body = result;
  const std::string now_text = format_rfc3339(now, UtcSuffix::PlusZero);
  for (auto& [name, value] : body.items()) {
    // Only top-level members are looked at, and only texts: a number under "ts" or a time inside a
    // nested object stays as the engine gave it.
    if (!is_receipt_time_member(name) || !value.is_string()) continue;
    // `old` refers to the text inside `value`, so the warning has to be written before `value` is
    // replaced below.
    const std::string& old = value.get_ref<const std::string&>();
    if (is_rfc3339_date_time(old)) continue;
    log::warn(
        kApiLogTarget,
        "engine timestamp field '{}' was not UTC-aware ISO-8601 (got {}); substituting the worker's own "
        "UTC now",
        name, dump_json(Json(old)));  // quoted and escaped: the engine's text may hold anything
    value = now_text;
  }
  // These three are set after the copy, so they win over engine members of the same name.
  // withdraw_url replaces the engine's only when one is given.
  body["pick_id"] = std::string(pick_id);
  body["hold_id"] = hold_id ? Json(*hold_id) : Json(nullptr);
  body["idempotency_key"] = std::string(idempotency_key);
  if (withdraw_url) body["withdraw_url"] = *withdraw_url;
  if (post_click_wall) {
    const auto it = body.find("outcome");
    // A rejection the engine already saw outweighs the wall: an outcome starting with
    // "submit_rejected_" stays, and the wall is not recorded. With "captcha" as the wall, any
    // other outcome, or a missing or non-text one, becomes "submitted_unknown" with
    // post_click_wall "captcha".
    const bool rejected =
        it != body.end() && it->is_string() && it->get_ref<const std::string&>().starts_with(kRejectedPrefix);
    if (!rejected) {
      body["outcome"] = "submitted_unknown";
      body["post_click_wall"] = *post_click_wall;
    }
  }
  // Sorting comes last because the members set above must take their places among the engine's.
  return sorted_members(body);
}

Json handoff_receipt_body(std::string_view pick_id, const std::optional<std::string>& hold_id,
                          std::string_view idempotency_key) {
  Json out = Json::object();
  // The members are set in byte order already, so this body needs no pass through sorted_members.
  out["clicked"] = false;
  out["hold_id"] = hold_id ? Json(*hold_id) : Json(nullptr);
  out["idempotency_key"] = std::string(idempotency_key);
  out["outcome"] = "handed_off";
  out["pick_id"] = std::string(pick_id);
  return out;
}

std::string receipt_error_text(const ReceiptError& error) {
  if (const auto* text = std::get_if<std::string>(&error)) return *text;
  return std::get<ApiError>(error).display();
}

std::expected<ReceiptResponse, ReceiptError> post_receipt(const BackendClient& client, const Json& result,
                                                          std::string_view pick_id,
                                                          const std::optional<std::string>& hold_id,
                                                          const std::optional<std::string>& withdraw_url,
                                                          const std::optional<std::string>& post_click_wall) {
  const SysTime now = std::chrono::time_point_cast<SysTime::duration>(std::chrono::system_clock::now());
  auto body =
      receipt_body(result, pick_id, hold_id, withdraw_url, post_click_wall, new_idempotency_key(), now);
  // The text alternative of ReceiptError means that no request went out; the ApiError one comes
  // from the send.
  if (!body) return std::unexpected(ReceiptError(std::move(body.error())));
  auto reply = send_with_retry<ReceiptResponse>(client, kReceiptPath, *body, true);
  if (!reply) return std::unexpected(ReceiptError(std::move(reply.error())));
  return std::move(*reply);
}

std::expected<HandoffReceiptResponse, ApiError> post_handoff_receipt(
    const BackendClient& client, std::string_view pick_id, const std::optional<std::string>& hold_id) {
  const RequestBody body = handoff_receipt_body(pick_id, hold_id, new_idempotency_key());
  return send_with_retry<HandoffReceiptResponse>(client, kReceiptPath, body, true);
}

bool is_receipt_refusal(const ApiError& error) {
  const auto* coded = error.as_coded();
  // 404 and 422 count as refusals; 401, 429 and 500 do not, nor does a failure without a coded
  // status. 401 concerns the credentials and 429 the request rate, so neither is a verdict on the
  // receipt itself.
  return coded != nullptr && coded->status >= 400 && coded->status <= 499 && coded->status != 401 &&
         coded->status != 429;
}

}  // namespace sorvin
