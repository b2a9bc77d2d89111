/*
 * Checks the tray from the outside in: the menu and the click against a shell that records calls,
 * then the refresh ticked by hand, then the refresh task on its own thread, and last the drawn
 * pixels. The refresh tests write the app's state under its lock, let a tick happen and read what
 * the shell was told. The threaded ones share a fake clock with the task, so they wait until it
 * sleeps before they move time; otherwise the outcome would hang on thread timing. The picture
 * tests need no app and call render_tray_icon directly.
 */
#include "tray/tray.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <png.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "panel/command_fixture.hpp"
#include "panel/control_commands.hpp"
#include "panel/panel_push.hpp"
#include "shell/platform_services.hpp"
#include "state/app.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"

namespace sorvin {
namespace {

namespace fs = std::filesystem;
using shell::ButtonState;
using shell::MouseButton;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The menu text expected once the missing-resume streak reaches 2; at 1 the plain text still
// stands.
constexpr std::string_view kNeeded = "\u26a0 Add resume\u2026 (needed to continue)";

class Tray : public test::PanelCommandTest {
 protected:
  void SetUp() override {
    PanelCommandTest::SetUp();
    app = make_app(false);
    // The context holds raw pointers, so it does not follow when a test puts another app into the
    // member; context.app has to be set again for that.
    context = TrayContext{app.get(), &shell_, &spawner_, [this] { ++quits; }};
  }

  // Returns a value, so it cannot use the ASSERT macros, which need a void function. A failed
  // build is recorded as a test failure and an empty BuiltTray comes back.
  BuiltTray built() {
    auto tray = build_tray(context);
    EXPECT_TRUE(tray);
    return tray ? *tray : BuiltTray{};
  }
  // Adding "main" a second time is how a test changes the panel's visibility without going through
  // show or hide.
  void set_panel_visible(bool visible) { shell_.add_window("main", {100, 100}, {360, 640}, 1.0, visible); }
  std::size_t count_calls(std::string_view prefix) const { return shell_.calls_starting_with(prefix).size(); }
  // Needs a tray built first, since it reads through the optional the shell returns. The pixels
  // are copied out, so they can be compared after later ticks.
  std::vector<std::uint8_t> icon_now() const { return shell_.tray()->icon.rgba; }

  std::unique_ptr<App> app;
  std::atomic<int> quits{0};
  TrayContext context;
};

// --- the tray, its menu and the click ---

TEST_F(Tray, FiveItemsInOrderAndAnIconWhoseMenuOpensOnTheRightButtonOnly) {
  auto tray = build_tray(context);
  ASSERT_TRUE(tray);
  EXPECT_EQ(tray->add_resume->id(), "add_resume");
  ASSERT_NE(tray->icon, nullptr);
  EXPECT_EQ(tray->icon->id(), "sorvin");
  // The whole call log is matched in order: the five items, then the menu that lists them, then
  // the tray. One more call to the shell while building would fail this too.
  EXPECT_THAT(
      shell_.calls(),
      ElementsAre("build_menu_item(pause, Pause, enabled)", "build_menu_item(resume, Resume, enabled)",
                  "build_menu_item(web, Open web app, enabled)",
                  "build_menu_item(add_resume, Add resume\u2026, enabled)",
                  "build_menu_item(quit, Quit Sorvin Worker, enabled)",
                  "build_menu(pause, resume, web, add_resume, quit)", "build_tray(sorvin)"));
  auto spec = shell_.tray();
  ASSERT_TRUE(spec);
  EXPECT_EQ(spec->tooltip, "Sorvin worker");
  EXPECT_EQ(spec->title, "Sorvin Worker") << "the name the window has too";
  EXPECT_FALSE(spec->menu_on_left_click);
  // The tray is built with the "on" picture, which stands until a refresh tick draws another.
  EXPECT_EQ(spec->icon.rgba, render_tray_icon(TrayIconState::on, 0).rgba);
}

TEST_F(Tray, ABuildFailureIsReturned) {
  for (std::string_view op : {"build_menu_item", "build_menu", "build_tray"}) {
    // A fresh shell for each step makes that step the one that fails. Whichever it is, its message
    // comes back unchanged and no tray is left behind, even when the items and the menu were built
    // already.
    test::RecordingShell shell;
    shell.fail(std::string(op), "no menus here");
    TrayContext ctx{app.get(), &shell, &spawner_, {}};
    auto tray = build_tray(ctx);
    ASSERT_FALSE(tray) << op;
    EXPECT_EQ(tray.error().message, "no menus here");
    EXPECT_FALSE(shell.tray());
  }
}

TEST_F(Tray, MenuItemsRunAsTasks) {
  built();
  // Choosing an item leaves a task with the spawner and runs nothing yet. The quit callback runs
  // when take hands the task over and the test calls it.
  shell_.choose_menu_item("quit");
  EXPECT_THAT(spawner_.names(), ElementsAre("tray-menu"));
  EXPECT_EQ(quits.load(), 0) << "the handler returns at once";
  spawner_.take("tray-menu")();
  EXPECT_EQ(quits.load(), 1);

  // Not paired: pause and resume change the local flag and push the state, and call no backend.
  tray_menu_action(context, "pause");
  // The guard that lock() returns is a temporary, released at the end of the statement. Held in a
  // variable it would still be locked when the next action needs the state.
  EXPECT_TRUE(app->state->lock()->paused);
  tray_menu_action(context, "resume");
  EXPECT_FALSE(app->state->lock()->paused);
  EXPECT_EQ(app->state_pushes.load(), 2u);
  EXPECT_THAT(fake_->requests(), IsEmpty());

  // An unknown id and an empty one are ignored: the counts stay at the two pushes and the one quit
  // made above.
  tray_menu_action(context, "something-else");
  tray_menu_action(context, "");
  EXPECT_EQ(app->state_pushes.load(), 2u);
  EXPECT_EQ(quits.load(), 1);
  EXPECT_THAT(shell_.calls_starting_with("post"), IsEmpty());
}

TEST_F(Tray, PairedPauseTellsTheBackendAndAFailedCallChangesNothingElse) {
  app = make_app(true);
  // The action works on the app in the context, so the context must point at the paired one before
  // anything is chosen.
  context.app = app.get();
  tray_menu_action(context, "pause");
  ASSERT_EQ(fake_->count("POST", "/functions/v1/worker-queue/state"), 1u);
  EXPECT_EQ(fake_->requests_to("POST", "/functions/v1/worker-queue/state")[0].json()["action"], "pause");
  EXPECT_TRUE(app->state->lock()->paused);

  // A refused call is neither retried by the action nor shown: the flag is what counts.
  fake_->script("POST", "/functions/v1/worker-queue/state",
                fake::Reply::json(fake::error_body("E_BAD"), 400));
  tray_menu_action(context, "resume");
  EXPECT_FALSE(app->state->lock()->paused);
  // Two requests in all, one for each action: a retry of the refused resume would make it three.
  // The pushes below are two as well, so the refused action still pushed the state.
  EXPECT_EQ(fake_->count("POST", "/functions/v1/worker-queue/state"), 2u);
  EXPECT_EQ(app->state_pushes.load(), 2u);
}

TEST_F(Tray, OpenWebAppOpensTheAccountSiteOnTheEventLoopAndDropsAFailure) {
  built();
  tray_menu_action(context, "web");
  EXPECT_THAT(opener_->opened, IsEmpty()) << "the opener is used on the event-loop thread";
  // The action has posted its work to the event loop, and run_pending carries it out on this
  // thread. The callback for run events has nothing to do here.
  shell_.run_pending([](shell::RunEvent&) {});
  EXPECT_THAT(opener_->opened, ElementsAre(std::string(kAccountWebRoot)));

  opener_->failure = "no handler";
  test::LogCapture logs;
  tray_menu_action(context, "web");
  shell_.run_pending([](shell::RunEvent&) {});
  // The opener lists an address even when it fails, so the second entry shows the attempt was made
  // while its error text reached no log.
  EXPECT_EQ(opener_->opened.size(), 2u);
  EXPECT_EQ(logs.count("no handler"), 0);
}

// Answers every pick at once with one path.
class AnsweringDialog final : public shell::FileDialog {
 public:
  explicit AnsweringDialog(std::optional<fs::path> answer) : answer_(std::move(answer)) {}
  // Calls done before it returns, so the rest of the add-resume action is over when
  // tray_menu_action comes back and the test can count log lines without waiting.
  void pick_file(shell::FileDialogRequest, shell::FileChosen done) override { done(answer_); }

