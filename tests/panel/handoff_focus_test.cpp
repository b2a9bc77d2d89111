// Bringing a hand-off's window forward: the engine's answer read strictly, the raise through the desktop
// (a recording double here), a closed window releasing its slot, and the paths that never reach an engine.
#include "panel/handoff_focus.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "panel/needs_you_commands.hpp"
#include "panel_fixture.hpp"
#include "sidecar/pool.hpp"
#include "support/recording_window_raiser.hpp"

namespace sorvin {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(HandoffFocusAnswer, IsReadStrictly) {
  const std::pair<const char*, HandoffFocus> cases[] = {
      {R"({"focused":true,"closed":false,"browser_pid":4242})", {4242u, true, false}},
      {R"({"focused":true,"browser_pid":0})", {0u, true, false}},
      {R"({"focused":true,"browser_pid":4294967295})", {4294967295u, true, false}},
      {R"({"focused":true})", {std::nullopt, true, false}},
      {R"({"focused":true,"browser_pid":-1})", {std::nullopt, true, false}},
      {R"({"focused":true,"browser_pid":1.5})", {std::nullopt, true, false}},
      {R"({"focused":true,"browser_pid":4242.0})", {std::nullopt, true, false}},
      {R"({"focused":true,"browser_pid":4.242e3})", {std::nullopt, true, false}},
      {R"({"focused":true,"browser_pid":4294967296})", {std::nullopt, true, false}},
      {R"({"focused":true,"browser_pid":18446744073709551616})", {std::nullopt, true, false}},
      {R"({"focused":true,"browser_pid":"4242"})", {std::nullopt, true, false}},
      {R"({"focused":"true","closed":1,"browser_pid":null})", {std::nullopt, false, false}},
      {R"({"focused":false,"closed":true})", {std::nullopt, false, true}},
      {R"([true])", {}},
      {R"(null)", {}},
  };
  for (const auto& [text, expected] : cases) {
    auto parsed = parse_json(text);
    ASSERT_TRUE(parsed.has_value()) << text;
    EXPECT_EQ(read_handoff_focus(*parsed), expected) << text;
  }
}

class HandoffFocusTest : public test::PanelTest {
 protected:
  // A pool of one slot whose stand-in engine answers "focus_handoff" with `answers`, one per call.
  void engine_answering(const Json& answers) {
    Json scenario = {{"commands", {{"focus_handoff", answers}}}};
    std::ofstream(temp_.path() / "scenario.json") << dump_json(scenario);
    EngineLocations loc;
    loc.env = {"PATH=/usr/bin:/bin", "STANDIN_ENGINE_SCENARIO=" + (temp_.path() / "scenario.json").string()};
    loc.data_dir = temp_.data_dir();
    timings_.engine_ready_wait = std::chrono::seconds{20};  // safety net only
    pool_ = make_shared_pool(
        build_sidecar_pool(STANDIN_ENGINE, (temp_.path() / "adapter.py").string(),
                           (temp_.path() / "engine").string(), 1, std::make_shared<std::atomic<bool>>(false)),
        sidecar_starter(std::move(loc), real_clock(), timings_));
    make_app(true, pool_);
    app_->attach_window_raiser(raiser_);
    auto claim = claim_slot(*pool_, "p1", true);
    ASSERT_TRUE(claim.has_value());
    slot_ = claim->index;
  }
  void open_handoff(std::optional<std::string> hold_id) {
    HandoffSlot h;
    h.pick_id = "p1";
    h.company = "Acme";
    h.hold_id = std::move(hold_id);
    h.slot = slot_;
    app_->state->lock()->handoff_slots.push_back(std::move(h));
  }
  static Json result(Json value) {
    return Json::array({Json{{"do", "result"}, {"result", std::move(value)}}});
  }
  bool slot_has_engine() {
    PoolGuard lock = lock_pool(*pool_);
    return pool_->pool.slots[slot_].sidecar != nullptr;
  }

