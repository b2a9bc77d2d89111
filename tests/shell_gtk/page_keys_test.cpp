// The panel page in WebKitGTK, the window's own engine, in a person's hands: real key presses and a slow
// pointer drag through the X server's test extension. Where the keyboard focus goes after the common actions
// (a sheet opened and closed, a row menu, the notices, a needs-you answer, a hand-off, a refused link),
// which layer one Escape closes, whether the element the page focuses shows in the window, and the pace
// slider held while the worker pushes its state. The page itself reports each key, release, slider step and
// push once it has handled it, with where the focus then is, so every wait is on the page's own word. The
// same patterns run in chromium in ui/tests/page/keyboard.test.js.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "app/app_context.hpp"
#include "page_fixture.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "shell/gtk/gtk_testing.hpp"

// Xlib's macros (None, Status, Bool) must come after every C++ header.
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>

namespace sorvin::shell {
namespace {

// The page's reports, each once the page has handled what it reports: a key released (other than Shift), a
// pointer release, a step of the pace slider, a push; with where the focus is and the slider's value. A field
// without a name of its own is named by its label.
const char* const kReporter = R"(
  const describe = (element) => {
    if (element === null || element === document.body) return 'body';
    const label = element.labels?.[0]?.textContent;
    const name = (element.getAttribute('aria-label') || label || element.textContent || '').trim().replace(/\s+/g, ' ');
    const pick = element.closest('[data-pick]')?.dataset.pick;
    return `${element.classList[0] ?? element.tagName.toLowerCase()}${pick ? `@${pick}` : ''}: ${name.slice(0, 40)}`;
  };
  const seen = (what) => setTimeout(() => window.__SORVIN_IPC__.invoke('seen', {
    what, focus: describe(document.activeElement),
    value: document.querySelector('.pace-slider-input')?.value ?? null,
  }).catch(() => {}), 0);
  document.addEventListener('keyup', (event) => { if (event.key !== 'Shift') seen('key'); }, true);
  window.addEventListener('pointerup', () => seen('release'), true);
  document.addEventListener('input', (event) => {
    if (event.target.classList.contains('pace-slider-input')) seen('slide');
  }, true);
  await window.__SORVIN_IPC__.listen('worker://state', () => seen('push'));
  // Where the focus is now, and whether it shows in full (window.__focusInView, injected beside this).
  window.__focusNow = () => {
    const shown = window.__focusInView();
    return [describe(document.activeElement), shown === true ? 'in view' : shown];
  };
  return true;)";

// A freshly paired computer showing its Needs you tab with `rows`, at `pace` an hour.
Json panel_state(const Json& rows, int pace = 12) {
  Json state = Json::parse(R"({"screen":"panel","connection":"online","run_state":"idle","paused":false,
"headline":"Looking for jobs","subhead":null,"current":null,"held":null,"queue":[],"today":[],"skipped":[],
"counts":{"queued":0,"today":0,"per_hour":0},"settings":{"keep_awake":true,"pace_per_hour":12,"auto_mode":true},
"pairing":{"submitting":false,"error_code":null},"error_code":null,"loading":false,"resume_kit":[],
"resume_kit_busy":false,"resume_kit_error":null,"resume_kit_banner":null,"resume_breaker_message":null,
"setup":null,"needs_you":{"rows":[],"count":0,"offline":false,"loading":false},"active_tab":"needs_you",
"google_signin_nudge":null,"update":null,"notices_unread":0})");
  state["settings"]["pace_per_hour"] = pace;
  state["needs_you"]["rows"] = rows;
  state["needs_you"]["count"] = rows.size();
  return state;
}

// A needs-you question of pick `pick` in `layout` ("text" or "yes_no").
Json question_row(const std::string& pick, const std::string& layout) {
  return Json{{"pick_id", pick},           {"role", "Data analyst"},
              {"company", "Northwind"},    {"reason_text", "A question only you can answer"},
              {"question_text", "Ready?"}, {"parked_ago", "5 min ago"},
              {"handed_off", false},       {"original_reason_text", nullptr},
              {"kind_chip", "Question"},   {"needs_resume", false},
              {"account_wall", false},     {"portal_host", nullptr},
              {"answer_layout", layout},   {"options", Json::array()},
              {"show_it", false},          {"kind", layout},
              {"question_id", "q-" + pick}};
}

