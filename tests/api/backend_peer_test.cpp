// The whole stand-in backend as one peer: the account's rules across the route families, and the control
// routes that play the person's side.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/client.hpp"
#include "api/decisions.hpp"
#include "api/device.hpp"
#include "api/holds.hpp"
#include "api/http.hpp"
#include "api/lockbox.hpp"
#include "api/needs_you.hpp"
#include "api/pick_rpc.hpp"
#include "api/picks.hpp"
#include "api/queue_state.hpp"
#include "api/receipts.hpp"
#include "api/session.hpp"
#include "backend.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_data_dir.hpp"

namespace sorvin {
namespace {

class BackendPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    start_backend();
    auto paired = post_pair(*client_, "123456", "desk");
    ASSERT_TRUE(paired.has_value()) << paired.error().debug();
    device_token_ = paired->device_token;
    client_->set_device_token(SecretString(std::string_view(device_token_)));
  }
  // A new server with the whole backend on it, and the client pointed at it.
  void start_backend() {
    fake_ = fake::FakeBackend::start();
    ASSERT_NE(fake_, nullptr);
    fake::MainRoad::Options road;
    road.max_pull_hold = std::chrono::seconds{5};
    road.now = [this] { return now_.load(); };
    fake::BackOffice::Options office;
    office.max_decision_hold = std::chrono::seconds{5};
    office.now = [this] { return now_.load(); };
    office.approve_after = approve_after_;
    if (approval_clock_) {
      office.steady_now = [this] { return approval_start_ + std::chrono::seconds{approval_clock_->load()}; };
    }
    backend_ = fake::install_backend(*fake_, road, office);
    client_.emplace(fake_->url(), std::string("anon-key"), http_);
  }
  // Stopped, and started again from its saved account (the demo program's --state), the paired client along.
  void restart_from_saved_state() {
    const Json saved = backend_->snapshot();
    backend_->stop();
    fake_->stop();
    backend_.reset();
    start_backend();
    ASSERT_TRUE(backend_->restore(Json::parse(saved.dump())));
    client_->set_device_token(SecretString(std::string_view(device_token_)));
  }
  void TearDown() override {
    if (backend_) backend_->stop();
    if (fake_) fake_->stop();
  }

  // The control routes, as a script or the run command calls them.
  HttpReply control(const char* method, const char* path, const Json& body = nullptr) {
    const std::string text = body.is_null() ? std::string() : dump_json(body);
    HttpRequest request;
    request.method = method;
    request.url = fake_->url() + path;
    request.body = text;
    auto reply = http_->perform(request);
    EXPECT_TRUE(reply.has_value()) << path;
    return reply ? std::move(*reply) : HttpReply{};
  }

  // Queues picks through the control route and pulls them to this worker.
  void deliver(const std::vector<std::string>& pick_ids) {
    for (const auto& id : pick_ids) {
      ASSERT_EQ(control("POST", "/control/v1/picks", {{"pick_id", id}}).status, 200);
    }
    auto pulled = post_pull(*client_, 0, 5);
    ASSERT_TRUE(pulled.has_value()) << pulled.error().debug();
    ASSERT_EQ(pulled->picks.size(), pick_ids.size());
  }

  std::expected<HoldOpenResponse, ApiError> open_hold(const std::string& pick_id) {
    HoldOpenRequest request;
    request.pick_id = pick_id;
    return post_hold_open(*client_, request);
  }

  // A hold for each pick, by pick (a pick whose hold could not be opened is missing).
  std::map<std::string, std::string> open_holds(const std::vector<std::string>& picks) {
    std::map<std::string, std::string> hold_of;
    for (const std::string& pick : picks) {
      auto opened = open_hold(pick);
      EXPECT_TRUE(opened.has_value()) << pick;
      if (opened) hold_of[pick] = opened->hold_id;
    }
    return hold_of;
  }