 private:
  std::optional<fs::path> answer_;
};

TEST_F(Tray, AddResumeLogsAFailureAndNothingWhenThePersonPicksNothing) {
  test::LogCapture logs;
  tray_menu_action(context, "add_resume");
  EXPECT_EQ(logs.count("add resume failed: "), 0) << "no dialog: nothing picked";
  // The picked path names a file that was not created, so the failure comes after the pick. The
  // capture spans both halves of the test, so the count of 1 covers them together.
  app->attach_file_dialog(std::make_shared<AnsweringDialog>(temp_.path() / "no-such-resume.pdf"));
  tray_menu_action(context, "add_resume");
  EXPECT_EQ(logs.count("add resume failed: "), 1);
}

TEST_F(Tray, ALeftReleaseTogglesThePanel) {
  built();
  // Drops the calls made while building, so an empty list below means that the clicks themselves
  // asked the shell for nothing.
  shell_.clear_calls();
  for (auto button : {MouseButton::Right, MouseButton::Middle}) {
    shell_.click_tray({button, ButtonState::Down});
    shell_.click_tray({button, ButtonState::Up});
  }
  shell_.click_tray({MouseButton::Left, ButtonState::Down});
  EXPECT_THAT(shell_.calls(), IsEmpty());

  shell_.click_tray({MouseButton::Left, ButtonState::Up});
  auto calls = shell_.calls();
  // Stops the test before front() and back() are used on an empty list. Of a show, the first two
  // calls and the last are fixed; what happens between them is left open.
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.front(), "main.is_visible");
  EXPECT_EQ(calls[1], "main.show");
  EXPECT_EQ(calls.back(), "main.set_focus");

  shell_.clear_calls();
  shell_.click_tray({MouseButton::Left, ButtonState::Up});
  EXPECT_THAT(shell_.calls(), ElementsAre("main.is_visible", "main.hide"));

