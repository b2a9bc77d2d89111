/*
 * Receives HTTP requests behind a relay, records a masked copy of each, and produces the reply a
 * test or program has set up. handle takes a request through every stage: it is recorded, checked
 * by gateway_refusal, answered by a script or else a route, shown to the observer, then delayed,
 * held, cut off or sent as the Reply asks. Serving threads and callers share the state in Impl
 * under one mutex and one condition variable, while handlers and the observer run with that mutex
 * free. stop wakes waiting replies before it shuts the serving thread down.
 */
#include "fake_backend.hpp"

#include <httplib.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "relay.hpp"

namespace sorvin::fake {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool path_matches(const std::string& pattern, std::string_view path) {
  if (!pattern.empty() && pattern.back() == '*') {
    return path.substr(0, pattern.size() - 1) == std::string_view(pattern).substr(0, pattern.size() - 1);
  }
  return path == pattern;
}

// Headers that carry a credential: the publishable key, a bearer (the key or a user's access token) and the
// device token.
bool secret_header(std::string_view lower_name) {
  return lower_name == "apikey" || lower_name == "authorization" || lower_name == "x-sorvin-device-token";
}

// Body members that carry a credential: the user session's refresh token (sent to the token endpoint).
constexpr std::string_view kSecretMembers[] = {"refresh_token"};

// The request as the recording keeps it: credentials replaced by "<redacted>" and fingerprinted.
RecordedRequest masked(const RecordedRequest& req) {
  // Works on a copy, because handle still passes the unmasked request to the gateway check and the
  // route.
  RecordedRequest out = req;
  for (auto& [name, value] : out.headers) {
    if (!secret_header(name)) continue;
    out.fingerprints.emplace_back(name, sha256_hex(value));
    value = std::string(kRedacted);
  }
  const Json body = req.json();
  if (!body.is_object()) return out;
  for (std::string_view member : kSecretMembers) {
    const auto it = body.find(member);
    if (it == body.end() || !it->is_string()) continue;
    const std::string value = it->get<std::string>();
    out.fingerprints.emplace_back(std::string(member), sha256_hex(value));
    if (value.empty()) continue;  // nothing to hide, and "" would match every empty text
    // Mask the value where it stands, so the rest of the bytes stay as sent.
    const std::string quoted = Json(value).dump();
    const std::string mask = Json(std::string(kRedacted)).dump();
    bool found = false;
    // The search includes the quotes, so a longer string that merely contains the value is left
    // alone. It resumes after the mask: a value that is itself "<redacted>" would otherwise be
    // found again at the same place for ever.
    for (std::size_t at = out.body.find(quoted); at != std::string::npos;
         at = out.body.find(quoted, at + mask.size())) {
      out.body.replace(at, quoted.size(), mask);
      found = true;
    }
    if (!found) {  // written with other escapes: keep the member order, not the exact bytes
      // This happens for a token sent as "a\/b": it parses to a/b, which dump writes without the
      // backslash, so the search finds nothing.
      Json copy = body;
      copy[std::string(member)] = std::string(kRedacted);
      out.body = copy.dump();
    }
  }
  return out;
}

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// The gateway's refusal of a request without a valid key: not the backend's error body.
Reply key_refusal(std::string message) {
  return Reply::json({{"message", std::move(message)}}, 401);
}

struct Route {
  std::string method;
  std::string path;
  FakeBackend::Handler handler;
};

struct Script {
  std::string method;
  std::string path;
  Reply reply;
  int remaining;  // < 0: forever
};

}  // namespace

std::string sha256_hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr);
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < size; ++i) {
    out.push_back(digits[digest[i] >> 4]);
    out.push_back(digits[digest[i] & 0xf]);
  }
  return out;
}

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  const std::string want = lower(name);
  for (const auto& [k, v] : headers) {
    if (k == want) return v;
  }
  return std::nullopt;
}

