// The program's own panel page in the windowed shell: the embedded table, served under the page's real
// policy, runs in WebKit, asks for its state through the bridge, draws it with its fonts and reports its
// height. (The page's behaviour itself is tested in chromium, ui/tests.)
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "app/app_context.hpp"
#include "page_fixture.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "shell/gtk/gtk_testing.hpp"
#include "shell/window_icon.hpp"
#include "state/app.hpp"

namespace sorvin::shell {
namespace {

// A freshly paired computer with nothing going on, members in the worker's order.
const char* const kState = R"({"screen":"panel","connection":"online","run_state":"idle","paused":false,
"headline":"Looking for jobs","subhead":null,"current":null,"held":null,"queue":[],"today":[],"skipped":[],
"counts":{"queued":0,"today":0,"per_hour":0},"settings":{"keep_awake":true,"pace_per_hour":12,"auto_mode":true},
"pairing":{"submitting":false,"error_code":null},"error_code":null,"loading":false,"resume_kit":[],
"resume_kit_busy":false,"resume_kit_error":null,"resume_kit_banner":null,"resume_breaker_message":null,
"setup":null,"needs_you":{"rows":[],"count":0,"offline":false,"loading":false},"active_tab":"queue",
"google_signin_nudge":null,"update":null,"notices_unread":0})";

class PanelPageTest : public PageFixture {
 protected:
  void SetUp() override {
    shell_ = std::make_unique<GtkShell>(panel_shell_options());
    shell_->set_command_handler([this](std::string_view name, const Json& args, CommandReply reply) {
      commands_.emplace_back(name);
      if (name == "get_state") {
        reply(Json::parse(kState));
      } else if (name == "set_panel_height") {
        heights_.push_back(args.at("height").get<int>());
        reply(Json(nullptr));
      } else {
        reply(Json(nullptr));
      }
    });
    view_ = testing::native_view(*shell_, "main");
    ASSERT_NE(view_, nullptr);
  }

  void TearDown() override { shell_.reset(); }

  std::unique_ptr<GtkShell> shell_;
  std::vector<std::string> commands_;
  std::vector<int> heights_;
};