  // The picks of the holds the settings reply lists as expired.
  std::vector<std::string> expired_picks() {
    std::vector<std::string> out;
    auto state = post_queue_state(*client_, kQueueActionPullConfig);
    EXPECT_TRUE(state.has_value()) << state.error().debug();
    if (state) {
      for (const ExpiredHold& h : state->expired_holds) out.push_back(h.pick_id);
    }
    return out;
  }

  test::TempDataDir data_;  // the heartbeat reads the job-site index from the data directory
  // libcurl sends even loopback requests through a configured proxy unless told otherwise.
  test::ScopedEnv no_proxy_{"no_proxy", "127.0.0.1,localhost,::1"};
  test::ScopedEnv no_proxy_upper_{"NO_PROXY", "127.0.0.1,localhost,::1"};
  std::unique_ptr<fake::FakeBackend> fake_;
  std::unique_ptr<fake::Backend> backend_;
  std::shared_ptr<const HttpClient> http_ =
      std::make_shared<HttpClient>(Timings{}, [](std::chrono::milliseconds) { return true; });
  std::optional<BackendClient> client_;
  std::string device_token_;
  std::atomic<std::int64_t> now_{1'800'000'000};            // the backend's clock, Unix seconds
  std::optional<std::chrono::milliseconds> approve_after_;  // the demo's approvals; none by default
  // The clock those approvals are timed on, in seconds from the start; unset: the steady clock.
  std::optional<std::atomic<std::int64_t>> approval_clock_;
  const std::chrono::steady_clock::time_point approval_start_ = std::chrono::steady_clock::now();
};

TEST_F(BackendPeerTest, HoldsParksAndReceiptsExistOnlyForPicksHandedToThisWorker) {
  deliver({"p1"});
  struct Case {
    const char* name;
    std::function<std::string(const std::string& pick_id)> call;  // "ok" or the failure's code
  } cases[] = {
      {"hold open",
       [&](const std::string& pick) -> std::string {
         auto r = open_hold(pick);
         return r ? std::string("ok") : std::string(r.error().code());
       }},
      {"park",
       [&](const std::string& pick) -> std::string {
         auto r = post_park(*client_, ParkRequest{pick, "needs_answer", std::nullopt, std::nullopt});
         return r ? std::string("ok") : std::string(r.error().code());
       }},
      {"receipt",
       [&](const std::string& pick) -> std::string {
         auto r = post_receipt(*client_, Json{{"outcome", "submitted"}}, pick, std::nullopt, std::nullopt,
                               std::nullopt);
         return r ? std::string("ok") : receipt_error_text(r.error());
       }},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.call("p1"), "ok") << c.name;
    EXPECT_EQ(c.call("never-pulled"), "E_NOT_FOUND") << c.name;
  }
}

TEST_F(BackendPeerTest, APersonsDecisionClosesTheHoldForRefills) {
  deliver({"p1", "p2", "p3"});
  struct Case {
    const char* pick;
    const char* decision;  // none: left open
    const char* refill;    // "ok" or the refusal's code
  } cases[] = {
      {"p1", nullptr, "ok"},
      {"p2", "expired", "ok"},
      {"p3", "approved", "E_HOLD_NOT_OPEN"},
  };
  for (const Case& c : cases) {
    auto opened = open_hold(c.pick);
    ASSERT_TRUE(opened.has_value()) << c.pick;
    if (c.decision != nullptr) {
      const auto decided =
          control("POST", "/control/v1/decide", {{"hold_id", opened->hold_id}, {"status", c.decision}});
      EXPECT_EQ(decided.status, 200) << decided.body;
    }
    auto refill = post_hold_refill(*client_, {opened->hold_id, new_idempotency_key(), std::nullopt, ""});
    EXPECT_EQ(refill ? std::string("ok") : std::string(refill.error().code()), c.refill) << c.pick;
  }
}