bool RecordedRequest::presented(std::string_view name, std::string_view value) const {
  // Only recorded copies carry fingerprints, so this answers false on the request a handler
  // receives and for a name that is not masked. A header sent more than once has one fingerprint
  // per value, and a match on one is enough.
  const std::string want = lower(name);
  const std::string print = sha256_hex(value);
  return std::any_of(fingerprints.begin(), fingerprints.end(),
                     [&](const auto& f) { return f.first == want && f.second == print; });
}

Json RecordedRequest::json() const {
  Json out = Json::parse(body, nullptr, /*allow_exceptions=*/false);
  return out.is_discarded() ? Json(nullptr) : out;
}

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string rfc3339(std::int64_t unix_seconds) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string text_member(const Json& obj, const char* name) {
  if (!obj.is_object()) return {};
  const auto it = obj.find(name);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Json error_body(std::string_view code, std::optional<std::string> message, std::optional<Json> detail) {
  Json inner = Json::object();
  inner["code"] = std::string(code);
  if (message) inner["message"] = *message;
  if (detail) inner["detail"] = *detail;
  Json out = Json::object();
  out["error"] = std::move(inner);
  return out;
}

Reply Reply::json(const Json& body, int status) {
  Reply r;
  r.status = status;
  // Bytes that are not valid UTF-8 become the replacement character; with the default handler dump
  // would throw here.
  r.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return r;
}

Reply Reply::text(int status, std::string body, std::string content_type) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = std::move(content_type);
  return r;
}

Reply Reply::error(int status, std::string code, std::optional<std::string> message,
                   std::optional<Json> detail) {
  return json(error_body(code, std::move(message), std::move(detail)), status);
}

Reply Reply::close_connection() {
  Reply r;
  r.mode = Mode::CloseConnection;
  return r;
}

Reply Reply::abort_mid_body(int status, std::string partial) {
  Reply r;
  r.status = status;
  r.body = std::move(partial);
  r.mode = Mode::AbortMidBody;
  return r;
}