// Row `row` as the worker pushes it once handed off: no question any more, and "Show it" once its window is.
Json handed_off(Json row, bool show_it) {
  row["original_reason_text"] = row["reason_text"];
  row.update(Json{{"handed_off", true},
                  {"show_it", show_it},
                  {"answer_layout", "none"},
                  {"question_text", nullptr},
                  {"kind_chip", nullptr},
                  {"kind", nullptr},
                  {"question_id", nullptr},
                  {"parked_ago", ""}});
  return row;
}

const char* const kAnswers = R"({
  "portal_list": [{"host":"acme-corp.wd1.example","username":"me@example.com","status":"ok","reason":null,
                   "updated_at":"2026-01-05T09:00:00Z","source":"panel"}],
  "notices_list": [
    {"id":"00000000-0000-4000-8000-000000000001","kind":"offline","severity":"info","title":"Back online",
     "detail":null,"ago":"5m ago","read":false,"link":null,"resolved":false,"portal_host":null},
    {"id":"00000000-0000-4000-8000-000000000002","kind":"offline","severity":"info","title":"Second",
     "detail":null,"ago":"6m ago","read":true,"link":null,"resolved":false,"portal_host":null}]})";

class PageKeysTest : public PageFixture {
 protected:
  void SetUp() override {
    answers_ = Json::parse(kAnswers);
    shell_ = std::make_unique<GtkShell>(panel_shell_options(/*visible=*/true));
    shell_->set_command_handler([this](std::string_view name, const Json& args, CommandReply reply) {
      if (name == "seen") {
        seen_.push_back(args);
      } else {
        commands_.push_back({std::string(name), args});
      }
      if (name == "get_state") {
        reply(state_);
      } else if (answers_.contains(name)) {
        reply(answers_.at(std::string(name)));
      } else {
        reply(Json(nullptr));
      }
    });
    view_ = testing::native_view(*shell_, "main");
    ASSERT_NE(view_, nullptr);
    window_ = testing::native_window(*shell_, "main");
    gtk_window_move(GTK_WINDOW(window_), 40, 40);
  }

  void TearDown() override { shell_.reset(); }

  Display* display() const { return gdk_x11_display_get_xdisplay(gdk_display_get_default()); }

