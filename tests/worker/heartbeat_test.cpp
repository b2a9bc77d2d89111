// The heartbeat: what it sends, the backend's commands it carries out, what each outcome does to the outage
// state and the pairing, and its period.
#include "worker/heartbeat.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "hold_cache/held_picks.hpp"
#include "loop_fixture.hpp"
#include "worker/reachability.hpp"

namespace sorvin {
namespace {

using namespace std::chrono_literals;

// Adds nothing to LoopTest, whose road_ plays the backend: it hands out queued commands and keeps
// the last heartbeat, while fake_ can script a raw reply in its place.
class HeartbeatTest : public test::LoopTest {};

TEST_F(HeartbeatTest, SendsTheSummaryOfTheState) {
  {
    auto s = state();
    s->pick_queue.push_back(QueuedPick{pick("q1"), clock_.steady_now(), false});
    s->pick_queue.push_back(QueuedPick{pick("q2"), clock_.steady_now(), false});
    s->held_picks.emplace("p1", held("p1", "h1"));
    s->error_code = "E_RATE_LIMIT";
  }
  heartbeat_cycle(*app_);
  // The whole text is compared, so key order counts too. Two queued picks and one held pick give
  // depth 2 and count 1, and the error code turns the state into "error".
  EXPECT_EQ(road_->last_heartbeat().dump(),
            R"({"state":"error","queue_depth":2,"held_count":1,"error_code":"E_RATE_LIMIT",)"
            R"("app_version":"0.1.39","portal_password_count":0})");
  // With no code the state goes back to "idle" and the error_code key is left out, not sent as
  // null.
  state()->error_code.reset();
  heartbeat_cycle(*app_);
  EXPECT_EQ(
      road_->last_heartbeat().dump(),
      R"({"state":"idle","queue_depth":2,"held_count":1,"app_version":"0.1.39","portal_password_count":0})");
}

TEST_F(HeartbeatTest, CarriesOutTheBackendsCommands) {
  struct Case {
    const char* name;
    bool paused_before;
    Json commands;
    bool paused_after;
    std::vector<std::string> refills;  // hold ids of the refills appended, in order
    int pause_lines;
  };
  // A pause line is logged only when the value changes, and the command type is matched with its
  // exact case. A refill reported with a count of 1 is accepted, while one with 2 is dropped.
  const Case cases[] = {
      {"pause", false, Json::array({{{"type", "set_paused"}, {"paused", true}}}), true, {}, 1},
      {"resume", true, Json::array({{{"type", "set_paused"}, {"paused", false}}}), false, {}, 1},
      {"same value: no line", true, Json::array({{{"type", "set_paused"}, {"paused", true}}}), true, {}, 0},
      {"no value: ignored", false, Json::array({{{"type", "set_paused"}}}), false, {}, 0},
      {"unknown type: ignored",
       false,
       Json::array({{{"type", "Set_Paused"}, {"paused", true}}}),
       false,
       {},
       0},
      {"two refills in reply order",
       false,
       Json::array({{{"type", "refill_hold"}, {"hold_id", "h2"}, {"pick_id", "p2"}, {"refill_count", 1}},
                    {{"type", "refill_hold"}, {"hold_id", "h1"}, {"pick_id", "p1"}}}),
       false,
       {"h2", "h1"},
       0},
      {"refill without a pick id: ignored",
       false,
       Json::array({{{"type", "refill_hold"}, {"hold_id", "h1"}}}),
       false,
       {},
       0},
      {"refill counted twice already",
       false,
       Json::array({{{"type", "refill_hold"}, {"hold_id", "h1"}, {"pick_id", "p1"}, {"refill_count", 2}}}),
       false,
       {},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make_app(true);
    // Both holds are remembered in every row, so an ignored refill cannot be put down to an
    // unknown hold.
    remember_held_pick("h1", pick("p1"));
    remember_held_pick("h2", pick("p2"));
    state()->paused = c.paused_before;
    // The commands come back in the heartbeat's reply, so they are queued before the single cycle
    // that fetches them.
    for (const Json& command : c.commands) road_->push_command(command);
    logs_.clear();
    heartbeat_cycle(*app_);
    auto s = state();
    EXPECT_EQ(s->paused, c.paused_after);
    std::vector<std::string> refills;
    for (const RefillItem& r : s->refills) refills.push_back(r.hold_id);
    EXPECT_EQ(refills, c.refills);
    // Only the row with two refills gets in here, and index 1 needs both entries.
    if (!s->refills.empty()) {
      EXPECT_EQ(s->refills[0].refill_count, 1);  // as reported
      EXPECT_EQ(s->refills[1].refill_count, 0);  // absent counts as none
    }
    EXPECT_EQ(logs_.count("server set paused="), c.pause_lines);
  }
}

TEST_F(HeartbeatTest, EachOutcomeKeepsTheOutageStateAndThePairing) {
  struct Case {
    const char* name;
    std::function<void()> backend;
    bool offline;
    bool outage;
    bool paired;
  };
  // Offline is shown only when no reply came. A reply that cannot be understood proves the backend
  // was reached, so offline is false, but it does not end the outage; a proper answer or a refused
  // token does. Only the refusal costs the pairing.
  const Case cases[] = {
      {"answered", [] {}, false, false, true},
      {"unreachable",
       [this] { fake_->script("POST", endpoint("worker-heartbeat"), fake::Reply::close_connection(), -1); },
       true, true, true},
      // The backend refusing the token has answered: that ends the outage (never shown as offline).
      {"refused, then refused again", [this] { road_->revoke_device_tokens(); }, false, false, false},
      {"a reply that breaks the contract",
       [this] {
         fake_->script("POST", endpoint("worker-heartbeat"), fake::Reply::json({{"commands", "none"}}), -1);
       },
       false, true, true},
      {"not JSON",
       [this] { fake_->script("POST", endpoint("worker-heartbeat"), fake::Reply::text(200, "<html>"), -1); },
       false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The refused row leaves its app unpaired, so each row starts with a newly made, paired one.
    make_app(true);
    fake_->clear_scripts();
    {
      // An outage already under way, with the flag a failed call left.
      auto s = state();
      s->offline = false;
      mark_unreachable(*s, clock_);
    }
    // Has to follow clear_scripts, which would otherwise remove the reply this row has just
    // scripted.
    c.backend();
    heartbeat_cycle(*app_);
    auto s = state();
    EXPECT_EQ(s->offline, c.offline);
    EXPECT_EQ(s->outage.has_value(), c.outage);
    EXPECT_EQ(s->paired(), c.paired);
  }
}

TEST_F(HeartbeatTest, NothingIsSentWhileUnpaired) {
  make_app(false);
  heartbeat_cycle(*app_);
  EXPECT_EQ(fake_->requests().size(), 0u);
}

TEST_F(HeartbeatTest, TheTaskPullsTheSettingsOnceThenBeatsAtOnceAndEveryPeriod) {
  // Paused is set only at the backend, so a first heartbeat that says "paused" shows the settings
  // were pulled and applied before it was sent.
  road_->set_state({{"paused", true}});
  // A jthread asks for a stop and joins when destroyed, so a failed ASSERT below does not leave
  // the task running.
  std::jthread task([this](std::stop_token stop) { heartbeat_task(*app_, stop); });
  // Once the task sleeps on the fake clock its first round is finished and the counts can be read.
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  EXPECT_EQ(calls("worker-queue/state"), 1u);
  EXPECT_EQ(calls("worker-heartbeat"), 1u);
  EXPECT_EQ(road_->last_heartbeat().value("state", ""), "paused");  // the settings came first
  // The period is 30 s: nothing new at 29 s, the second heartbeat at 30 s.
  clock_.advance(29s);
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  EXPECT_EQ(calls("worker-heartbeat"), 1u);
  clock_.advance(1s);
  // The heartbeat is sent on the task's thread after the clock moves, so its arrival is polled in
  // real time, for about five seconds at least before giving up.
  for (int i = 0; i < 5000 && calls("worker-heartbeat") < 2; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(calls("worker-heartbeat"), 2u);
  task.request_stop();
  // Joined before the last count, so no further call can arrive while it is checked.
  task.join();
  EXPECT_EQ(calls("worker-queue/state"), 1u);
}

}  // namespace
}  // namespace sorvin
