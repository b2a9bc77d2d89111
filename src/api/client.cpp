/*
 * Builds the worker endpoint's POST request, sends it and turns the outcome into success or an
 * ApiError. The sending forms in `detail` all end in `attempt`, which refuses a missing device
 * token first, then performs the request, hands a 2xx body to the caller's reader and parses any
 * other body as a refusal. The retrying form repeats single attempts with random waits between
 * them. One process-wide flag, shared by every client and thread, remembers whether a certificate
 * failure was already logged.
 */
#include "api/client.hpp"

#include <sys/random.h>

#include <algorithm>
#include <atomic>
#include <random>

#include "common/lock_check.hpp"
#include "common/uuid.hpp"
#include "logging/log.hpp"

namespace sorvin {
namespace {

// Each thread has its own generator, so drawing needs no lock. A failed or short getrandom falls
// back to random_device for the seed.
std::mt19937_64& thread_rng() {
  thread_local std::mt19937_64 rng = [] {
    std::uint64_t seed = 0;
    if (getrandom(&seed, sizeof seed, 0) != static_cast<ssize_t>(sizeof seed)) {
      seed = std::random_device{}();
    }
    return std::mt19937_64(seed);
  }();
  return rng;
}

std::optional<ApiErrorInner> read_error_inner(const Json& value) {
  Json storage;
  auto obj = record_object(value, "ApiErrorInner", {"code", "message", "detail"}, storage);
  if (!obj) return std::nullopt;
  Fields f(**obj, "ApiErrorInner");
  ApiErrorInner inner;
  inner.code = f.str("code");
  inner.message = f.opt_str("message");
  // An explicit null is treated like an absent detail, so callers only ever see a detail that has
  // a value.
  if (const Json* d = f.opt_any("detail"); d != nullptr && !d->is_null()) inner.detail = *d;
  if (!f.finish()) return std::nullopt;
  return inner;
}

}  // namespace

BackendClient::BackendClient(std::string base_url, std::optional<std::string> anon_key,
                             std::shared_ptr<const HttpClient> http)
    : base_url_(std::move(base_url)), anon_key_(std::move(anon_key)), http_(std::move(http)) {}

void BackendClient::set_device_token(SecretString token) {
  // Replaces the pointer rather than the token's bytes, so copies of the client made earlier keep
  // the old token. A raw pointer got from device_token() must not be kept across this call: the
  // old token is freed here if no copy holds it.
  device_token_ = std::make_shared<const SecretString>(std::move(token));
}

RequestBody::RequestBody(const Json& value) : text_(dump_json(value)) {}

std::string new_idempotency_key() {
  return uuid_v4();
}

std::chrono::milliseconds backoff_delay(unsigned n) {
  // The bound doubles from 1000 ms: n = 3 gives 0 to 8000, and n = 6 gives 64000, cut to 60000.
  // Limiting n to 6 also keeps the shift within 64 bits for a large n.
  const std::uint64_t cap = std::min<std::uint64_t>(1000ull << std::min(n, 6u), 60000);
  std::uniform_int_distribution<std::uint64_t> draw(0, cap);
  return std::chrono::milliseconds(static_cast<std::int64_t>(draw(thread_rng())));
}

std::string truncate_chars(std::string_view text, std::size_t n) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A character starts at every byte that is not a UTF-8 continuation byte.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      // Cuts just before the first byte of character n + 1, so a multi-byte character is never
      // split. With n = 2, "aéb" (bytes 61 C3 A9 62) stops at index 3 and keeps the three bytes of
      // "aé".
      if (chars == n) return std::string(text.substr(0, i));
      ++chars;
    }
  }
  return std::string(text);
}

void set_apikey_header(HttpRequest& request, std::string_view key) {
  request.headers.push_back({"apikey", std::string(key)});
}

