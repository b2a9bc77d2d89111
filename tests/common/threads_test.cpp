/*
 * Exercises the thread helpers: a one-shot channel between a sender and a receiver, a deadline
 * wrapper that runs a function on its own named thread, a wake signal, thread naming, a failure
 * boundary and a spawner of stoppable tasks. Most timed waits run against a fake clock, so a test
 * first waits until the other thread is asleep on that clock, then advances time, sends or stops,
 * and checks how the wait ended. The failure handler is process-wide state: tests that read
 * recorded failures share one recorder, and their fixture clears it and installs the handler
 * before each test and removes it afterwards.
 */
#include "common/threads.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <future>
#include <stdexcept>

namespace sorvin {
namespace threads_test {
namespace {

using namespace std::chrono_literals;

// Safety nets only: every wait below normally ends at once.
constexpr auto kSafety = 10s;

// The buffer is far larger than the 16 bytes Linux allows for a thread name, terminator included,
// so a cut name seen here was cut when it was set, not when it was read. Zero-filling keeps the
// result a valid, empty string if the call fails.
std::string current_thread_name() {
  std::array<char, 64> buf{};
  pthread_getname_np(pthread_self(), buf.data(), buf.size());
  return buf.data();
}

// Records what reaches the process-wide failure handler.
class FailureRecorder {
 public:
  // Owns its text, because the handler receives only views, which need not outlive the call.
  struct Failure {
    std::string thread;
    std::string what;
  };
  // The handler is installed as a plain function pointer and carries no context, so it finds its
  // recorder through this single instance. Its contents therefore survive from one test to the
  // next until cleared.
  static FailureRecorder& get() {
    static FailureRecorder r;
    return r;
  }
  // Runs on whichever thread failed, so the list is changed only under the lock, and waiters are
  // woken to count again.
  static void handler(std::string_view thread, std::string_view what) {
    auto& r = get();
    std::lock_guard lock(r.mu_);
    r.failures_.push_back({std::string(thread), std::string(what)});
    r.cv_.notify_all();
  }
  void clear() {
    std::lock_guard lock(mu_);
    failures_.clear();
  }
  // Returns a copy of whatever has arrived once there are n failures or the safety time is over. A
  // timeout is not reported, so callers must check the size before indexing.
  std::vector<Failure> wait_for(std::size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, kSafety, [&] { return failures_.size() >= n; });
    return failures_;
  }
  // Does not wait, so it suits only failures reported before the call under test returns. For
  // failures on another thread use wait_for.
  std::vector<Failure> snapshot() {
    std::lock_guard lock(mu_);
    return failures_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Failure> failures_;
};

// Derive from this when a test reads recorded failures. The handler is global, so such tests
// cannot run in parallel within one process.
class WithFailureHandler : public ::testing::Test {
 protected:
  void SetUp() override {
    // Cleared before the handler goes in, so the counts in a test start from zero.
    FailureRecorder::get().clear();
    set_failure_handler(&FailureRecorder::handler);
  }
  // Later tests that do not use this fixture must not find the recorder still installed.
  void TearDown() override { set_failure_handler(nullptr); }
};

// --- one-shot channel ---

TEST(OneShot, ValueSentBeforeTheWaitIsDelivered) {
  FakeClock clock;
  auto [tx, rx] = make_oneshot<std::string>();
  EXPECT_EQ(tx.send("hello"), std::nullopt);
  // The value is already there, so the wait returns although nobody advances the clock.
  EXPECT_EQ(rx.wait_for(clock, 1s), "hello");
}

TEST(OneShot, ValueSentDuringTheWaitIsDelivered) {
  FakeClock clock;
  auto [tx, rx] = make_oneshot<std::string>();
  auto got =
      std::async(std::launch::async, [&, rx = std::move(rx)]() mutable { return rx.wait_for(clock, 1s); });
  // Sending only once the receiver sleeps on the clock makes this the wake-up case. Without this
  // step the send could come first and repeat the test above.
  ASSERT_TRUE(clock.wait_for_sleepers(1, kSafety));
  EXPECT_EQ(tx.send("late but in time"), std::nullopt);
  ASSERT_EQ(got.wait_for(kSafety), std::future_status::ready);
  EXPECT_EQ(got.get(), "late but in time");
}

TEST(OneShot, DeadlinePassedGivesNothingAndALateSendIsHandedBack) {
  FakeClock clock;
  auto [tx, rx] = make_oneshot<std::string>();
  auto got =
      std::async(std::launch::async, [&, rx = std::move(rx)]() mutable { return rx.wait_for(clock, 5s); });
  ASSERT_TRUE(clock.wait_for_sleepers(1, kSafety));
  // Lands exactly on the deadline, 0s + 5s, which must already count as passed.
  clock.advance(5s);
  ASSERT_EQ(got.wait_for(kSafety), std::future_status::ready);
  EXPECT_EQ(got.get(), std::nullopt);
  // The receiver has given up: the sender gets its value back so it can wipe it.
  EXPECT_EQ(tx.send("secret"), "secret");
}

TEST(OneShot, DroppedSenderWakesTheReceiverWithNothingAtOnce) {
  FakeClock clock;  // never advanced: only the sender's end can end this wait
  auto [tx, rx] = make_oneshot<int>();
  auto got =
      std::async(std::launch::async, [&, rx = std::move(rx)]() mutable { return rx.wait_for(clock, 1h); });
  // The receiver has to be asleep before the sender goes away, or the wake-up itself would not be
  // tested.
  ASSERT_TRUE(clock.wait_for_sleepers(1, kSafety));
  { auto gone = std::move(tx); }
  ASSERT_EQ(got.wait_for(kSafety), std::future_status::ready);
  EXPECT_EQ(got.get(), std::nullopt);
}

TEST(OneShot, StopTokenEndsAWait) {
  FakeClock clock;
  auto [tx, rx] = make_oneshot<int>();
  std::stop_source stop;
  auto got = std::async(std::launch::async, [&, rx = std::move(rx)]() mutable {
    return rx.wait_for(clock, 1h, stop.get_token());
  });
  ASSERT_TRUE(clock.wait_for_sleepers(1, kSafety));
  stop.request_stop();
  ASSERT_EQ(got.wait_for(kSafety), std::future_status::ready);
  EXPECT_EQ(got.get(), std::nullopt);
  // After a stopped wait the channel is closed for the sender too: 7 comes back instead of being
  // stored where nobody will read it.
  EXPECT_EQ(tx.send(7), 7);
}

TEST(OneShot, WaitWithoutDeadlineEndsOnValueOrStop) {
  {
    auto [tx, rx] = make_oneshot<int>();
    auto got = std::async(std::launch::async, [rx = std::move(rx)]() mutable { return rx.wait(); });
    // This wait takes no clock, so there is no sleeper to synchronise on. The send may land before
    // or during the wait, and both orders must yield 3.
    EXPECT_EQ(tx.send(3), std::nullopt);
    ASSERT_EQ(got.wait_for(kSafety), std::future_status::ready);
    EXPECT_EQ(got.get(), 3);
  }
  {
    auto [tx, rx] = make_oneshot<int>();
    std::stop_source stop;
    auto got = std::async(std::launch::async,
                          [&, rx = std::move(rx)]() mutable { return rx.wait(stop.get_token()); });
    // The stop may likewise come before the wait begins. A token that is already stopped must end
    // it just the same.
    stop.request_stop();
    ASSERT_EQ(got.wait_for(kSafety), std::future_status::ready);
    EXPECT_EQ(got.get(), std::nullopt);
  }
}

TEST(OneShot, AssigningOverALiveEndClosesIt) {
  FakeClock clock;
  // A sender replaced by another: its receiver must learn that nothing will come.
  auto first = make_oneshot<int>();
  auto second = make_oneshot<int>();
  // Closes the first channel's sending end and leaves first.first feeding the second channel. That
  // is why the 1 sent below arrives at second.second.
  first.first = std::move(second.first);
  // Uses the real clock so that a missed close fails after ten seconds, where a fake clock nobody
  // advances would hang the test.
  EXPECT_EQ(first.second.wait_for(real_clock(), kSafety), std::nullopt);  // ends at once when closed
  EXPECT_EQ(first.first.send(1), std::nullopt);
  EXPECT_EQ(second.second.wait_for(clock, 1h), 1);

  // A receiver replaced by another: its sender gets a later value back.
  auto third = make_oneshot<int>();
  auto fourth = make_oneshot<int>();
  // Mirror case: third.second now listens on the fourth channel, so 2 returns to its sender while
  // 4 is delivered.
  third.second = std::move(fourth.second);
  EXPECT_EQ(third.first.send(2), 2);
  EXPECT_EQ(fourth.first.send(4), std::nullopt);
  EXPECT_EQ(third.second.wait_for(clock, 1h), 4);
}

TEST(OneShot, ReceiverDroppedBeforeSendHandsTheValueBack) {
  auto [tx, rx] = make_oneshot<std::string>();
  { auto gone = std::move(rx); }
  // A non-empty result from send means the value was not accepted, and the caller owns it again.
  EXPECT_EQ(tx.send("back"), "back");
}

// --- run_with_deadline ---

class RunWithDeadline : public WithFailureHandler {};

TEST_F(RunWithDeadline, ResultInTimeIsReturnedFromANamedThread) {
  FakeClock clock;  // never advanced: the result must end the wait
  // The name is exactly 15 bytes long, the most Linux keeps, so it can be compared uncut.
  auto r = run_with_deadline<std::string>(clock, "deadline-helper", 1s, [] { return current_thread_name(); });
  EXPECT_EQ(r, "deadline-helper");
}

TEST_F(RunWithDeadline, LateResultGoesToOnLate) {
  FakeClock clock;
  std::promise<void> gate;
  // The function holds its own copy of the shared future because it is still running after
  // run_with_deadline has returned.
  std::shared_future<void> opened = gate.get_future().share();
  std::promise<int> late;
  auto result = std::async(std::launch::async, [&] {
    return run_with_deadline<int>(
        clock, "slow", 2s,
        [opened] {
          opened.wait();
          return 42;
        },
        [&late](int& v) { late.set_value(v); });
  });
  // The deadline wait must have begun before time moves, otherwise its two seconds would be
  // counted from the advanced time and never run out.
  ASSERT_TRUE(clock.wait_for_sleepers(1, kSafety));
  clock.advance(2s);
  ASSERT_EQ(result.wait_for(kSafety), std::future_status::ready);
  EXPECT_EQ(result.get(), std::nullopt);

  // Opened only after the caller has its empty result, which guarantees that 42 is late. The value
  // must then reach the on-late callback instead of vanishing.
  gate.set_value();
  auto late_value = late.get_future();
  // Also keeps the promise, which the callback holds by reference, alive until the helper thread
  // has delivered the value.
  ASSERT_EQ(late_value.wait_for(kSafety), std::future_status::ready);
  EXPECT_EQ(late_value.get(), 42);
}

TEST_F(RunWithDeadline, ThrowingFunctionGivesNothingAndReachesTheFailureHandler) {
  FakeClock clock;  // never advanced: the dropped sender must end the wait
  auto r =
      run_with_deadline<int>(clock, "thrower", 1h, []() -> int { throw std::runtime_error("store broke"); });
  EXPECT_EQ(r, std::nullopt);
  // The caller is released by the dropped sender, which may happen before the handler has run on
  // the helper thread, so this waits instead of taking a snapshot.
  auto failures = FailureRecorder::get().wait_for(1);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].thread, "thrower");
  EXPECT_EQ(failures[0].what, "store broke");
}

// --- WakeSignal ---

TEST(WakeSignal, NotifyBeforeWaitIsNotLostAndSeveralCollapseIntoOne) {
  // The signal holds at most one permit: two notifies allow one successful wait, and nothing more
  // can be taken until the third notify.
  FakeClock clock;
  WakeSignal signal;
  signal.notify();
  signal.notify();
  EXPECT_TRUE(signal.wait_for(clock, 1h));                     // returns at once: fake time never moves
  EXPECT_FALSE(signal.wait_until(clock, clock.steady_now()));  // the second notify left no permit
  EXPECT_FALSE(signal.try_take());
  signal.notify();
  EXPECT_TRUE(signal.try_take());
  EXPECT_FALSE(signal.try_take());
}

TEST(WakeSignal, NotifyDuringWaitWakesIt) {
  FakeClock clock;
  WakeSignal signal;
  auto woken = std::async(std::launch::async, [&] { return signal.wait_for(clock, 1h); });
  // Ensures that the notify meets a sleeping waiter and does not merely leave a permit to be
  // picked up later.
  ASSERT_TRUE(clock.wait_for_sleepers(1, kSafety));
  signal.notify();
  ASSERT_EQ(woken.wait_for(kSafety), std::future_status::ready);
  EXPECT_TRUE(woken.get());
  EXPECT_FALSE(signal.try_take());  // consumed by the wait
}

TEST(WakeSignal, DeadlineOnAFakeClockEndsTheWait) {
  FakeClock clock;
  WakeSignal signal;
  auto woken = std::async(std::launch::async, [&] { return signal.wait_for(clock, 60s); });
  ASSERT_TRUE(clock.wait_for_sleepers(1, kSafety));
  clock.advance(59s);
  // At 59 of 60 seconds the waiter must still be asleep. This real-time pause is spent in full on
  // every passing run, so it is kept short.
  EXPECT_EQ(woken.wait_for(30ms), std::future_status::timeout);
  // Brings the total to 60 seconds, the exact deadline. The wait then ends with false because no
  // permit was taken.
  clock.advance(1s);
  ASSERT_EQ(woken.wait_for(kSafety), std::future_status::ready);
  EXPECT_FALSE(woken.get());
}

TEST(WakeSignal, StopEndsTheWait) {
  FakeClock clock;
  WakeSignal signal;
  std::stop_source stop;
  auto woken = std::async(std::launch::async, [&] { return signal.wait_for(clock, 1h, stop.get_token()); });
  ASSERT_TRUE(clock.wait_for_sleepers(1, kSafety));
  stop.request_stop();
  ASSERT_EQ(woken.wait_for(kSafety), std::future_status::ready);
  // A stop gives the same false as a timeout. A caller that needs to tell them apart has to look
  // at its stop token.
  EXPECT_FALSE(woken.get());
}

// --- thread names and the failure boundary ---

TEST(ThreadName, IsSetAndCutTo15Bytes) {
  // Covers a short name, one exactly at the limit, and one of 25 bytes that keeps its first 15.
  // Linux refuses longer names outright, so the cut has to happen before the name is handed over.
  struct Case {
    std::string given;
    std::string expected;
  };
  const Case cases[] = {
      {"pull", "pull"},
      {"exactly-15-byte", "exactly-15-byte"},
      {"a-much-longer-thread-name", "a-much-longer-t"},
  };
  for (const auto& c : cases) {
    std::string seen;
    // A throwaway thread keeps the test runner's own name unchanged, and the join makes it sound
    // to read the result afterwards.
    std::thread([&] {
      set_current_thread_name(c.given);
      seen = current_thread_name();
    }).join();
    EXPECT_EQ(seen, c.expected) << c.given;
  }
}

class FailureBoundary : public WithFailureHandler {};

TEST_F(FailureBoundary, ReportsWhatEscapesAndNeverRethrows) {
  run_in_failure_boundary("quiet", [] {});
  EXPECT_TRUE(FailureRecorder::get().snapshot().empty());

  EXPECT_NO_THROW(run_in_failure_boundary("std", [] { throw std::logic_error("bad state"); }));
  // An int carries no text to report, so the handler gets a fixed message in place of what().
  EXPECT_NO_THROW(run_in_failure_boundary("other", [] { throw 17; }));
  // The boundary runs the function on the calling thread and reports before it returns, so no wait
  // is needed and the order of the two failures is fixed.
  auto failures = FailureRecorder::get().snapshot();
  ASSERT_EQ(failures.size(), 2u);
  EXPECT_EQ(failures[0].thread, "std");
  EXPECT_EQ(failures[0].what, "bad state");
  EXPECT_EQ(failures[1].thread, "other");
  EXPECT_EQ(failures[1].what, "panic with a non-string payload");
}

TEST(FailureBoundaryWithoutHandler, WritesOneLineToStandardError) {
  // With no handler installed, the report falls back to standard error.
  set_failure_handler(nullptr);
  testing::internal::CaptureStderr();
  run_in_failure_boundary("lonely", [] { throw std::runtime_error("gone wrong"); });
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("lonely"), std::string::npos);
  EXPECT_NE(err.find("gone wrong"), std::string::npos);
  // One newline in total: the thread name and the message share a single line.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
}