  // A visibility that cannot be read counts as hidden; without a window nothing happens.
  shell_.fail("main.is_visible");
  shell_.clear_calls();
  shell_.click_tray({MouseButton::Left, ButtonState::Up});
  EXPECT_THAT(shell_.calls_starting_with("main.show"), ElementsAre("main.show"));
  shell_.remove_window("main");
  shell_.clear_calls();
  shell_.click_tray({MouseButton::Left, ButtonState::Up});
  EXPECT_THAT(shell_.calls(), IsEmpty());
}

// --- the refresh task ---

struct LookCase {
  std::string name;
  // Applied to a freshly loaded state, so a case names just what differs from an idle worker.
  std::function<void(AppState&)> set;
  TrayIconState state;
  // A turning arc shows frame 1 at tick 1. A still arc and the other states stay at frame 0.
  std::uint32_t frame;  // at tick 1
  std::string tooltip;
};

// Read together the cases fix an order: paused first, then running work, then an error, then a
// held form, then "on". The tooltip has a rule of its own: a held form asks for approval even
// while a fill turns the arc, but an action on a held form (kPhaseHeldWork) reads as applying.
TEST_F(Tray, EachTickShowsTheFirstMatchingStateWithItsTooltip) {
  auto held = [](AppState& s) { s.held_picks["p1"] = HeldPick{}; };
  const std::vector<LookCase> cases = {
      {"nothing", [](AppState&) {}, TrayIconState::on, 0, "Sorvin worker is on"},
      {"paused wins over a fill and an error",
       [](AppState& s) {
         s.paused = true;
         s.phase = kPhaseFilling;
         s.error_code = "E_X";
       },
       TrayIconState::paused, 0, "Sorvin worker is paused"},
      {"a fill with a held form", [&](AppState& s) { s.phase = kPhaseFilling, held(s); },
       TrayIconState::applying, 1, "Waiting for your approval on your phone"},
      {"an action on a held form", [](AppState& s) { s.phase = kPhaseHeldWork; }, TrayIconState::applying, 1,
       "Sorvin worker is applying"},
      {"a held form alone: a still arc", held, TrayIconState::applying, 0,
       "Waiting for your approval on your phone"},
      {"a hand-off fill", [](AppState& s) { s.handoff_fill = HandoffFill{}; }, TrayIconState::applying, 1,
       "Sorvin worker is applying"},
      {"running work is tested before an error",
       [](AppState& s) {
         s.phase = kPhaseFilling;
         s.error_code = "E_X";
       },
       TrayIconState::applying, 1, "Sorvin worker is applying"},
      {"an error with held forms and nothing running",
       [&](AppState& s) {
         s.error_code = "E_X";
         held(s);
       },
       TrayIconState::problem, 0, "Sorvin worker hit a problem. Open the panel."},
      {"no engine could start", [](AppState& s) { s.engine_unavailable = true; }, TrayIconState::problem, 0,
       "Sorvin worker hit a problem. Open the panel."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own shell, tray and refresh. The refresh remembers what it drew and
    // counts its ticks, so a shared one would skip equal pictures and be past tick 1 by the second
    // case.
    test::RecordingShell shell;
    TrayContext ctx{app.get(), &shell, &spawner_, {}};
    auto tray = build_tray(ctx);
    ASSERT_TRUE(tray);
    {
      // One lock covers both the reset and the case's change. The reset keeps the client and loads
      // the rest anew. The block must end before tick(), which reads the same state.
      auto state = app->state->lock();
      *state = load_app_state(default_config(), state->client, clock_);
      c.set(*state);
    }
    TrayRefresh refresh(*app, shell, *tray);
    refresh.tick();
    EXPECT_EQ(shell.tray()->icon.rgba, render_tray_icon(c.state, c.frame).rgba);
    EXPECT_EQ(shell.tray_tooltip(), c.tooltip);
  }
}

TEST_F(Tray, TheIconAndTooltipAreSetOnlyWhenTheyChange) {
  TrayRefresh refresh(*app, shell_, built());
  for (int i = 0; i < 3; ++i) refresh.tick();
  EXPECT_EQ(count_calls("tray.set_icon"), 1u) << "the first tick draws, the same state does not again";
  EXPECT_EQ(count_calls("tray.set_tooltip"), 1u);

  // A held form's arc stands still: drawn once, however long the form waits.
  app->state->lock()->held_picks["p1"] = HeldPick{};
  for (int i = 0; i < 3; ++i) refresh.tick();
  EXPECT_EQ(count_calls("tray.set_icon"), 2u) << "a still arc is drawn once";
  EXPECT_EQ(count_calls("tray.set_tooltip"), 2u);
  EXPECT_EQ(icon_now(), render_tray_icon(TrayIconState::applying, 0).rgba);

  // A turning arc is drawn on every tick; its tooltip stays as it was.
  app->state->lock()->phase = kPhaseFilling;
  // Six ticks are behind, so the count goes on at 7. Up to 19 the arc passes a full turn: tick 11
  // shows frame 11, tick 12 frame 0 and tick 19 frame 7. These 13 drawings and the 2 before them
  // make the 15 below.
  for (std::uint32_t tick = 7; tick <= 19; ++tick) {
    refresh.tick();
    ASSERT_EQ(icon_now(), render_tray_icon(TrayIconState::applying, tick % 12).rgba) << tick;
  }
  EXPECT_EQ(count_calls("tray.set_icon"), 15u);
  EXPECT_EQ(count_calls("tray.set_tooltip"), 2u);
  // The fill ends with the form still held: the arc comes to rest at its first frame.
  app->state->lock()->phase = kPhaseIdle;
  refresh.tick();
  // The second tick shows that the arc at rest is not drawn again: 15 drawings become 16, not 17.
  refresh.tick();
  EXPECT_EQ(icon_now(), render_tray_icon(TrayIconState::applying, 0).rgba);
  EXPECT_EQ(count_calls("tray.set_icon"), 16u);

  // A failed update still counts as drawn.
  {
    auto state = app->state->lock();
    state->phase = kPhaseIdle;
    state->held_picks.clear();
    // Pausing changes both the picture and the tooltip, so the next tick has an icon to set, which
    // fails, and a text to set after it.
    state->paused = true;
  }
  shell_.fail("tray.set_icon");
  refresh.tick();
  EXPECT_EQ(shell_.tray_tooltip(), "Sorvin worker is paused") << "the tick goes on after the failure";
  // The failure is lifted first, so a second try would go through and raise the count. An equal
  // count means the tick took the picture as drawn.
  shell_.clear_failure("tray.set_icon");
  const std::size_t before = count_calls("tray.set_icon");
  refresh.tick();
  EXPECT_EQ(count_calls("tray.set_icon"), before);
}

TEST_F(Tray, TheAddResumeTextFollowsTheMissingResumeStreak) {
  TrayRefresh refresh(*app, shell_, built());
  const std::string set_plain = "menu_item(add_resume).set_text(Add resume\u2026)";
  const std::string set_needed = "menu_item(add_resume).set_text(" + std::string(kNeeded) + ")";
  // The menu was built with the plain text already, yet the first tick sets it: a new refresh
  // remembers no text, so its first one counts as a change.
  app->state->lock()->resume_missing_streak = 1;
  refresh.tick();
  refresh.tick();
  EXPECT_THAT(shell_.calls_starting_with("menu_item(add_resume)"), ElementsAre(set_plain))
      << "the first tick sets the text once";
  app->state->lock()->resume_missing_streak = 2;
  refresh.tick();
  // From 2 to 5 the text stays the same and no call is added. The list checked below holds the
  // calls since the start: plain at 1, needed at 2, plain again at 0.
  app->state->lock()->resume_missing_streak = 5;
  refresh.tick();
  app->state->lock()->resume_missing_streak = 0;
  refresh.tick();
  EXPECT_THAT(shell_.calls_starting_with("menu_item(add_resume)"),
              ElementsAre(set_plain, set_needed, set_plain));
}

TEST_F(Tray, WorkIsPairedUnpausedAndSomethingToDo) {
  struct Case {
    bool paired, paused;
    // Cast to int where a failure is printed, because a stream writes a uint8_t as a character.
    std::uint8_t phase;
    bool held, queued, expected;
  };
  // The first row has no work at all. The next four each have one kind, and that one is enough.
  // The last two have several kinds at once and still count as no work, one for being paused and
  // one for not being paired.
  const Case cases[] = {
      {true, false, kPhaseIdle, false, false, false},    {true, false, kPhaseFilling, false, false, true},
      {true, false, kPhaseHeldWork, false, false, true}, {true, false, kPhaseIdle, true, false, true},
      {true, false, kPhaseIdle, false, true, true},      {true, true, kPhaseFilling, true, true, false},
      {false, false, kPhaseFilling, true, true, false},
  };
  for (const Case& c : cases) {
    AppState s = load_app_state(default_config(), app->state->lock()->client, clock_);
    // The fixture's app is not paired, so the client taken from it has no device token. Setting
    // one is what makes this state count as paired.
    if (c.paired) s.client.set_device_token(SecretString(std::string_view("sdt")));
    s.paused = c.paused;
    s.phase = c.phase;
    if (c.held) s.held_picks["p"] = HeldPick{};
    if (c.queued) s.pick_queue.push_back(QueuedPick{});
    EXPECT_EQ(tray_look(s, 1).has_work, c.expected)
        << c.paired << c.paused << int(c.phase) << c.held << c.queued;
  }
}

TEST_F(Tray, KeepAwakeRunsWhileTheSettingIsOnAndThereIsWork) {
  app = make_app(true);
  // This is the setting alone. It is on throughout the test, so what starts and stops the
  // keep-awake below is whether there is work.
  app->awake->set_wanted(true);
  TrayRefresh refresh(*app, shell_, built());
  refresh.tick();
  EXPECT_FALSE(app->awake->running()) << "no work";
  app->state->lock()->pick_queue.push_back(QueuedPick{});
  refresh.tick();
  EXPECT_TRUE(app->awake->running());
  ASSERT_TRUE(power_->wait_active(1));
  // The pick is still in the queue, but a paused worker has no work, so the next tick lets the
  // machine sleep again.
  app->state->lock()->paused = true;
  refresh.tick();
  EXPECT_FALSE(app->awake->running());
  EXPECT_TRUE(power_->wait_active(0));
}

TEST_F(Tray, ThePanelStateIsPushedOnEverySixthTickWhileThePanelShows) {
  TrayRefresh refresh(*app, shell_, built());
  set_panel_visible(false);
  // Of these twelve ticks, 6 and 12 are the ones on which a push could be due, hence the two
  // visibility questions below.
  for (int i = 0; i < 12; ++i) refresh.tick();
  EXPECT_EQ(app->state_pushes.load(), 0u) << "never while hidden";
  EXPECT_EQ(count_calls("main.is_visible"), 2u) << "asked only on the ticks that could push";

  set_panel_visible(true);
  std::vector<std::uint32_t> pushed_at;
  // The count goes on from 12, so these are ticks 13 to 25, and the multiples of six among them
  // are 18 and 24.
  for (int i = 0; i < 13; ++i) {
    const auto before = app->state_pushes.load();
    refresh.tick();
    if (app->state_pushes.load() != before) pushed_at.push_back(refresh.ticks());
  }
  EXPECT_THAT(pushed_at, ElementsAre(18u, 24u));

  shell_.remove_window("main");
  // Ticks 26 to 31 take in 30, on which a push would be due if the window were there.
  for (int i = 0; i < 6; ++i) refresh.tick();
  EXPECT_EQ(app->state_pushes.load(), 2u) << "no window, no push";
}

// The refresh task on its own thread and the fake clock, with the tick count its seam reports.
class TrayTask {
 public:
  // The task starts at once and holds references, so the app, the shell and the clock must outlive
  // this object. The tray is moved into the thread's own function. The callback stores the tick
  // number under the lock and wakes wait_tick, after which a test may read what that tick told the
  // shell.
  TrayTask(App& app, shell::Shell& shell, BuiltTray tray, FakeClock& clock) : clock_(clock) {
    thread_ = std::jthread([&app, &shell, tray = std::move(tray), this](std::stop_token stop) {
      tray_refresh_task(app, shell, tray, stop, [this](std::uint32_t tick) {
        std::lock_guard lock(mu_);
        done_ = tick;
        cv_.notify_all();
      });
    });
  }
  // Also covers a test that an ASSERT leaves early: the thread is joined before the app and the
  // shell it uses go away.
  ~TrayTask() { stop(); }

  // Returns at once when tick n is already past. The ten seconds are real time, not the fake
  // clock's, and bound the wait for a task that does not tick; the result is then false.
  bool wait_tick(std::uint32_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return done_ >= n; });
  }
  std::uint32_t ticks() {
    std::lock_guard lock(mu_);
    return done_;
  }
  // After something that may wake the task: waits until it has woken and waits on the clock again.
  bool settled_after(int wakes) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!(clock_.wakes() > wakes && clock_.sleepers() == 1)) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  // Three fake hours, a minute at a time: true when the task neither woke nor ticked.
  bool asleep_for_hours() {
    // The counts are read only once the task is in its wait, so the end of an earlier tick is not
    // taken for a wake-up during the three hours.
    if (!clock_.wait_for_sleepers(1)) return false;
    const int wakes = clock_.wakes();
    const std::uint32_t ticked = ticks();
    for (int minute = 0; minute < 180; ++minute) clock_.advance(std::chrono::minutes(1));
    return clock_.wait_for_sleepers(1) && clock_.wakes() == wakes && ticks() == ticked;
  }
  // May be called twice, by a test and again by the destructor: after the first join the thread is
  // no longer joinable.
  void stop() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
  }

 private:
  FakeClock& clock_;
  std::mutex mu_;
  std::condition_variable cv_;
  // The last tick reported, 0 until the first one; guarded by mu_.
  std::uint32_t done_ = 0;
  std::jthread thread_;  // last: ends before the members it uses
};