TEST_F(BackendPeerTest, TheControlRoutesPlayThePersonsSide) {
  deliver({"p1"});
  auto opened = open_hold("p1");
  ASSERT_TRUE(opened.has_value());

  const Json holds = Json::parse(control("GET", "/control/v1/holds").body);
  ASSERT_EQ(holds.size(), 1u);
  EXPECT_EQ(holds[0]["hold_id"], opened->hold_id);
  EXPECT_EQ(holds[0]["pick_id"], "p1");
  EXPECT_EQ(holds[0]["status"], "open");

  EXPECT_EQ(control("POST", "/control/v1/decide", {{"hold_id", "nope"}, {"status", "approved"}}).status, 404);
  EXPECT_EQ(control("POST", "/control/v1/decide", {{"hold_id", opened->hold_id}, {"status", "maybe"}}).status,
            400);
  EXPECT_EQ(control("POST", "/control/v1/picks", Json::object()).status, 400);

  ASSERT_EQ(
      control("POST", "/control/v1/decide", {{"hold_id", opened->hold_id}, {"status", "approved"}}).status,
      200);
  auto polled = post_hold_decision(*client_, {opened->hold_id}, 0);
  ASSERT_TRUE(polled.has_value()) << polled.error().debug();
  ASSERT_EQ(polled->decisions.size(), 1u);
  EXPECT_EQ(polled->decisions[0].pick_id, "p1");
  EXPECT_EQ(polled->decisions[0].status, decision_status::kApproved);
  EXPECT_TRUE(polled->decisions[0].decided);
}

TEST_F(BackendPeerTest, TheHeartbeatHandsOutEachHoldThatRanOutOnce) {
  deliver({"p1", "p2"});
  auto held = open_hold("p1");
  auto decided = open_hold("p2");
  ASSERT_TRUE(held && decided);
  ASSERT_EQ(
      control("POST", "/control/v1/decide", {{"hold_id", decided->hold_id}, {"status", "skipped"}}).status,
      200);
  auto refills = [&] {
    std::vector<std::string> out;
    auto beat = post_heartbeat(*client_, HeartbeatState::Idle, 0, 1, std::nullopt);
    EXPECT_TRUE(beat.has_value()) << beat.error().debug();
    if (!beat) return out;
    for (const WorkerCommand& c : beat->commands) {
      if (c.type == "refill_hold")
        out.push_back(*c.pick_id + "/" + std::to_string(c.refill_count.value_or(9)));
    }
    return out;
  };
  EXPECT_TRUE(refills().empty()) << "still open";
  now_ += 1200;
  EXPECT_EQ(refills(), std::vector<std::string>{"p1/0"}) << "the decided hold is not handed out";
  EXPECT_TRUE(refills().empty()) << "once";
  auto refill = post_hold_refill(*client_, {held->hold_id, new_idempotency_key(), std::nullopt, ""});
  EXPECT_TRUE(refill.has_value()) << refill.error().debug();
}

// A pick handed out and never acknowledged comes back to the queue once its lease runs out (its pull's reply
// may never have reached the worker), unless the worker took it up (a hold, park or receipt); an acknowledged
// pick never comes back. A late acknowledgement takes a pick back while no pull has handed it on, and a pick
// the worker took up while it waited is not handed out again.
TEST_F(BackendPeerTest, APickNeverAcknowledgedComesBackAfterItsLease) {
  auto pull_ids = [&] {
    std::vector<std::string> ids;
    auto pulled = post_pull(*client_, 0, 5);
    EXPECT_TRUE(pulled.has_value()) << pulled.error().debug();
    if (pulled) {
      for (const PullPick& p : pulled->picks) ids.push_back(p.pick_id);
    }
    return ids;
  };
  deliver({"acked", "held", "lost"});
  ASSERT_TRUE(post_ack(*client_, {"acked"}).has_value());
  ASSERT_TRUE(open_hold("held").has_value());
  now_ += 299;
  EXPECT_TRUE(pull_ids().empty()) << "the leases have not run out yet";
  now_ += 1;
  EXPECT_EQ(pull_ids(), std::vector<std::string>{"lost"});
  auto acked = post_ack(*client_, {"lost"});
  ASSERT_TRUE(acked.has_value());
  EXPECT_EQ(acked->acked, std::vector<std::string>{"lost"});
  now_ += 10'000;
  EXPECT_TRUE(pull_ids().empty()) << "acknowledged or taken up: none comes back";

  deliver({"late-ack", "taken-up-meanwhile"});
  backend_->road->lapse_pick_leases();
  auto late = post_ack(*client_, {"late-ack"});
  ASSERT_TRUE(late.has_value());
  EXPECT_EQ(late->acked, std::vector<std::string>{"late-ack"});
  ASSERT_TRUE(
      post_park(*client_, ParkRequest{"taken-up-meanwhile", "needs_answer", std::nullopt, std::nullopt})
          .has_value());
  EXPECT_TRUE(pull_ids().empty()) << "taken back by its acknowledgement, or taken up while it waited";
  auto after = post_ack(*client_, {"taken-up-meanwhile"});
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->acked, std::vector<std::string>{"taken-up-meanwhile"});
}