// Stands in for a handler that fails while reporting a failure.
void throwing_handler(std::string_view, std::string_view) {
  throw std::runtime_error("handler broke");
}

TEST(FailureBoundaryWithoutHandler, AFailingHandlerDoesNotEscape) {
  set_failure_handler(&throwing_handler);
  testing::internal::CaptureStderr();
  EXPECT_NO_THROW(run_in_failure_boundary("x", [] { throw std::runtime_error("first"); }));
  const std::string err = testing::internal::GetCapturedStderr();
  // Removed before the check below, so the throwing handler does not stay behind for other tests.
  set_failure_handler(nullptr);
  // The original failure must still be written out when the handler itself throws.
  EXPECT_NE(err.find("first"), std::string::npos);
}

// --- ThreadSpawner ---

class ThreadSpawnerTest : public WithFailureHandler {};

TEST_F(ThreadSpawnerTest, TasksRunOnNamedThreads) {
  ThreadSpawner spawner;
  std::promise<std::string> a;
  std::promise<std::string> b;
  spawner.spawn("heartbeat", [&](std::stop_token) { a.set_value(current_thread_name()); });
  // Spawned names are cut like any other: 21 bytes become the first 15, "a-very-long-tas".
  spawner.spawn("a-very-long-task-name", [&](std::stop_token) { b.set_value(current_thread_name()); });
  auto fa = a.get_future();
  auto fb = b.get_future();
  ASSERT_EQ(fa.wait_for(kSafety), std::future_status::ready);
  ASSERT_EQ(fb.wait_for(kSafety), std::future_status::ready);
  EXPECT_EQ(fa.get(), "heartbeat");
  EXPECT_EQ(fb.get(), "a-very-long-tas");
}