// The task on the fake clock: nothing before the first 166 ms, then one tick per 166 ms while the arc
// turns, ending on stop.
TEST_F(Tray, TheTaskTicksEvery166MsOfTheClockUntilStopped) {
  BuiltTray tray = built();
  shell_.clear_calls();
  TrayTask task(*app, shell_, tray, clock_);

  // The task must be in its wait before time moves. Were the clock advanced earlier, the 166 ms
  // would be counted from the later time and the first tick would not come where the test expects
  // it.
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  // One millisecond short of the tick. The single millisecond added below completes the 166, so
  // the first tick is tied to the exact time.
  clock_.advance(std::chrono::milliseconds(165));
  EXPECT_EQ(shell_.tray()->icon.rgba, render_tray_icon(TrayIconState::on, 0).rgba);
  EXPECT_EQ(shell_.tray_tooltip(), "Sorvin worker") << "until the first tick";
  clock_.advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(task.wait_tick(1));
  EXPECT_EQ(shell_.tray_tooltip(), "Sorvin worker is on");

  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  const int wakes = clock_.wakes();
  // With the worker idle, the task sleeps without a tick ahead of it. This write wakes it, and
  // settled_after makes sure that it waits for tick 2 before the clock goes on.
  app->state->lock()->phase = kPhaseFilling;
  ASSERT_TRUE(task.settled_after(wakes));
  // Goes past a full turn: tick 12 shows frame 0 again and tick 14 frame 2. The tick number can be
  // given to render_tray_icon as it is, because the drawing wraps it.
  for (std::uint32_t n = 2; n <= 14; ++n) {
    ASSERT_TRUE(clock_.wait_for_sleepers(1));
    clock_.advance(app->timings.tray_tick);
    ASSERT_TRUE(task.wait_tick(n));
    EXPECT_EQ(shell_.tray()->icon.rgba, render_tray_icon(TrayIconState::applying, n).rgba) << n;
  }
  // The clock stands still here, so the stop request itself has to end the task's wait, or the
  // join would hang. The count of 14 shows that no tick was added on the way out.
  task.stop();
  EXPECT_EQ(task.ticks(), 14u);
}

