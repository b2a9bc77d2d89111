/*
 * Exercises the shell that works without a display: its window, monitors, menu and tray, and the
 * way exits and restarts pass through its loop. The shell tests build it from options whose
 * process callbacks only write to a Recorded, so nothing is really started or ended. Requests made
 * before run wait in the queue and are decided by the handler given to run, while those made after
 * it has ended go straight to the callbacks. Window moves are queued as well and reach the window
 * event handler from inside run.
 */
#include "shell/headless_shell.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "shell/process.hpp"

namespace sorvin::shell {
namespace {

using ::testing::ElementsAre;

// Holds what the two process callbacks were asked to do, in call order.
struct Recorded {
  std::vector<int> relaunches;  // counts
  std::vector<int> exits;
};

// The callbacks keep a reference to rec, so it must outlive the shell. The tests declare it first
// for that reason: locals are destroyed in reverse order.
HeadlessShellOptions recording_options(Recorded& rec) {
  HeadlessShellOptions o;
  // Pushes a 1 for each call, so the number of relaunches is the size of the vector.
  o.relaunch = [&rec] { rec.relaunches.push_back(1); };
  o.exit_process = [&rec](int code) { rec.exits.push_back(code); };
  return o;
}

// Leaving the event alone is consent: an exit goes ahead unless the handler calls prevent_exit.
RunEventHandler let_everything_through() {
  return [](RunEvent&) {};
}

TEST(HeadlessShell, StartsWithOneFullHdScreenAndAHiddenPanelCentredOnIt) {
  Recorded rec;
  HeadlessShell shell(recording_options(rec));
  auto monitors = shell.monitors();
  ASSERT_TRUE(monitors.has_value());
  ASSERT_EQ(monitors->size(), 1u);
  EXPECT_EQ(monitors->front().work_area, (PhysicalRect{0, 0, 1920, 1080}));

  auto panel = main_window(shell);
  ASSERT_NE(panel, nullptr);
  EXPECT_EQ(panel->label(), "main");
  EXPECT_EQ(panel->is_visible(), false);
  EXPECT_EQ(panel->outer_size(), (PhysicalSize{360, 640}));
  // Centred on the 1920 by 1080 screen: (1920 - 360) / 2 = 780 and (1080 - 640) / 2 = 220.
  EXPECT_EQ(panel->outer_position(), (PhysicalPosition{780, 220}));
  EXPECT_EQ(shell.window("other"), nullptr);

  // Shown or not, a window without a display is never on screen, so it never counts as visible.
  EXPECT_TRUE(panel->show());
  EXPECT_TRUE(panel->set_focus());
  EXPECT_EQ(panel->is_visible(), false);
  EXPECT_FALSE(main_window_visible(shell));
  EXPECT_TRUE(panel->hide());
  EXPECT_EQ(panel->is_visible(), false);
}

TEST(HeadlessShell, TheResourceFolderIsTheProgramsFolder) {
  Recorded rec;
  HeadlessShell shell(recording_options(rec));
  ASSERT_TRUE(current_executable().has_value());
  EXPECT_EQ(shell.resource_dir(), current_executable()->parent_path());

  // A folder given in the options takes the place of the one derived from the running executable.
  auto options = recording_options(rec);
  options.resource_dir = "/opt/elsewhere";
  EXPECT_EQ(HeadlessShell(options).resource_dir(), std::filesystem::path("/opt/elsewhere"));
}

TEST(HeadlessShell, AMoveIsReportedThroughTheLoopOnceAndOnlyWhenThePositionChanges) {
  Recorded rec;
  HeadlessShell shell(recording_options(rec));
  std::vector<std::pair<std::string, PhysicalPosition>> moves;
  std::thread::id handled_on;
  shell.set_window_event_handler([&](const std::shared_ptr<Window>& w, WindowEvent& e) {
    if (auto* m = std::get_if<Moved>(&e)) moves.emplace_back(w->label(), m->position);
    handled_on = std::this_thread::get_id();
  });
  auto panel = main_window(shell);
  std::jthread mover([&] {
    (void)panel->set_position({10, -20});
    (void)panel->set_position({10, -20});  // no change: no event
    (void)panel->set_position({30, 40});
    (void)shell.request_exit(0);
  });
  // The mover finishes before run starts, so the moves and the exit are already queued in that
  // order. The handler then has to run on the thread that calls run, not on the one that moved the
  // window, and the captured variables need no lock.
  mover.join();
  EXPECT_EQ(shell.run(let_everything_through()), 0);
  EXPECT_EQ(handled_on, std::this_thread::get_id());
  ASSERT_EQ(moves.size(), 2u);
  // Each event carries the position of its own move, although both moves were made before the
  // first event was handled.
  EXPECT_EQ(moves[0], (std::pair<std::string, PhysicalPosition>{"main", {10, -20}}));
  EXPECT_EQ(moves[1], (std::pair<std::string, PhysicalPosition>{"main", {30, 40}}));
  EXPECT_EQ(panel->outer_position(), (PhysicalPosition{30, 40}));
}

TEST(HeadlessShell, SizeAndScaleFollowTheMonitorTheWindowIsOn) {
  Recorded rec;
  auto options = recording_options(rec);
  const Monitor left{"left", {0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 1.0};
  // Starts at x = 1920, where left ends, so the move to x = 2000 below puts the whole panel on
  // this monitor.
  const Monitor right{"right", {1920, 0, 2880, 1620}, {1920, 0, 2880, 1620}, 1.5};
  options.monitors = {left, right};
  HeadlessShell shell(options);
  auto panel = main_window(shell);

  EXPECT_EQ(panel->current_monitor().value(), std::optional<Monitor>(left));
  (void)panel->set_position({2000, 100});
  EXPECT_EQ(panel->current_monitor().value(), std::optional<Monitor>(right));
  EXPECT_EQ(panel->scale_factor(), 1.5);
  // The panel's 360 by 640 is scaled by the new monitor's factor: 360 * 1.5 = 540 and 640 * 1.5 =
  // 960.
  EXPECT_EQ(panel->outer_size(), (PhysicalSize{540, 960}));
  (void)panel->set_size({360, 200});
  // set_size takes unscaled units while outer_size reports physical ones, so 360 by 200 becomes
  // 540 by 300.
  EXPECT_EQ(panel->outer_size(), (PhysicalSize{540, 300}));
}

TEST(MonitorForRect, PicksTheLargestOverlapElseTheNearestMonitor) {
  const Monitor a{"a", {0, 0, 1000, 1000}, {0, 0, 1000, 1000}, 1.0};
  const Monitor b{"b", {1000, 0, 1000, 1000}, {1000, 0, 1000, 1000}, 1.0};
  struct Case {
    PhysicalRect rect;
    std::optional<std::string> expected;
  };
  // The monitors meet at x = 1000. A rectangle 100 wide at x = 940 has 60 columns on a and 40 on
  // b, and at x = 960 the shares swap. Distance decides only when nothing overlaps.
  const Case cases[] = {
      {{10, 10, 100, 100}, "a"},     {{950, 10, 100, 100}, "a"},  // 50 on a, 50 on b: the first of equals
      {{940, 10, 100, 100}, "a"},                                 // 60 on a
      {{960, 10, 100, 100}, "b"},                                 // 60 on b
      {{5000, 10, 100, 100}, "b"},                                // off every monitor, nearest to b
      {{-5000, -5000, 10, 10}, "a"},                              // nearest to a
  };
  for (const auto& c : cases) {
    auto m = monitor_for_rect({a, b}, c.rect);
    ASSERT_TRUE(m.has_value());
    // Each row must name a monitor, since expected is dereferenced here. The case with no result
    // is checked after the loop.
    EXPECT_EQ(m->name, *c.expected) << c.rect.x << "," << c.rect.y;
  }
  // With no monitors there is no nearest one to fall back on.
  EXPECT_EQ(monitor_for_rect({}, {0, 0, 10, 10}), std::nullopt);
}

TEST(HeadlessShell, RunReturnsTheCodeOfTheFirstExitRequestLetThrough) {
  Recorded rec;
  HeadlessShell shell(recording_options(rec));
  std::vector<std::optional<int>> requests;
  int exits = 0;
  (void)shell.request_exit_from_system();
  (void)shell.request_exit(3);
  // The system's request arrives first and has no code. Refusing it keeps the loop going, so the
  // request with 3 decides the result.
  const int code = shell.run([&](RunEvent& e) {
    if (auto* r = std::get_if<ExitRequested>(&e)) {
      requests.push_back(r->code());
      if (!r->code()) r->prevent_exit();  // hold the code-less one back
    } else {
      ++exits;
    }
  });
  EXPECT_EQ(code, 3);
  EXPECT_THAT(requests, ElementsAre(std::nullopt, std::optional<int>(3)));
  // The refused request raises no exit event, so two requests give a single exit.
  EXPECT_EQ(exits, 1);
  // An ordinary exit just makes run return its code, and neither process callback is called.
  EXPECT_TRUE(rec.relaunches.empty());
  EXPECT_TRUE(rec.exits.empty());
}

TEST(HeadlessShell, ARestartLetThroughStartsTheProgramAgainAndRunReturnsZero) {
  Recorded rec;
  HeadlessShell shell(recording_options(rec));
  (void)shell.request_restart();
  std::optional<int> seen;
  // The handler sees the restart code, but run turns it into a relaunch and returns 0, so the
  // caller does not get the special code.
  EXPECT_EQ(shell.run([&](RunEvent& e) {
    if (auto* r = std::get_if<ExitRequested>(&e)) seen = r->code();
  }),
            0);
  EXPECT_EQ(seen, kRestartExitCode);
  EXPECT_EQ(rec.relaunches.size(), 1u);
  EXPECT_TRUE(rec.exits.empty());
}

TEST(HeadlessShell, AHeldBackRestartStartsNothing) {
  Recorded rec;
  HeadlessShell shell(recording_options(rec));
  (void)shell.request_restart();
  (void)shell.request_exit(0);
  bool held = false;
  EXPECT_EQ(shell.run([&](RunEvent& e) {
    // r is null for the final exit event, so it is tested before its code is read.
    if (auto* r = std::get_if<ExitRequested>(&e); r && r->code() == kRestartExitCode && !held) {
      held = true;
      r->prevent_exit();
    }
  }),
            0);
  // The relaunch depends on the restart being let through. Once it is refused, the plain exit
  // behind it ends the loop with 0.
  EXPECT_TRUE(rec.relaunches.empty());
}

TEST(HeadlessShell, RequestsAfterTheLoopEndedEndTheProcessDirectly) {
  Recorded rec;
  HeadlessShell shell(recording_options(rec));
  (void)shell.request_exit(0);
  ASSERT_EQ(shell.run(let_everything_through()), 0);

  EXPECT_FALSE(shell.post([] {}));
  // With the loop ended there is no queue to wait in, so the code goes directly to exit_process.
  // The call returns here only because the recorded callback does.
  EXPECT_TRUE(shell.request_exit(4));
  EXPECT_THAT(rec.exits, ElementsAre(4));
  EXPECT_TRUE(rec.relaunches.empty());
  EXPECT_TRUE(shell.request_restart());
  EXPECT_EQ(rec.relaunches.size(), 1u);
  // The late restart both relaunches and exits with 0, which adds the second entry after the
  // earlier 4.
  EXPECT_THAT(rec.exits, ElementsAre(4, 0));
}

TEST(HeadlessShell, BuildsTheTrayAndMenuInMemoryAndRefusesAMisshapenIcon) {
  Recorded rec;
  HeadlessShell shell(recording_options(rec));
  auto pause = shell.build_menu_item("pause", "Pause", true);
  auto quit = shell.build_menu_item("quit", "Quit Sorvin Worker", true);
  ASSERT_TRUE(pause && quit);
  auto menu = shell.build_menu({*pause, *quit});
  ASSERT_TRUE(menu.has_value());
  ASSERT_EQ((*menu)->items().size(), 2u);
  EXPECT_EQ((*menu)->items()[1]->id(), "quit");
  EXPECT_TRUE((*pause)->set_text("Paused"));
  EXPECT_EQ((*pause)->text(), "Paused");

  TraySpec spec;
  spec.id = "sorvin";
  // Four bytes for each pixel, so a 32 by 32 icon needs 32 * 32 * 4 = 4096 bytes.
  spec.icon = RgbaImage{32, 32, std::vector<std::uint8_t>(32 * 32 * 4, 0xff)};
  spec.tooltip = "Sorvin worker";
  spec.menu = *menu;
  auto tray = shell.build_tray(spec);
  ASSERT_TRUE(tray.has_value());
  EXPECT_EQ((*tray)->id(), "sorvin");
  // 100 bytes do not fit the stated 32 by 32, so an existing tray refuses the icon too.
  EXPECT_FALSE((*tray)->set_icon(RgbaImage{32, 32, std::vector<std::uint8_t>(100)}));

  // One byte short, 4095 instead of 4096, is enough for build_tray to fail.
  spec.icon.rgba.pop_back();
  EXPECT_FALSE(shell.build_tray(spec).has_value());
  // An item needs a non-empty id.
  EXPECT_FALSE(shell.build_menu_item("", "x", true).has_value());
}

TEST(HeadlessShell, EmitSucceedsWithNoPageToReach) {
  Recorded rec;
  HeadlessShell shell(recording_options(rec));
  // Success here does not mean that anything received the event.
  EXPECT_TRUE(shell.emit("worker://state", Json::object()));
}

}  // namespace
}  // namespace sorvin::shell