  // The window mapped, holding the keyboard, its page drawn with the reporter in it.
  void start(const Json& state) {
    state_ = state;
    ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(window_) != FALSE; }));
    // No window manager gives it the keyboard: it asks for it until it has it.
    ASSERT_TRUE(pump_until([&] {
      if (gtk_window_has_toplevel_focus(GTK_WINDOW(window_)) != FALSE) return true;
      gdk_window_focus(gtk_widget_get_window(window_), GDK_CURRENT_TIME);
      return false;
    }));
    gtk_widget_grab_focus(GTK_WIDGET(view_));
    ASSERT_TRUE(pump_until([&] { return sent("set_panel_height") > 0; }));
    // The page may measure a screen before its state's reply is in: the walks start on the drawn panel.
    wait_page("document.querySelector('.panel-shell[data-screen=\"panel\"]')");
    const std::string focus_in_view = read_text(FOCUS_IN_VIEW_SCRIPT);
    ASSERT_FALSE(focus_in_view.empty()) << FOCUS_IN_VIEW_SCRIPT;
    ASSERT_EQ(js(focus_in_view + "\nreturn true;"), "true");
    ASSERT_EQ(js(kReporter), "true");
  }

  int sent(const std::string& name) const {
    return static_cast<int>(
        std::count_if(commands_.begin(), commands_.end(), [&](const auto& c) { return c.first == name; }));
  }

  // The page's next report of `what` after the first `after` reports; null when it never came.
  Json report(const std::string& what, std::size_t after) {
    Json found;
    pump_until([&] {
      for (std::size_t i = after; i < seen_.size(); ++i) {
        if (seen_[i].at("what") == what) {
          found = seen_[i];
          return true;
        }
      }
      return false;
    });
    return found;
  }

  // A real press and release of one key (with Shift held when asked); where the focus is once the page has
  // handled it.
  std::string key(const char* keysym, bool shift = false) {
    const std::size_t before = seen_.size();
    const KeyCode shift_code = XKeysymToKeycode(display(), XStringToKeysym("Shift_L"));
    const KeyCode code = XKeysymToKeycode(display(), XStringToKeysym(keysym));
    if (shift) XTestFakeKeyEvent(display(), shift_code, True, CurrentTime);
    XTestFakeKeyEvent(display(), code, True, CurrentTime);
    XTestFakeKeyEvent(display(), code, False, CurrentTime);
    if (shift) XTestFakeKeyEvent(display(), shift_code, False, CurrentTime);
    XFlush(display());
    const Json seen = report("key", before);
    return seen.is_null() ? "no report of " + std::string(keysym) : seen.at("focus").get<std::string>();
  }

  // Puts the focus on the element `selector` names, as the start of a walk.
  void focus(const std::string& selector) {
    ASSERT_EQ(js("const e = document.querySelector(" + Json(selector).dump() + "); e?.focus(); " +
                 "return document.activeElement === e && e !== null;"),
              "true")
        << selector;
  }

  // One step of a walk: the element `at` names focused first (once drawn) when given, a key pressed, and once
  // `until` (an expression) holds when given, where the focus then is (its start) and that it shows.
  struct Step {
    const char* at;
    const char* key;
    const char* focus;
    const char* until = nullptr;
  };

  // A walk starts on the main panel, whatever sheet the walk before it failed to close.
  void walk(const std::string& name, const std::vector<Step>& steps) {
    close_sheets();
    for (const Step& step : steps) {
      const std::string where =
          name + ": " + (step.at != nullptr ? std::string(step.at) + " " : "") + step.key;
      if (step.at != nullptr) {
        wait_page("document.querySelector(" + Json(step.at).dump() + ")");
        focus(step.at);
      }
      key(step.key);
      if (step.until != nullptr) wait_page(step.until);
      const Json now = Json::parse(js("return window.__focusNow();"));
      EXPECT_EQ(now[0].get<std::string>().rfind(step.focus, 0), 0u)
          << where << " left the focus on " << now[0];
      EXPECT_EQ(now[1], "in view") << where << ": " << now[0];
    }
  }

  // Closes any sheet open, one Back at a time (the page draws each click before it takes the next script).
  void close_sheets() {
    for (int layer = 0; layer < 3; ++layer) {
      js("document.querySelector('.sheet-back')?.click(); return true;");
    }
    wait_page("!document.querySelector('.sheet-back')");
  }

  // Waits until the page's `condition` (an expression) holds.
  void wait_page(const std::string& condition) {
    ASSERT_TRUE(pump_until([&] { return js("return Boolean(" + condition + ");") == "true"; })) << condition;
  }

  // Pushes a state; where the focus is once the page has drawn it.
  std::string push(const Json& state) {
    const std::size_t before = seen_.size();
    state_ = state;
    EXPECT_TRUE(shell_->emit("worker://state", state).has_value());
    const Json seen = report("push", before);
    return seen.is_null() ? "no report of the push" : seen.at("focus").get<std::string>();
  }

  // Pushes `state` and reads the slider's value once the page has drawn it. A state the page already has is
  // not sent again, so each push here carries a headline of its own.
  std::string pushed_value(Json state) {
    const std::size_t before = seen_.size();
    state["headline"] = state["headline"].get<std::string>() + " (" + std::to_string(++pushes_) + ")";
    EXPECT_TRUE(shell_->emit("worker://state", state).has_value());
    const Json seen = report("push", before);
    return seen.is_null() ? "no report of the push" : seen.at("value").get<std::string>();
  }

  // A point of the page, in the screen's coordinates.
  std::pair<int, int> on_screen(double x, double y) {
    int origin_x = 0;
    int origin_y = 0;
    gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(view_)), &origin_x, &origin_y);
    return {origin_x + static_cast<int>(std::lround(x)), origin_y + static_cast<int>(std::lround(y))};
  }

  void move_to(double x, double y) {
    const auto [sx, sy] = on_screen(x, y);
    XTestFakeMotionEvent(display(), -1, sx, sy, CurrentTime);
    XFlush(display());
  }

  Json state_;
  Json answers_;
  int pushes_ = 0;
  std::unique_ptr<GtkShell> shell_;
  GtkWidget* window_ = nullptr;
  std::vector<std::pair<std::string, Json>> commands_;
  std::vector<Json> seen_;
};