Reply Reply::redirect(int status, std::string location) {
  Reply r = json(error_body("E_MOVED"), status);
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

// A held reply, a delayed one and an idle kept connection each occupy a thread, so at most 32
// replies can be held at once, and wait_for_holding with a larger number runs into its timeout.
constexpr std::size_t kServingThreads = 32;

// Stays at one heap address, since the handlers capture a raw pointer to it. start sets server,
// relay and port before the serving thread exists, so they are read without the lock; the members
// declared after `changed` are guarded by mu.
struct FakeBackend::Impl {
  httplib::Server server;  // on an internal port; clients reach it through `relay`
  std::thread serving;
  std::unique_ptr<Relay> relay;
  int port = 0;

  mutable std::mutex mu;
  // Signals four different events: a request recorded, a reply held, holds released, and stopping.
  // Waiters each test their own condition, so notifiers use notify_all.
  mutable std::condition_variable changed;
  std::vector<Route> routes;
  std::deque<Script> scripts;
  std::vector<RecordedRequest> recorded;
  std::map<std::string, std::string, std::less<>> objects;
  // A counter instead of a flag, so nothing has to be reset: a reply held at 3 goes when
  // release_holds makes it 4, and one held after that waits for 5.
  std::uint64_t release_generation = 0;
  std::size_t holding = 0;
  bool stopping = false;
  std::optional<std::string> publishable_key;
  std::function<void(const RecordedRequest&)> answered;

  void install_storage_routes();
  std::optional<Reply> gateway_refusal(const RecordedRequest& req) const;
  Reply answer(const RecordedRequest& req);
  void handle(const httplib::Request& hreq, httplib::Response& hres);
};

void FakeBackend::Impl::install_storage_routes() {
  // Both handlers reduce the path to the object's name, so bytes put at
  // "/storage/v1/object/upload/sign/b/x" are read back from "/storage/v1/object/sign/b/x". The
  // routes are pushed without the lock, which works only because start calls this before anything
  // is serving.
  routes.push_back({"PUT", "/storage/v1/*", [this](const RecordedRequest& req) {
                      {
                        std::lock_guard lock(mu);
                        objects[FakeBackend::object_name(req.path)] = req.body;
                      }
                      return Reply::json({{"Key", FakeBackend::object_name(req.path)}});
                    }});
  routes.push_back({"GET", "/storage/v1/*", [this](const RecordedRequest& req) {
                      std::lock_guard lock(mu);
                      auto it = objects.find(FakeBackend::object_name(req.path));
                      if (it == objects.end()) {
                        return Reply::json(
                            {{"statusCode", "404"}, {"error", "not_found"}, {"message", "Object not found"}},
                            404);
                      }
                      return Reply::text(200, it->second, "application/octet-stream");
                    }});
}

std::optional<Reply> FakeBackend::Impl::gateway_refusal(const RecordedRequest& req) const {
  const bool functions = starts_with(req.path, "/functions/v1/");
  const bool rest = starts_with(req.path, "/rest/v1/");
  const bool auth = starts_with(req.path, "/auth/v1/");
  if (!functions && !rest && !auth) return std::nullopt;

  std::optional<std::string> wanted;
  {
    std::lock_guard lock(mu);
    wanted = publishable_key;
  }
  const auto key = req.header("apikey");
  if (!key || key->empty()) return key_refusal("No API key found in request");
  if (wanted && *key != *wanted) return key_refusal("Invalid API key");
  const auto authorization = req.header("authorization");
  if (functions && authorization != "Bearer " + *key) return key_refusal("Invalid JWT");
  if (rest && (!authorization || !starts_with(*authorization, "Bearer "))) {
    return key_refusal("No bearer token found in request");
  }

  // The key checks come first, so a request with both a bad key and a bad body gets 401. An empty
  // POST body is not JSON and is refused too, while other methods pass with their body unread.
  if (req.method == "POST") {
    const auto type = req.header("content-type");
    if (!type || !starts_with(*type, "application/json")) {
      return Reply::error(400, "E_BAD_REQUEST", "the body must be JSON (content-type application/json)");
    }
    if (Json::parse(req.body, nullptr, /*allow_exceptions=*/false).is_discarded()) {
      return Reply::error(400, "E_BAD_REQUEST", "the body is not JSON");
    }
  }
  return std::nullopt;
}

Reply FakeBackend::Impl::answer(const RecordedRequest& req) {
  FakeBackend::Handler handler;
  {
    std::lock_guard lock(mu);
    for (auto it = scripts.begin(); it != scripts.end(); ++it) {
      if (it->method != req.method || !path_matches(it->path, req.path)) continue;
      Reply r = it->reply;
      // With times 2 the count goes 2, 1, 0 and the second use removes the script, letting the
      // next match through. A negative count is never touched, so a script added behind it for the
      // same requests is not reached.
      if (it->remaining > 0 && --it->remaining == 0) scripts.erase(it);
      return r;
    }
    // The newest matching route wins, so a test can override a default one.
    for (auto it = routes.rbegin(); it != routes.rend(); ++it) {
      if (it->method == req.method && path_matches(it->path, req.path)) {
        handler = it->handler;
        break;
      }
    }
  }
  if (!handler) {
    return Reply::error(404, "E_NOT_FOUND", "no route for " + req.method + " " + req.path);
  }
  // Called without mu, which is not recursive: the storage handlers lock it themselves, and a
  // handler may call route or script. Requests on different threads can run one handler at the
  // same time, so it has to guard its own state.
  return handler(req);
}

void FakeBackend::Impl::handle(const httplib::Request& hreq, httplib::Response& hres) {
  RecordedRequest req;
  req.method = hreq.method;
  const auto q = hreq.target.find('?');
  req.path = hreq.target.substr(0, q);
  if (q != std::string::npos) req.query = hreq.target.substr(q + 1);
  for (const auto& [k, v] : hreq.headers) {
    // cpp-httplib puts the socket's addresses among the headers; they were never sent.
    if (k == "LOCAL_ADDR" || k == "LOCAL_PORT" || k == "REMOTE_ADDR" || k == "REMOTE_PORT") continue;
    req.headers.emplace_back(lower(k), v);
  }
  req.body = hreq.body;
  {
    std::lock_guard lock(mu);
    // Recorded before the gateway check, so refused requests count too, and a caller woken by
    // wait_for_requests may run before the reply is decided.
    recorded.push_back(masked(req));
  }
  changed.notify_all();

  std::optional<Reply> refused = gateway_refusal(req);
  // A refused request never reaches answer, so it uses up no script.
  Reply reply = refused ? std::move(*refused) : answer(req);
  std::function<void(const RecordedRequest&)> observer;
  {
    std::lock_guard lock(mu);
    observer = answered;
  }
  // Called outside the lock so the observer can use the fake's own methods, and before any delay
  // or hold, so it learns of a held reply's request at once. Refused requests are reported as
  // well.
  if (observer) observer(req);

  if (reply.delay.count() > 0) {
    std::unique_lock lock(mu);
    // The predicate looks at stopping alone, so notifications meant for other waiters do not
    // shorten the delay.
    changed.wait_for(lock, reply.delay, [&] { return stopping; });
  }
  if (reply.hold) {
    std::unique_lock lock(mu);
    // The generation is read and holding raised under one lock, so a test that sees the count
    // through wait_for_holding and then calls release_holds is sure to free this reply.
    const auto generation = release_generation;
    ++holding;
    changed.notify_all();
    changed.wait(lock, [&] { return stopping || release_generation != generation; });
    --holding;
  }

  switch (reply.mode) {
    case Reply::Mode::CloseConnection:
      // The server sees the relay's leg of this connection; whatever it writes now goes nowhere.
      relay->drop(hreq.remote_port);
      hres.status = 500;
      return;
    case Reply::Mode::AbortMidBody: {
      hres.status = reply.status;
      const std::string partial = reply.body;
      // The announced length is 64 bytes more than will come: for the default partial of 6 bytes
      // it is 70. httplib calls the provider again for the rest, and the false returned then ends
      // the response early.
      hres.set_content_provider(partial.size() + 64, reply.content_type,
                                [partial](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                  if (offset == 0 && !partial.empty()) {
                                    sink.write(partial.data(), partial.size());
                                    return true;
                                  }
                                  return false;
                                });
      return;
    }
    case Reply::Mode::Normal:
      break;
  }
  hres.status = reply.status;
  for (const auto& [k, v] : reply.headers) hres.set_header(k, v);
  hres.set_content(reply.body, reply.content_type);
}

FakeBackend::FakeBackend(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<FakeBackend> FakeBackend::start(int port) {
  // A client that hangs up early must not end the test process with SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  auto impl = std::make_unique<Impl>();
  Impl* raw = impl.get();
  auto h = [raw](const httplib::Request& req, httplib::Response& res) { raw->handle(req, res); };
  // A client's kept connection holds a serving thread while it waits for the next request (up to the
  // library's keep-alive time), as a held reply does: room for many, so a test's requests never queue.
  raw->server.new_task_queue = [] { return new httplib::ThreadPool(kServingThreads); };
  raw->server.Get(".*", h);
  raw->server.Post(".*", h);
  raw->server.Put(".*", h);
  raw->server.Patch(".*", h);
  raw->server.Delete(".*", h);
  raw->install_storage_routes();
  const int server_port = raw->server.bind_to_any_port("127.0.0.1");
  // Returning early here or after the relay just frees the Impl: no serving thread has been
  // started, so there is nothing to join.
  if (server_port <= 0) return nullptr;
  raw->relay = Relay::listen("127.0.0.1", port, server_port);
  if (!raw->relay) return nullptr;
  raw->port = raw->relay->port();
  raw->serving = std::thread([raw] { raw->server.listen_after_bind(); });
  // A stop() before the serving loop has started would be lost (the loop would then never end), so hand the
  // fake out only once it is running. Connections made meanwhile wait in the listen backlog.
  while (!raw->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return std::unique_ptr<FakeBackend>(new FakeBackend(std::move(impl)));
}

FakeBackend::~FakeBackend() {
  stop();
}

void FakeBackend::stop() {
  {
    std::lock_guard lock(impl_->mu);
    // Set and signalled first: a held reply keeps its serving thread busy until it is woken, and
    // the join below would wait for it without end.
    impl_->stopping = true;
  }
  impl_->changed.notify_all();
  impl_->relay->stop();
  impl_->server.stop();
  if (impl_->serving.joinable()) impl_->serving.join();
}

int FakeBackend::port() const {
  return impl_->port;
}

std::size_t FakeBackend::connections() const {
  return impl_->relay->accepted();
}

std::string FakeBackend::url() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port);
}

void FakeBackend::set_publishable_key(std::string key) {
  std::lock_guard lock(impl_->mu);
  impl_->publishable_key = std::move(key);
}

void FakeBackend::on_answered(std::function<void(const RecordedRequest&)> observer) {
  std::lock_guard lock(impl_->mu);
  impl_->answered = std::move(observer);
}

void FakeBackend::route(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(impl_->mu);
  auto& routes = impl_->routes;
  // Removing and appending, rather than overwriting in place, makes the new route the newest, so
  // it also wins over wildcard routes added since the old one.
  routes.erase(std::remove_if(routes.begin(), routes.end(),
                              [&](const Route& r) { return r.method == method && r.path == path; }),
               routes.end());
  routes.push_back({std::move(method), std::move(path), std::move(handler)});
}

void FakeBackend::script(std::string method, std::string path, Reply reply, int times) {
  // A stored 0 would answer for ever, because answer counts down only positive numbers.
  if (times == 0) return;
  std::lock_guard lock(impl_->mu);
  impl_->scripts.push_back({std::move(method), std::move(path), std::move(reply), times});
}

void FakeBackend::clear_scripts() {
  std::lock_guard lock(impl_->mu);
  impl_->scripts.clear();
}

std::vector<RecordedRequest> FakeBackend::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->recorded;
}

