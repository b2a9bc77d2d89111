/*
 * Sends a decision on a parked pick through the user session and reads the typed reply; the JSON
 * writers turn such a reply back into an object. Data goes from an argument builder to
 * call_with_session, which is told the reply type, and comes back as a complete record or an
 * error. No state is kept between calls: the client is passed in, and the texts are copied into
 * the argument object.
 */
#include "api/pick_rpc.hpp"

#include "api/record_read.hpp"

namespace sorvin {

using namespace records;

// The member reads hand back plain values, so a failed one shows only at finish(), and `out` must
// not be returned before that check. `storage` is declared ahead of `obj` and `f` so that it
// outlives both while members are read.
std::expected<PicksRow, JsonError> PicksRow::from_json(const Json& value) {
  Json storage;
  auto obj = record_object(value, "PicksRow", {"id", "status", "park_reason"}, storage);
  if (!obj) return std::unexpected(obj.error());
  Fields f(**obj, "PicksRow");
  PicksRow out;
  out.id = f.str("id");
  out.status = f.str("status");
  out.park_reason = f.opt_str("park_reason");
  if (auto r = f.finish(); !r) return std::unexpected(r.error());
  return out;
}

std::expected<AnswerParkedResponse, JsonError> AnswerParkedResponse::from_json(const Json& value) {
  Json storage;
  auto obj = record_object(
      value, "AnswerParkedResponse",
      {"ok", "pick_id", "status", "replayed", "remembered", "remember_refused", "remaining"}, storage);
  if (!obj) return std::unexpected(obj.error());
  Fields f(**obj, "AnswerParkedResponse");
  AnswerParkedResponse out;
  out.ok = f.boolean("ok");
  out.pick_id = f.str("pick_id");
  out.status = f.str("status");
  // A missing `replayed` reads as false, while `ok` has no default. The three members below are
  // optional, so "not told" stays distinct from false or 0.
  out.replayed = def_bool(f, "replayed", false);
  out.remembered = f.opt_bool("remembered");
  out.remember_refused = f.opt_str("remember_refused");
  out.remaining = opt_u32(f, "remaining");
  if (auto r = f.finish(); !r) return std::unexpected(r.error());
  return out;
}

namespace {
template <class T>
Json rpc_or_null(const std::optional<T>& v) {
  // The test is on presence, not on the value: a `remaining` of 0 is written as 0, and an empty
  // one as null.
  return v ? Json(*v) : Json(nullptr);
}
}  // namespace

Json picks_row_json(const PicksRow& row) {
  Json out = Json::object();
  out["id"] = row.id;
  out["status"] = row.status;
  out["park_reason"] = rpc_or_null(row.park_reason);
  return out;
}

Json answer_parked_response_json(const AnswerParkedResponse& reply) {
  Json out = Json::object();
  out["ok"] = reply.ok;
  out["pick_id"] = reply.pick_id;
  out["status"] = reply.status;
  out["replayed"] = reply.replayed;
  out["remembered"] = rpc_or_null(reply.remembered);
  out["remember_refused"] = rpc_or_null(reply.remember_refused);
  out["remaining"] = rpc_or_null(reply.remaining);
  return out;
}

RpcArgs pick_id_args(std::string_view pick_id) {
  RpcArgs args = RpcArgs::object();
  args["p_pick_id"] = std::string(pick_id);
  return args;
}

RpcArgs answer_parked_args(std::string_view pick_id, const std::optional<std::string>& question_id,
                           std::string_view value) {
  RpcArgs args = RpcArgs::object();
  args["p_answer_value"] = std::string(value);
  args["p_free_text"] = false;
  args["p_pick_id"] = std::string(pick_id);
  // Without a question id the member is left out, not sent as null. It is set between p_pick_id
  // and p_remember so that the names stay in byte order in both cases.
  if (question_id) args["p_question_id"] = *question_id;
  args["p_remember"] = true;
  return args;
}

std::expected<PicksRow, ApiError> rpc_with_session(const BackendClient& client, std::string_view name,
                                                   const RpcArgs& arguments) {
  return call_with_session<PicksRow>(client, name, arguments);
}

std::expected<PicksRow, ApiError> rpc_skip_pick(const BackendClient& client, std::string_view pick_id) {
  return rpc_with_session(client, "skip_pick", pick_id_args(pick_id));
}

std::expected<PicksRow, ApiError> rpc_hand_off_pick(const BackendClient& client, std::string_view pick_id) {
  return rpc_with_session(client, "hand_off_pick", pick_id_args(pick_id));
}

std::expected<AnswerParkedResponse, ApiError> rpc_answer_parked_question(
    const BackendClient& client, std::string_view pick_id, const std::optional<std::string>& question_id,
    std::string_view value) {
  // This reply has its own shape, so the call names its type here; rpc_with_session is bound to
  // PicksRow.
  return call_with_session<AnswerParkedResponse>(client, "answer_parked_question",
                                                 answer_parked_args(pick_id, question_id, value));
}

}  // namespace sorvin