// Gives nothing for text that is not JSON, has another shape, or has a missing or null "error";
// `attempt` then picks a code from the status alone.
std::optional<ApiErrorInner> parse_error_body(std::string_view text) {
  JsonParseRules rules;
  // `detail` is free-form: inside it a repeated member keeps its last value.
  rules.map_paths = {"/error/detail", "/0/detail", "/error/2", "/0/2"};
  auto value = parse_json(text, rules);
  if (!value) return std::nullopt;
  Json storage;
  auto obj = record_object(*value, "ApiErrorBody", {"error"}, storage);
  if (!obj || !(*obj)->is_object()) return std::nullopt;
  const Json& body = **obj;
  const auto it = body.find("error");
  if (it == body.end() || it->is_null()) return std::nullopt;
  return read_error_inner(*it);
}

// Only `detail` is shortened here; `message` goes in whole, so `attempt` passes one it has already
// cut.
std::string api_error_log_text(std::string_view path, std::uint16_t status, std::string_view code,
                               const std::optional<std::string>& message, const Json* detail) {
  std::string out = message ? fmt::format("{}: {} {} \u2014 {}", path, status, code, *message)
                            : fmt::format("{}: {} {}", path, status, code);
  if (detail != nullptr && detail->is_string()) {
    out += fmt::format(" ({})", truncate_chars(detail->get_ref<const std::string&>(), kApiMessageMaxChars));
  }
  return out;
}

namespace {
// Whether the certificate failure of the present run of them was said.
std::atomic<bool> certificate_said{false};
}  // namespace

void note_transport_failure(std::string_view what, TransportKind kind, std::string_view reason) {
  // An untrusted certificate is no outage that passes by itself: the person must see why, once.
  if (kind == TransportKind::Certificate) {
    // Testing and setting in one step lets only one of several threads failing together write the
    // warning. Later certificate failures return without any log line.
    if (!certificate_said.exchange(true)) {
      log::warn(kApiLogTarget,
                "{}: the backend's certificate is not trusted by this system ({}); nothing reaches the "
                "backend until it is",
                what, reason);
    }
    return;
  }
  log::debug(kApiLogTarget, "{}: transport error ({})", what, transport_error_kind(kind));
}

void note_transport_ok() {
  // Writes only when a certificate warning is outstanding, so the call after every ordinary reply
  // stays silent.
  if (certificate_said.exchange(false))
    log::info(kApiLogTarget, "the backend's certificate is trusted again");
}

ApiError body_failure_error(std::string_view what, const HttpRequest& request, TransportKind failure) {
  if (failure != TransportKind::TooLarge) return ApiError::unreachable();
  log::warn(kApiLogTarget, "{}: reply refused for its size: over the cap of {} bytes", what,
            request.max_reply_bytes);
  return ApiError::malformed();
}

std::string worker_endpoint_url(std::string_view base_url, std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return fmt::format("{}/functions/v1/{}", base_url, path);
}

