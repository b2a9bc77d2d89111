// The fake backend's own behaviour that later tests rely on: routes, script order, held replies.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/http.hpp"
#include "api_fixture.hpp"
#include "relay.hpp"

namespace sorvin {
namespace {

using fake::RecordedRequest;
using fake::Reply;
using testing_api::ApiTest;
using namespace std::chrono_literals;

class FakeBackendTest : public ApiTest {};

TEST_F(FakeBackendTest, ScriptsComeBeforeRoutesInOrder) {
  int handled = 0;
  fake_->route("POST", "/functions/v1/worker-queue", [&](const RecordedRequest& req) {
    ++handled;
    return Reply::json({{"echo", req.json()["n"]}});
  });
  fake_->script("POST", "/functions/v1/worker-queue", Reply::error(503, "E_FIRST"), 2);
  fake_->script("POST", "/functions/v1/worker-queue", Reply::error(409, "E_SECOND"));

  std::vector<std::string> seen;
  for (int i = 0; i < 4; ++i) {
    auto r = send_once<Json>(client(), "worker-queue", Json{{"n", i}}, true);
    seen.push_back(r ? dump_json(*r) : std::string(r.error().code()));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"E_FIRST", "E_FIRST", "E_SECOND", R"({"echo":3})"}));
  EXPECT_EQ(handled, 1);

  // Unknown routes answer 404 in the backend's error shape.
  auto none = send_once<Json>(client(), "no-such-endpoint", Json::object(), true);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().code(), "E_NOT_FOUND");
  EXPECT_EQ(none.error().status(), 404);
}

// The gateway's checks, made before scripts and routes: what reaches the route (200 here) and what is
// refused.
TEST_F(FakeBackendTest, TheGatewayRefusesRequestsWithoutTheKeyOrWithoutJson) {
  fake_->set_publishable_key("anon-key");
  for (const char* path : {"/functions/v1/worker-heartbeat", "/rest/v1/rpc/skip_pick", "/auth/v1/token",
                           "/storage/v1/object/sign/b/x"}) {
    fake_->script("POST", path, Reply::json({{"ok", true}}), -1);
    fake_->script("GET", path, Reply::json({{"ok", true}}), -1);
  }
  struct Case {
    const char* name;
    const char* method;
    const char* path;
    std::vector<std::pair<std::string, std::string>> headers;
    const char* body;
    int status;
    const char* body_part;  // a text the reply holds
  } cases[] = {
      {"functions: key and bearer",
       "POST",
       "/functions/v1/worker-heartbeat",
       {{"apikey", "anon-key"}, {"authorization", "Bearer anon-key"}, {"content-type", "application/json"}},
       "{}",
       200,
       "ok"},
      {"functions: no key",
       "POST",
       "/functions/v1/worker-heartbeat",
       {{"content-type", "application/json"}},
       "{}",
       401,
       "No API key found in request"},
      {"functions: another key",
       "POST",
       "/functions/v1/worker-heartbeat",
       {{"apikey", "other"}, {"authorization", "Bearer other"}, {"content-type", "application/json"}},
       "{}",
       401,
       "Invalid API key"},
      {"functions: no bearer",
       "POST",
       "/functions/v1/worker-heartbeat",
       {{"apikey", "anon-key"}, {"content-type", "application/json"}},
       "{}",
       401,
       "Invalid JWT"},
      {"functions: text body",
       "POST",
       "/functions/v1/worker-heartbeat",
       {{"apikey", "anon-key"}, {"authorization", "Bearer anon-key"}, {"content-type", "text/plain"}},
       "{}",
       400,
       "E_BAD_REQUEST"},
      {"functions: body not JSON",
       "POST",
       "/functions/v1/worker-heartbeat",
       {{"apikey", "anon-key"}, {"authorization", "Bearer anon-key"}, {"content-type", "application/json"}},
       "{\"a\":",
       400,
       "E_BAD_REQUEST"},
      {"procedure: session bearer",
       "POST",
       "/rest/v1/rpc/skip_pick",
       {{"apikey", "anon-key"}, {"authorization", "Bearer at_1"}, {"content-type", "application/json"}},
       "{}",
       200,
       "ok"},
      {"procedure: no bearer",
       "POST",
       "/rest/v1/rpc/skip_pick",
       {{"apikey", "anon-key"}, {"content-type", "application/json"}},
       "{}",
       401,
       "No bearer token"},
      {"refresh: key only",
       "POST",
       "/auth/v1/token",
       {{"apikey", "anon-key"}, {"content-type", "application/json"}},
       "{}",
       200,
       "ok"},
      {"refresh: no key",
       "POST",
       "/auth/v1/token",
       {{"content-type", "application/json"}},
       "{}",
       401,
       "No API key"},
      {"storage: not checked here", "GET", "/storage/v1/object/sign/b/x", {}, "", 200, "ok"},
  };
  const auto http_client = http();
  for (const Case& c : cases) {
    HttpRequest request;
    request.method = c.method;
    request.url = fake_->url() + c.path;
    for (const auto& [name, value] : c.headers) request.headers.push_back({name, value});
    request.body = c.body;
    auto reply = http_client->perform(request);
    ASSERT_TRUE(reply.has_value()) << c.name;
    EXPECT_EQ(reply->status, c.status) << c.name;
    EXPECT_NE(reply->body.find(c.body_part), std::string::npos) << c.name << ": " << reply->body;
  }
}

