// A loopback stand-in for the hosted backend. Tests run it in-process; the `fake-backend` program runs it for
// the worker started by hand. It records every request (credentials masked), answers from scripted replies
// first and then from its routes, and keeps storage objects in memory. Clients connect to its own front door,
// which relays each connection to the HTTP server inside (see relay.hpp).
//
//   auto fake = FakeBackend::start();                 // 127.0.0.1 on a free port, already serving
//   fake->route("POST", "/functions/v1/worker-heartbeat",
//               [](const RecordedRequest&) { return Reply::json({{"ok", true}}); });
//   fake->script("POST", "/functions/v1/worker-heartbeat", Reply::error(503, "E_BUSY"), 2);  // next two
//   ... fake->requests_to("POST", "/functions/v1/worker-heartbeat") ...
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sorvin::fake {

using Json = nlohmann::ordered_json;

// A request as the fake received it. Routes and scripts see it whole; the recording (`requests`) keeps no
// credential: the values of the headers "apikey", "authorization" and "x-sorvin-device-token" and of a body's
// "refresh_token" member are recorded as "<redacted>", with a fingerprint from which `presented` tells
// whether a given value was the one sent.
struct RecordedRequest {
  std::string method;
  std::string path;                                          // as sent, without the query
  std::string query;                                         // the text after "?", empty when there is none
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;                                          // the bytes as received (credentials masked)
  // SHA-256 (hex) of each masked value, by the header's name or the body member's name.
  std::vector<std::pair<std::string, std::string>> fingerprints;

  // The first value of a header (name compared without regard to case).
  std::optional<std::string> header(std::string_view name) const;
  // The body as JSON; null when it is not JSON.
  Json json() const;
  // Whether the masked header or body member `name` carried exactly `value`.
  bool presented(std::string_view name, std::string_view value) const;
};

inline constexpr std::string_view kRedacted = "<redacted>";

struct Reply {
  enum class Mode {
    Normal,
    CloseConnection,  // the connection is closed before any byte of a reply
    AbortMidBody,     // status and headers announce the body, part of it is sent, then the connection drops
  };

  int status = 200;
  std::string body = "{}";
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds delay{0};  // waited before replying (cut short when the fake stops)
  bool hold = false;                   // wait until release_holds() or the fake stops, then reply
  Mode mode = Mode::Normal;

  static Reply json(const Json& body, int status = 200);
  static Reply text(int status, std::string body, std::string content_type = "text/plain");
  // The backend's refusal: {"error":{"code":..,"message":..,"detail":..}} (absent members left out).
  static Reply error(int status, std::string code, std::optional<std::string> message = std::nullopt,
                     std::optional<Json> detail = std::nullopt);
  static Reply close_connection();
  // `status` and the start of a body, then the connection drops.
  static Reply abort_mid_body(int status = 200, std::string partial = "{\"ok\":");
  static Reply redirect(int status, std::string location);

  Reply& after(std::chrono::milliseconds d) {
    delay = d;
    return *this;
  }
  Reply& held() {
    hold = true;
    return *this;
  }
};

// The wall clock in whole seconds, and a time in the backend's RFC 3339 form ("2026-01-05T10:00:00Z").
std::int64_t unix_now();
std::string rfc3339(std::int64_t unix_seconds);

// A member that is a text, or "" when the value is no object or the member is missing or no text.
std::string text_member(const Json& obj, const char* name);

// The backend's error body, as JSON.
Json error_body(std::string_view code, std::optional<std::string> message = std::nullopt,
                std::optional<Json> detail = std::nullopt);

class FakeBackend {
 public:
  using Handler = std::function<Reply(const RecordedRequest&)>;

  // Binds 127.0.0.1:`port` (0: a free port) before the serving threads start; nullptr when binding fails.
  static std::unique_ptr<FakeBackend> start(int port = 0);
  ~FakeBackend();
  FakeBackend(const FakeBackend&) = delete;
  FakeBackend& operator=(const FakeBackend&) = delete;

  int port() const;
  // Connections clients have made to it so far.
  std::size_t connections() const;
  std::string url() const;  // "http://127.0.0.1:<port>"

  // The gateway's checks, made on every request before scripts and routes, as the hosted backend makes them:
  //   "/functions/v1/...": "apikey" with the publishable key and "authorization" "Bearer <the same key>";
  //   "/rest/v1/...":      "apikey" with the key and a bearer (the route checks the token itself);
  //   "/auth/v1/...":      "apikey" with the key.
  // A missing or wrong key is refused with 401 and a body that is not the backend's error body; a POST to
  // any of the three whose content type is not JSON, or whose body is not JSON, with 400 "E_BAD_REQUEST".
  // Storage transfers are not checked here. Until a key is set any non-empty one is taken.
  void set_publishable_key(std::string key);

  // A route answers requests of `method` whose path is `path`, or starts with it when `path` ends in "*".
  // A later route for the same method and path replaces the earlier one.
  void route(std::string method, std::string path, Handler handler);
  // Scripted replies come before the route: `reply` answers the next `times` requests (times < 0: all of
  // them). Scripts for one method and path are used in the order they were added.
  void script(std::string method, std::string path, Reply reply, int times = 1);
  void clear_scripts();
  // Called on the serving thread once a request's reply is decided, before it is sent (the run command
  // keeps the account on disk from here, so what a reply told the worker is never lost).
  void on_answered(std::function<void(const RecordedRequest&)> observer);

  // The recording, credentials masked (see RecordedRequest).
  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests_to(std::string_view method, std::string_view path) const;
  std::size_t count(std::string_view method, std::string_view path) const;
  void clear_requests();
  // Waits (real time) until at least `n` requests were recorded.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds{10}) const;

  // Lets every held reply go; later held replies wait again.
  void release_holds();
  std::size_t holding() const;
  bool wait_for_holding(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds{10}) const;

  // Storage objects by name ("bucket/path"): signed upload and download paths of one object share its name.
  void put_object(std::string name, std::string bytes);
  std::optional<std::string> object(std::string_view name) const;
  // The object name of a storage request path ("/storage/v1/object/upload/sign/b/x" -> "b/x").
  static std::string object_name(std::string_view path);

  // Stops serving and wakes held replies; the destructor calls it.
  void stop();

 private:
  struct Impl;
  explicit FakeBackend(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Lowercase hex of the SHA-256 of `text`.
std::string sha256_hex(std::string_view text);

}  // namespace sorvin::fake