// A hold that ran out while the worker was away, with its form sent (a code wall waiting) or its pick parked
// meanwhile, ends once the kept receipt or park comes: the settings list it no more, the decision polls no
// longer report it expired, and a refill is refused, so the form is never filled again.
TEST_F(BackendPeerTest, AHoldThatRanOutEndsWithItsPicksLateReceiptOrPark) {
  deliver({"walled", "open", "approved"});
  std::map<std::string, std::string> hold_of = open_holds({"walled", "open", "approved"});
  ASSERT_EQ(hold_of.size(), 3u);
  for (const char* pick : {"walled", "approved"})
    ASSERT_TRUE(backend_->office->decide(hold_of[pick], "approved"));
  ASSERT_TRUE(post_code_wall(*client_, CodeWallRequest{hold_of["walled"]}).has_value());
  now_ += 1200;
  ASSERT_EQ(expired_picks().size(), 3u);

  for (const char* pick : {"walled", "approved"}) {
    auto filed = post_receipt(*client_, Json{{"outcome", "submitted"}}, pick, hold_of[pick], std::nullopt,
                              std::nullopt);
    ASSERT_TRUE(filed.has_value()) << receipt_error_text(filed.error());
  }
  ASSERT_TRUE(
      post_park(*client_, ParkRequest{"open", "engine_error", std::nullopt, std::nullopt}).has_value());
  EXPECT_TRUE(expired_picks().empty());
  auto polled = post_hold_decision(*client_, {hold_of["walled"], hold_of["open"], hold_of["approved"]}, 0);
  ASSERT_TRUE(polled.has_value()) << polled.error().debug();
  for (const Decision& d : polled->decisions) EXPECT_NE(d.status, decision_status::kExpired) << d.pick_id;
  for (const auto& [pick, id] : hold_of) {
    auto refill = post_hold_refill(*client_, {id, new_idempotency_key(), std::nullopt, ""});
    ASSERT_FALSE(refill.has_value()) << pick;
    EXPECT_EQ(refill.error().code(), "E_HOLD_NOT_OPEN") << pick;
  }
}

