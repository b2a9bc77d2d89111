// Database remote procedures ("rest/v1/rpc/<name>"): one attempt each, carried by the user session's access
// token. A refusal's code is its `message` when that starts with "E_", else E_INTERNAL; the message itself is
// never kept. `call_with_session` adds the one repeat after a 401 with a brand-new session.
#pragma once

#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "api/client.hpp"
#include "api/reply.hpp"
#include "api/session.hpp"
#include "common/json.hpp"

namespace sorvin {

// Arguments of a procedure: a sorted map, so the members are written in byte order of their names.
using RpcArgs = nlohmann::json;

struct PostgrestErrorBody {
  std::optional<std::string> message;
  static std::expected<PostgrestErrorBody, JsonError> from_json(const Json& value);
};

// The code of a refused call from its body text.
std::string rpc_refusal_code(std::string_view body);

namespace detail {
std::expected<void, ApiError> call_rpc_raw(const BackendClient& client, std::string_view name,
                                           const RpcArgs& arguments, std::string_view access_token,
                                           const ReplyReader& read);
}  // namespace detail

// One call of one procedure with the given access token.
template <class R>
std::expected<R, ApiError> call_rpc(const BackendClient& client, std::string_view name,
                                    const RpcArgs& arguments, std::string_view access_token) {
  std::optional<R> out;
  const detail::ReplyReader read = [&out](std::string_view text) -> std::expected<void, JsonError> {
    auto value = read_reply<R>(text);
    if (!value) return std::unexpected(std::move(value.error()));
    out.emplace(std::move(*value));
    return {};
  };
  auto r = detail::call_rpc_raw(client, name, arguments, access_token, read);
  if (!r) return std::unexpected(std::move(r.error()));
  return std::move(*out);
}

// A token from the session, one call, and after a refusal with status 401 (any code) one new session and
// exactly one more call, whose outcome is returned as it is.
template <class R>
std::expected<R, ApiError> call_with_session(const BackendClient& client, std::string_view name,
                                             const RpcArgs& arguments) {
  auto token = user_access_token(client);
  if (!token) return std::unexpected(std::move(token.error()));
  auto first = call_rpc<R>(client, name, arguments, *token);
  if (first || first.error().status() != std::optional<std::uint16_t>(401)) return first;
  auto fresh = post_worker_session(client);
  if (!fresh) return std::unexpected(std::move(fresh.error()));
  return call_rpc<R>(client, name, arguments, *fresh);
}

}  // namespace sorvin
