// The needs-you refresher on a fake clock with a scripted panel window (when it refreshes, what hiding and
// showing the panel does, which tab it switches to) and one refresh's flags and failure roads.
#include "worker/needs_you.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "kit_files/kit_files.hpp"
#include "loop_fixture.hpp"
#include "support/recording_shell.hpp"
#include "worker/park.hpp"

namespace sorvin {
namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;

constexpr std::string_view kList = "/rest/v1/rpc/needs_you_list";

Json row(const std::string& pick_id) {
  return {{"pick_id", pick_id},
          {"company", "Acme"},
          {"title", "Engineer"},
          {"url", "https://a/" + pick_id},
          {"ats", "lever"},
          {"park_reason", "needs_answer"},
          {"question_text", "Start date?"}};
}

class NeedsYouRefresherTest : public test::LoopTest {
 protected:
  void SetUp() override {
    LoopTest::SetUp();
    shell_.add_window(std::string(shell::kMainWindowLabel), {0, 0}, {360, 640});
  }
  std::size_t fetches() const { return fake_->count("POST", kList); }
  void show() { ASSERT_TRUE(shell::main_window(shell_)->show()); }
  void hide() { ASSERT_TRUE(shell::main_window(shell_)->hide()); }

  // Ticks once a second for `seconds` ticks and gives the seconds (counted from the first tick) at which a
  // fetch was made.
  std::vector<int> run_ticks(NeedsYouRefresher& refresher, int seconds) {
    std::vector<int> at;
    for (int s = 0; s < seconds; ++s) {
      const auto before = fetches();
      refresher.tick();
      if (fetches() != before) at.push_back(s);
      clock_.advance(timings_.needs_you_tick);
    }
    return at;
  }