TEST_F(PageKeysTest, RealKeysLeaveTheFocusWhereEachActionPutsIt) {
  const Json rows =
      Json::array({question_row("a", "text"), question_row("b", "yes_no"), question_row("c", "yes_no")});
  start(panel_state(rows));

  // A sheet opens on its title and gives the focus back to its row; the next Tab goes on from there.
  focus(".settings-portals-row");
  EXPECT_EQ(key("Return"), "sheet-title: Job site passwords");
  wait_page("document.querySelector('.portal-menu-trigger')");
  // A row menu opens on its first item, the arrows move in it, Escape closes it alone.
  focus(".portal-menu-trigger");
  EXPECT_EQ(key("Return"), "button: Show password");
  EXPECT_EQ(key("Down"), "button: Update password");
  EXPECT_EQ(key("Escape"), "portal-menu-trigger: Options for Acme Corp");
  EXPECT_EQ(js("return [document.querySelector('.portal-menu'), "
               "document.querySelector('.sheet-title')?.textContent];"),
            R"([null,"Job site passwords"])");
  EXPECT_EQ(key("Tab", true), "sheet-head-action: Add");
  EXPECT_EQ(key("Tab", true), "sheet-back: Back");
  EXPECT_EQ(key("Return").rfind("settings-link-row: Job site passwords", 0), 0u);
  EXPECT_EQ(key("Tab"), "pace-slider-input: Pace");

  focus(".settings-unpair-row");
  EXPECT_EQ(key("Return"), "sheet-title: Unpair this computer?");
  EXPECT_EQ(key("Tab", true), "sheet-back: Back");
  EXPECT_EQ(key("Return"), "settings-unpair-row: Unpair this computer");

  // The notices: one Escape closes the menu in them, the next the notices, the focus back on the bell.
  focus(".bell-button");
  EXPECT_EQ(key("Return"), "bell-button: Notifications");
  wait_page("document.querySelector('.notice-menu-trigger')");
  focus(".notice-menu-trigger");
  EXPECT_EQ(key("Return"), "button: Mark read");
  EXPECT_EQ(key("Down"), "button: Delete");
  EXPECT_EQ(key("Escape"), "notice-menu-trigger: Notification options");
  EXPECT_EQ(js("return [Boolean(document.querySelector('.notice-menu')), "
               "Boolean(document.querySelector('.notice-popover'))];"),
            "[false,true]");
  EXPECT_EQ(key("Escape"), "bell-button: Notifications");
  EXPECT_EQ(js("return Boolean(document.querySelector('.notice-popover'));"), "false");

  // An answer keeps the focus in its row until the row goes, then the next row has it, then the one before,
  // then the tab.
  wait_page("document.querySelector('.needs-you-row[data-pick=\"b\"] .ny-open-button')");
  focus(".needs-you-row[data-pick=\"b\"] .ny-open-button");
  EXPECT_EQ(key("Return").rfind("needs-you-row@b", 0), 0u);
  EXPECT_EQ(push(panel_state(Json::array({rows[0], rows[2]}))).rfind("needs-you-row@c", 0), 0u);
  EXPECT_EQ(key("Tab"), "ny-open-button@c: Yes");
  EXPECT_EQ(key("Tab"), "ny-open-button@c: No");
  EXPECT_EQ(key("Return").rfind("needs-you-row@c", 0), 0u);
  EXPECT_EQ(push(panel_state(Json::array({rows[0]}))).rfind("needs-you-row@a", 0), 0u);
  EXPECT_EQ(key("Tab"), "ny-answer-input@a: Ready?");
  key("5");
  EXPECT_EQ(key("Tab"), "ny-answer-save@a: Save");
  EXPECT_EQ(key("Return").rfind("needs-you-row@a", 0), 0u);
  EXPECT_EQ(push(panel_state(Json::array())), "tab: Needs you");

  std::vector<std::string> answered;
  for (const auto& [name, args] : commands_) {
    if (name == "answer_parked_question")
      answered.push_back(args.at("pickId").get<std::string>() + "=" + args.at("value").get<std::string>());
  }
  EXPECT_EQ(answered, (std::vector<std::string>{"b=Yes", "c=No", "a=5"}));
}

