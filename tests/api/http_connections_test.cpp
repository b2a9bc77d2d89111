// Which requests share a connection: a poll keeps the thread's connection for its next poll, every other
// request has a connection of its own; none is ever sent twice.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "api/decisions.hpp"
#include "api/http.hpp"
#include "api_fixture.hpp"

namespace sorvin::testing_api {
namespace {

using fake::Reply;

constexpr const char* kPath = "/functions/v1/worker-hold/decision";

class HttpConnectionTest : public ApiTest {
 protected:
  // On a thread of its own: a thread keeps its connection, and the test's own thread has run other tests.
  template <class F>
  void on_fresh_thread(F f) {
    std::thread(f).join();
  }

  std::expected<HttpReply, TransportKind> send(const HttpClient& http, bool poll) {
    HttpRequest request;
    request.method = "POST";
    request.url = fake_->url() + kPath;
    request.headers.push_back({"apikey", "anon-key"});
    request.headers.push_back({"authorization", "Bearer anon-key"});
    request.headers.push_back({"content-type", "application/json"});
    request.body = "{}";
    request.keep_connection = poll;
    return http.perform(request);
  }
};

TEST_F(HttpConnectionTest, PollsShareTheThreadsConnectionEveryOtherRequestHasItsOwn) {
  fake_->script("POST", kPath, Reply::json({{"decisions", Json::array()}}), -1);
  struct Step {
    const char* name;
    bool poll;
    std::size_t connections;  // made so far, after the step
  };
  const Step steps[] = {
      {"a first poll", true, 1},
      {"a second poll, on the same connection", true, 1},
      {"another request, on its own", false, 2},
      {"another request again, on its own", false, 3},
      {"a poll after them, on the kept connection", true, 3},
  };
  const auto http_client = http();
  on_fresh_thread([&] {
    for (const Step& s : steps) {
      auto reply = send(*http_client, s.poll);
      ASSERT_TRUE(reply.has_value()) << s.name;
      EXPECT_EQ(reply->status, 200) << s.name;
      EXPECT_EQ(fake_->connections(), s.connections) << s.name;
    }
  });
}

TEST_F(HttpConnectionTest, APollDroppedOnItsKeptConnectionFailsAndIsNotSentAgain) {
  fake_->script("POST", kPath, Reply::json({{"decisions", Json::array()}}));
  fake_->script("POST", kPath, Reply::close_connection());
  fake_->script("POST", kPath, Reply::json({{"decisions", Json::array()}}));
  const auto http_client = http();
  on_fresh_thread([&] {
    ASSERT_TRUE(send(*http_client, true).has_value());
    // libcurl would send it again on a fresh connection, where the backend would take it a second time.
    EXPECT_FALSE(send(*http_client, true).has_value());
    EXPECT_EQ(fake_->count("POST", kPath), 2u);
    // The next poll finds no kept connection and makes one.
    auto next = send(*http_client, true);
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->status, 200);
    EXPECT_EQ(fake_->count("POST", kPath), 3u);
  });
}

// The job loop asks for the held forms' decisions every few seconds, on one connection.
TEST_F(HttpConnectionTest, DecisionPollsGoOnOneConnection) {
  fake_->script("POST", kPath,
                Reply::json({{"decisions", Json::array()}, {"server_now", "2027-01-15T07:40:00Z"}}), -1);
  const auto c = client();
  on_fresh_thread([&] {
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(post_hold_decision(c, {"h1"}, 0).has_value()) << i;
  });
  EXPECT_EQ(fake_->connections(), 1u);
}

}  // namespace
}  // namespace sorvin::testing_api