  test::RecordingShell shell_;
};

TEST_F(NeedsYouRefresherTest, RefreshesWhenShownThenEveryIntervalAndAtOnceWhenShownAgain) {
  NeedsYouRefresher refresher(*app_, [this] { return shell::main_window_visible(shell_); });
  EXPECT_TRUE(run_ticks(refresher, 5).empty());  // hidden: nothing is fetched

  show();
  EXPECT_THAT(run_ticks(refresher, 65), ElementsAre(0, 20, 40, 60));

  // Hidden for three seconds, then shown: at once, though the interval has not passed.
  hide();
  EXPECT_TRUE(run_ticks(refresher, 3).empty());
  show();
  EXPECT_THAT(run_ticks(refresher, 21), ElementsAre(0, 20));

  // A window that is gone, or whose visibility cannot be read, counts as hidden.
  shell_.fail("main.is_visible");
  EXPECT_TRUE(run_ticks(refresher, 30).empty());
  shell_.clear_failure("main.is_visible");
  EXPECT_THAT(run_ticks(refresher, 1), ElementsAre(0));
  shell_.remove_window(shell::kMainWindowLabel);
  EXPECT_TRUE(run_ticks(refresher, 30).empty());
}

TEST_F(NeedsYouRefresherTest, TheListTabIsChosenWhenRowsAppearOrThePanelIsShownWithRows) {
  NeedsYouRefresher refresher(*app_, [this] { return shell::main_window_visible(shell_); });
  show();
  road_->set_needs_you(Json::array());
  refresher.tick();
  EXPECT_EQ(state()->active_tab, PanelTab::queue);  // no rows

  road_->set_needs_you(Json::array({row("p1")}));
  clock_.advance(timings_.needs_you_refresh_every);
  refresher.tick();
  EXPECT_EQ(state()->active_tab, PanelTab::needs_you);  // none -> some

  // Rows that were there already leave the person's tab alone on a timed refresh...
  state()->active_tab = PanelTab::queue;
  road_->set_needs_you(Json::array({row("p1"), row("p2")}));
  clock_.advance(timings_.needs_you_refresh_every);
  refresher.tick();
  EXPECT_EQ(state()->needs_you_rows.size(), 2u);
  EXPECT_EQ(state()->active_tab, PanelTab::queue);

  // ...but not when the panel has just been shown.
  hide();
  refresher.tick();
  show();
  refresher.tick();
  EXPECT_EQ(state()->active_tab, PanelTab::needs_you);
}

TEST_F(NeedsYouRefresherTest, OneRefreshSetsItsFlagsByOutcome) {
  struct Case {
    const char* name;
    std::optional<fake::Reply> reply;  // none: the fake's rows
    bool offline;
    bool outage;             // the worker's outage mark afterwards
    std::size_t heartbeats;  // the refused token is checked once
  };
  const Case cases[] = {
      {"ok", std::nullopt, false, false, 0},
      {"refused", fake::Reply::json({{"message", "E_FORBIDDEN_THING"}}, 403), true, false, 0},
      {"unreachable", fake::Reply::close_connection(), true, true, 0},
      {"token", fake::Reply::json({{"message", "E_DEVICE_TOKEN_INVALID"}}, 403), true, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make_app(true);
    fake_->clear_scripts();
    road_->set_needs_you(Json::array({row("p1")}));
    refresh_needs_you(*app_);  // rows stored, the backend reached
    EXPECT_FALSE(state()->needs_you_loading);
    fake_->clear_requests();
    state()->needs_you_loading = true;  // to see that the second one clears it too

    road_->set_needs_you(Json::array({row("p1"), row("p2")}));
    if (c.reply) fake_->script("POST", std::string(kList), *c.reply, -1);
    refresh_needs_you(*app_);
    auto s = state();
    EXPECT_FALSE(s->needs_you_loading);
    EXPECT_EQ(s->needs_you_offline, c.offline);
    EXPECT_EQ(s->needs_you_rows.size(), c.offline ? 1u : 2u);  // a failure keeps the old rows
    EXPECT_EQ(s->outage.has_value(), c.outage);
    EXPECT_EQ(s->paired(), true);  // the check's heartbeat is accepted
    EXPECT_EQ(calls("worker-heartbeat"), c.heartbeats);
  }
}

TEST_F(NeedsYouRefresherTest, AFailedFirstFetchEndsLoadingAndAnUnpairedWorkerAsksNothing) {
  EXPECT_TRUE(state()->needs_you_loading);
  fake_->script("POST", std::string(kList), fake::Reply::json({{"message", "E_BUSY"}}, 500), -1);
  refresh_needs_you(*app_);
  EXPECT_FALSE(state()->needs_you_loading);
  EXPECT_TRUE(state()->needs_you_offline);

  make_app(false);
  std::filesystem::create_directories(resume_kit_dir());
  std::ofstream(resume_kit_dir() / "cv.pdf") << "cv";
  NeedsYouRow parked;
  parked.pick_id = "p1";
  parked.park_reason = "resume_missing";
  state()->needs_you_rows = {parked};
  refresh_needs_you(*app_);
  EXPECT_TRUE(fake_->requests().empty());
  EXPECT_TRUE(state()->needs_you_loading);
}

TEST_F(NeedsYouRefresherTest, APickWhoseParkIsNotTakenYetShowsAsARowMeanwhile) {
  auto ids = [this] {
    std::vector<std::string> out;
    for (const NeedsYouRow& r : state()->needs_you_rows) out.push_back(r.pick_id);
    return out;
  };
  // The backend refuses the park (an outage, say): it is kept, and the pick waits for the person.
  fake_->script("POST", endpoint("worker-hold/park"), fake::Reply::error(503, "E_BUSY"), 6);
  park_engine_error(*app_->state, pick("p9", "Kept Co"), "the engine stopped", clock_);
  fake_->clear_scripts();
  ASSERT_EQ(picks_with_kept_parks(), (TextSet{"p9"}));

  road_->set_needs_you(Json::array({row("p1")}));
  refresh_needs_you(*app_);
  EXPECT_THAT(ids(), ElementsAre("p1", "p9"));
  {
    auto s = state();
    const NeedsYouRow& kept = s->needs_you_rows.back();
    EXPECT_EQ(kept.company, "Kept Co");
    EXPECT_EQ(kept.title, "Support Engineer");
    EXPECT_FALSE(kept.park_reason);  // no answer form for a park the backend does not know yet
  }

  // A failed fetch keeps the old rows and still shows the pick once.
  fake_->script("POST", std::string(kList), fake::Reply::close_connection(), -1);
  refresh_needs_you(*app_);
  EXPECT_THAT(ids(), ElementsAre("p1", "p9"));
  fake_->clear_scripts();

  // The backend listing the pick itself gives its own row only.
  road_->set_needs_you(Json::array({row("p9")}));
  refresh_needs_you(*app_);
  EXPECT_THAT(ids(), ElementsAre("p9"));
  EXPECT_EQ(state()->needs_you_rows.front().park_reason, "needs_answer");

  // Once the backend took the park, the list is the backend's again.
  fake_->script("POST", endpoint("worker-hold/park"),
                fake::Reply::json({{"ok", true}, {"pick_id", "p9"}, {"status", "parked"}}));
  retry_kept_parks(*app_->state, clock_);
  ASSERT_TRUE(picks_with_kept_parks().empty());
  road_->set_needs_you(Json::array({row("p1")}));
  refresh_needs_you(*app_);
  EXPECT_THAT(ids(), ElementsAre("p1"));

  // The park a running fill keeps for a crash is no row: the fill is still at work on the pick.
  {
    FillParkTrace trace(pick("p5"), "the worker stopped");
    refresh_needs_you(*app_);
    EXPECT_THAT(ids(), ElementsAre("p1"));
  }
}

}  // namespace
}  // namespace sorvin
