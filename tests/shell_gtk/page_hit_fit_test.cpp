// Every screen state of the panel page in WebKitGTK, the window's own engine, as a person meets it: each
// control a person can press is reached by a real press through the X server at its centre and just inside
// its right edge (where a scrolling area's scrollbar lies), and nothing leaves the 360-pixel window, is cut
// at its side or wraps where it must fit one line. The states are the page tests' own (ui/tests/support/
// screen_states.js), pushed one after another into one page load; the in-page half of the check is
// ui/tests/support/hit_fit.js.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "app/app_context.hpp"
#include "page_fixture.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "shell/gtk/gtk_testing.hpp"
#include "shell/window_icon.hpp"

// Xlib's macros (None, Status, Bool) must come after every C++ header.
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>

namespace sorvin::shell {
namespace {

// A state of another screen, pushed between two states so each is drawn afresh (no sheet or menu left open);
// its headline is a text also when the state's own is not (a state the page cannot read).
Json other_screen(const Json& state) {
  Json other = state;
  other["headline"] = "Another screen";
  if (state.at("screen") == "setup") {
    other["screen"] = "pairing";
  } else {
    other["screen"] = "setup";
    other["setup"] = Json{{"headline", "Getting ready"},
                          {"body", ""},
                          {"percent", 0},
                          {"error_code", nullptr},
                          {"busy", false}};
  }
  return other;
}

class PageHitFitTest : public PageFixture {
 protected:
  void SetUp() override {
    states_ = Json::parse(read_text(SCREEN_STATES_JSON));
    ASSERT_TRUE(states_.is_array() && !states_.empty());
    check_script_ = read_text(HIT_FIT_SCRIPT);
    ASSERT_FALSE(check_script_.empty());
    state_ = states_[0].at("state");
    // The first state may be the page's first screen, with the answers it asks for once as the page loads.
    if (states_[0].value("start", false)) answers_ = states_[0].value("answers", Json::object());

    shell_ = std::make_unique<GtkShell>(panel_shell_options(/*visible=*/true));
    shell_->set_command_handler([this](std::string_view name, const Json& args, CommandReply reply) {
      commands_.push_back({std::string(name), args});
      if (name == "hit_fit_pressed") {
        ++walks_pressed_;
        reply(Json(nullptr));
        return;
      }
      if (name == "get_state") {
        reply(state_);
        return;
      }
      const Json& answers = answers_;
      if (answers.is_object() && answers.contains(name)) {
        reply(answers.at(std::string(name)));
        return;
      }
      reply(Json(nullptr));
    });
    view_ = testing::native_view(*shell_, "main");
    ASSERT_NE(view_, nullptr);
    window_ = testing::native_window(*shell_, "main");
    gtk_window_move(GTK_WINDOW(window_), 40, 40);
  }

  void TearDown() override { shell_.reset(); }

  // Presses the primary button at a point of the page, through the X server's test extension.
  void press_at(int x, int y) {
    Display* display = gdk_x11_display_get_xdisplay(gdk_display_get_default());
    int origin_x = 0;
    int origin_y = 0;
    gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(view_)), &origin_x, &origin_y);
    XTestFakeMotionEvent(display, -1, origin_x + x, origin_y + y, CurrentTime);
    XTestFakeButtonEvent(display, 1, True, CurrentTime);
    XTestFakeButtonEvent(display, 1, False, CurrentTime);
    XFlush(display);
  }

  // Pushes another screen, then the entry's state once the other screen shows (with the session storage the
  // entry names): the entry's screen is drawn afresh.
  void show(const Json& entry) {
    answers_ = entry.value("answers", Json::object());
    state_ = entry.at("state");
    const Json other = other_screen(state_);
    ASSERT_TRUE(shell_->emit("worker://state", other).has_value());
    ASSERT_EQ(js("return await window.__hitFit.shown(" + other.at("screen").dump() + ");"), "true");
    ASSERT_EQ(
        js("window.__hitFit.session(" + entry.value("session", Json::object()).dump() + "); return true;"),
        "true");
    ASSERT_TRUE(shell_->emit("worker://state", state_).has_value());
  }

  Json states_;
  std::string check_script_;
  Json state_;
  Json answers_ = Json::object();
  std::unique_ptr<GtkShell> shell_;
  GtkWidget* window_ = nullptr;
  struct Call {
    std::string name;
    Json args;
  };
  std::vector<Call> commands_;
  int walks_pressed_ = 0;
};

