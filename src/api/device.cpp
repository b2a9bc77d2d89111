#include "api/device.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "api/client.hpp"
#include "api/record_read.hpp"
#include "api/reply.hpp"
#include "common/secret_json.hpp"
#include "common/utf8.hpp"
#include "portal/index.hpp"

namespace sorvin {

using namespace records;

std::expected<PairResponse, JsonError> PairResponse::from_json(const Json& value) {
  Json storage;
  auto obj = record_object(value, "PairResponse",
                           {"device_token", "device_id", "account_id", "worker_session", "ats_hold_windows",
                            "poll_interval_seconds"},
                           storage);
  if (!obj) return std::unexpected(obj.error());
  Fields f(**obj, "PairResponse");
  PairResponse out;
  out.device_token = f.str("device_token");
  out.device_id = f.str("device_id");
  out.account_id = f.str("account_id");
  out.worker_session = opt_record<WorkerSession>(f, "worker_session");
  out.ats_hold_windows = read_ats_hold_windows(f);
  out.poll_interval_seconds = def_u64(f, "poll_interval_seconds", 20);
  if (auto r = f.finish(); !r) return std::unexpected(r.error());
  return out;
}

JsonParseRules PairResponse::json_rules() {
  JsonParseRules rules;
  rules.map_paths = {"/ats_hold_windows", "/4"};
  return rules;
}

std::expected<RevokeResponse, JsonError> RevokeResponse::from_json(const Json& value) {
  Json storage;
  auto obj = record_object(value, "RevokeResponse", {"revoked", "server_now"}, storage);
  if (!obj) return std::unexpected(obj.error());
  Fields f(**obj, "RevokeResponse");
  RevokeResponse out;
  out.revoked = f.boolean("revoked");
  out.server_now = f.str("server_now");
  if (auto r = f.finish(); !r) return std::unexpected(r.error());
  return out;
}

std::expected<WorkerCommand, JsonError> WorkerCommand::from_json(const Json& value) {
  Json storage;
  auto obj = record_object(value, "WorkerCommand", {"type", "paused", "hold_id", "pick_id", "refill_count"},
                           storage);
  if (!obj) return std::unexpected(obj.error());
  Fields f(**obj, "WorkerCommand");
  WorkerCommand out;
  out.type = f.str("type");
  out.paused = f.opt_bool("paused");
  out.hold_id = f.opt_str("hold_id");
  out.pick_id = f.opt_str("pick_id");
  out.refill_count = f.opt_u64("refill_count");
  if (auto r = f.finish(); !r) return std::unexpected(r.error());
  return out;
}

std::expected<HeartbeatResponse, JsonError> HeartbeatResponse::from_json(const Json& value) {
  Json storage;
  auto obj = record_object(value, "HeartbeatResponse", {"paused", "commands"}, storage);
  if (!obj) return std::unexpected(obj.error());
  Fields f(**obj, "HeartbeatResponse");
  HeartbeatResponse out;
  out.paused = def_bool(f, "paused", false);
  out.commands = def_record_list<WorkerCommand>(f, "commands");
  if (auto r = f.finish(); !r) return std::unexpected(r.error());
  return out;
}

std::string_view heartbeat_state_name(HeartbeatState state) {
  switch (state) {
    case HeartbeatState::Idle:
      return "idle";
    case HeartbeatState::Filling:
      return "filling";
    case HeartbeatState::Paused:
      return "paused";
    case HeartbeatState::Error:
      return "error";
  }
  return "idle";
}

std::optional<std::string> normalize_pairing_code(std::string_view typed) {
  // Any Unicode white space around the code goes (a pasted code may bring a no-break space along); inside
  // it only the six ASCII digits count, so full-width or other scripts' digits are refused.
  const std::string_view code = trim_unicode_white_space(typed);
  if (code.size() != 6) return std::nullopt;
  if (!std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  return std::string(code);
}

DeviceNameSources system_device_name_sources() {
  DeviceNameSources s;
  s.env = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
  s.host_name = []() -> std::optional<std::string> {
    char buf[256] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0) return std::nullopt;
    return std::string(buf);
  };
  return s;
}

std::string device_name(const DeviceNameSources& sources) {
  for (const char* var : {"COMPUTERNAME", "HOSTNAME"}) {
    if (!sources.env) break;
    // A value that is not valid UTF-8 counts as not set.
    if (auto v = sources.env(var); v && is_valid_utf8(*v)) return *v;
  }
  if (sources.host_name) {
    if (auto h = sources.host_name()) {
      // Bytes that are not UTF-8 are replaced, not a reason to give the name up.
      const std::string decoded = to_valid_utf8(*h);
      const std::string_view name = trim_unicode_white_space(decoded);
      if (!name.empty()) return std::string(name);
    }
  }
  return std::string(kWorkerPlatform) + " worker";
}

Json pair_request_json(std::string_view code, std::string_view device_name) {
  Json body = Json::object();
  body["code"] = std::string(code);
  body["device_name"] = std::string(device_name);
  body["platform"] = std::string(kWorkerPlatform);
  body["app_version"] = std::string(kWorkerAppVersion);
  return body;
}

Json heartbeat_request_json(HeartbeatState state, std::uint32_t queue_depth, std::uint32_t held_count,
                            const std::optional<std::string>& error_code,
                            std::uint32_t portal_password_count) {
  Json body = Json::object();
  body["state"] = std::string(heartbeat_state_name(state));
  body["queue_depth"] = queue_depth;
  body["held_count"] = held_count;
  if (error_code) body["error_code"] = *error_code;
  body["app_version"] = std::string(kWorkerAppVersion);
  body["portal_password_count"] = std::min(portal_password_count, kMaxReportedPortalPasswords);
  return body;
}

std::string pair_request_text(std::string_view code, std::string_view device_name) {
  // The general writer replaces ill-formed UTF-8; the name is no secret, so it is mended first the same way.
  const std::string name = to_valid_utf8(device_name);
  device_name = name;
  // Written once into a buffer of its final size: the code is a secret until the backend spends it, and
  // a growing string would leave copies of it behind.
  std::string body;
  std::size_t room = 64;
  for (std::string_view v : {code, device_name, kWorkerPlatform, kWorkerAppVersion}) room += 2 + 6 * v.size();
  body.reserve(room);
  body += R"({"code":)";
  append_json_string(body, code);
  body += R"(,"device_name":)";
  append_json_string(body, device_name);
  body += R"(,"platform":)";
  append_json_string(body, kWorkerPlatform);
  body += R"(,"app_version":)";
  append_json_string(body, kWorkerAppVersion);
  body += '}';
  return body;
}

std::expected<PairResponse, ApiError> post_pair(const BackendClient& client, std::string_view code,
                                                std::string_view device_name) {
  std::string body = pair_request_text(code, device_name);
  std::optional<PairResponse> out;
  // The reply carries the device token (and maybe a session): read with the wiping reader, whose strings
  // are the only copies and are wiped here once the record has its own.
  const detail::ReplyReader read = [&out](std::string_view text) -> std::expected<void, JsonError> {
    std::optional<Json> doc = read_secret_json_document(text);
    if (!doc) return std::unexpected(JsonError{"the reply is not one valid JSON document"});
    auto record = PairResponse::from_json(*doc);
    wipe_strings(*doc);
    if (!record) return std::unexpected(std::move(record.error()));
    out.emplace(std::move(*record));
    return {};
  };
  auto sent = detail::send_secret_once(client, "worker-register", body, false, read);
  wipe(body);
  if (!sent) return std::unexpected(std::move(sent.error()));
  return std::move(*out);
}

std::expected<RevokeResponse, ApiError> post_revoke(const BackendClient& client) {
  return send_with_retry<RevokeResponse>(client, "worker-register/revoke", Json::object(), true);
}

std::expected<HeartbeatResponse, ApiError> post_heartbeat(const BackendClient& client, HeartbeatState state,
                                                          std::uint32_t queue_depth, std::uint32_t held_count,
                                                          const std::optional<std::string>& error_code) {
  const std::size_t rows = load_portal_index().size();
  const auto count = static_cast<std::uint32_t>(std::min<std::size_t>(rows, kMaxReportedPortalPasswords));
  return send_with_retry<HeartbeatResponse>(
      client, "worker-heartbeat", heartbeat_request_json(state, queue_depth, held_count, error_code, count),
      true);
}

}  // namespace sorvin