std::vector<RecordedRequest> FakeBackend::requests_to(std::string_view method, std::string_view path) const {
  std::lock_guard lock(impl_->mu);
  std::vector<RecordedRequest> out;
  for (const auto& r : impl_->recorded) {
    if (r.method == method && r.path == path) out.push_back(r);
  }
  return out;
}

std::size_t FakeBackend::count(std::string_view method, std::string_view path) const {
  std::lock_guard lock(impl_->mu);
  return static_cast<std::size_t>(
      std::count_if(impl_->recorded.begin(), impl_->recorded.end(),
                    [&](const auto& r) { return r.method == method && r.path == path; }));
}

void FakeBackend::clear_requests() {
  std::lock_guard lock(impl_->mu);
  impl_->recorded.clear();
}

bool FakeBackend::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  // n counts the whole recording, not new arrivals: with 3 already recorded, waiting for one more
  // means passing 4, or calling clear_requests beforehand and passing 1. False means the time ran
  // out.
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->recorded.size() >= n; });
}

void FakeBackend::release_holds() {
  {
    std::lock_guard lock(impl_->mu);
    // Frees only replies already waiting; one still in its delay reads the generation later and
    // waits for the next release.
    ++impl_->release_generation;
  }
  impl_->changed.notify_all();
}

std::size_t FakeBackend::holding() const {
  std::lock_guard lock(impl_->mu);
  return impl_->holding;
}

bool FakeBackend::wait_for_holding(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->holding >= n; });
}

void FakeBackend::put_object(std::string name, std::string bytes) {
  std::lock_guard lock(impl_->mu);
  impl_->objects[std::move(name)] = std::move(bytes);
}

std::optional<std::string> FakeBackend::object(std::string_view name) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->objects.find(name);
  if (it == impl_->objects.end()) return std::nullopt;
  return it->second;
}

std::string FakeBackend::object_name(std::string_view path) {
  auto strip = [&](std::string_view prefix) {
    if (path.substr(0, prefix.size()) == prefix) {
      path.remove_prefix(prefix.size());
      return true;
    }
    return false;
  };
  strip("/storage/v1/");
  strip("object/");
  // At most one of these is removed, since || stops at the first that matches:
  // "/storage/v1/object/sign/public/x" gives "public/x", so a bucket named like a prefix survives.
  strip("upload/sign/") || strip("sign/") || strip("public/") || strip("authenticated/");
  return std::string(path);
}

}  // namespace sorvin::fake