TEST_F(ThreadSpawnerTest, DestructorStopsAndJoinsALoopingTask) {
  // Both flags are declared outside the block so that they outlive the spawner, whose destructor
  // joins the thread writing to them.
  std::atomic<bool> started{false};
  std::atomic<bool> finished{false};
  {
    ThreadSpawner spawner;
    // The hour-long sleep can end in time only if the destructor's stop request interrupts it.
    spawner.spawn("looper", [&](std::stop_token stop) {
      started = true;
      while (!stop.stop_requested()) real_clock().sleep_for(1h, stop);
      finished = true;
    });
    // Even a task that has not started its loop yet must see the stop.
  }
  // Holds even when the destructor starts before the task does: a task once spawned still runs and
  // is not dropped.
  EXPECT_TRUE(started);
  EXPECT_TRUE(finished);
}

TEST_F(ThreadSpawnerTest, RequestStopAllStopsRunningAndLaterTasks) {
  ThreadSpawner spawner;
  std::promise<void> first_done;
  spawner.spawn("first", [&](std::stop_token stop) {
    real_clock().sleep_for(1h, stop);
    first_done.set_value();
  });
  // The task may not have reached its sleep yet. Its token is then already stopped, and the sleep
  // returns at once.
  spawner.request_stop_all();
  auto f = first_done.get_future();
  ASSERT_EQ(f.wait_for(kSafety), std::future_status::ready);

  std::promise<bool> later_stopped;
  // After a general stop the spawner still accepts tasks and runs them, but hands them a token
  // that is already stopped.
  spawner.spawn("later", [&](std::stop_token stop) { later_stopped.set_value(stop.stop_requested()); });
  auto l = later_stopped.get_future();
  ASSERT_EQ(l.wait_for(kSafety), std::future_status::ready);
  EXPECT_TRUE(l.get());
}

