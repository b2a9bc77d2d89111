// The loop runner: waits and passes in turn on the fake clock, the end rules, the stop token, and the
// single-permit wake-ups the loops wait on.
#include "worker/loop_runner.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "loop_fixture.hpp"

namespace sorvin {
namespace {

using namespace std::chrono_literals;

class LoopRunnerTest : public test::LoopTest {
 protected:
  // Waits (real time, bounded) until the loop has made `n` passes.
  bool passes_reach(int n) {
    for (int i = 0; i < 5000 && passes_.load() < n; ++i) std::this_thread::sleep_for(1ms);
    return passes_.load() >= n;
  }
  std::atomic<int> passes_{0};
};

TEST_F(LoopRunnerTest, PassesFollowThePeriodFromTheEndOfOnePassToTheStartOfTheNext) {
  for (bool at_once : {true, false}) {
    SCOPED_TRACE(at_once);
    passes_ = 0;
    LoopPlan plan{every(clock_, 30s),
                  [&](std::stop_token) {
                    clock_.advance(4s);  // a pass that takes time pushes the next one back by as much
                    ++passes_;
                  },
                  at_once, LoopEnd::never};
    std::jthread loop([&](std::stop_token stop) { run_loop(*app_->state, plan, stop); });
    ASSERT_TRUE(clock_.wait_for_sleepers(1));
    EXPECT_EQ(passes_.load(), at_once ? 1 : 0);
    clock_.advance(29s);
    ASSERT_TRUE(clock_.wait_for_sleepers(1));
    EXPECT_EQ(passes_.load(), at_once ? 1 : 0);
    clock_.advance(1s);
    ASSERT_TRUE(passes_reach(at_once ? 2 : 1));
    ASSERT_TRUE(clock_.wait_for_sleepers(1));
    clock_.advance(29s);
    ASSERT_TRUE(clock_.wait_for_sleepers(1));
    EXPECT_EQ(passes_.load(), at_once ? 2 : 1);
    loop.request_stop();  // ends the wait under way; the loop returns without another pass
    loop.join();
    EXPECT_EQ(passes_.load(), at_once ? 2 : 1);
  }
}

TEST_F(LoopRunnerTest, OnlyShutdownLoopsEndAtShutdownAndAPassUnderWayFinishesFirst) {
  for (LoopEnd end : {LoopEnd::at_shutdown, LoopEnd::never}) {
    SCOPED_TRACE(end == LoopEnd::at_shutdown ? "at_shutdown" : "never");
    state()->shutting_down = false;
    passes_ = 0;
    std::atomic<bool> finished_pass{false};
    LoopPlan plan{every(clock_, 2s),
                  [&](std::stop_token) {
                    // Shutdown arrives while the first pass runs; that pass still runs to its end.
                    if (++passes_ == 1) state()->shutting_down = true;
                    finished_pass = true;
                  },
                  true, end};
    std::jthread loop([&](std::stop_token stop) { run_loop(*app_->state, plan, stop); });
    ASSERT_TRUE(clock_.wait_for_sleepers(1));
    EXPECT_TRUE(finished_pass.load());
    clock_.advance(2s);
    if (end == LoopEnd::at_shutdown) {
      loop.join();  // returned by itself at the start of the next pass
      EXPECT_EQ(passes_.load(), 1);
    } else {
      ASSERT_TRUE(passes_reach(2));
      loop.request_stop();
      loop.join();
    }
  }
}

TEST_F(LoopRunnerTest, AWakeSignalCutsTheWaitShortAndIsKeptWhenNobodyWaits) {
  auto signal = std::make_shared<WakeSignal>();
  LoopPlan plan{every_or_wake(clock_, 2s, signal), [&](std::stop_token) { ++passes_; }, false,
                LoopEnd::never};
  // Two signals before the loop waits: kept, and counted once.
  signal->notify();
  signal->notify();
  std::jthread loop([&](std::stop_token stop) { run_loop(*app_->state, plan, stop); });
  ASSERT_TRUE(passes_reach(1));
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  EXPECT_EQ(passes_.load(), 1);
  signal->notify();  // wakes the waiting loop without any time passing
  ASSERT_TRUE(passes_reach(2));
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  clock_.advance(2s);  // and the period still ends a wait nobody signals
  ASSERT_TRUE(passes_reach(3));
  loop.request_stop();
  loop.join();
  EXPECT_EQ(passes_.load(), 3);
}

TEST_F(LoopRunnerTest, WaitOrWakeTellsASignalFromATimeout) {
  WakeSignal signal;
  EXPECT_FALSE(wait_or_wake(clock_, 0s, signal));
  signal.notify();
  EXPECT_TRUE(wait_or_wake(clock_, 1s, signal));
  EXPECT_FALSE(wait_or_wake(clock_, 0s, signal));  // the permit was consumed
  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_FALSE(wait_or_wake(clock_, 1h, signal, stopped.get_token()));
}

}  // namespace
}  // namespace sorvin