// The settings reply lists the worker's holds that are expired now, whatever the account's settings say,
// until a refill reopens them.
TEST_F(BackendPeerTest, TheSettingsListTheHoldsThatExpired) {
  deliver({"p1", "p2", "p3", "p4"});
  std::map<std::string, std::string> hold_of;
  for (const char* pick : {"p1", "p2", "p3", "p4"}) {
    auto opened = open_hold(pick);
    ASSERT_TRUE(opened.has_value()) << pick;
    hold_of[pick] = opened->hold_id;
  }
  ASSERT_EQ(control("POST", "/control/v1/decide", {{"hold_id", hold_of["p2"]}, {"status", "skipped"}}).status,
            200);
  ASSERT_EQ(control("POST", "/control/v1/decide", {{"hold_id", hold_of["p3"]}, {"status", "expired"}}).status,
            200);
  backend_->road->set_state(
      {{"expired_holds", Json::array({{{"hold_id", "h-made-up"}, {"pick_id", "px"}}})}});
  auto expired = [&] {
    std::vector<std::string> out;
    auto state = post_queue_state(*client_, kQueueActionPullConfig);
    EXPECT_TRUE(state.has_value()) << state.error().debug();
    if (!state) return out;
    for (const ExpiredHold& h : state->expired_holds) {
      EXPECT_EQ(h.hold_id, hold_of[h.pick_id]);
      out.push_back(h.pick_id + "/" + std::to_string(h.refill_count));
    }
    return out;
  };
  EXPECT_EQ(expired(), std::vector<std::string>{"p3/0"}) << "the person let p3 expire; the rest are open";

  now_ += 1200;
  EXPECT_EQ(expired(), (std::vector<std::string>{"p1/0", "p3/0", "p4/0"})) << "p1 and p4 ran out";
  ASSERT_TRUE(post_heartbeat(*client_, HeartbeatState::Idle, 0, 4, std::nullopt).has_value());
  EXPECT_EQ(expired(), (std::vector<std::string>{"p1/0", "p3/0", "p4/0"})) << "reading changes nothing";

  for (const char* pick : {"p1", "p3"}) {
    auto refill = post_hold_refill(*client_, {hold_of[pick], new_idempotency_key(), std::nullopt, ""});
    ASSERT_TRUE(refill.has_value()) << pick << ": " << refill.error().debug();
  }
  EXPECT_EQ(expired(), std::vector<std::string>{"p4/0"}) << "refilled holds are open again";
  now_ += 1200;
  EXPECT_EQ(expired(), (std::vector<std::string>{"p1/1", "p3/1", "p4/0"}));
}

// An approved hold whose receipt never came (the worker went away after the approval, a code wall waiting)
// runs out like an open one: the settings list it, the decision polls report it expired, and a refill may
// reopen it. A code wall is taken for an approved hold. A hold whose pick's receipt or park came never runs
// out.
TEST_F(BackendPeerTest, AnApprovedHoldWithoutItsReceiptRunsOut) {
  deliver({"walled", "sent", "parked"});
  std::map<std::string, std::string> hold_of = open_holds({"walled", "sent", "parked"});
  ASSERT_EQ(hold_of.size(), 3u);
  for (const auto& [pick, id] : hold_of) {
    ASSERT_EQ(control("POST", "/control/v1/decide", {{"hold_id", id}, {"status", "approved"}}).status, 200);
  }
  auto wall = post_code_wall(*client_, CodeWallRequest{hold_of["walled"]});
  ASSERT_TRUE(wall.has_value()) << wall.error().debug();
  EXPECT_EQ(wall->status, "awaiting_code");
  auto filed = post_receipt(*client_, Json{{"outcome", "submitted"}}, "sent", hold_of["sent"], std::nullopt,
                            std::nullopt);
  ASSERT_TRUE(filed.has_value()) << receipt_error_text(filed.error());
  ASSERT_TRUE(
      post_park(*client_, ParkRequest{"parked", "engine_error", std::nullopt, std::nullopt}).has_value());

  EXPECT_TRUE(expired_picks().empty()) << "all still within their time";
  now_ += 1200;
  EXPECT_EQ(expired_picks(), std::vector<std::string>{"walled"});
  std::vector<std::string> all;
  for (const auto& [pick, id] : hold_of) all.push_back(id);
  auto polled = post_hold_decision(*client_, all, 0);
  ASSERT_TRUE(polled.has_value()) << polled.error().debug();
  ASSERT_EQ(polled->decisions.size(), 3u);
  for (const Decision& d : polled->decisions) {
    EXPECT_EQ(d.status, d.pick_id == "walled" ? decision_status::kExpired : decision_status::kApproved)
        << d.pick_id;
  }
  auto refill = post_hold_refill(*client_, {hold_of["walled"], new_idempotency_key(), std::nullopt, ""});
  EXPECT_TRUE(refill.has_value()) << refill.error().debug();
  auto closed = post_hold_refill(*client_, {hold_of["sent"], new_idempotency_key(), std::nullopt, ""});
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().code(), "E_HOLD_NOT_OPEN");
}