TEST_F(ThreadSpawnerTest, FailureInsideATaskReachesTheHandlerAndSpawningGoesOn) {
  ThreadSpawner spawner;
  spawner.spawn("crashy", [](std::stop_token) { throw std::runtime_error("task failed"); });
  auto failures = FailureRecorder::get().wait_for(1);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].thread, "crashy");
  EXPECT_EQ(failures[0].what, "task failed");

  // Many short tasks after it: finished threads are reaped as new ones start.
  std::mutex mu;
  std::condition_variable cv;
  int ran = 0;
  for (int i = 0; i < 200; ++i) {
    spawner.spawn("short", [&](std::stop_token) {
      // The counter is shared by up to 200 threads and the waiting test, so it changes only under
      // the mutex.
      std::lock_guard lock(mu);
      ++ran;
      cv.notify_all();
    });
  }
  std::unique_lock lock(mu);
  // Reaching 200 shows that the earlier crash neither stopped the spawner nor lost a later task.
  EXPECT_TRUE(cv.wait_for(lock, kSafety, [&] { return ran == 200; }));
}

TEST_F(ThreadSpawnerTest, TasksMaySpawnWhileTheSpawnerIsBeingDestroyed) {
  std::atomic<bool> child_saw_stop{false};
  {
    ThreadSpawner spawner;
    std::promise<void> parked;
    spawner.spawn("parent", [&](std::stop_token stop) {
      // Tells the test that the parent is running, so the block ends, and destruction begins, only
      // after that.
      parked.set_value();
      // Sleeps until the destructor requests the stop, which places the next spawn in the middle
      // of destruction.
      real_clock().sleep_for(1h, stop);
      spawner.spawn("child", [&](std::stop_token s) { child_saw_stop = s.stop_requested(); });
    });
    parked.get_future().wait();
  }
  // Reading the flag here relies on the destructor also joining threads added while it is already
  // joining others. The child must run and see its token stopped from the start.
  EXPECT_TRUE(child_saw_stop);
}

}  // namespace
}  // namespace threads_test
}  // namespace sorvin
