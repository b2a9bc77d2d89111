// The one client of the hosted backend and the request pipeline of its worker endpoints ("functions/v1"):
// URL form, headers, the device-token refusal made before anything is sent, attempts with random back-off,
// strict reading of 2xx replies, and every other outcome mapped to ApiError.
//
//   auto reply = send_with_retry<HeartbeatResponse>(client, "worker-heartbeat", body,
//   /*needs_device_token=*/true); if (!reply && reply.error().device_token_refused()) ...
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/errors.hpp"
#include "api/http.hpp"
#include "api/reply.hpp"
#include "api/session.hpp"
#include "common/json.hpp"
#include "common/secret.hpp"

namespace sorvin {

inline constexpr std::string_view kApiLogTarget = "sorvin_worker_lib::api";
// Attempts of one retried call.
inline constexpr unsigned kMaxAttempts = 6;

// Cheap to copy: tasks copy it out of the shared state and use the copy after unlocking. A copy has its own
// base URL, device token and publishable key (changing one copy's token leaves the others as they were) and
// shares the HTTP client and the user session with the client it was copied from.
class BackendClient {
 public:
  BackendClient(std::string base_url, std::optional<std::string> anon_key,
                std::shared_ptr<const HttpClient> http);

  const std::string& base_url() const { return base_url_; }
  // None while this computer is not paired.
  const SecretString* device_token() const { return device_token_.get(); }
  const std::optional<std::string>& anon_key() const { return anon_key_; }
  const HttpClient& http() const { return *http_; }
  const std::shared_ptr<const HttpClient>& shared_http() const { return http_; }
  // The user session for the remote procedures: shared by every copy, so a session installed through one
  // copy is used by all.
  const std::shared_ptr<UserSession>& session() const { return session_; }

  void set_base_url(std::string base_url) { base_url_ = std::move(base_url); }
  void set_device_token(SecretString token);
  void clear_device_token() { device_token_.reset(); }
  void set_anon_key(std::optional<std::string> key) { anon_key_ = std::move(key); }

 private:
  std::string base_url_;
  // Immutable once made, so copies share the bytes and the last holder wipes them.
  std::shared_ptr<const SecretString> device_token_;
  std::optional<std::string> anon_key_;
  std::shared_ptr<const HttpClient> http_;
  std::shared_ptr<UserSession> session_ = std::make_shared<UserSession>();
};

// Whether `now` still holds the device token `checked` was copied with (both none counts as the same): a
// step that began under one pairing checks that it still stands before it acts for it.
bool same_device_token(const BackendClient& now, const BackendClient& checked);

// The compact JSON text of a request body: written from a Json value, or given as text by endpoints that
// write their body member by member.
class RequestBody {
 public:
  RequestBody(const Json& value);  // NOLINT(google-explicit-constructor): bodies are passed as Json
  static RequestBody text(std::string compact_json) { return RequestBody(std::move(compact_json), 0); }
  const std::string& str() const { return text_; }

