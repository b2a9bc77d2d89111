/*
 * Checks the Clock interface in its two forms: a fake clock that moves when told to, and the real
 * one. Most fake-clock tests start a blocking call on another thread, use wait_for_sleepers to
 * learn that it is registered, and then advance the time, request a stop or notify. That order
 * matters: a thread that reads the time after the advance would compute a later deadline and stay
 * asleep. A sleep returns true at its deadline and false on a stop, while a wait returns the value
 * of its predicate. Futures are awaited with a real-time limit, so a missed wake-up shows as a
 * failed check.
 */
#include "common/clock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace sorvin {
namespace {

using namespace std::chrono_literals;

// Safety nets only: every wait below normally ends at once.
constexpr auto kSafety = 10s;
// Real time given to a thread that should NOT wake, to show it stays asleep.
constexpr auto kStillAsleep = 30ms;

TEST(FakeClock, TimeMovesOnlyByAdvance) {
  const SysTime start{std::chrono::seconds{1'700'000'000}};
  FakeClock clock(start);
  const SteadyTime t0 = clock.steady_now();
  EXPECT_EQ(clock.utc_now(), start);
  // Real time passes here, and the fake clock must not notice.
  std::this_thread::sleep_for(2ms);
  EXPECT_EQ(clock.steady_now(), t0);

  // One advance moves steady and wall time by the same amount; set_utc below moves the wall clock
  // alone.
  clock.advance(90s);
  EXPECT_EQ(clock.steady_now(), t0 + 90s);
  EXPECT_EQ(clock.utc_now(), start + 90s);

  clock.set_utc(start - 1h);  // the wall clock may jump back; steady time does not follow
  EXPECT_EQ(clock.utc_now(), start - 1h);
  EXPECT_EQ(clock.steady_now(), t0 + 90s);

  clock.advance(-10s);  // steady time never goes back
  EXPECT_EQ(clock.steady_now(), t0 + 90s);
}

TEST(FakeClock, SleeperWakesExactlyAtItsDeadline) {
  FakeClock clock;
  std::atomic<bool> woke{false};
  auto result = std::async(std::launch::async, [&] {
    const bool r = clock.sleep_for(10s, {});
    woke = true;
    return r;
  });
  ASSERT_TRUE(clock.wait_for_sleepers(1, kSafety));
  EXPECT_EQ(clock.sleepers(), 1);

  // One millisecond short of the deadline: 9999 ms leaves the sleeper registered, and the further
  // 1 ms makes exactly 10 s and wakes it.
  clock.advance(9999ms);
  std::this_thread::sleep_for(kStillAsleep);
  EXPECT_FALSE(woke);
  EXPECT_EQ(clock.sleepers(), 1);

  clock.advance(1ms);
  ASSERT_EQ(result.wait_for(kSafety), std::future_status::ready);
  EXPECT_TRUE(result.get());
  // The sleeper is taken off the count before its call returns, so a ready result already implies
  // zero.
  EXPECT_EQ(clock.sleepers(), 0);
}

TEST(FakeClock, SleepReturnsAtOnceWhenDeadlineReachedOrStopAlreadyRequested) {
  FakeClock clock;
  std::stop_source stop;
  // A deadline equal to the present time counts as reached, so this returns true without an
  // advance.
  EXPECT_TRUE(clock.sleep_until(clock.steady_now(), stop.get_token()));
  EXPECT_TRUE(clock.sleep_for(0s, stop.get_token()));
  stop.request_stop();
  // The deadline lies ahead and nobody advances the clock, so the stop requested earlier is what
  // ends this call, with false.
  EXPECT_FALSE(clock.sleep_for(1s, stop.get_token()));
  EXPECT_EQ(clock.sleepers(), 0);
}

TEST(FakeClock, StopEndsASleep) {
  FakeClock clock;
  std::stop_source stop;
  auto result = std::async(std::launch::async, [&] { return clock.sleep_for(1h, stop.get_token()); });
  ASSERT_TRUE(clock.wait_for_sleepers(1, kSafety));
  stop.request_stop();
  ASSERT_EQ(result.wait_for(kSafety), std::future_status::ready);
  EXPECT_FALSE(result.get());
  EXPECT_EQ(clock.sleepers(), 0);
}

TEST(FakeClock, WaitForSleepersTimesOutWhenNobodySleeps) {
  FakeClock clock;
  // The limit here is real time; in fake time it could not run out, as nobody advances the clock.
  EXPECT_FALSE(clock.wait_for_sleepers(1, 10ms));
  EXPECT_TRUE(clock.wait_for_sleepers(0, 10ms));
}

TEST(FakeClock, SeveralSleepersWakeInDeadlineOrder) {
  FakeClock clock;
  std::atomic<int> early_done{0};
  std::atomic<int> late_done{0};
  std::jthread early([&] {
    clock.sleep_for(5s, {});
    ++early_done;
  });
  std::jthread late([&] {
    clock.sleep_for(20s, {});
    ++late_done;
  });
  // Both must be registered before the first advance, so that their deadlines count from the same
  // moment: 5 s and 20 s. The advances of 5 s and 15 s then reach them one at a time.
  ASSERT_TRUE(clock.wait_for_sleepers(2, kSafety));
  clock.advance(5s);
  early.join();
  EXPECT_EQ(early_done, 1);
  // The advance may have woken the later thread to look at the time; it must be registered again,
  // or still, with its deadline 15 s away.
  ASSERT_TRUE(clock.wait_for_sleepers(1, kSafety));
  std::this_thread::sleep_for(kStillAsleep);
  EXPECT_EQ(late_done, 0);
  clock.advance(15s);
  late.join();
  EXPECT_EQ(late_done, 1);
}

// A small piece of caller state, as loops keep it: a flag behind a mutex and a condition variable.
struct Waitable {
  std::mutex mu;
  // The _any variant is the one whose standard waits accept a stop token.
  std::condition_variable_any cv;
  bool ready = false;

  // Returns the value of ready when the wait ends: true after set(), false if the deadline or a
  // stop came first. The mutex is locked before the call, so ready is first examined under the
  // lock.
  bool wait(Clock& clock, SteadyTime deadline, std::stop_token stop) {
    std::unique_lock<std::mutex> lock(mu);
    return clock.wait_until(cv, lock, deadline, stop, [&] { return ready; });
  }
  void set() {
    // The flag changes under the mutex. Otherwise a waiter could find it false, miss the
    // notification before it blocks, and sleep on.
    std::lock_guard lock(mu);
    ready = true;
    cv.notify_all();
  }
};

TEST(FakeClock, WaitEndsFalseWhenAdvancedToDeadline) {
  FakeClock clock;
  Waitable w;
  const SteadyTime deadline = clock.steady_now() + 30s;
  auto result = std::async(std::launch::async, [&] { return w.wait(clock, deadline, {}); });
  ASSERT_TRUE(clock.wait_for_sleepers(1, kSafety));
  clock.advance(29s);
  // After 29 of the 30 seconds the wait must still be pending; a timeout of the future is the
  // wanted answer here.
  EXPECT_EQ(result.wait_for(kStillAsleep), std::future_status::timeout);
  clock.advance(1s);
  ASSERT_EQ(result.wait_for(kSafety), std::future_status::ready);
  EXPECT_FALSE(result.get());
  EXPECT_EQ(clock.sleepers(), 0);
}

TEST(FakeClock, WaitEndsTrueWhenTheCallerNotifies) {
  FakeClock clock;
  Waitable w;
  auto result = std::async(std::launch::async, [&] { return w.wait(clock, clock.steady_now() + 1h, {}); });
  ASSERT_TRUE(clock.wait_for_sleepers(1, kSafety));
  // The clock is never advanced in this test, so the hour cannot run out and the notification
  // alone ends the wait.
  w.set();
  ASSERT_EQ(result.wait_for(kSafety), std::future_status::ready);
  EXPECT_TRUE(result.get());
}

TEST(FakeClock, WaitEndsOnStopWithPredicateValue) {
  FakeClock clock;
  Waitable w;
  std::stop_source stop;
  auto result = std::async(std::launch::async,
                           [&] { return w.wait(clock, clock.steady_now() + 1h, stop.get_token()); });
  ASSERT_TRUE(clock.wait_for_sleepers(1, kSafety));
  stop.request_stop();
  ASSERT_EQ(result.wait_for(kSafety), std::future_status::ready);
  // A stop does not count as success: nobody set ready, so the predicate's false comes back.
  EXPECT_FALSE(result.get());
}

TEST(FakeClock, WaitReturnsAtOnceWithoutCountingAsSleeper) {
  FakeClock clock;
  Waitable w;
  EXPECT_FALSE(w.wait(clock, clock.steady_now(), {}));  // deadline already reached
  // Written without the mutex, which is fine here because no other thread uses this object.
  w.ready = true;
  EXPECT_TRUE(w.wait(clock, clock.steady_now() + 1h, {}));
  EXPECT_EQ(clock.sleepers(), 0);
}

// Many waiters on one clock, each on its own state, all woken by advancing: no waiter is missed and none
// touches another's condition variable after it left (ASan would see that).
TEST(FakeClock, AdvanceWakesEveryRegisteredWaiter) {
  FakeClock clock;
  constexpr int kWaiters = 8;
  std::vector<std::unique_ptr<Waitable>> states;
  // Declared after states, so it is destroyed first. Futures from std::async wait for their
  // threads on destruction, which keeps the states alive for as long as a thread may use them.
  std::vector<std::future<bool>> results;
  for (int i = 0; i < kWaiters; ++i) {
    states.push_back(std::make_unique<Waitable>());
    // The thread gets the object's own address, which stays put when the vector grows and moves
    // its unique_ptrs.
    Waitable* w = states.back().get();
    results.push_back(std::async(std::launch::async, [&clock, w, i] {
      return w->wait(clock, clock.steady_now() + std::chrono::seconds{i + 1}, {});
    }));
  }
  ASSERT_TRUE(clock.wait_for_sleepers(kWaiters, kSafety));
  for (int i = 0; i < kWaiters; ++i) {
    // Deadlines lie at 1 s to 8 s, so each step ends exactly the waiter whose turn it is.
    clock.advance(1s);
    ASSERT_EQ(results[i].wait_for(kSafety), std::future_status::ready) << i;
    EXPECT_FALSE(results[i].get());
    states[i].reset();  // the next advance must not notify this one
  }
  EXPECT_EQ(clock.sleepers(), 0);
}

TEST(RealClock, SleepEndsAtDeadlineOrOnStop) {
  Clock& clock = real_clock();
  EXPECT_TRUE(clock.sleep_for(1ms, {}));
  EXPECT_TRUE(clock.sleep_until(clock.steady_now() - 1s, {}));

  std::stop_source stop;
  const auto begun = std::chrono::steady_clock::now();
  auto result = std::async(std::launch::async, [&] { return clock.sleep_for(1h, stop.get_token()); });
  // Gives the sleeper time to begin. The result does not depend on it, since a stop requested
  // before the sleep also returns false.
  std::this_thread::sleep_for(5ms);
  stop.request_stop();
  ASSERT_EQ(result.wait_for(kSafety), std::future_status::ready);
  EXPECT_FALSE(result.get());
  EXPECT_LT(std::chrono::steady_clock::now() - begun, kSafety);

  EXPECT_FALSE(clock.sleep_for(1h, stop.get_token()));  // already stopped: no wait at all
}

TEST(RealClock, WaitEndsOnPredicateDeadlineOrStop) {
  Clock& clock = real_clock();
  Waitable w;
  EXPECT_FALSE(w.wait(clock, clock.steady_now() + 2ms, {}));

  auto woken = std::async(std::launch::async, [&] { return w.wait(clock, clock.steady_now() + 1h, {}); });
  // May run before or after the other thread starts to wait; ready stays set, so both orders end
  // with true.
  w.set();
  ASSERT_EQ(woken.wait_for(kSafety), std::future_status::ready);
  EXPECT_TRUE(woken.get());

  // A second object is needed because w is already ready and would end the wait at once.
  Waitable idle;
  std::stop_source stop;
  auto stopped = std::async(std::launch::async,
                            [&] { return idle.wait(clock, clock.steady_now() + 1h, stop.get_token()); });
  std::this_thread::sleep_for(5ms);
  stop.request_stop();
  ASSERT_EQ(stopped.wait_for(kSafety), std::future_status::ready);
  EXPECT_FALSE(stopped.get());
}

TEST(RealClock, UtcIsTheSystemTime) {
  const auto before = std::chrono::system_clock::now();
  const SysTime now = real_clock().utc_now();
  const auto after = std::chrono::system_clock::now();
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
}

}  // namespace
}  // namespace sorvin