TEST_F(PageKeysTest, EscapeAndTheFocusThePageMovesKeepTheFocusInView) {
  Json wall = question_row("w", "none");
  wall.update(
      Json{{"account_wall", true}, {"portal_host", "acme-corp.wd1.example"}, {"question_text", nullptr}});
  Json rows = Json::array({wall, question_row("h", "text")});
  // Enough rows before them that the blocks below the list, and the wall's row, start below the first screen.
  for (const char* pick : {"q1", "q2", "q3", "q4", "q5"})
    rows.insert(rows.begin(), question_row(pick, "yes_no"));
  answers_["portal_save"] = Json{{"code", "not_workday"}};
  start(panel_state(rows));
  const char* const wall_button = ".needs-you-row[data-pick=\"w\"] .ny-open-button";
  ASSERT_EQ(
      js("const openers = ['.settings-portals-row', '.settings-unpair-row', " + Json(wall_button).dump() +
         "]; return openers.map((s) => document.querySelector(s).getBoundingClientRect().top >= "
         "window.innerHeight);"),
      "[true,true,true]");

  // Each sheet, opened from below the first screen, closes one layer per Escape (or on its Back) and gives
  // the focus back to its opener, scrolled into view; a link refused as no job site puts the focus on it.
  const std::vector<std::pair<const char*, std::vector<Step>>> walks = {
      {"the password list",
       {{".settings-portals-row", "Return", "sheet-title: Job site passwords"},
        {nullptr, "Escape", "settings-link-row: Job site passwords"}}},
      {"the unpair sheet",
       {{".settings-unpair-row", "Return", "sheet-title: Unpair this computer?"},
        {nullptr, "Escape", "settings-unpair-row: Unpair this computer"}}},
      {"the unpair sheet's Back",
       {{".settings-unpair-row", "Return", "sheet-title: Unpair this computer?"},
        {".sheet-back", "Return", "settings-unpair-row: Unpair this computer"}}},
      {"a removal question in the password list",
       {{".settings-portals-row", "Return", "sheet-title: Job site passwords"},
        {".portal-menu-trigger", "Return", "button: Show password"},
        {nullptr, "End", "button: Remove"},
        {nullptr, "Return", "ny-skip-button: Cancel"},
        {nullptr, "Escape", "portal-menu-trigger: Options for Acme Corp"},
        {nullptr, "Escape", "settings-link-row: Job site passwords"}}},
      {"the password form from a needs-you row",
       {{wall_button, "Return", "sheet-title: Add a password"},
        {nullptr, "Escape", "ny-open-button@w: Add password"}}},
      {"a refused link in the password form from the list",
       {{".settings-portals-row", "Return", "sheet-title: Job site passwords"},
        {".sheet-head-action", "Return", "sheet-field: Job site"},
        {nullptr, "a", "sheet-field: Job site"},
        {nullptr, "Tab", "sheet-input: Email or username"},
        {nullptr, "b", "sheet-input: Email or username"},
        {nullptr, "Tab", "sheet-input: Password"},
        {nullptr, "c", "sheet-input: Password"},
        {nullptr, "Return", "sheet-field: Job site",
         "document.querySelector('#portal-host-error')?.textContent === 'That link isn’t a Workday job "
         "site.'"},
        // Back in the list, its Add that opened the form has the focus again, once the rows are drawn.
        {nullptr, "Escape", "sheet-head-action: Add",
         "document.activeElement?.classList.contains('sheet-head-action')"},
        {nullptr, "Escape", "settings-link-row: Job site passwords"}}},
      {"the password form from a row's menu in the list",
       {{".settings-portals-row", "Return", "sheet-title: Job site passwords"},
        {".portal-menu-trigger", "Return", "button: Show password"},
        {nullptr, "Down", "button: Update password"},
        {nullptr, "Return", "sheet-input: Password"},
        {".sheet-back", "Return", "portal-menu-trigger: Options for Acme Corp",
         "document.activeElement?.classList.contains('portal-menu-trigger')"},
        {nullptr, "Escape", "settings-link-row: Job site passwords"}}},
  };
  for (const auto& [name, steps] : walks) walk(name, steps);
  EXPECT_EQ(sent("portal_remove") + sent("unpair_this_computer"), 0);

  // "I'll do it myself" from the keyboard: the row holds the focus until its "Show it" shows, then "Show it"
  // has it, brought into view though the list was scrolled away meanwhile.
  close_sheets();
  focus(".needs-you-row[data-pick=\"h\"] .ny-open-button");
  EXPECT_NE(key("Return").find("@h"), std::string::npos);
  Json handing = panel_state(rows);
  handing["needs_you"]["rows"][6] = handed_off(rows[6], false);
  EXPECT_EQ(push(handing).rfind("needs-you-row@h", 0), 0u);
  js("document.querySelector('.tab-panel').scrollTop = 0; return true;");
  handing["needs_you"]["rows"][6] = handed_off(rows[6], true);
  EXPECT_EQ(push(handing), "ny-open-button@h: Show it");
  EXPECT_EQ(js("return window.__focusNow()[1];"), R"("in view")");
  EXPECT_EQ(sent("hand_off_pick"), 1);
}