 private:
  RequestBody(std::string text, int) : text_(std::move(text)) {}
  std::string text_;
};

// A fresh random UUID for one call of an endpoint operation.
std::string new_idempotency_key();
// The wait after failed attempt n: whole milliseconds drawn uniformly from 0 to min(1000 * 2^min(n, 6),
// 60000).
std::chrono::milliseconds backoff_delay(unsigned n);
// The first n Unicode characters of UTF-8 text (the whole text when it has n or fewer).
std::string truncate_chars(std::string_view text, std::size_t n);
// Adds the "apikey" header; a value with a control character makes the request fail unsent.
void set_apikey_header(HttpRequest& request, std::string_view key);

// The backend's refusal body: {"error": {"code", "message"?, "detail"?}}.
struct ApiErrorInner {
  std::string code;
  std::optional<std::string> message;
  std::optional<Json> detail;  // only for the log line
};
std::optional<ApiErrorInner> parse_error_body(std::string_view text);

// "{path}: {status} {code}", with " — {message}" when there is one and " ({detail})" when detail is a string.
std::string api_error_log_text(std::string_view path, std::uint16_t status, std::string_view code,
                               const std::optional<std::string>& message, const Json* detail);

// The failure of a reply whose status came but whose body did not arrive whole. One refused for its size
// broke the contract: Malformed, logged at warn naming `what` (the request) and the request's size cap. Any
// other is Unreachable, unlogged.
ApiError body_failure_error(std::string_view what, const HttpRequest& request, TransportKind failure);
// A request to the backend (`what` names it) got no reply. A certificate this system does not trust is said
// once at warn, with libcurl's `reason`, until a reply comes again (note_transport_ok); the other failures
// at debug (the outage itself is said by whoever marks the backend unreachable).
void note_transport_failure(std::string_view what, TransportKind kind, std::string_view reason);
void note_transport_ok();

// base_url + "/functions/v1/" + path (leading "/" of the path removed).
std::string worker_endpoint_url(std::string_view base_url, std::string_view path);

namespace detail {
// Reads a 2xx body into the caller's record; its error text goes into the contract log line.
using ReplyReader = std::function<std::expected<void, JsonError>(std::string_view body)>;
std::expected<void, ApiError> send_attempt(const BackendClient& client, std::string_view path,
                                           const std::string& body, bool needs_device_token,
                                           const ReplyReader& read);
std::expected<void, ApiError> send_poll_attempt(const BackendClient& client, std::string_view path,
                                                const std::string& body, bool needs_device_token,
                                                const ReplyReader& read);
std::expected<void, ApiError> send_with_retry(const BackendClient& client, std::string_view path,
                                              const std::string& body, bool needs_device_token,
                                              const ReplyReader& read);
// One attempt whose reply carries a secret: the reply's body grows without leaving copies and is wiped once
// `read` has seen it. The caller reads it with the wiping reader and wipes `body` itself.
std::expected<void, ApiError> send_secret_once(const BackendClient& client, std::string_view path,
                                               const std::string& body, bool needs_device_token,
                                               const ReplyReader& read);

// One of the sending forms above.
using Send = std::expected<void, ApiError> (*)(const BackendClient& client, std::string_view path,
                                               const std::string& body, bool needs_device_token,
                                               const ReplyReader& read);

template <class R>
std::expected<R, ApiError> typed(const BackendClient& client, std::string_view path, const RequestBody& body,
                                 bool needs_device_token, Send send) {
  std::optional<R> out;
  const ReplyReader read = [&out](std::string_view text) -> std::expected<void, JsonError> {
    auto value = read_reply<R>(text);
    if (!value) return std::unexpected(std::move(value.error()));
    out.emplace(std::move(*value));
    return {};
  };
  auto r = send(client, path, body.str(), needs_device_token, read);
  if (!r) return std::unexpected(std::move(r.error()));
  return std::move(*out);
}
}  // namespace detail

// One attempt: POST `body` to the worker endpoint `path`. Without a device token, an endpoint that needs one
// fails at once with E_DEVICE_TOKEN_INVALID (status 401) and nothing is sent.
template <class R>
std::expected<R, ApiError> send_attempt(const BackendClient& client, std::string_view path,
                                        const RequestBody& body, bool needs_device_token) {
  return detail::typed<R>(client, path, body, needs_device_token, &detail::send_attempt);
}

// The single-attempt form (pairing, the long polls, the crash report).
template <class R>
std::expected<R, ApiError> send_once(const BackendClient& client, std::string_view path,
                                     const RequestBody& body, bool needs_device_token) {
  return detail::typed<R>(client, path, body, needs_device_token, &detail::send_attempt);
}

// One attempt of a loop's poll (a decision poll), on the thread's kept connection (see
// HttpRequest::keep_connection).
template <class R>
std::expected<R, ApiError> send_poll_once(const BackendClient& client, std::string_view path,
                                          const RequestBody& body, bool needs_device_token) {
  return detail::typed<R>(client, path, body, needs_device_token, &detail::send_poll_attempt);
}

// Up to six attempts of the same body: retried while the failure is retryable, with backoff_delay(n) after
// failed attempt n (none after the last); the last retried failure is returned unchanged.
template <class R>
std::expected<R, ApiError> send_with_retry(const BackendClient& client, std::string_view path,
                                           const RequestBody& body, bool needs_device_token) {
  return detail::typed<R>(client, path, body, needs_device_token, &detail::send_with_retry);
}

}  // namespace sorvin
