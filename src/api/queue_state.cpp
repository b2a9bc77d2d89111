/*
 * Asks the backend for this worker's settings, or reports a pause or resume, and reads the
 * settings that come back. The three actions share one request shape and one reply type, so a
 * pause is answered with the same StateResponse as a plain read. Defaults fill in absent members,
 * and nested records are read by their own from_json. The hold windows have a separate reader that
 * works on the caller's Fields, which leaves its failures for the caller's finish() to report.
 */
#include "api/queue_state.hpp"

#include "api/client.hpp"
#include "api/record_read.hpp"
#include "api/reply.hpp"

namespace sorvin {

using namespace records;

std::expected<QuietHours, JsonError> QuietHours::from_json(const Json& value) {
  Json storage;
  auto obj = record_object(value, "QuietHours", {"start", "end", "timezone"}, storage);
  if (!obj) return std::unexpected(obj.error());
  Fields f(**obj, "QuietHours");
  QuietHours out;
  // The three members are optional one by one. A quiet_hours object without them is still a
  // present record, unlike an absent quiet_hours in StateResponse.
  out.start = f.opt_str("start");
  out.end = f.opt_str("end");
  out.timezone = f.opt_str("timezone");
  if (auto r = f.finish(); !r) return std::unexpected(r.error());
  return out;
}

std::expected<AtsHoldWindow, JsonError> AtsHoldWindow::from_json(const Json& value) {
  Json storage;
  auto obj =
      record_object(value, "AtsHoldWindow", {"window_seconds", "stateless", "keepalive_extends"}, storage);
  if (!obj) return std::unexpected(obj.error());
  Fields f(**obj, "AtsHoldWindow");
  AtsHoldWindow out;
  // 1200 seconds is 20 minutes. The same default stands in the struct, so change both together:
  // one serves a window read from JSON, the other a window built in code.
  out.window_seconds = def_u64(f, "window_seconds", 1200);
  out.stateless = def_bool(f, "stateless", false);
  out.keepalive_extends = def_bool(f, "keepalive_extends", false);
  if (auto r = f.finish(); !r) return std::unexpected(r.error());
  return out;
}

std::expected<ExpiredHold, JsonError> ExpiredHold::from_json(const Json& value) {
  Json storage;
  auto obj = record_object(value, "ExpiredHold", {"hold_id", "pick_id", "refill_count"}, storage);
  if (!obj) return std::unexpected(obj.error());
  Fields f(**obj, "ExpiredHold");
  ExpiredHold out;
  out.hold_id = f.str("hold_id");
  out.pick_id = f.str("pick_id");
  out.refill_count = def_u64(f, "refill_count", 0);
  if (auto r = f.finish(); !r) return std::unexpected(r.error());
  return out;
}

// For {"a": {"window_seconds": 600}, "b": {}} the result holds a with 600 and b with the default
// 1200. An empty map can mean absent, empty or failed, so the caller must check `f` before using
// it.
AtsHoldWindows read_ats_hold_windows(Fields& f) {
  AtsHoldWindows out;
  if (!f.has("ats_hold_windows")) return out;
  const Json& obj = f.object("ats_hold_windows");
  // `f` is shared, so the failure may also come from a member read earlier; either way the object
  // is not walked.
  if (!f.ok()) return out;
  for (const auto& [name, value] : obj.items()) {
    auto window = AtsHoldWindow::from_json(value);
    if (!window) {
      // The key is data from the backend: the error names the member, not the key.
      f.fail("ats_hold_windows", window.error().message);
      // One bad window drops those already collected, so no partial map comes back.
      return {};
    }
    out[name] = *window;
  }
  return out;
}

std::expected<StateResponse, JsonError> StateResponse::from_json(const Json& value) {
  Json storage;
  auto obj = record_object(value, "StateResponse",
                           {"paused", "pace_profile", "auto_mode", "held_count", "quiet_hours",
                            "ats_hold_windows", "expired_holds", "poll_interval_seconds"},
                           storage);
  if (!obj) return std::unexpected(obj.error());
  Fields f(**obj, "StateResponse");
  StateResponse out;
  out.paused = def_bool(f, "paused", false);
  out.pace_profile = f.opt_str("pace_profile");
  out.auto_mode = def_bool(f, "auto_mode", false);
  out.held_count = def_u32(f, "held_count", 0);
  out.quiet_hours = opt_record<QuietHours>(f, "quiet_hours");
  out.ats_hold_windows = read_ats_hold_windows(f);
  out.expired_holds = def_record_list<ExpiredHold>(f, "expired_holds");
  // The fallback of 20 seconds matches the struct's own default; keep the two equal.
  out.poll_interval_seconds = def_u64(f, "poll_interval_seconds", 20);
  if (auto r = f.finish(); !r) return std::unexpected(r.error());
  return out;
}

JsonParseRules StateResponse::json_rules() {
  // The hold windows are a map keyed by system: a repeated key keeps its last value.
  JsonParseRules rules;
  // Counted from 0, ats_hold_windows is number 5 in the name list of from_json, so "/5" is its
  // path in the array form. Reordering that list means changing this number.
  rules.map_paths = {"/ats_hold_windows", "/5"};
  return rules;
}

Json queue_state_request_json(std::string_view action) {
  Json body = Json::object();
  body["action"] = std::string(action);
  body["source"] = "worker";
  return body;
}

std::expected<StateResponse, ApiError> post_queue_state(const BackendClient& client,
                                                        std::string_view action) {
  return send_with_retry<StateResponse>(client, "worker-queue/state", queue_state_request_json(action), true);
}

}  // namespace sorvin
