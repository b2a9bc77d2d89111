/*
 * Calls a named backend function by HTTP POST and sorts the result into success or an ApiError.
 * Control passes through the transport, the body's completeness and the status in that order; only
 * then is the body read, by the caller's reader on a 2xx or by rpc_refusal_code otherwise. Success
 * returns no value, so whatever the reader makes of the body it must keep itself.
 */
#include "api/rpc.hpp"

#include <fmt/format.h>

#include "api/http.hpp"
#include "logging/log.hpp"

namespace sorvin {

std::expected<PostgrestErrorBody, JsonError> PostgrestErrorBody::from_json(const Json& value) {
  Json storage;
  auto obj = record_object(value, "PostgrestErrorBody", {"message"}, storage);
  if (!obj) return std::unexpected(obj.error());
  Fields f(**obj, "PostgrestErrorBody");
  PostgrestErrorBody out;
  out.message = f.opt_str("message");
  if (auto r = f.finish(); !r) return std::unexpected(r.error());
  return out;
}

// "E_LIMIT" comes back whole, while "permission denied", a null message or a body that does not
// parse gives kInternal.
std::string rpc_refusal_code(std::string_view body) {
  auto parsed = read_reply<PostgrestErrorBody>(body);
  if (parsed && parsed->message && parsed->message->size() >= 2 && parsed->message->starts_with("E_")) {
    return *parsed->message;
  }
  return std::string(codes::kInternal);
}

namespace detail {

std::expected<void, ApiError> call_rpc_raw(const BackendClient& client, std::string_view name,
                                           const RpcArgs& arguments, std::string_view access_token,
                                           const ReplyReader& read) {
  std::string body;
  try {
    // With the default handler dump throws on invalid UTF-8; `replace` writes U+FFFD for the bad
    // bytes and the call goes on.
    body = arguments.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception&) {
    return std::unexpected(ApiError::unreachable());  // out of memory: nothing was sent
  }

  HttpRequest request;
  request.method = "POST";
  request.url = client.base_url() + "/rest/v1/rpc/" + std::string(name);
  request.body = body;
  request.headers.push_back({"content-type", "application/json"});
  request.headers.push_back({"authorization", "Bearer " + std::string(access_token)});
  if (const auto& key = client.anon_key()) set_apikey_header(request, *key);

  auto reply = client.http().perform(request);
  if (!reply) {
    note_transport_failure(fmt::format("rpc {}", name), reply.error(), last_transfer_failure());
    return std::unexpected(ApiError::unreachable());
  }
  // Noted before the status is looked at: even a refusal shows that the server was reached.
  note_transport_ok();
  // Tested before the status, so an incomplete body reaches neither reader, even on a 200.
  if (reply->body_failure) {
    return std::unexpected(body_failure_error(fmt::format("rpc {}", name), request, *reply->body_failure));
  }
  if (reply->status >= 200 && reply->status <= 299) {
    if (auto r = read(reply->body); !r) {
      log::warn(kApiLogTarget, "rpc {}: response did not match the contract: {}", name, r.error().message);
      return std::unexpected(ApiError::malformed());
    }
    return {};
  }
  std::string code = rpc_refusal_code(reply->body);
  // Logged before the code is moved into the error, which leaves the string's content unspecified.
  log::info(kApiLogTarget, "rpc {}: {} {}", name, reply->status, code);
  return std::unexpected(ApiError::coded(std::move(code), reply->status));
}

}  // namespace detail
}  // namespace sorvin