// Started again from its saved account, the backend still knows which holds a receipt or park settled: those
// never run out (no expiry in the settings, no refill command, the decision polls report them as decided),
// while a hold left open runs out as before.
TEST_F(BackendPeerTest, AHoldSettledBeforeARestartFromTheSavedAccountStaysSettled) {
  deliver({"sent", "parked", "open"});
  std::map<std::string, std::string> hold_of = open_holds({"sent", "parked", "open"});
  ASSERT_EQ(hold_of.size(), 3u);
  ASSERT_TRUE(backend_->office->decide(hold_of["sent"], "approved"));
  auto filed = post_receipt(*client_, Json{{"outcome", "submitted"}}, "sent", hold_of["sent"], std::nullopt,
                            std::nullopt);
  ASSERT_TRUE(filed.has_value()) << receipt_error_text(filed.error());
  ASSERT_TRUE(
      post_park(*client_, ParkRequest{"parked", "engine_error", std::nullopt, std::nullopt}).has_value());

  restart_from_saved_state();
  now_ += 1200;
  EXPECT_EQ(expired_picks(), std::vector<std::string>{"open"});
  auto beat = post_heartbeat(*client_, HeartbeatState::Idle, 0, 3, std::nullopt);
  ASSERT_TRUE(beat.has_value()) << beat.error().debug();
  std::vector<std::string> refills;
  for (const WorkerCommand& c : beat->commands) {
    if (c.type == "refill_hold") refills.push_back(c.pick_id.value_or(""));
  }
  EXPECT_EQ(refills, std::vector<std::string>{"open"});
  auto polled = post_hold_decision(*client_, {hold_of["sent"], hold_of["parked"], hold_of["open"]}, 0);
  ASSERT_TRUE(polled.has_value()) << polled.error().debug();
  for (const Decision& d : polled->decisions) {
    EXPECT_EQ(d.status == decision_status::kExpired, d.pick_id == "open") << d.pick_id << " " << d.status;
  }
  EXPECT_EQ(backend_->office->hold(hold_of["sent"]).value("status", ""), "approved");
}

// The run command's demo: the person approves each hold a while after it opens, and what was decided and
// filed can be read back.
class DemoApprovalTest : public BackendPeerTest {
 protected:
  DemoApprovalTest() { approve_after_ = std::chrono::milliseconds{0}; }
};