namespace detail {

namespace {

std::expected<void, ApiError> attempt(const BackendClient& client, std::string_view path,
                                      const std::string& body, bool needs_device_token,
                                      const ReplyReader& read, bool secret_reply, bool keep_connection) {
  // The request blocks this thread until it ends, so a state lock held here would stall everyone
  // waiting for it.
  lock_check::assert_not_holding_state("backend request");
  // Refused before anything is built or sent, and not logged: an unpaired worker asks often.
  if (needs_device_token && client.device_token() == nullptr)
    return std::unexpected(ApiError::no_device_token());

  HttpRequest request;
  request.method = "POST";
  request.url = worker_endpoint_url(client.base_url(), path);
  request.body = body;
  request.headers.push_back({"content-type", "application/json"});
  if (const auto& key = client.anon_key()) {
    set_apikey_header(request, *key);
    request.headers.push_back({"authorization", "Bearer " + *key});
  }
  if (needs_device_token) {
    // Dereferenced without a check because the early return above already handled a null token.
    request.headers.push_back({"X-Sorvin-Device-Token", std::string(client.device_token()->view())});
  }

  request.secret_reply = secret_reply;
  request.keep_connection = keep_connection;

  auto reply = client.http().perform(request);
  if (!reply) {
    note_transport_failure(path, reply.error(), last_transfer_failure());
    return std::unexpected(ApiError::unreachable());
  }
  // Any status counts, even a refusal: a reply means the connection's certificate was accepted.
  note_transport_ok();
  // Declared right after the reply, so every return below wipes a secret body, including those for
  // a cut-off body or a refusal. `read` must copy what it needs, since its view dies with the
  // body.
  struct WipeBody {
    std::string& body;
    bool on;
    ~WipeBody() {
      if (on) wipe(body);
    }
  } wipe_body{reply->body, secret_reply};
  // Comes before the status check, so a 2xx reply with an incomplete body never reaches `read`.
  if (reply->body_failure) return std::unexpected(body_failure_error(path, request, *reply->body_failure));

  if (reply->status >= 200 && reply->status <= 299) {
    if (auto r = read(reply->body); !r) {
      log::warn(kApiLogTarget, "{}: response did not match the contract: {}", path, r.error().message);
      return std::unexpected(ApiError::malformed());
    }
    return {};
  }

  std::string code;
  std::optional<std::string> message;
  std::optional<Json> detail;
  if (auto inner = parse_error_body(reply->body)) {
    code = std::move(inner->code);
    if (inner->message) message = truncate_chars(*inner->message, kApiMessageMaxChars);
    detail = std::move(inner->detail);
  } else {
    // For example, a 502 with an HTML page becomes kInternal, still carrying status 502.
    code = std::string(reply->status == 401 ? codes::kGatewayAuth : codes::kInternal);
  }
  // Checked first so that the text is not put together when the level is off.
  if (log::enabled(log::Level::Info, kApiLogTarget)) {
    log::info(kApiLogTarget, "{}",
              api_error_log_text(path, reply->status, code, message, detail ? &*detail : nullptr));
  }
  return std::unexpected(ApiError::coded(std::move(code), reply->status, std::move(message)));
}

}  // namespace

std::expected<void, ApiError> send_attempt(const BackendClient& client, std::string_view path,
                                           const std::string& body, bool needs_device_token,
                                           const ReplyReader& read) {
  // The two flags are `secret_reply` and `keep_connection`, here and in the forms below.
  return attempt(client, path, body, needs_device_token, read, false, false);
}

std::expected<void, ApiError> send_poll_attempt(const BackendClient& client, std::string_view path,
                                                const std::string& body, bool needs_device_token,
                                                const ReplyReader& read) {
  return attempt(client, path, body, needs_device_token, read, false, true);
}

std::expected<void, ApiError> send_secret_once(const BackendClient& client, std::string_view path,
                                               const std::string& body, bool needs_device_token,
                                               const ReplyReader& read) {
  return attempt(client, path, body, needs_device_token, read, true, false);
}

std::expected<void, ApiError> send_with_retry(const BackendClient& client, std::string_view path,
                                              const std::string& body, bool needs_device_token,
                                              const ReplyReader& read) {
  std::optional<ApiError> last;
  // Tries n = 0 to 5 with the same body, so an idempotency key inside it stays the same. The waits
  // follow tries 0 to 4, at most 1 + 2 + 4 + 8 + 16 = 31 seconds in all.
  for (unsigned n = 0; n < kMaxAttempts; ++n) {
    auto r = send_attempt(client, path, body, needs_device_token, read);
    if (r) return {};
    if (!r.error().retryable()) return r;
    last = std::move(r.error());
    // No wait follows the last try. A false from backoff_wait ends the loop early, and the latest
    // failure is returned.
    if (n + 1 < kMaxAttempts && !client.http().backoff_wait(backoff_delay(n))) break;
  }
  // Always set: the loop runs at least once and stores the error before it can leave this way.
  return std::unexpected(std::move(*last));
}

}  // namespace detail
bool same_device_token(const BackendClient& now, const BackendClient& checked) {
  const SecretString* a = now.device_token();
  const SecretString* b = checked.device_token();
  // With either token missing, the pointers are equal only when both are null. Otherwise the text
  // is compared, so setting the same token again still counts as the same.
  if (a == nullptr || b == nullptr) return a == b;
  return a->view() == b->view();
}

}  // namespace sorvin