// Routes see a request whole; the recording keeps no credential, only whether a given one was sent.
TEST_F(FakeBackendTest, TheRecordingMasksCredentialsAndTellsWhichWereSent) {
  fake_->route("POST", "/echo", [](const RecordedRequest& req) {
    Json seen = Json::object();
    for (const auto& [name, value] : req.headers) seen[name] = value;
    seen["body"] = req.body;
    return Reply::json(seen);
  });
  struct Case {
    const char* name;
    std::pair<std::string, std::string> header;  // sent besides the content type
    std::string body;
    const char* secret_name;
    std::string secret;
    std::string recorded_body;
  } cases[] = {
      {"device token", {"X-Sorvin-Device-Token", "sdt_abc"}, "{}", "x-sorvin-device-token", "sdt_abc", "{}"},
      {"bearer", {"Authorization", "Bearer at_1"}, "{}", "authorization", "Bearer at_1", "{}"},
      {"key", {"apikey", "anon-key"}, "{}", "apikey", "anon-key", "{}"},
      {"refresh token",
       {"accept", "*/*"},
       R"({"refresh_token":"rt_9","n":1})",
       "refresh_token",
       "rt_9",
       R"({"refresh_token":"<redacted>","n":1})"},
      {"refresh token written with escapes",
       {"accept", "*/*"},
       R"({"refresh_token":"rt\/9"})",
       "refresh_token",
       "rt/9",
       R"({"refresh_token":"<redacted>"})"},
  };
  const auto http_client = http();
  for (const Case& c : cases) {
    fake_->clear_requests();
    HttpRequest request;
    request.method = "POST";
    request.url = fake_->url() + "/echo";
    request.headers.push_back({"content-type", "application/json"});
    request.headers.push_back({c.header.first, c.header.second});
    request.body = c.body;
    auto reply = http_client->perform(request);
    ASSERT_TRUE(reply.has_value()) << c.name;
    const Json seen = Json::parse(reply->body);
    const Json sent_body = Json::parse(seen["body"].get<std::string>());
    EXPECT_EQ(seen.contains(c.secret_name) ? seen[c.secret_name] : sent_body[c.secret_name], c.secret)
        << c.name << ": the route saw " << reply->body;

    const auto recorded = fake_->requests().at(0);
    EXPECT_EQ(recorded.body, c.recorded_body) << c.name;
    for (const auto& [name, value] : recorded.headers) {
      EXPECT_EQ(value.find(c.secret), std::string::npos) << c.name << ": header " << name;
    }
    if (std::string(c.secret_name) != "refresh_token") {
      EXPECT_EQ(recorded.header(c.secret_name), "<redacted>") << c.name;
    }
    EXPECT_TRUE(recorded.presented(c.secret_name, c.secret)) << c.name;
    EXPECT_FALSE(recorded.presented(c.secret_name, c.secret + "x")) << c.name;
    EXPECT_FALSE(recorded.presented("content-type", "application/json")) << c.name << ": not masked";
  }
}