TEST_F(DemoApprovalTest, AnOpenHoldIsApprovedAndItsDecisionAndReceiptAreShown) {
  deliver({"p1", "p2"});
  auto approved = open_hold("p1");
  auto other = open_hold("p2");
  ASSERT_TRUE(approved && other);

  // The poll waits (up to the capped 5 s) for the approval to come.
  auto polled = post_hold_decision(*client_, {approved->hold_id}, 25);
  ASSERT_TRUE(polled.has_value()) << polled.error().debug();
  ASSERT_EQ(polled->decisions.size(), 1u);
  EXPECT_EQ(polled->decisions[0].pick_id, "p1");
  EXPECT_EQ(polled->decisions[0].status, decision_status::kApproved);
  EXPECT_TRUE(polled->decisions[0].decided);

  auto filed =
      post_receipt(*client_, Json{{"outcome", "submitted"}}, "p1", std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(filed.has_value()) << receipt_error_text(filed.error());
  const Json receipts = Json::parse(control("GET", "/control/v1/receipts").body);
  ASSERT_EQ(receipts.size(), 1u);
  EXPECT_EQ(receipts[0]["pick_id"], "p1");

  // Both holds were approved (nobody decided p2 first); the list shows every decision made.
  auto second = post_hold_decision(*client_, {other->hold_id}, 25);
  ASSERT_TRUE(second.has_value()) << second.error().debug();
  ASSERT_EQ(second->decisions.size(), 1u);
  const Json decisions = Json::parse(control("GET", "/control/v1/decisions").body);
  ASSERT_EQ(decisions.size(), 2u);
  for (const Json& d : decisions) EXPECT_EQ(d["status"], "approved") << d.dump();
  const Json holds = Json::parse(control("GET", "/control/v1/holds").body);
  for (const Json& h : holds) EXPECT_EQ(h["status"], "approved") << h.dump();
}

// The approval goes to the hold as it is when it falls due: one scheduled before a refill is not the
// refilled hold's, and a hold whose time ran out meanwhile is not approved.
class DemoApprovalTimingTest : public BackendPeerTest {
 protected:
  DemoApprovalTimingTest() {
    approve_after_ = std::chrono::seconds{10};
    approval_clock_.emplace(0);
  }
  void at(std::int64_t seconds) { *approval_clock_ = seconds; }
};

TEST_F(DemoApprovalTimingTest, AnApprovalIsForTheHoldAsItIsWhenDue) {
  deliver({"refilled", "fence", "ran-out"});
  auto ran_out = open_hold("ran-out");  // approval due at 10
  now_ += 600;
  auto refilled = open_hold("refilled");  // approval due at 10, stale after the refill
  at(1);
  auto fence = open_hold("fence");  // approval due at 11
  ASSERT_TRUE(ran_out && refilled && fence);
  at(5);
  auto refill = post_hold_refill(*client_, {refilled->hold_id, new_idempotency_key(), std::nullopt, ""});
  ASSERT_TRUE(refill.has_value()) << refill.error().debug();  // approval due at 15
  now_ += 700;  // "ran-out" is past its life, the others are not

  // Approvals fall due in order: once the fence's has come, the two before it were looked at.
  at(12);
  auto polled = post_hold_decision(*client_, {fence->hold_id}, 25);
  ASSERT_TRUE(polled.has_value()) << polled.error().debug();
  ASSERT_EQ(polled->decisions.size(), 1u);
  EXPECT_EQ(polled->decisions[0].status, decision_status::kApproved);
  EXPECT_EQ(backend_->office->hold(refilled->hold_id)["status"], "open");
  EXPECT_EQ(backend_->office->hold(ran_out->hold_id)["status"], "expired");

  at(16);
  polled = post_hold_decision(*client_, {refilled->hold_id}, 25);
  ASSERT_TRUE(polled.has_value()) << polled.error().debug();
  ASSERT_EQ(polled->decisions.size(), 1u);
  EXPECT_EQ(polled->decisions[0].status, decision_status::kApproved);
  EXPECT_EQ(polled->decisions[0].refill_count, 1);
  std::vector<std::string> approved;
  for (const Json& d : backend_->office->decisions_made()) {
    if (d["status"] == "approved") approved.push_back(d["hold_id"]);
  }
  EXPECT_EQ(approved, (std::vector<std::string>{fence->hold_id, refilled->hold_id}));
}

TEST_F(BackendPeerTest, ThePullCountsTheDropsQueuedAndTheBackOfficeTakesOnlyPairedWorkers) {
  backend_->office->push_box({{"box_id", "b1"}});
  backend_->office->push_box({{"box_id", "b2"}});
  auto pulled = post_pull(*client_, 0, 1);
  ASSERT_TRUE(pulled.has_value()) << pulled.error().debug();
  EXPECT_EQ(pulled->lockbox_pending, 2u);

  BackendClient stranger = *client_;
  stranger.set_device_token(SecretString(std::string_view("sdt_never_paired")));
  auto refused = post_hold_decision(stranger, {"h"}, 0);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code(), "E_DEVICE_TOKEN_INVALID");
}