TEST_F(PageHitFitTest, EveryControlOfEveryScreenIsReachedByARealPressAndEverythingFits) {
  ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(window_) != FALSE; }));
  // The page has drawn once it reports its height.
  ASSERT_TRUE(pump_until([&] {
    return std::any_of(commands_.begin(), commands_.end(),
                       [](const Call& c) { return c.name == "set_panel_height"; });
  }));
  ASSERT_EQ(js(check_script_ + "\nreturn typeof window.__hitFit;"), "\"object\"");

  std::vector<std::string> problems;
  int presses = 0;
  for (const Json& entry : states_) {
    const std::string name = entry.at("name");
    if (!entry.value("start", false)) show(entry);
    const std::string steps = entry.value("steps", Json::array()).dump();
    const Json screen = entry.value("shows", state_.at("screen"));
    const Json ready =
        Json::parse(js("return await window.__hitFit.prepare(" + screen.dump() + ", " + steps + ");"));
    if (!ready.is_null()) {
      problems.push_back(name + ": " + ready.get<std::string>());
      continue;
    }
    for (const Json& problem : Json::parse(js("return window.__hitFit.fitProblems();"))) {
      problems.push_back(name + ": " + problem.get<std::string>());
    }
    for (int step = 0;; ++step) {
      const bool more =
          Json::parse(js("return await window.__hitFit.scrollStep(" + std::to_string(step) + ");"));
      const Json found = Json::parse(js("return window.__hitFit.points();"));
      for (const Json& problem : found.at("problems")) {
        problems.push_back(name + ": " + problem.get<std::string>());
      }
      const Json& points = found.at("points");
      ASSERT_EQ(js("window.__hitFit.arm(); return true;"), "true");
      for (const Json& point : points) press_at(point.at("x"), point.at("y"));
      // The last press, on the shell's corner, reaches the page after every press before it; the page says
      // so.
      const int walked = walks_pressed_;
      press_at(2, 2);
      presses += static_cast<int>(points.size());
      ASSERT_TRUE(pump_until([&] { return walks_pressed_ > walked; })) << name;
      const Json pressed = Json::parse(js("window.__hitFit.disarm(); return window.__hitFit.pressed();"));
      std::map<std::pair<int, int>, Json> reached;
      for (const Json& press : pressed)
        reached[{press.at("x").get<int>(), press.at("y").get<int>()}] = press.at("id");
      for (const Json& point : points) {
        const auto at = reached.find({point.at("x").get<int>(), point.at("y").get<int>()});
        if (at == reached.end() || at->second != point.at("id")) {
          problems.push_back(name + ": a real press on " + point.at("what").get<std::string>() + " (" +
                             point.at("x").dump() + ", " + point.at("y").dump() + ") " +
                             (at == reached.end() ? "never reached the page" : "reached another control"));
        }
      }
      if (!more) break;
    }
    for (const Json& command : entry.value("commands", Json::array())) {
      const Json point =
          Json::parse(js("return await window.__hitFit.pressPoint(" + command[0].dump() + ");"));
      if (point.is_null()) {
        problems.push_back(name + ": nothing matches " + command[0].get<std::string>());
        continue;
      }
      const std::string wanted = command[1];
      const auto sent = [&] {
        return std::count_if(commands_.begin(), commands_.end(),
                             [&](const Call& c) { return c.name == wanted; });
      };
      const auto before = sent();
      press_at(point.at("x"), point.at("y"));
      if (!pump_until([&] { return sent() > before; })) {
        problems.push_back(name + ": a real press on " + command[0].get<std::string>() + " sent no " +
                           wanted);
      }
    }
    // A crash card stays over every state pushed after it: it is closed as a person would.
    const Json left = Json::parse(
        js("return await window.__hitFit.leave(" + entry.value("leave", Json::array()).dump() + ");"));
    ASSERT_TRUE(left.is_null()) << name << ": " << left.dump();
  }
  std::string listed;
  for (const auto& problem : problems) listed += problem + "\n";
  EXPECT_TRUE(problems.empty()) << problems.size() << " problems:\n" << listed;
  EXPECT_GT(presses, 200);
}

}  // namespace
}  // namespace sorvin::shell
