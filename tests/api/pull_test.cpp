// The long-poll pull and the acknowledgement against the fake backend.
#include <gtest/gtest.h>

#include <future>
#include <string>

#include "api/errors.hpp"
#include "api/picks.hpp"
#include "main_road_fixture.hpp"

namespace sorvin {
namespace {

using testing_road::MainRoadTest;

// Runs post_pull and post_ack against a fake backend and checks both ends of a call: what the
// caller gets back and what reached the backend. Picks are queued through road_, which also
// reports waiting pulls and acknowledged ids, while fake_ records requests and plays scripted
// replies. Pull and acknowledgement go to the same path and differ by body, so request counts on
// it cover both. A test that needs a pull held open runs it on a second thread and waits until the
// road sees it.
constexpr std::string_view kQueue = "/functions/v1/worker-queue";

class PullTest : public MainRoadTest {};

TEST_F(PullTest, ALongPollWaitsForAPickAndHandsItOut) {
  BackendClient c = client();
  // launch::async forces a thread of its own; a deferred future would not start before get(), and
  // the wait below would never see the pull.
  auto pulled = std::async(std::launch::async, [&] { return post_pull(c, 25, 2); });
  // Pushing after the pull is seen waiting shows that the pick ends a held request; pushed
  // earlier, it could be answered at once.
  ASSERT_TRUE(road_->wait_for_pulls_waiting(1));
  road_->push_pick(fake::MainRoad::demo_pick("p1"));
  auto r = pulled.get();
  ASSERT_TRUE(r.has_value()) << r.error().debug();
  ASSERT_EQ(r->picks.size(), 1u);
  EXPECT_EQ(r->picks[0].pick_id, "p1");
  EXPECT_EQ(r->picks[0].resume_renditions.at(0).format, "pdf");
  EXPECT_EQ(r->picks[0].identity.at("first_name"), "Pat");
  EXPECT_FALSE(r->server_now.empty());

  const auto reqs = fake_->requests_to("POST", kQueue);
  ASSERT_EQ(reqs.size(), 1u);
  // Compared as text, so member order and stray members count too.
  EXPECT_EQ(reqs[0].body, R"({"max_wait_seconds":25,"capacity":2})");
  ASSERT_TRUE(device_token_.has_value());
  EXPECT_TRUE(reqs[0].presented("x-sorvin-device-token", *device_token_));
  EXPECT_TRUE(reqs[0].presented("apikey", "anon-key"));
  EXPECT_TRUE(reqs[0].presented("authorization", "Bearer anon-key"));
}

TEST_F(PullTest, ZeroWaitAnswersAtOnceAndCapacityZeroStillBringsHandOffs) {
  BackendClient c = client();
  road_->push_pick(fake::MainRoad::demo_pick("p1"));
  road_->push_pick(fake::MainRoad::demo_pick("p2", "Beta", "handoff"));
  // Both picks are queued, but capacity 0 leaves p1 behind and brings p2, the hand-off.
  auto r = post_pull(c, 0, 0);
  ASSERT_TRUE(r.has_value()) << r.error().debug();
  ASSERT_EQ(r->picks.size(), 1u);
  EXPECT_EQ(r->picks[0].pick_id, "p2");
  EXPECT_EQ(r->picks[0].mode, "handoff");
  EXPECT_EQ(fake_->requests_to("POST", kQueue).at(0).body, R"({"max_wait_seconds":0,"capacity":0})");
}

TEST_F(PullTest, ASecondPullWhileOneHoldsTheLeaseIsRateLimited) {
  BackendClient c = client();
  auto first = std::async(std::launch::async, [&] { return post_pull(c, 25, 1); });
  ASSERT_TRUE(road_->wait_for_pulls_waiting(1));
  auto second = post_pull(c, 0, 1);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().code(), "E_RATE_LIMIT");
  // The held pull and the refused one make two; a retry would make three.
  EXPECT_EQ(calls("POST", kQueue), 2u) << "one attempt, never retried";

  // The lease ends with the first pull; the next one is served.
  road_->push_pick(fake::MainRoad::demo_pick("p1"));
  // get() waits for the first pull to finish, so the third is not sent while the lease is still
  // held.
  ASSERT_TRUE(first.get().has_value());
  auto third = post_pull(c, 0, 1);
  ASSERT_TRUE(third.has_value()) << third.error().debug();
}

TEST_F(PullTest, SingleAttemptEvenOnServerTrouble) {
  BackendClient c = client();
  // Scripted for three requests, so a client that retried would meet the 503 again and show up in
  // the count below.
  fake_->script("POST", std::string(kQueue), fake::Reply::error(503, "E_INTERNAL"), 3);
  auto r = post_pull(c, 0, 1);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().status(), std::optional<std::uint16_t>(503));
  EXPECT_EQ(calls("POST", kQueue), 1u);
}

TEST_F(PullTest, OneBadPickLosesTheWholeReply) {
  BackendClient c = client();
  Json bad = fake::MainRoad::demo_pick("p2");
  bad["mode"] = nullptr;
  road_->push_pick(fake::MainRoad::demo_pick("p1"));
  road_->push_pick(bad);
  // Capacity 5 has room for both picks, so the null mode of p2 costs the caller the valid p1 as
  // well.
  auto r = post_pull(c, 0, 5);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is_malformed());
  EXPECT_EQ(logs_.count("worker-queue: response did not match the contract: "), 1);
}

TEST_F(PullTest, WithoutADeviceTokenNothingIsSent) {
  BackendClient c = client(/*paired=*/false);
  auto r = post_pull(c, 25, 1);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), "E_DEVICE_TOKEN_INVALID");
  auto a = post_ack(c, {"p1"});
  ASSERT_FALSE(a.has_value());
  // The error code is the one a backend refusal gives too, so the empty request list is what shows
  // that both calls stopped locally.
  EXPECT_TRUE(fake_->requests().empty());
}

TEST_F(PullTest, ARefusedTokenComesBackAsItsCode) {
  BackendClient c = client();
  road_->revoke_device_tokens();
  auto r = post_pull(c, 0, 1);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), "E_DEVICE_TOKEN_INVALID");
  EXPECT_EQ(r.error().status(), std::optional<std::uint16_t>(401));
}

TEST_F(PullTest, AckSortsDeliveredFromUnknownAndIsRetried) {
  BackendClient c = client();
  road_->push_pick(fake::MainRoad::demo_pick("p1"));
  ASSERT_TRUE(post_pull(c, 0, 1).has_value());
  // The pull used the same path, and its request would shift the indexes below.
  fake_->clear_requests();

  fake_->script("POST", std::string(kQueue), fake::Reply::error(500, "E_INTERNAL"));
  auto r = post_ack(c, {"p1", "p9"});
  ASSERT_TRUE(r.has_value()) << r.error().debug();
  EXPECT_EQ(r->acked, std::vector<std::string>{"p1"});
  EXPECT_EQ(r->unknown, std::vector<std::string>{"p9"});
  const auto reqs = fake_->requests_to("POST", kQueue);
  // The scripted 500 is followed by a second attempt, unlike a pull, which is sent once.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].body, R"({"action":"ack","pick_ids":["p1","p9"]})");
  EXPECT_EQ(road_->acked_pick_ids(), std::vector<std::string>{"p1"});
}

}  // namespace
}  // namespace sorvin