  std::shared_ptr<test::RecordingWindowRaiser> raiser_ = std::make_shared<test::RecordingWindowRaiser>();
  SidecarPoolHandle pool_;
  unsigned slot_ = 0;
};

TEST_F(HandoffFocusTest, AFocusedWindowOfAKnownBrowserIsRaised) {
  engine_answering(Json::array({result({{"focused", true}, {"closed", false}, {"browser_pid", 4242}}),
                                result({{"focused", true}, {"browser_pid", -1}})}));
  open_handoff("hold-1");
  EXPECT_EQ(focus_handoff(*app_, "p1"), Json(true));
  EXPECT_THAT(raiser_->asked(), ElementsAre(4242u));
  EXPECT_TRUE(logs_.contains("show_it for Acme: focused=true raised=true"));

  // Focused, but no usable process id: nothing is raised, the reply still follows the engine.
  raiser_->answer(false);
  EXPECT_EQ(focus_handoff(*app_, "p1"), Json(true));
  EXPECT_THAT(raiser_->asked(), ElementsAre(4242u));
  EXPECT_EQ(pushes(), 2u);
  EXPECT_TRUE(slot_has_engine());  // given back
}

TEST_F(HandoffFocusTest, AClosedWindowReleasesTheHandOff) {
  engine_answering(Json::array({result({{"focused", false}, {"closed", true}})}));
  open_handoff("hold-1");
  EXPECT_EQ(focus_handoff(*app_, "p1"), Json(false));
  EXPECT_THAT(state()->handoff_slots, IsEmpty());
  EXPECT_TRUE(logs_.contains("released (browser closed)"));
  EXPECT_FALSE(slot_has_engine());
  EXPECT_THAT(raiser_->asked(), IsEmpty());
}

// The engine request measures its budget on the App's clock: the fake clock is moved past it once the
// request waits.
TEST_F(HandoffFocusTest, AnEngineThatDoesNotAnswerInTimeGivesFalseAndGetsItsEngineBack) {
  timings_.engine_focus_handoff_budget = std::chrono::milliseconds{100};
  engine_answering(Json::array({Json::array()}));  // answers nothing
  open_handoff("hold-1");
  auto reply = std::async(std::launch::async, [&] { return focus_handoff(*app_, "p1"); });
  ASSERT_TRUE(clock_.wait_for_sleepers(1, std::chrono::seconds{60}));
  clock_.advance(std::chrono::milliseconds{101});
  EXPECT_EQ(reply.get(), Json(false));
  EXPECT_TRUE(logs_.contains("focus_handoff for p1 failed: "));
  EXPECT_TRUE(logs_.contains("show_it for Acme: focused=false raised=false"));
  EXPECT_EQ(state()->handoff_slots.size(), 1u);
  EXPECT_TRUE(slot_has_engine());
  EXPECT_EQ(pushes(), 1u);
}

TEST_F(HandoffFocusTest, WithoutAHandOffOrAHoldIdNoEngineIsAsked) {
  engine_answering(Json::array({result({{"focused", true}, {"browser_pid", 1}})}));
  EXPECT_EQ(focus_handoff(*app_, "p1"), Json(false));
  EXPECT_TRUE(logs_.contains("show_it skipped: no hand-off for pick p1"));
  EXPECT_FALSE(logs_.contains("show_it for"));
  EXPECT_EQ(pushes(), 1u);

  open_handoff(std::nullopt);
  EXPECT_EQ(focus_handoff(*app_, "p1"), Json(false));
  EXPECT_TRUE(logs_.contains("show_it for Acme: focused=false raised=false"));
  EXPECT_THAT(raiser_->asked(), IsEmpty());
  EXPECT_EQ(pushes(), 2u);
}

TEST_F(HandoffFocusTest, AHandOffAlreadyOpenHereIsNotAskedOfTheBackend) {
  engine_answering(Json::array({result({{"focused", true}, {"browser_pid", 4242}})}));
  open_handoff("hold-1");
  auto reply = hand_off_pick(*app_, "p1");
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(dump_json(*reply), R"({"id":"p1","status":"handed_off","park_reason":null})");
  EXPECT_EQ(fake_->count("POST", "/rest/v1/rpc/hand_off_pick"), 0u);
  EXPECT_EQ(state()->handoff_asked_at, std::nullopt);
  EXPECT_EQ(pushes(), 0u);
  EXPECT_THAT(spawner_.names(), IsEmpty());
}

}  // namespace
}  // namespace sorvin
