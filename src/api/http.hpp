// The HTTP client every backend request goes through (libcurl underneath). It enforces the rules that keep
// tokens safe whatever the caller passes: http and https only, https unless the host is loopback, TLS
// verification always on, no redirects followed, no header value with a control character, reply bodies
// capped. It never logs: URLs may carry signed tokens and headers carry keys.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/timings.hpp"

namespace sorvin {

// Why a request got no status back.
// TooLarge: the reply's body went over the request's `max_reply_bytes`, or its headers declared more; it
// was not read further.
// `Certificate`: the server's certificate is not one this system trusts (or does not name the host).
enum class TransportKind { Timeout, Connect, Certificate, Decode, TooLarge, Other };

// "timeout", "connect", "certificate", "decode", "too large" or "other".
std::string_view transport_error_kind(TransportKind kind);
// The kind of a libcurl result code (CURLcode).
TransportKind classify_curl_error(int curl_code);

// libcurl's own words for the last transfer of this thread that failed ("" when it gave none).
std::string last_transfer_failure();

// Limits on what a reply may bring into memory.
inline constexpr std::size_t kMaxJsonReplyBytes = 16u * 1024 * 1024;
inline constexpr std::size_t kMaxStorageDownloadBytes = 64u * 1024 * 1024;

struct HttpHeader {
  std::string name;
  std::string value;
};

struct HttpRequest {
  std::string method;  // "POST", "PUT" or "GET"
  std::string url;
  std::vector<HttpHeader> headers;
  std::string_view body;  // sent with POST and PUT; must outlive the call
  // A reply that declares a bigger body is refused on its head, before any of the body is read.
  std::size_t max_reply_bytes = kMaxJsonReplyBytes;
  // When set, the body goes to it as it arrives (whatever the status) and the reply's body stays empty; false
  // from it ends the transfer. The cap above holds all the same.
  std::function<bool(std::string_view)> body_sink;
  // The reply carries a secret: its body grows without leaving the bytes read so far in freed blocks. The
  // caller wipes the body once read.
  bool secret_reply = false;
  // A loop's poll, made every few seconds: it goes on the calling thread's kept connection when there is one,
  // and leaves its own kept for the thread's next poll. It is sent once all the same: a kept connection that
  // turns out closed after the request went out fails the request (libcurl would send it again on a fresh
  // one), where a fresh connection might have carried it. Any other request goes on a connection of its own,
  // closed after it.
  bool keep_connection = false;

  HttpRequest() = default;
  HttpRequest(const HttpRequest&) = delete;
  HttpRequest& operator=(const HttpRequest&) = delete;
  // Header values may hold keys and tokens: wiped here.
  ~HttpRequest();
};

struct HttpReply {
  std::uint16_t status = 0;
  std::string body;
  // The status arrived but the body did not arrive whole (broken connection, time-out, over the cap).
  std::optional<TransportKind> body_failure;
};

// A back-off wait; false when it was cut short (shutting down), and the caller then gives up.
using Sleeper = std::function<bool(std::chrono::milliseconds)>;

// True when the value holds no control character (bytes 0 to 31 other than tab, and 127).
bool valid_header_value(std::string_view value);
// True for "localhost", 127.0.0.0/8 and ::1 (with or without brackets).
bool is_loopback_host(std::string_view host);
// True when the URL parses, its scheme is https, or http with a loopback host.
bool url_allowed(std::string_view url);

class HttpClient {
 public:
  // Time-outs from the backend client's group of `timings`; `sleeper` serves the back-off waits (default:
  // the calling thread sleeps). `authorities` names a file of certificate authorities trusted instead of the
  // system's (a test's own https server; empty: the system's). Verification stays on either way.
  explicit HttpClient(const Timings& timings, Sleeper sleeper = {}, std::string authorities = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // One exchange. A request that breaks the rules above is never sent and fails with Other. Safe to call
  // from any number of threads at once.
  std::expected<HttpReply, TransportKind> perform(const HttpRequest& request) const;

  bool backoff_wait(std::chrono::milliseconds d) const;

  const std::string& user_agent() const { return user_agent_; }

 private:
  struct Share;
  const Share& share() const;

  std::chrono::milliseconds connect_timeout_;
  std::chrono::milliseconds request_timeout_;
  std::string user_agent_;
  Sleeper sleeper_;
  std::string authorities_;
  // Made at the first transfer, with libcurl's global set-up.
  mutable std::once_flag share_once_;
  mutable std::unique_ptr<Share> share_;
};

}  // namespace sorvin