TEST_F(FakeBackendTest, HeldReplyWaitsForRelease) {
  fake_->script("POST", "/functions/v1/worker-hold/decision",
                Reply::json({{"decisions", Json::array()}}).held());
  auto call = std::async(std::launch::async, [c = client()] {
    return send_once<Json>(c, "worker-hold/decision", Json::object(), true);
  });
  ASSERT_TRUE(fake_->wait_for_holding(1));
  EXPECT_EQ(call.wait_for(50ms), std::future_status::timeout);
  fake_->release_holds();
  auto r = call.get();
  ASSERT_TRUE(r.has_value()) << r.error().debug();
  EXPECT_TRUE((*r)["decisions"].is_array());
}

// A scripted drop ends the connection of the request it answers and no other: a reply held on another
// connection still arrives, and the next request is served on a fresh one.
TEST_F(FakeBackendTest, ADroppedConnectionLeavesOtherConnectionsAlone) {
  fake_->script("POST", "/functions/v1/worker-hold/decision",
                Reply::json({{"decisions", Json::array()}}).held());
  fake_->script("POST", "/functions/v1/worker-heartbeat", Reply::close_connection());
  fake_->script("POST", "/functions/v1/worker-heartbeat", Reply::json({{"ok", true}}));
  auto held = std::async(std::launch::async, [c = client()] {
    return send_once<Json>(c, "worker-hold/decision", Json::object(), true);
  });
  ASSERT_TRUE(fake_->wait_for_holding(1));

  const auto c = client();
  auto dropped = send_once<Json>(c, "worker-heartbeat", Json::object(), true);
  ASSERT_FALSE(dropped.has_value());
  EXPECT_EQ(dropped.error().code(), "E_UNREACHABLE");
  auto next = send_once<Json>(c, "worker-heartbeat", Json::object(), true);
  ASSERT_TRUE(next.has_value()) << next.error().debug();

  fake_->release_holds();
  auto r = held.get();
  ASSERT_TRUE(r.has_value()) << r.error().debug();
  EXPECT_TRUE((*r)["decisions"].is_array());
}

TEST_F(FakeBackendTest, StoppingReleasesHeldReplies) {
  fake_->script("POST", "/functions/v1/worker-queue", Reply::json(Json::object()).held());
  auto call = std::async(std::launch::async,
                         [c = client()] { return send_once<Json>(c, "worker-queue", Json::object(), true); });
  ASSERT_TRUE(fake_->wait_for_holding(1));
  fake_->stop();
  call.get();  // returns, whatever the outcome
}

// The relay alone, in front of a plain loopback server the test drives byte by byte.
class FakeBackendRelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(0);
    ASSERT_EQ(::bind(server_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(server_, 64), 0);
    socklen_t len = sizeof a;
    ::getsockname(server_, reinterpret_cast<sockaddr*>(&a), &len);
    relay_ = fake::Relay::listen("127.0.0.1", 0, ntohs(a.sin_port));
    ASSERT_NE(relay_, nullptr);
  }
  void TearDown() override {
    if (relay_) relay_->stop();
    for (int fd : open_) ::close(fd);
    ::close(server_);
  }

  static sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  }
  // A client connection through the relay.
  int connect_client() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in a = loopback(relay_->port());
    EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
    open_.push_back(fd);
    return fd;
  }
  // The server's side of the next relayed connection.
  int accept_server_side() {
    const int fd = ::accept4(server_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) open_.push_back(fd);
    return fd;
  }
  // Everything the peer sends until it ends the connection; `reset` tells whether it ended with a reset.
  static std::string read_to_end(int fd, bool* reset) {
    std::string got;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        *reset = n < 0;
        return got;
      }
      got.append(buf, static_cast<std::size_t>(n));
    }
  }

  int server_ = -1;
  std::unique_ptr<fake::Relay> relay_;
  std::vector<int> open_;
};

// The fake's request handlers may drop a connection while the relay is stopping: both walk the same
// connections.
TEST_F(FakeBackendRelayTest, DroppingWhileTheRelayStopsIsSafe) {
  for (int i = 0; i < 32; ++i) {
    connect_client();
    ASSERT_GE(accept_server_side(), 0);
  }
  std::atomic<bool> stopped{false};
  std::atomic<int> drops{0};
  std::thread dropper([&] {
    while (!stopped) {
      relay_->drop(1);  // no leg has that port: every call walks the whole list
      ++drops;
    }
  });
  while (drops < 100) std::this_thread::yield();
  relay_->stop();
  stopped = true;
  dropper.join();
}

