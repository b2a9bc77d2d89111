// The fake backend's own behaviour that later tests rely on: routes, script order, held replies.
#include <gtest/gtest.h>

#include <future>
#include <string>

#include "api_fixture.hpp"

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

TEST_F(FakeBackendTest, StoppingReleasesHeldReplies) {
  fake_->script("POST", "/functions/v1/worker-queue", Reply::json(Json::object()).held());
  auto call = std::async(std::launch::async,
                         [c = client()] { return send_once<Json>(c, "worker-queue", Json::object(), true); });
  ASSERT_TRUE(fake_->wait_for_holding(1));
  fake_->stop();
  call.get();  // returns, whatever the outcome
}

}  // namespace
}  // namespace sorvin