// With nothing to show anew and the panel hidden the task makes no wake-up at all; each change the tray
// shows wakes it, and the next tick (166 ms later, as ever) shows it.
TEST_F(Tray, TheTaskSleepsUntilSomethingItShowsChanges) {
  app = make_app(true);
  // Lets the cases below use the keep-awake as a sign too: with the setting on, it runs exactly
  // while there is work.
  app->awake->set_wanted(true);
  context.app = app.get();
  BuiltTray tray = built();
  TrayTask task(*app, shell_, tray, clock_);
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  clock_.advance(app->timings.tray_tick);
  ASSERT_TRUE(task.wait_tick(1));
  ASSERT_TRUE(task.asleep_for_hours()) << "idle, paired, the panel missing";

  struct Case {
    const char* name;
    std::function<void(AppState&)> change;
    std::function<bool()> shown;
  };
  // Each case starts from what the one before left, so the order counts. "Resumed" undoes
  // "paused", and the held form has to go before a pick is queued, because its keep-awake would
  // otherwise be running already and the check made before the tick would fail.
  const std::vector<Case> cases = {
      {"paused", [](AppState& s) { s.paused = true; },
       [&] { return shell_.tray_tooltip() == "Sorvin worker is paused"; }},
      {"resumed", [](AppState& s) { s.paused = false; },
       [&] { return shell_.tray_tooltip() == "Sorvin worker is on"; }},
      {"an error", [](AppState& s) { s.error_code = "E_TEST"; },
       [&] { return shell_.tray_tooltip() == "Sorvin worker hit a problem. Open the panel."; }},
      {"the error gone", [](AppState& s) { s.error_code.reset(); },
       [&] { return shell_.tray_tooltip() == "Sorvin worker is on"; }},
      {"no engine", [](AppState& s) { s.engine_unavailable = true; },
       [&] { return shell_.tray_tooltip() == "Sorvin worker hit a problem. Open the panel."; }},
      {"an engine again", [](AppState& s) { s.engine_unavailable = false; },
       [&] { return shell_.tray_tooltip() == "Sorvin worker is on"; }},
      {"a form held", [](AppState& s) { s.held_picks.emplace("p1", HeldPick{}); },
       [&] {
         return shell_.tray_tooltip() == "Waiting for your approval on your phone" && app->awake->running();
       }},
      {"the form gone", [](AppState& s) { s.held_picks.clear(); },
       [&] { return shell_.tray_tooltip() == "Sorvin worker is on" && !app->awake->running(); }},
      {"a pick queued", [](AppState& s) { s.pick_queue.push_back(QueuedPick{}); },
       [&] { return app->awake->running(); }},
      {"the resume missing twice", [](AppState& s) { s.resume_missing_streak = 2; },
       [&] {
         const auto set = shell_.calls_starting_with("menu_item(add_resume)");
         return !set.empty() && set.back() == "menu_item(add_resume).set_text(" + std::string(kNeeded) + ")";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(clock_.wait_for_sleepers(1));
    const int wakes = clock_.wakes();
    const std::uint32_t ticked = task.ticks();
    // The guard lasts to the end of this statement, so the lock is free again when the task wakes
    // and reads the state.
    c.change(*app->state->lock());
    ASSERT_TRUE(task.settled_after(wakes));
    EXPECT_FALSE(c.shown()) << "not before the tick";
    clock_.advance(app->timings.tray_tick);
    ASSERT_TRUE(task.wait_tick(ticked + 1));
    EXPECT_TRUE(c.shown());
    // After the one tick the task must go back to its long sleep. That holds for a held form too,
    // whose arc stands still and needs no further drawing.
    EXPECT_TRUE(task.asleep_for_hours());
  }
}

// A shown panel is pushed to on every sixth tick, as before. With nothing turning the task wakes only for
// those: the ticks between would draw nothing, so it sleeps through them (a change still wakes it at once and
// the next tick shows it). Hidden again, it sleeps.
TEST_F(Tray, TheTaskPushesEverySixthTickWhileThePanelShowsAndSleepsOnceItIsHidden) {
  set_panel_visible(false);
  BuiltTray tray = built();
  TrayTask task(*app, shell_, tray, clock_);
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  clock_.advance(app->timings.tray_tick);
  ASSERT_TRUE(task.wait_tick(1));
  ASSERT_TRUE(task.asleep_for_hours());
  EXPECT_EQ(app->state_pushes.load(), 0u);

  // Read before show(), so that settled_after can tell the wake-up caused by showing the panel
  // from the ones before it.
  int wakes = clock_.wakes();
  ASSERT_TRUE(shell::main_window(shell_)->show());
  ASSERT_TRUE(task.settled_after(wakes));
  clock_.advance(app->timings.tray_tick);
  ASSERT_TRUE(task.wait_tick(2));
  for (int second = 0; second < 3; ++second) {
    SCOPED_TRACE(second);
    const std::uint32_t ticked = task.ticks();
    // The next multiple of the push interval after the present tick. With six ticks between
    // pushes, a count of 2 gives (2 / 6 + 1) * 6 = 6, and a count of 6 gives 12 rather than 6
    // again.
    const std::uint32_t push_at = (ticked / kTrayPushEveryTicks + 1) * kTrayPushEveryTicks;
    const std::uint64_t pushes = app->state_pushes.load();
    ASSERT_TRUE(clock_.wait_for_sleepers(1));
    wakes = clock_.wakes();
    if (push_at - ticked > 1) {
      // Moves to one tick short of the push; from a count of 2 with a push at 6 that is three
      // ticks' time. The task must sleep through all of it, so its count does not move yet.
      clock_.advance(app->timings.tray_tick * (push_at - ticked - 1));
      ASSERT_TRUE(clock_.wait_for_sleepers(1));
      EXPECT_EQ(clock_.wakes(), wakes) << "woke for a tick that draws nothing";
      EXPECT_EQ(task.ticks(), ticked);
    }
    clock_.advance(app->timings.tray_tick);
    // The count jumps to the push's tick in one wake-up: the ticks slept through are counted
    // although nothing was done for them.
    ASSERT_TRUE(task.wait_tick(push_at));
    EXPECT_EQ(app->state_pushes.load(), pushes + 1);
    ASSERT_TRUE(clock_.wait_for_sleepers(1));
    EXPECT_EQ(clock_.wakes() - wakes, 1) << "one wait, to the push's tick";
  }

  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  wakes = clock_.wakes();
  const std::uint32_t ticked = task.ticks();
  app->state->lock()->paused = true;
  ASSERT_TRUE(task.settled_after(wakes));
  clock_.advance(app->timings.tray_tick);
  ASSERT_TRUE(task.wait_tick(ticked + 1));
  EXPECT_EQ(shell_.tray_tooltip(), "Sorvin worker is paused") << "a change shows at the next tick";

  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  wakes = clock_.wakes();
  const std::uint64_t pushed = app->state_pushes.load();
  // Hiding the window wakes the task for one more tick. After that it has nothing to wait for and
  // sleeps on, with no further push.
  ASSERT_TRUE(shell::main_window(shell_)->hide());
  ASSERT_TRUE(task.settled_after(wakes)) << "the hide ends the wait for the next push";
  const std::uint32_t hidden_at = task.ticks();
  clock_.advance(app->timings.tray_tick);
  ASSERT_TRUE(task.wait_tick(hidden_at + 1));
  EXPECT_TRUE(task.asleep_for_hours());
  EXPECT_EQ(app->state_pushes.load(), pushed);
}

// Once a shown panel has been sent a state in which nothing changes by itself, the pushes that would send it
// again are slept through: the task wakes for a change of the state (a write, even one the tray does not
// show), a change of the disk (the folder watch's touch) or a text's own time (a parked row's "just now"
// becoming "1m ago"), and the next push's tick pushes. A look that changes nothing wakes nobody. Without the
// folder watch a change on the disk would go unseen, so the panel is pushed to every sixth tick as before.
TEST_F(Tray, AShownPanelIsNotPushedToWhileItHasWhatThePushWouldSend) {
  // Sends the panel's events to the recording shell, so the test can read the JSON the panel would
  // get and not just count pushes.
  app->attach_panel_emitter(
      [this](std::string_view event, std::string json) { return shell_.emit_text(event, std::move(json)); });
  connect_panel_state(*app);
  app->panel_disk_watched = true;
  set_panel_visible(true);
  BuiltTray tray = built();
  TrayTask task(*app, shell_, tray, clock_);
  // The newest payload sent, as JSON text. Before anything is sent it is an empty string, so a
  // search in it finds nothing.
  const auto last_sent = [&] {
    const auto sent = shell_.emitted();
    return sent.empty() ? std::string() : dump_json(sent.back().second);
  };
  // Makes `change` and waits until the task has woken for it and sleeps again.
  const auto after = [&](const std::function<void()>& change) {
    EXPECT_TRUE(clock_.wait_for_sleepers(1));
    const int wakes = clock_.wakes();
    change();
    return task.settled_after(wakes);
  };
  // After a wake-up: the tick after it, then on to the next push's tick; the pushes made on the way.
  const auto through_next_push = [&] {
    const std::uint64_t before = app->state_pushes.load();
    EXPECT_TRUE(clock_.wait_for_sleepers(1));
    const std::uint32_t woke_at = task.ticks();
    clock_.advance(app->timings.tray_tick);
    EXPECT_TRUE(task.wait_tick(woke_at + 1));
    EXPECT_TRUE(clock_.wait_for_sleepers(1));
    const std::uint32_t ticked = task.ticks();
    // The tick right after the wake-up may itself have been the push's tick, and then nothing is
    // left to wait for. Otherwise time moves to the next multiple: from tick 7, with six between
    // pushes, (7 / 6 + 1) * 6 = 12, five ticks on.
    if (app->state_pushes.load() == before) {
      const std::uint32_t push_at = (ticked / kTrayPushEveryTicks + 1) * kTrayPushEveryTicks;
      clock_.advance(app->timings.tray_tick * (push_at - ticked));
      EXPECT_TRUE(task.wait_tick(push_at));
      EXPECT_TRUE(clock_.wait_for_sleepers(1));
    }
    return app->state_pushes.load() - before;
  };

  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  clock_.advance(app->timings.tray_tick);
  ASSERT_TRUE(task.wait_tick(1));
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  // From tick 1, five more ticks' time leads to tick 6, the first on which a push is due.
  clock_.advance(app->timings.tray_tick * (kTrayPushEveryTicks - 1));
  ASSERT_TRUE(task.wait_tick(kTrayPushEveryTicks));
  EXPECT_EQ(app->state_pushes.load(), 1u) << "the first push";
  EXPECT_TRUE(task.asleep_for_hours()) << "the panel has it";
  EXPECT_EQ(app->state_pushes.load(), 1u);

  EXPECT_EQ(app->state->read()->config.pace_per_hour, default_config().pace_per_hour);
  EXPECT_TRUE(task.asleep_for_hours()) << "a look changes nothing";

  // One more than the default, so the write is a real change and its number can be looked for in
  // the JSON.
  const auto pace = default_config().pace_per_hour + 1;
  ASSERT_TRUE(after([&] { app->state->lock()->config.pace_per_hour = pace; }))
      << "a write the tray does not show";
  EXPECT_EQ(through_next_push(), 1u);
  EXPECT_THAT(last_sent(), ::testing::HasSubstr("\"per_hour\":" + std::to_string(pace)));
  EXPECT_TRUE(task.asleep_for_hours());

  // No value in the state changes here; the touch alone has to wake the task and lead to a push.
  ASSERT_TRUE(after([&] { app->state->lock()->changes->touch_shown(); })) << "the disk";
  EXPECT_EQ(through_next_push(), 1u);
  EXPECT_TRUE(task.asleep_for_hours());

  ASSERT_TRUE(after([&] {
    NeedsYouRow row;
    row.pick_id = "p1";
    row.company = "Acme";
    row.title = "Engineer";
    // Thirty seconds back, which leaves the row about half a minute of "just now" before its text
    // changes by itself.
    row.parked_at = format_rfc3339(clock_.utc_now() - std::chrono::seconds(30));
    app->state->lock()->needs_you_rows.push_back(row);
  }));
  EXPECT_EQ(through_next_push(), 1u);
  EXPECT_THAT(last_sent(), ::testing::HasSubstr(R"("parked_ago":"just now")"));
  // "1m ago" from its 60th second on, some 29 s from here: pushed at the first push's tick after that.
  const std::uint64_t pushed = app->state_pushes.load();
  const int wakes = clock_.wakes();
  // Reaching the push took about a second, so the row is some 31 s old. With 25 s more it is 56 s
  // old, still "just now", and the task must not wake. The 6 s added after that make it 62 s, past
  // the minute and past the next push's tick, as six ticks of 166 ms take just under a second.
  clock_.advance(std::chrono::seconds(25));
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  EXPECT_EQ(clock_.wakes(), wakes);
  EXPECT_EQ(app->state_pushes.load(), pushed);
  clock_.advance(std::chrono::seconds(6));
  EXPECT_TRUE(
      test::eventually([&] { return last_sent().find(R"("parked_ago":"1m ago")") != std::string::npos; }));
  // The JSON can be seen before the task is back in its wait. Waiting for that first makes the
  // count below final: one push for the new text, not two.
  ASSERT_TRUE(task.settled_after(wakes));
  EXPECT_EQ(app->state_pushes.load(), pushed + 1);

  app->panel_disk_watched = false;
  // The task is asleep when the flag changes. Clearing the rows wakes it, so it plans its next
  // waits without the watch.
  ASSERT_TRUE(after([&] { app->state->lock()->needs_you_rows.clear(); }));
  EXPECT_EQ(through_next_push(), 1u);
  for (int push = 1; push <= 2; ++push) {
    SCOPED_TRACE(push);
    const std::uint64_t before = app->state_pushes.load();
    ASSERT_TRUE(clock_.wait_for_sleepers(1));
    const std::uint32_t ticked = task.ticks();
    // The step before ended on a push's tick, so six ticks' time leads exactly to the next push.
    // Nothing is written in between: the panel is sent the same state again.
    ASSERT_EQ(ticked % kTrayPushEveryTicks, 0u);
    clock_.advance(app->timings.tray_tick * kTrayPushEveryTicks);
    ASSERT_TRUE(task.wait_tick(ticked + kTrayPushEveryTicks));
    EXPECT_EQ(app->state_pushes.load(), before + 1) << "without the watch, every sixth tick";
  }
}

// --- the picture ---

void write_png(const fs::path& file, const shell::RgbaImage& image) {
  png_image png{};
  // libpng's simplified interface wants the struct zeroed and the version set before it is used.
  png.version = PNG_IMAGE_VERSION;
  png.width = image.width;
  png.height = image.height;
  png.format = PNG_FORMAT_RGBA;
  // A row stride of 0 means rows packed without gaps, as rgba holds them. The call returns 0 on
  // failure and leaves its reason in message. The ASSERT leaves just this helper, so the caller
  // goes on.
  ASSERT_NE(png_image_write_to_file(&png, file.c_str(), 0, image.rgba.data(), 0, nullptr), 0) << png.message;
}

struct Pixel {
  int grey;
  int alpha;
  friend bool operator==(const Pixel&, const Pixel&) = default;
};
// GoogleTest finds this through the argument's type and uses it to show a Pixel in a failed
// comparison.
void PrintTo(const Pixel& p, std::ostream* os) {
  *os << "{" << p.grey << ", " << p.alpha << "}";
}
// Pixels lie row by row, four bytes each: column 16 of row 4 in a 32-pixel picture starts at (4 *
// 32 + 16) * 4 = 576. Grey is taken from the red byte, as the test below checks that the three
// colours are equal. The position is not checked, so callers keep it inside the picture.
Pixel at(const shell::RgbaImage& image, int column, int row) {
  const std::size_t i = (static_cast<std::size_t>(row) * image.width + column) * 4;
  return {image.rgba[i], image.rgba[i + 3]};
}

// The order matters to the dump test, which names the first three pictures by hand and counts the
// frames from the fourth on.
std::vector<shell::RgbaImage> every_picture() {
  std::vector<shell::RgbaImage> out;
  for (auto state : {TrayIconState::on, TrayIconState::paused, TrayIconState::problem}) {
    out.push_back(render_tray_icon(state, 0));
  }
  for (std::uint32_t frame = 0; frame < 12; ++frame)
    out.push_back(render_tray_icon(TrayIconState::applying, frame));
  return out;
}

TEST(TrayIcon, EveryPictureIsTwoGreysOnA32PixelSquareWithClearCorners) {
  for (const auto& image : every_picture()) {
    ASSERT_EQ(image.width, 32u);
    ASSERT_EQ(image.height, 32u);
    ASSERT_EQ(image.rgba.size(), 4096u);
    for (auto [c, r] : {std::pair{0, 0}, {31, 0}, {0, 31}, {31, 31}}) EXPECT_EQ(at(image, c, r).alpha, 0);
    for (std::size_t i = 0; i < image.rgba.size(); i += 4) {
      // Holds for clear pixels too: a pixel with alpha 0 still carries one of the two greys.
      ASSERT_TRUE(image.rgba[i] == 240 || image.rgba[i] == 26);
      ASSERT_EQ(image.rgba[i], image.rgba[i + 1]);
      ASSERT_EQ(image.rgba[i], image.rgba[i + 2]);
    }
  }
}

TEST(TrayIcon, DumpsEveryPictureForALook) {
  const fs::path dir = fs::current_path() / "test-output" / "tray";
  fs::create_directories(dir);
  const char* names[] = {"on", "paused", "problem"};
  auto pictures = every_picture();
  for (std::size_t i = 0; i < pictures.size(); ++i) {
    // The three still pictures come first, so index 3 is "applying-0" and index 14 is
    // "applying-11".
    const std::string name = i < 3 ? names[i] : "applying-" + std::to_string(i - 3);
    write_png(dir / (name + ".png"), pictures[i]);
    EXPECT_TRUE(fs::is_regular_file(dir / (name + ".png")));
  }
}

TEST(TrayIcon, OnlyApplyingTurnsTwelveFramesATurn) {
  EXPECT_EQ(render_tray_icon(TrayIconState::applying, 12).rgba,
            render_tray_icon(TrayIconState::applying, 0).rgba);
  EXPECT_EQ(render_tray_icon(TrayIconState::applying, 13).rgba,
            render_tray_icon(TrayIconState::applying, 1).rgba);
  // The largest tick number there is: 4294967295 = 12 * 357913941 + 3, so it must show frame 3.
  EXPECT_EQ(render_tray_icon(TrayIconState::applying, 4294967295u).rgba,
            render_tray_icon(TrayIconState::applying, 3).rgba);
  // Compares each pair of the twelve frames, 66 in all, so no step of the turn can look like
  // another.
  for (std::uint32_t a = 0; a < 12; ++a) {
    for (std::uint32_t b = a + 1; b < 12; ++b) {
      EXPECT_NE(render_tray_icon(TrayIconState::applying, a).rgba,
                render_tray_icon(TrayIconState::applying, b).rgba)
          << a << " " << b;
    }
  }
  for (auto state : {TrayIconState::on, TrayIconState::paused, TrayIconState::problem}) {
    EXPECT_EQ(render_tray_icon(state, 7).rgba, render_tray_icon(state, 0).rgba);
  }
}

// At frame 0 the arc starts at the top and runs clockwise, leaving the upper-left quarter open; three frames
// later the open quarter is the upper-right one.
TEST(TrayIcon, TheArcsOpenQuarterTurnsClockwise) {
  auto frame0 = render_tray_icon(TrayIconState::applying, 0);
  auto frame3 = render_tray_icon(TrayIconState::applying, 3);
  // Ring pixels at 45 degrees from the axes, radius 11.6 from (16, 16): columns/rows 7 and 24.
  EXPECT_EQ(at(frame0, 7, 7).alpha, 0) << "upper left, open";
  // 11.6 divided by the root of 2 is about 8.2, so the ring crosses the diagonals near 7.8 and
  // 24.2. These are the three quarters the arc fills at frame 0. The ring may cover such a pixel
  // in part, so any alpha above 0 will do.
  for (auto [c, r] : {std::pair{24, 7}, {24, 24}, {7, 24}}) {
    EXPECT_EQ(at(frame0, c, r).grey, 240) << c << "," << r;
    EXPECT_GT(at(frame0, c, r).alpha, 0);
  }
  // Three of twelve frames are a quarter turn: the gap has moved from the upper left to the upper
  // right, and the upper left is now filled.
  EXPECT_EQ(at(frame3, 24, 7).alpha, 0) << "upper right, open";
  EXPECT_EQ(at(frame3, 7, 7).grey, 240);
  // The ring's top and right ends at frame 0.
  EXPECT_EQ(at(frame0, 16, 4), (Pixel{240, 255}));
  EXPECT_EQ(at(frame0, 27, 16), (Pixel{240, 255}));
}

TEST(TrayIcon, FaceBarsAndNoEntryAreMirrorSymmetric) {
  for (auto state : {TrayIconState::on, TrayIconState::paused, TrayIconState::problem}) {
    auto image = render_tray_icon(state, 0);
    for (int r = 0; r < 32; ++r) {
      for (int c = 0; c < 32; ++c) {
        ASSERT_EQ(at(image, c, r), at(image, 31 - c, r)) << static_cast<int>(state) << " " << c << "," << r;
        // The face is held to the left-right mirror alone; the bars and the no-entry sign must
        // match top to bottom as well.
        if (state != TrayIconState::on) {
          ASSERT_EQ(at(image, c, r), at(image, c, 31 - r));
        }
      }
    }
  }
}

// The bars are axis-aligned, so a pixel's coverage is the count of its sample columns inside a bar times the
// count of its sample rows inside, over 16; the halo is that coverage's largest value two pixels around.
TEST(TrayIcon, PauseBarsCoverTheirSamplesAndTheHaloFillsTheGapAroundThem) {
  auto image = render_tray_icon(TrayIconState::paused, 0);
  // Four sample positions along each axis, the middles of a pixel's quarters, which gives 16
  // samples a pixel.
  const float offsets[] = {0.125f, 0.375f, 0.625f, 0.875f};
  auto inside_count = [&](int pixel, float lo, float hi) {
    int n = 0;
    for (float o : offsets) n += (lo <= pixel + o && pixel + o <= hi) ? 1 : 0;
    return n;
  };
  float cover[32][32] = {};
  for (int r = 0; r < 32; ++r) {
    for (int c = 0; c < 32; ++c) {
      // The numbers are the bars' edges in pixels. In row 5 just the sample at 5.875 lies below
      // the top edge, and in column 8 just the one at 8.875 is right of the left edge, so that
      // corner pixel has 1 * 1 of 16 samples: 0.0625 * 255 rounds to alpha 16. No pixel touches
      // both bars, so adding the two column counts stays within 4.
      const int rows = inside_count(r, 5.818182f, 26.18182f);
      const int cols = inside_count(c, 8.727273f, 13.09091f) + inside_count(c, 18.909092f, 23.272728f);
      cover[r][c] = static_cast<float>(rows * cols) / 16.0f;
    }
  }
  int dark_halo = 0;
  for (int r = 0; r < 32; ++r) {
    for (int c = 0; c < 32; ++c) {
      // The smallest cover above zero is 1/16 = 0.0625, so 0.02 takes in any pixel with even one
      // sample inside. Such a pixel is plain light glyph with no halo mixed in.
      if (cover[r][c] > 0.02f) {
        ASSERT_EQ(at(image, c, r), (Pixel{240, static_cast<int>(std::lround(cover[r][c] * 255.0f))}))
            << c << "," << r;
        continue;
      }
      float halo = 0;
      for (int dr = -2; dr <= 2; ++dr) {
        for (int dc = -2; dc <= 2; ++dc) {
          // The search is a square of five by five pixels, so a neighbour two away on the diagonal
          // counts as well. Positions outside the picture are left out.
          if (r + dr >= 0 && r + dr < 32 && c + dc >= 0 && c + dc < 32)
            halo = std::max(halo, cover[r + dr][c + dc]);
        }
      }
      ASSERT_EQ(at(image, c, r), (Pixel{26, static_cast<int>(std::lround(halo * 255.0f))})) << c << "," << r;
      if (halo > 0) ++dark_halo;
    }
  }
  // The halo is worked out from this test's own cover, so this makes sure that the loop did
  // compare some halo pixels.
  EXPECT_GT(dark_halo, 0);
  // Between the bars (x 13.09 to 18.91) no sample of columns 13 to 18 is inside; 14 and 17 lie two pixels
  // from a full bar column (12, 19) and take its halo, 15 and 16 are three away and clear.
  EXPECT_EQ(at(image, 14, 16), (Pixel{26, 255}));
  EXPECT_EQ(at(image, 17, 16), (Pixel{26, 255}));
  EXPECT_EQ(at(image, 15, 16), (Pixel{26, 0}));
  EXPECT_EQ(at(image, 16, 16), (Pixel{26, 0}));
  // A pixel only one sample of the glyph falls in is glyph: the left bar's top-left corner.
  EXPECT_EQ(at(image, 8, 5), (Pixel{240, 16}));
}

TEST(TrayIcon, TheFacesEyesAreDarkWithAHardEdgeAtHalfCover) {
  auto face = render_tray_icon(TrayIconState::on, 0);
  EXPECT_EQ(at(face, 11, 13), (Pixel{26, 255})) << "left eye";
  EXPECT_EQ(at(face, 20, 13), (Pixel{26, 255})) << "right eye";
  EXPECT_EQ(at(face, 16, 22), (Pixel{240, 255})) << "cheek";
  int eye_pixels = 0;
  // Inside the face (far from its rim) every pixel is either eye (dark, above half cover) or face (light,
  // full).
  for (int r = 8; r < 24; ++r) {
    for (int c = 8; c < 24; ++c) {
      const Pixel p = at(face, c, r);
      // The edge of an eye is hard: a pixel is dark or light as a whole. One with half cover or
      // less belongs to the face and must be fully opaque there.
      if (p.grey == 26) {
        ++eye_pixels;
        EXPECT_GT(p.alpha, 127) << c << "," << r;
      } else {
        EXPECT_EQ(p.alpha, 255) << c << "," << r;
      }
    }
  }
  // Wide bounds of 8 to 24 pixels an eye: both eyes must be there at a fair size, but their exact
  // shape is left free.
  EXPECT_GE(eye_pixels, 2 * 8);
  EXPECT_LE(eye_pixels, 2 * 24);
}

}  // namespace
}  // namespace sorvin