// A server may answer before it has read the whole request (a body too large, say) and close. The client,
// still sending, gets that reply whole and then an orderly end, as it would talking to the server itself.
TEST_F(FakeBackendRelayTest, AReplyGivenWhileTheClientStillSendsArrivesWhole) {
  const std::string reply =
      "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  const std::string upload(4 << 20, 'x');
  for (int round = 0; round < 5; ++round) {
    const int client = connect_client();
    std::thread server([&] {
      const int fd = ::accept4(server_, nullptr, nullptr, SOCK_CLOEXEC);
      char head[16];
      EXPECT_GT(::recv(fd, head, sizeof head, 0), 0);
      EXPECT_EQ(::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL), static_cast<ssize_t>(reply.size()));
      ::close(fd);  // with the rest of the upload unread: the relay's leg is reset
    });
    std::thread sender([&] {
      std::size_t sent = 0;
      while (sent < upload.size()) {
        const ssize_t n = ::send(client, upload.data() + sent, upload.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
    });
    bool reset = false;
    const std::string got = read_to_end(client, &reset);
    ::shutdown(client, SHUT_RDWR);
    sender.join();
    server.join();
    EXPECT_EQ(got, reply) << "round " << round;
    EXPECT_FALSE(reset) << "round " << round;
  }
}

// A server may write a large reply before it reads a large request; a client that reads while it sends
// gets the whole reply, however full the buffers on the way.
TEST_F(FakeBackendRelayTest, LargeBodiesBothWaysAtOnceGetThrough) {
  const std::string request(32 << 20, 'q');
  const std::string reply(32 << 20, 'r');
  const int client = connect_client();
  std::thread server([&] {
    const int fd = ::accept4(server_, nullptr, nullptr, SOCK_CLOEXEC);
    std::size_t sent = 0;
    while (sent < reply.size()) {
      const ssize_t n = ::send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    bool reset = false;
    EXPECT_EQ(read_to_end(fd, &reset).size(), request.size());
    ::close(fd);
  });
  std::thread sender([&] {
    std::size_t sent = 0;
    while (sent < request.size()) {
      const ssize_t n = ::send(client, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    ::shutdown(client, SHUT_WR);
  });
  auto received = std::async(std::launch::async, [&] {
    bool reset = false;
    return read_to_end(client, &reset).size();
  });
  // The bound only keeps a stuck relay from hanging the test: stopping it frees everyone.
  const bool through = received.wait_for(60s) == std::future_status::ready;
  if (!through) relay_->stop();
  EXPECT_TRUE(through);
  EXPECT_EQ(received.get(), reply.size());
  sender.join();
  server.join();
}

// Whether a connection to loopback `port` is still waiting for the server's answer to its first packet.
bool connecting_to(int port) {
  std::ifstream table("/proc/net/tcp");
  char remote[16];
  std::snprintf(remote, sizeof remote, "0100007F:%04X", port);
  std::string line;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, peer, state;
    fields >> slot >> local >> peer >> state;
    if (peer == remote && state == "02") return true;
  }
  return false;
}

// A server whose backlog is full leaves the relay waiting for its connection; stopping ends that wait.
TEST_F(FakeBackendRelayTest, StoppingEndsTheWaitForAServerThatDoesNotAnswer) {
  const int full = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  open_.push_back(full);
  sockaddr_in a = loopback(0);
  ASSERT_EQ(::bind(full, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(full, 0), 0);
  socklen_t len = sizeof a;
  ::getsockname(full, reinterpret_cast<sockaddr*>(&a), &len);
  const int full_port = ntohs(a.sin_port);
  const int queued = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  open_.push_back(queued);
  ASSERT_EQ(::connect(queued, reinterpret_cast<const sockaddr*>(&a), sizeof a),
            0);  // the backlog's one place

  auto relay = fake::Relay::listen("127.0.0.1", 0, full_port);
  ASSERT_NE(relay, nullptr);
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  open_.push_back(client);
  const sockaddr_in r = loopback(relay->port());
  ASSERT_EQ(::connect(client, reinterpret_cast<const sockaddr*>(&r), sizeof r), 0);
  for (int i = 0; i < 10000 && !connecting_to(full_port); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(connecting_to(full_port));

  // Unanswered, the connection would be retried for minutes; the bound only keeps a failure from hanging.
  auto stopped = std::async(std::launch::async, [&] { relay->stop(); });
  EXPECT_EQ(stopped.wait_for(60s), std::future_status::ready);
}

}  // namespace
}  // namespace sorvin
