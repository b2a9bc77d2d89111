/*
 * Exercises how the panel is kept inside its monitor's work area, how its height is cut to fit,
 * and how window events lead to hides, position saves and rescaling. Clamping and sizing run
 * directly against a recording shell, so the expected results are its recorded calls and the
 * captured info lines. The event tests drive a fixture whose fake clock decides when delayed work
 * starts, while that work runs on real threads. Those tests therefore advance the clock first,
 * then wait in real time for a thread to reach a known point before they go on.
 */
#include "panel/panel_placement.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "logging/log.hpp"
#include "support/log_capture.hpp"
#include "support/recording_shell.hpp"

namespace sorvin {
namespace {

using namespace std::chrono_literals;
using shell::Monitor;
using shell::PhysicalPosition;
using shell::PhysicalRect;
using shell::PhysicalSize;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// An upper bound only: the waits return as soon as their condition holds, so a passing test rarely
// comes near it.
constexpr auto kRealWait = 10s;  // how long a test waits for a thread to catch up, in real time

// The info lines of the program's root target, where placement logs.
class InfoLines {
 public:
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (auto& r : capture_.records_at(log::Level::Info, kLogRoot)) out.push_back(r.message);
    return out;
  }
  // Waits (real time) for a line written by another thread.
  bool wait_for_count(std::size_t n) const {
    // Polls the captured lines until there are at least n. The count is tested before the
    // deadline, so lines that are already there return true at once.
    const auto until = std::chrono::steady_clock::now() + kRealWait;
    while (lines().size() < n) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }

 private:
  test::LogCapture capture_;
};

// keep_panel_on_screen ------------------------------------------------------------------------------------

struct ClampCase {
  const char* name;
  PhysicalRect work_area;
  PhysicalPosition at;
  PhysicalSize size;
  // When set, the exact position expected in both the set_position call and the log line.
  std::optional<PhysicalPosition> moved_to;  // none: left alone
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in failures
// instead of a dump of its bytes.
void PrintTo(const ClampCase& c, std::ostream* os) {
  *os << c.name;
}

class KeepPanelOnScreen : public ::testing::TestWithParam<ClampCase> {};

TEST_P(KeepPanelOnScreen, PullsThePanelInsideTheWorkAreaWithItsMargin) {
  const ClampCase& c = GetParam();
  test::RecordingShell s;
  s.set_current_monitor("main", Monitor{"m", c.work_area, c.work_area, 1.0});
  s.set_window_geometry("main", c.at, c.size);
  InfoLines logs;
  keep_panel_on_screen(*shell::main_window(s));

  // A move must give exactly one set_position call and one info line. A panel that already fits
  // must give neither, so a needless move to the same place would fail too.
  if (c.moved_to) {
    EXPECT_THAT(s.calls_starting_with("main.set_position"),
                ElementsAre(fmt::format("main.set_position({}, {})", c.moved_to->x, c.moved_to->y)));
    EXPECT_THAT(logs.lines(), ElementsAre(fmt::format("panel was off-screen at ({}, {}); moved to ({}, {})",
                                                      c.at.x, c.at.y, c.moved_to->x, c.moved_to->y)));
  } else {
    EXPECT_THAT(s.calls_starting_with("main.set_position"), IsEmpty());
    EXPECT_THAT(logs.lines(), IsEmpty());
  }
}

// The margin is 8 pixels on each side. A 360x640 panel in a 1920x1040 area at the origin may have
// x from 8 to 1920-360-8=1552 and y from 8 to 1040-640-8=392, so x 1580 becomes 1552 and y 900
// becomes 392. The area's own origin is added in: a top at 40 gives a least y of 48. When the
// panel is larger than the area, the upper limit drops below the lower one (800-1000-8=-208) and
// the left and top margins win, giving 8. The names become test names, so they must be unique and
// use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, KeepPanelOnScreen,
    ::testing::Values(
        ClampCase{"inside", {0, 0, 1920, 1040}, {100, 100}, {360, 640}, std::nullopt},
        ClampCase{"exactly_at_both_margins", {0, 0, 1920, 1040}, {8, 392}, {360, 640}, std::nullopt},
        ClampCase{
            "right_edge_20_past", {0, 0, 1920, 1040}, {1580, 100}, {360, 640}, PhysicalPosition{1552, 100}},
        ClampCase{"one_pixel_into_the_left_margin",
                  {0, 0, 1920, 1040},
                  {7, 100},
                  {360, 640},
                  PhysicalPosition{8, 100}},
        ClampCase{"above_the_top", {0, 0, 1920, 1040}, {300, -50}, {360, 640}, PhysicalPosition{300, 8}},
        ClampCase{"under_a_top_bar", {0, 40, 1920, 1040}, {300, 20}, {360, 640}, PhysicalPosition{300, 48}},
        ClampCase{"below_the_bottom", {0, 0, 1920, 1040}, {300, 900}, {360, 640}, PhysicalPosition{300, 392}},
        ClampCase{
            "larger_than_the_work_area", {0, 0, 800, 600}, {50, 50}, {1000, 700}, PhysicalPosition{8, 8}},
        ClampCase{"larger_than_an_offset_work_area",
                  {100, 50, 800, 600},
                  {500, -30},
                  {1000, 700},
                  PhysicalPosition{108, 58}},
        ClampCase{"monitor_left_of_the_primary",
                  {-1920, 0, 1920, 1080},
                  {-100, 500},
                  {360, 640},
                  PhysicalPosition{-368, 432}},
        ClampCase{"far_past_the_32_bit_range",
                  {0, 0, 1920, 1080},
                  {2147483000, -2147483000},
                  {360, 640},
                  PhysicalPosition{1552, 8}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(KeepPanelOnScreenFailures, AnUnreadableMonitorPositionOrSizeLeavesThePanelAlone) {
  for (const char* failing : {"main.current_monitor", "main.outer_position", "main.outer_size"}) {
    test::RecordingShell s;
    // Far off-screen on purpose: if the failed read were ignored, a move would be attempted and
    // show up in the calls.
    s.set_window_geometry("main", {5000, 5000}, {360, 640});
    s.fail(failing);
    keep_panel_on_screen(*shell::main_window(s));
    EXPECT_THAT(s.calls_starting_with("main.set_position"), IsEmpty()) << failing;
  }
  test::RecordingShell s;
  s.set_window_geometry("main", {5000, 5000}, {360, 640});
  s.set_current_monitor("main", std::nullopt);
  keep_panel_on_screen(*shell::main_window(s));
  // The monitor is read first, and having none ends the work there: neither the position nor the
  // size is asked for.
  EXPECT_THAT(s.calls(), ElementsAre("main.current_monitor"));
}

TEST(KeepPanelOnScreenFailures, AFailedMoveIsIgnored) {
  test::RecordingShell s;
  // No monitor is set here, so the expected x of 1552 relies on the recording shell's default work
  // area being 1920 wide.
  s.set_window_geometry("main", {1580, 100}, {360, 640});
  s.fail("main.set_position");
  InfoLines logs;
  keep_panel_on_screen(*shell::main_window(s));
  EXPECT_THAT(s.calls_starting_with("main.set_position"), ElementsAre("main.set_position(1552, 100)"));
  EXPECT_EQ(logs.lines().size(), 1u);
}

// size_panel ----------------------------------------------------------------------------------------------

// The panel never outgrows its monitor's work area, less the margins, in logical pixels at any scale: a small
// or scaled screen cuts it, and it then fits on screen with its margins.
TEST(SizePanel, CutsTheHeightToTheWorkAreaAtTheWindowsScale) {
  struct Case {
    const char* name;
    PhysicalRect work_area;
    double scale;
    std::uint32_t asked;
    std::uint32_t given;
  };
  // The height given is the smaller of the height asked and the work area's height less 16 pixels
  // of margin, divided by the scale and rounded down. For scale_2 that is (1024-16)/2=504. For
  // scale_1_5_small it is (768-16)/1.5=501.33, so 501. For scale_1_5 the limit is 672, above the
  // 640 asked, so nothing is cut.
  const Case cases[] = {
      {"large_screen", {0, 0, 1920, 1040}, 1.0, 640, 640},
      {"small_screen", {0, 0, 1024, 600}, 1.0, 640, 584},
      {"small_screen_short_page", {0, 0, 1024, 600}, 1.0, 300, 300},
      {"exactly_fits", {0, 0, 1024, 656}, 1.0, 640, 640},
      {"under_a_top_bar", {0, 40, 1024, 560}, 1.0, 640, 544},
      {"scale_2", {0, 0, 1280, 1024}, 2.0, 640, 504},
      {"scale_1_5", {0, 0, 1280, 1024}, 1.5, 640, 640},
      {"scale_1_5_small", {0, 0, 1024, 768}, 1.5, 640, 501},
  };
  for (const Case& c : cases) {
    test::RecordingShell s;
    s.add_window("main", {0, 0}, {360, 640}, c.scale);
    s.set_current_monitor("main", Monitor{"m", c.work_area, c.work_area, c.scale});
    EXPECT_EQ(size_panel(*shell::main_window(s), c.asked), c.given) << c.name;
    EXPECT_THAT(s.calls_starting_with("main.set_size"),
                ElementsAre(fmt::format("main.set_size(360x{})", c.given)))
        << c.name;
    // Kept on screen at that height: the whole window inside the work area.
    const auto at = shell::main_window(s)->outer_position();
    // Read back after the call, so this checks where the window ended up and not just what was
    // requested.
    const auto size = shell::main_window(s)->outer_size();
    ASSERT_TRUE(at && size) << c.name;
    EXPECT_GE(at->y, c.work_area.y) << c.name;
    // Widened to signed 64 bits so that adding a height to a position that may be negative neither
    // wraps nor turns unsigned.
    EXPECT_LE(at->y + static_cast<std::int64_t>(size->height),
              c.work_area.y + std::int64_t{c.work_area.height})
        << c.name;
  }
  // Nothing to cut by when the monitor cannot be read: the height as asked.
  test::RecordingShell s;
  s.set_current_monitor("main", std::nullopt);
  EXPECT_EQ(size_panel(*shell::main_window(s), 640), 640u);
}

// The window-event handler
// -----------------------------------------------------------------------------------

// The shared state's side of a position save, with a lock the test can hold and a write the test can stall.
class FakeSettings {
 public:
  // Plays one save on the calling thread: wait for the state lock or a cancellation, take the
  // lock, wait for the write gate, then record the position. The state lock is the flag
  // state_locked_, not mu_. Both waits release mu_, so the test can still inspect and change
  // things while a save is stuck.
  void store(PhysicalPosition position, std::stop_token stop) {
    std::unique_lock lock(mu_);
    ++waiting_;
    cv_.notify_all();
    // The result is the predicate's value, not whether a stop was requested. A cancelled save
    // still goes ahead if the lock is free when it looks, and gives up only if the lock is still
    // held.
    const bool got = cv_.wait(lock, stop, [&] { return !state_locked_; });
    --waiting_;
    if (!got) {
      ++gave_up_;
      cv_.notify_all();
      return;
    }
    state_locked_ = true;
    ++writing_;
    cv_.notify_all();
    // Stalled here (holding the lock) while the test keeps the write gate shut; cancellation cannot stop it.
    cv_.wait(lock, [&] { return write_gate_open_; });
    // Recorded before the lock flag is cleared, under the same hold of mu_, so a save waiting for
    // the lock cannot record its position ahead of this one.
    saved_.push_back(position);
    --writing_;
    state_locked_ = false;
    cv_.notify_all();
  }
  // The callable keeps a plain pointer to this object, which must outlive every thread that may
  // call it.
  StorePanelPosition as_seam() {
    return [this](PhysicalPosition p, std::stop_token stop) { store(p, stop); };
  }

  // Sets the same flag that a running save sets, so holding it makes new saves wait just as
  // another user of the state would.
  void hold_state_lock(bool held) {
    std::lock_guard lock(mu_);
    state_locked_ = held;
    cv_.notify_all();
  }
  void set_write_gate(bool open) {
    std::lock_guard lock(mu_);
    write_gate_open_ = open;
    cv_.notify_all();
  }
  std::vector<PhysicalPosition> saved() const {
    std::lock_guard lock(mu_);
    return saved_;
  }
  bool wait_until_saved(std::size_t n) {
    return wait([&] { return saved_.size() >= n; });
  }
  // waiting_ and writing_ count the saves in that stage right now and fall again, so these waits
  // are dependable only while the test keeps the lock held or the gate shut. saved_ and gave_up_
  // only grow.
  bool wait_until_waiting(int n) {
    return wait([&] { return waiting_ >= n; });
  }
  bool wait_until_writing(int n) {
    return wait([&] { return writing_ >= n; });
  }
  bool wait_until_gave_up(int n) {
    return wait([&] { return gave_up_ >= n; });
  }

 private:
  template <class P>
  bool wait(P pred) {
    std::unique_lock lock(mu_);
    // Returns the predicate's final value, so a timeout gives false and the test fails instead of
    // hanging.
    return cv_.wait_for(lock, kRealWait, pred);
  }
  mutable std::mutex mu_;
  // The _any variant is needed because std::condition_variable has no wait that takes a stop
  // token.
  std::condition_variable_any cv_;
  bool state_locked_ = false;
  bool write_gate_open_ = true;
  int waiting_ = 0;
  int writing_ = 0;
  int gave_up_ = 0;
  std::vector<PhysicalPosition> saved_;
};

class PanelWindowEvents : public ::testing::Test {
 protected:
  PanelWindowEvents() { shell_.set_window_event_handler(handler()); }
  // Runs before the members are destroyed. A save still stuck at the gate or the lock would
  // otherwise keep the spawner waiting for its thread forever, for example after a failed
  // assertion ends a test early.
  ~PanelWindowEvents() override {
    settings_.set_write_gate(true);
    settings_.hold_state_lock(false);
  }

  // Events of every window reach the placement code, so telling the main window from the others is
  // its job, not the fixture's.
  shell::WindowEventHandler handler() {
    return [this](const std::shared_ptr<shell::Window>& w, shell::WindowEvent& e) {
      placement_.on_main_window_event(w, e);
    };
  }
  void move_to(PhysicalPosition p, const char* label = "main") {
    shell_.inject_window_event(label, shell::Moved{p});
  }
  // Lets the time pass for tasks that are already asleep on the clock.
  void advance(std::chrono::milliseconds d) { clock_.advance(d); }
  // Confirms nothing more was saved, giving a stray thread a moment of real time to show itself.
  void expect_saved_stays(const std::vector<PhysicalPosition>& expected) {
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(settings_.saved(), expected);
  }

  test::RecordingShell shell_;
  FakeClock clock_;
  Timings timings_;
  FakeSettings settings_;
  // The logical height a scale change sizes the panel to. Tests set it before they inject the
  // event.
  std::atomic<std::uint32_t> panel_height_{640};
  ThreadSpawner spawner_;  // declared after what its threads use: joined first
  // Comes last because it is built from the members above, and so it is also the first to be
  // destroyed.
  PanelPlacement placement_{shell_, spawner_, clock_, timings_, settings_.as_seam(), panel_height_};
};

TEST_F(PanelWindowEvents, ACloseOfAnyWindowIsHeldBackAndHidesIt) {
  shell_.add_window("other", {0, 0}, {100, 100}, 1.0, true);
  for (const char* label : {"main", "other"}) {
    // The injected event comes back as the handler left it, which is how the test sees that the
    // close was prevented.
    auto event = shell_.inject_window_event(label, shell::CloseRequested{});
    EXPECT_TRUE(std::get<shell::CloseRequested>(event).close_prevented()) << label;
  }
  EXPECT_THAT(shell_.calls(), ElementsAre("main.hide", "other.hide"));
  EXPECT_THAT(shell_.exit_requests(), IsEmpty());
}

TEST_F(PanelWindowEvents, ADragSavesOnceTheFinalPositionHalfASecondAfterItEnds) {
  // A 3 s drag: a move every 100 ms.
  for (int i = 0; i < 30; ++i) {
    move_to({100 + i, 200 - i});
    // Each step is shorter than the 500 ms delay, so every move replaces the pending save before
    // it is due. The last move, at i=29, is (129, 171).
    advance(100ms);
  }
  expect_saved_stays({});
  advance(399ms);  // 499 ms after the last move
  expect_saved_stays({});
  advance(1ms);
  ASSERT_TRUE(settings_.wait_until_saved(1));
  expect_saved_stays({PhysicalPosition{129, 171}});
}

TEST_F(PanelWindowEvents, MovesOfOtherWindowsAreNotSaved) {
  shell_.add_window("other", {0, 0}, {100, 100});
  move_to({1, 2}, "other");
  advance(timings_.panel_position_save_delay);
  expect_saved_stays({});
}

TEST_F(PanelWindowEvents, ASaveWaitingForTheStateLockIsCancelledByTheNextMove) {
  settings_.hold_state_lock(true);
  move_to({10, 10});
  advance(500ms);
  // The second move must find the first save already blocked on the lock, or the test would only
  // cover cancelling one that is still asleep.
  ASSERT_TRUE(settings_.wait_until_waiting(1));
  move_to({20, 20});
  // Must come before the lock is released: a cancelled save that finds the lock free would still
  // store (10, 10).
  ASSERT_TRUE(settings_.wait_until_gave_up(1));
  settings_.hold_state_lock(false);
  advance(500ms);
  ASSERT_TRUE(settings_.wait_until_saved(1));
  expect_saved_stays({PhysicalPosition{20, 20}});
}

TEST_F(PanelWindowEvents, ASaveThatHoldsTheStateLockCompletesItsWrite) {
  settings_.set_write_gate(false);
  move_to({10, 10});
  advance(500ms);
  // Once a save counts as writing it holds the state lock and is past the only wait that a
  // cancellation can end.
  ASSERT_TRUE(settings_.wait_until_writing(1));
  move_to({20, 20});  // cancels the first save, which already holds the lock
  settings_.set_write_gate(true);
  ASSERT_TRUE(settings_.wait_until_saved(1));
  // The second move's delay has not run on the fake clock yet, so only the first position can be
  // there.
  EXPECT_EQ(settings_.saved(), (std::vector<PhysicalPosition>{{10, 10}}));
  advance(500ms);
  ASSERT_TRUE(settings_.wait_until_saved(2));
  expect_saved_stays({PhysicalPosition{10, 10}, PhysicalPosition{20, 20}});
}

TEST_F(PanelWindowEvents, AScaleChangeResizesClampsAsksThePageToRemeasureAndLogsLater) {
  InfoLines logs;
  panel_height_ = 500;
  // At 540 pixels wide after the change, the largest x allowed is 1920-540-8=1372, so 1700 has to
  // move.
  shell_.set_window_geometry("main", {1700, 100}, {360, 640});
  shell_.set_scale_factor("main", 1.5);
  shell_.inject_window_event("main", shell::ScaleFactorChanged{1.5});

  // The height is first cut to the monitor's work area at the new scale; 360x500 logical at 1.5 is 540x750,
  // its right edge now past the screen.
  EXPECT_THAT(shell_.calls(),
              ElementsAre("main.current_monitor", "main.scale_factor", "main.set_size(360x500)",
                          "main.current_monitor", "main.outer_position", "main.outer_size",
                          "main.set_position(1372, 100)", "emit(panel-remeasure, null)"));
  ASSERT_EQ(logs.lines().size(), 1u);  // the clamp's line; the scale line waits 250 ms
  advance(249ms);
  // A line logged too early would come from another thread, so it gets a moment of real time to
  // appear.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(logs.lines().size(), 1u);
  advance(1ms);
  ASSERT_TRUE(logs.wait_for_count(2));
  EXPECT_EQ(logs.lines()[1], "scale_changed: factor=1.5 outer=540x750");
}

TEST_F(PanelWindowEvents, AWholeScaleFactorIsLoggedWithoutAFraction) {
  InfoLines logs;
  panel_height_ = 400;
  shell_.set_scale_factor("main", 2.0);
  shell_.inject_window_event("main", shell::ScaleFactorChanged{2.0});
  advance(250ms);
  ASSERT_TRUE(logs.wait_for_count(1));
  // The size is in physical pixels: 360x400 logical at scale 2 is 720x800.
  EXPECT_THAT(logs.lines(), ElementsAre("scale_changed: factor=2 outer=720x800"));
}

TEST_F(PanelWindowEvents, WithoutThePanelWindowAScaleChangeStillRemeasuresAndLogsZeroSize) {
  InfoLines logs;
  // The handle is taken while the window still exists and then passed straight to the handler, as
  // for an event that arrives after the window has gone.
  auto panel = shell::main_window(shell_);
  shell_.remove_window("main");
  shell_.fail("emit");  // an emit failure is ignored too
  shell::WindowEvent event{shell::ScaleFactorChanged{1.25}};
  placement_.on_main_window_event(panel, event);
  EXPECT_THAT(shell_.calls(), ElementsAre("emit(panel-remeasure, null)"));
  advance(250ms);
  ASSERT_TRUE(logs.wait_for_count(1));
  // A size that cannot be read is logged as 0x0 instead of the line being dropped.
  EXPECT_EQ(logs.lines().back(), "scale_changed: factor=1.25 outer=0x0");
}

TEST_F(PanelWindowEvents, ScaleChangesOfOtherWindowsDoNothing) {
  shell_.add_window("other", {0, 0}, {100, 100});
  shell_.inject_window_event("other", shell::ScaleFactorChanged{2.0});
  EXPECT_THAT(shell_.calls(), IsEmpty());
}

}  // namespace
}  // namespace sorvin
