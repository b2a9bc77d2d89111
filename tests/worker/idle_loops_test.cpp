// The background loops sleep while they have nothing to do: an unpaired worker's loops make no wake-up at all
// however long the clock runs, and a loop asleep on the state's change signal wakes when work arrives and
// when it is stopped.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "loop_fixture.hpp"
#include "support/eventually.hpp"
#include "support/recording_shell.hpp"
#include "worker/ack_loop.hpp"
#include "worker/handoff.hpp"
#include "worker/heartbeat.hpp"
#include "worker/hold_decisions.hpp"
#include "worker/job_loop.hpp"
#include "worker/needs_you.hpp"
#include "worker/pull_loop.hpp"

namespace sorvin::test {
namespace {

using namespace std::chrono_literals;

class IdleLoopsTest : public LoopTest {
 protected:
  void TearDown() override {
    threads_.clear();  // requests stop and joins: a loop asleep on the signal must end at once
    LoopTest::TearDown();
  }

  // Every loop the program starts, each on its own thread; the panel counts as visible throughout.
  void start_every_loop() {
    App& app = *app_;
    threads_.emplace_back([&app](std::stop_token s) { heartbeat_task(app, s); });
    threads_.emplace_back([&app](std::stop_token s) { pull_loop(app, PullLoop{}, s); });
    threads_.emplace_back([&app](std::stop_token s) { hold_decision_loop(app, s); });
    threads_.emplace_back([&app](std::stop_token s) { ack_loop(app, s); });
    threads_.emplace_back([&app](std::stop_token s) { job_loop(app, s); });
    threads_.emplace_back([&app](std::stop_token s) {
      handoff_wait_task(
          app, [](App&, PullPick) -> std::expected<void, std::string> { return {}; }, s);
    });
    threads_.emplace_back([&app](std::stop_token s) {
      needs_you_refresher(
          app, [] { return true; }, std::make_shared<WakeSignal>(), s);
    });
  }

  test::RecordingShell shell_;  // outlives the threads (TearDown ends them)
  std::vector<std::jthread> threads_;
};

TEST_F(IdleLoopsTest, AnUnpairedWorkersLoopsMakeNoWakeUpOverHours) {
  make_app(false);
  start_every_loop();
  const int loops = static_cast<int>(threads_.size());
  ASSERT_TRUE(clock_.wait_for_sleepers(loops));
  const int wakes_before = clock_.wakes();

  // Three hours, a minute at a time: every period of every loop runs out many times over.
  for (int minute = 0; minute < 180; ++minute) clock_.advance(1min);
  ASSERT_TRUE(clock_.wait_for_sleepers(loops));
  EXPECT_EQ(clock_.wakes(), wakes_before);
  EXPECT_EQ(fake_->requests().size(), 0u);

  // A pairing is a change they notice: the loops that act on it wake.
  state()->client.set_device_token(SecretString(std::string_view("sdt_test")));
  EXPECT_TRUE(eventually([&] { return clock_.wakes() > wakes_before; }));
}

TEST_F(IdleLoopsTest, AnAsleepLoopWakesWhenWorkArrivesAndKeepsItsPeriodThen) {
  ScopedEnv ack_at_once{kAckIdleEnv, "0"};
  threads_.emplace_back([this](std::stop_token s) { ack_loop(*app_, s); });
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  // Asleep on the signal: no period runs out for it.
  clock_.advance(timings_.ack_period * 10);
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  EXPECT_EQ(calls("worker-queue"), 0u);

  const int wakes_before = clock_.wakes();
  state()->pick_queue.push_back(QueuedPick{pick("p1"), clock_.steady_now(), false});
  // Woken by the change, it waits its period before the cycle, as before.
  ASSERT_TRUE(eventually([&] { return clock_.wakes() > wakes_before && clock_.sleepers() == 1; }));
  EXPECT_EQ(calls("worker-queue"), 0u);
  clock_.advance(timings_.ack_period);
  EXPECT_TRUE(eventually([&] { return calls("worker-queue") == 1; }));
}

// The needs-you refresher of a paired worker, wired to the shell's visibility as start-up wires it: asleep
// while the panel is hidden, a refresh as soon as it shows and then at its interval, asleep again once
// hidden.
TEST_F(IdleLoopsTest, TheNeedsYouRefresherSleepsWhileThePanelIsHidden) {
  test::RecordingShell& shell = shell_;
  shell.add_window(std::string(shell::kMainWindowLabel), {0, 0}, {360, 640});
  auto shown_or_hidden = std::make_shared<WakeSignal>();
  shell.watch_visibility([shown_or_hidden] { shown_or_hidden->notify(); });
  threads_.emplace_back([this, &shell, shown_or_hidden](std::stop_token s) {
    needs_you_refresher(
        *app_, [&shell] { return shell::main_window_visible(shell); }, shown_or_hidden, s);
  });
  const auto fetches = [this] { return fake_->count("POST", "/rest/v1/rpc/needs_you_list"); };
  // Until the refresher has woken (once more) and sleeps again.
  const auto settled_after = [this](int wakes) {
    return eventually([&] { return clock_.wakes() > wakes && clock_.sleepers() == 1; });
  };
  const auto asleep_for_hours = [&] {
    ASSERT_TRUE(clock_.wait_for_sleepers(1));
    const int wakes = clock_.wakes();
    const std::size_t fetched = fetches();
    for (int minute = 0; minute < 180; ++minute) clock_.advance(1min);
    ASSERT_TRUE(clock_.wait_for_sleepers(1));
    EXPECT_EQ(clock_.wakes(), wakes);
    EXPECT_EQ(fetches(), fetched);
  };

  asleep_for_hours();  // hidden from the start

  int wakes = clock_.wakes();
  ASSERT_TRUE(shell::main_window(shell)->show());
  ASSERT_TRUE(settled_after(wakes));
  EXPECT_EQ(fetches(), 1u);  // at once, with no clock advance
  // Then every refresh interval, asleep in between: a tick before the refresh is due would do nothing.
  for (std::size_t round = 1; round <= 2; ++round) {
    wakes = clock_.wakes();
    clock_.advance(timings_.needs_you_refresh_every - timings_.needs_you_tick);
    ASSERT_TRUE(clock_.wait_for_sleepers(1));
    EXPECT_EQ(clock_.wakes(), wakes) << round;
    EXPECT_EQ(fetches(), round);
    clock_.advance(timings_.needs_you_tick);
    ASSERT_TRUE(settled_after(wakes)) << round;
    EXPECT_EQ(fetches(), 1u + round);
  }

  wakes = clock_.wakes();
  ASSERT_TRUE(shell::main_window(shell)->hide());
  ASSERT_TRUE(settled_after(wakes));  // the hide ends the tick's wait; the refresher then sleeps
  asleep_for_hours();

  // Shown again: a refresh at once, though the interval has not passed since the last.
  wakes = clock_.wakes();
  ASSERT_TRUE(shell::main_window(shell)->show());
  ASSERT_TRUE(settled_after(wakes));
  EXPECT_EQ(fetches(), 4u);
}

TEST_F(IdleLoopsTest, AStopEndsALoopAsleepOnTheSignalAtOnce) {
  make_app(false);
  start_every_loop();
  ASSERT_TRUE(clock_.wait_for_sleepers(static_cast<int>(threads_.size())));
  for (auto& t : threads_) t.request_stop();
  // No clock advance: only the stop can end their waits.
  for (auto& t : threads_) t.join();
  threads_.clear();
}

}  // namespace
}  // namespace sorvin::test