TEST_F(PanelPageTest, TheEmbeddedPageDrawsTheStateWithItsFontsAndReportsItsHeight) {
  ASSERT_TRUE(pump_until([&] { return !heights_.empty(); }));
  ASSERT_GE(commands_.size(), 2u);
  EXPECT_EQ(commands_[0], "get_last_crash");
  EXPECT_EQ(commands_[1], "get_state");
  const Json look = Json::parse(js(R"(
    await document.fonts.ready;
    const shell = document.querySelector('#root .panel-shell');
    return [shell?.dataset.screen, document.querySelector('.header-title')?.textContent,
            Math.ceil(shell.getBoundingClientRect().height), getComputedStyle(shell).width,
            document.fonts.check('700 17px "Onest Variable"'), document.querySelector('.pimlo-still').complete];)"));
  ASSERT_TRUE(look.is_array()) << look;
  EXPECT_EQ(look[0], "panel");
  EXPECT_EQ(look[1], "Looking for jobs");
  EXPECT_EQ(look[2], heights_.back());
  EXPECT_EQ(look[3], "360px");
  EXPECT_EQ(look[4], true) << "the display font came from the table";
  EXPECT_EQ(look[5], true);
  EXPECT_GT(heights_.back(), 0);
}

// The page's job-site password rows follow the worker's word that they changed; the program and the page
// name that event alike.
TEST_F(PanelPageTest, ThePageAsksForItsPasswordRowsAgainWhenTheWorkerSaysTheyChanged) {
  const auto asked = [&] { return std::count(commands_.begin(), commands_.end(), "portal_list"); };
  // Its first ask comes as its settings block is drawn, which is when it starts to listen. A hidden panel
  // asks at its next show: this one shows.
  gtk_widget_show(testing::native_window(*shell_, "main"));
  ASSERT_TRUE(pump_until([&] { return asked() > 0; }));
  ASSERT_EQ(js("return document.visibilityState"), "\"visible\"");
  const auto before = asked();
  ASSERT_TRUE(shell_->emit(kPortalRowsChangedEvent, Json(nullptr)));
  ASSERT_TRUE(pump_until([&] { return asked() == before + 1; }));
}

// A held form's push a second moves only its countdowns on, and the page draws it in them alone; a push that
// draws the whole panel after such pushes still shows the newest second. Seen in WebKit, the window's engine.
TEST_F(PanelPageTest, AHeldFormsCountdownsShowTheNewestSecondThroughEveryKindOfPush) {
  const auto held = [](const std::string& left, const std::string& headline) {
    Json state = Json::parse(kState);
    state["headline"] = headline;
    state["held"] =
        Json{{"line", "Northwind \u00B7 " + left + " left"}, {"urgent", false}, {"awaiting_code", false}};
    state["queue"] = Json::array({Json{{"pick_id", "p1"},
                                       {"letter", "N"},
                                       {"title", "Data analyst"},
                                       {"meta", "Northwind"},
                                       {"trailing", "held \u00B7 " + left},
                                       {"trailing_tone", "steel"}}});
    return state;
  };
  const auto seen = [&] {
    return Json::parse(js(R"(
      const text = (selector) => document.querySelector(selector)?.textContent ?? null;
      return [text('.header-title'), text('.held-card-line'), text('.queue-row .trailing-text')];)"));
  };
  const auto shows = [](const std::string& left, const std::string& headline) {
    return Json::array({headline, "Northwind \u00B7 " + left + " left", "held \u00B7 " + left});
  };
  ASSERT_TRUE(pump_until([&] { return !heights_.empty(); }));
  const struct {
    const char* left;
    const char* headline;
  } pushes[] = {
      {"04:12", "Looking for jobs"},                             // the panel drawn with the held form
      {"04:11", "Looking for jobs"},                             // only the countdowns move on
      {"04:10", "Looking for jobs"}, {"04:09", "Held for you"},  // another change: the whole panel drawn
      {"04:08", "Held for you"},
  };
  for (const auto& push : pushes) {
    ASSERT_TRUE(shell_->emit(std::string(kPanelStateEvent), held(push.left, push.headline)));
    ASSERT_TRUE(pump_until([&] { return seen() == shows(push.left, push.headline); }))
        << push.left << ": " << seen();
  }
}

// Nothing pulled yet: each list shows its placeholders while the backend can be reached, and says there is
// no connection, with no placeholder, while it cannot. Seen in WebKit, the window's engine.
TEST_F(PanelPageTest, AListWithNothingPulledSaysThereIsNoConnectionInsteadOfLoading) {
  ASSERT_TRUE(pump_until([&] { return !heights_.empty(); }));
  for (const char* tab : {"queue", "today", "skipped"}) {
    for (const bool offline : {false, true}) {
      SCOPED_TRACE(std::string(tab) + (offline ? ", offline" : ", online"));
      Json state = Json::parse(kState);
      state["loading"] = true;
      state["connection"] = offline ? "offline" : "online";
      state["active_tab"] = tab;
      ASSERT_TRUE(shell_->emit(std::string(kPanelStateEvent), state));
      const std::string want = offline ? "[true,0]" : "[false,true]";
      ASSERT_TRUE(pump_until([&] {
        return js(R"(
          const said = document.querySelector('.panel-body')?.textContent.includes('No connection right now.');
          const placeholders = document.querySelectorAll('.panel-body .skeleton-row, .panel-body .skeleton-ring').length;
          return JSON.stringify([said, said ? placeholders : placeholders > 0]);)") == "\"" + want + "\"";
      })) << js("return document.querySelector('.panel-body')?.textContent ?? null");
    }
  }
}

}  // namespace
}  // namespace sorvin::shell