// The lockbox key belongs to the computer's pairing: a new pairing after an unpair is a new device, which
// provisions its own key, while one pairing keeps the key it stored.
TEST_F(BackendPeerTest, TheLockboxKeyIsKeptPerPairingSoPairingAgainProvisionsAgain) {
  LockboxPublicKey first{};
  first.fill(1);
  LockboxPublicKey second{};
  second.fill(2);
  ASSERT_TRUE(post_lockbox_key(*client_, first).has_value());
  EXPECT_TRUE(post_lockbox_key(*client_, first).has_value()) << "the same key again";
  auto other = post_lockbox_key(*client_, second);
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().code(), "E_LOCKBOX_KEY_SET");

  ASSERT_TRUE(post_revoke(*client_).has_value());
  backend_->road->accept_pairing_code("123456");
  auto paired = post_pair(*client_, "123456", "desk");
  ASSERT_TRUE(paired.has_value()) << paired.error().debug();
  client_->set_device_token(SecretString(std::string_view(paired->device_token)));
  auto again = post_lockbox_key(*client_, second);
  EXPECT_TRUE(again.has_value()) << again.error().debug();
  EXPECT_TRUE(backend_->office->seal_box_for_worker("acct-1", paired->device_id, "jobs.example", "u", "p"));
}

// A question the engine parked on is a needs-you row with its job; the person's answer queues the pick to be
// filled again, a hand-off queues it for the person's own browser, and neither row comes back.
TEST_F(BackendPeerTest, AQuestionParkIsANeedsYouRowUntilAnsweredOrHandedOff) {
  deliver({"p1", "p2", "p3"});
  ASSERT_TRUE(post_worker_session(*client_).has_value());
  ParkInfo question;
  question.park_reason = "needs_answer";
  question.question_text = "Start date?";
  question.question_key = "start_date";
  for (const char* pick : {"p1", "p2"}) {
    ASSERT_TRUE(post_park(*client_, ParkRequest{pick, "needs_answer", question, std::nullopt}).has_value());
  }
  ASSERT_TRUE(post_park(*client_, ParkRequest{"p3", "account_wall", std::nullopt, std::nullopt}).has_value());
  auto rows = fetch_needs_you(*client_);
  ASSERT_TRUE(rows.has_value()) << rows.error().debug();
  ASSERT_EQ(rows->size(), 2u) << "only the question parks";
  EXPECT_EQ(rows->at(0).pick_id, "p1");
  EXPECT_EQ(rows->at(0).company, "Acme");
  EXPECT_EQ(rows->at(0).question_text, "Start date?");
  // Shown as the row's reason: without one the panel says something went wrong.
  EXPECT_EQ(rows->at(0).reason_text, "A question only you can answer");
  ASSERT_EQ(rows->at(0).questions.size(), 1u);
  EXPECT_EQ(rows->at(0).question_id, rows->at(0).questions[0].id);

  auto answered = rpc_answer_parked_question(*client_, "p1", rows->at(0).question_id, "Next month");
  ASSERT_TRUE(answered.has_value()) << answered.error().debug();
  ASSERT_TRUE(rpc_hand_off_pick(*client_, "p2").has_value());
  rows = fetch_needs_you(*client_);
  ASSERT_TRUE(rows.has_value()) << rows.error().debug();
  EXPECT_TRUE(rows->empty());
  auto again = post_pull(*client_, 0, 5);
  ASSERT_TRUE(again.has_value()) << again.error().debug();
  ASSERT_EQ(again->picks.size(), 2u);
  EXPECT_EQ(again->picks[0].pick_id, "p1");
  EXPECT_EQ(again->picks[0].mode, "fill");
  EXPECT_EQ(again->picks[0].bank_by_key,
            (std::vector<std::pair<std::string, std::string>>{{"start_date", "Next month"}}))
      << "the answer comes with the pick";
  EXPECT_EQ(again->picks[1].pick_id, "p2");
  EXPECT_EQ(again->picks[1].mode, "handoff");
}

}  // namespace
}  // namespace sorvin