// The engine tells of size changes a ResizeObserver left for the next frame with an error event of the
// window (WebKitGTK raised one as the panel opened on a loaded machine): no failure of the page.
TEST_F(PageKeysTest, AResizeObserverLoopNoticeLeavesThePanelDrawn) {
  start(panel_state(Json::array({question_row("a", "text")})));
  EXPECT_EQ(js(R"(
    const notice = new Promise((done) => window.addEventListener('error', (e) => done(e.message), { once: true }));
    const box = document.body.appendChild(document.createElement('div'));
    const observer = new ResizeObserver(() => { box.style.height = `${box.offsetHeight + 1}px`; });
    observer.observe(box);
    const message = await notice;
    observer.disconnect();
    box.remove();
    return message;)"),
            R"("ResizeObserver loop completed with undelivered notifications.")");
  EXPECT_EQ(js("return [Boolean(document.querySelector('.crash-card')), "
               "Boolean(document.querySelector('.panel-shell[data-screen=\"panel\"]'))];"),
            "[false,true]");
}

TEST_F(PageKeysTest, ASlowDragOfThePaceSliderKeepsItsValueThroughThePushes) {
  start(panel_state(Json::array()));
  ASSERT_EQ(js("document.querySelector('.pace-block').scrollIntoView({ block: 'center' }); "
               "await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))); "
               "return true;"),
            "true");
  const Json wrap =
      Json::parse(js("const r = document.querySelector('.pace-track-wrap').getBoundingClientRect(); "
                     "return [r.left, r.width, r.top + r.height / 2];"));
  const double left = wrap[0].get<double>();
  const double width = wrap[1].get<double>();
  const double y = wrap[2].get<double>();

  // Down on the thumb at 12 an hour, then slowly to 20, a few pixels at a time, the worker pushing its
  // unchanged state on the way and while the hand rests there before letting go.
  move_to(left + width / 2, y);
  XTestFakeButtonEvent(display(), 1, True, CurrentTime);
  XFlush(display());
  const std::size_t before = seen_.size();
  for (int step = 1; step <= 12; ++step) {
    move_to(left + width / 2 + width / 2 * step / 12.0, y);
    if (step == 6) {
      EXPECT_NE(pushed_value(panel_state(Json::array())), "no report of the push");
    }
  }
  const Json slid = report("slide", before);
  ASSERT_FALSE(slid.is_null()) << "the slider never moved under the pointer";
  wait_page("document.querySelector('.pace-slider-input').value === '2'");
  EXPECT_EQ(pushed_value(panel_state(Json::array())), "2");
  EXPECT_EQ(pushed_value(panel_state(Json::array())), "2");

  const std::size_t released = seen_.size();
  XTestFakeButtonEvent(display(), 1, False, CurrentTime);
  XFlush(display());
  ASSERT_FALSE(report("release", released).is_null());
  std::vector<Json> paces;
  for (const auto& [name, args] : commands_) {
    if (name == "set_pace") paces.push_back(args);
  }
  EXPECT_EQ(Json(paces).dump(), R"([{"perHour":20}])");
  EXPECT_EQ(pushed_value(panel_state(Json::array(), 20)), "2");
  EXPECT_EQ(js("return document.querySelector('.pace-fill').style.width;"), R"("100%")");
}

}  // namespace
}  // namespace sorvin::shell
