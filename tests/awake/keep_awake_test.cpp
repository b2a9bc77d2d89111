// Keep-awake: the thread runs exactly while the setting is on and there is work; each thread holds its own
// request and lets it go as soon as it is stopped.
#include "awake/keep_awake.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/timings.hpp"
#include "support/log_capture.hpp"
#include "support/recording_power_request.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_data_dir.hpp"

namespace sorvin {
namespace {

using namespace std::chrono_literals;
using test::RecordingPowerRequest;
using Kind = RecordingPowerRequest::Event::Kind;

class KeepAwakeTest : public ::testing::Test {
 protected:
  // Clearing busy makes the cell stop its thread, whatever the test left on, and the wait proves
  // that no request outlives the test.
  void TearDown() override {
    cell.set_busy(false);
    EXPECT_TRUE(power->wait_active(0));
  }

  std::vector<std::string> awake_lines() const {
    std::vector<std::string> out;
    for (const auto& r : logs.records_at(log::Level::Info, kAwakeLogTarget)) out.push_back(r.message);
    return out;
  }

  // Members are destroyed in reverse order, so the cell goes first, while the recorder and the log
  // capture still exist.
  test::LogCapture logs;
  std::shared_ptr<RecordingPowerRequest> power = std::make_shared<RecordingPowerRequest>();
  KeepAwakeCell cell{power, real_clock()};
};

TEST_F(KeepAwakeTest, ThreadRunsExactlyWhenWantedAndBusy) {
  struct Step {
    const char* what;
    bool set_wanted;  // else set busy
    bool value;
    bool running;
    std::vector<std::string> logged;
  };
  // The steps share one cell, so their order matters: each changes one input and keeps the other
  // from earlier steps. The first sets wanted while busy is still false, so nothing runs; the
  // second makes both true and the thread starts.
  const std::vector<Step> steps = {
      {"start-up with the setting on and no work", true, true, false, {}},
      {"work arrives", false, true, true, {"keep-awake on: true"}},
      {"the same tick value again", false, true, true, {}},
      {"the setting goes off", true, false, false, {"keep-awake off"}},
      {"the setting goes off again", true, false, false, {}},
      {"work ends while off", false, false, false, {}},
      {"work arrives while off", false, true, false, {}},
      {"the setting comes back", true, true, true, {"keep-awake on: true"}},
      {"the shutdown clears busy", false, false, false, {"keep-awake off"}},
  };
  int begun = 0;
  bool was_running = false;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    // Without this, lines logged by earlier steps would be counted again for this one.
    logs.clear();
    if (step.set_wanted) {
      cell.set_wanted(step.value);
    } else {
      cell.set_busy(step.value);
    }
    // The running state and the log lines are checked as soon as the setter returns. The request
    // is taken and released on the thread, so the power checks below have to wait.
    EXPECT_EQ(cell.running(), step.running);
    EXPECT_EQ(awake_lines(), step.logged);
    // Counts only changes from stopped to running, so a repeated value must not begin a second
    // request. Over the whole table it reaches 2.
    if (step.running && !was_running) ++begun;
    ASSERT_TRUE(power->wait_begun(begun));
    ASSERT_TRUE(power->wait_active(step.running ? 1 : 0));
    EXPECT_EQ(power->begun(), begun);
    was_running = step.running;
  }
}

TEST_F(KeepAwakeTest, EachThreadEndsItsOwnRequest) {
  cell.set_wanted(true);
  // Off and on again in quick succession: the old thread may still be letting go while the new one holds.
  for (int i = 0; i < 5; ++i) {
    // Five on and off pairs here and the final switch-on below make the six requests expected
    // later.
    cell.set_busy(true);
    cell.set_busy(false);
  }
  cell.set_busy(true);
  ASSERT_TRUE(power->wait_begun(6));
  ASSERT_TRUE(power->wait_active(1));
  cell.set_busy(false);
  // Once nothing is active, the event list holds the end of every request and can be read as a
  // whole.
  ASSERT_TRUE(power->wait_active(0));

  std::map<int, std::thread::id> began_on;
  int ends = 0;
  for (const auto& e : power->events()) {
    if (e.kind == Kind::Begin) {
      began_on[e.hold] = e.thread;
    } else {
      ++ends;
      // Matching by hold number works even when the events of an old and a new thread interleave.
      // An end without an earlier begin makes at() throw, which fails the test.
      EXPECT_EQ(began_on.at(e.hold), e.thread) << "hold " << e.hold;
    }
  }
  EXPECT_EQ(ends, 6);
  EXPECT_EQ(logs.count("keep-awake on: true"), 6);
  EXPECT_EQ(logs.count("keep-awake off"), 6);
}

// A clock that says which deadlines its sleepers asked for; the sleeping itself is the fake clock's.
class DeadlineRecordingClock final : public Clock {
 public:
  SteadyTime steady_now() const override { return inner.steady_now(); }
  SysTime utc_now() const override { return inner.utc_now(); }
  BootTime boot_now() const override { return inner.boot_now(); }
  bool sleep_until(SteadyTime deadline, std::stop_token stop) override {
    {
      // The lock covers only the push and is released before the sleep; otherwise asked() would
      // block for as long as the sleeper does.
      std::lock_guard lock(mu);
      deadlines.push_back(deadline);
    }
    return inner.sleep_until(deadline, stop);
  }
  // Forwards without recording, so asked() lists the deadlines of sleep_until alone.
  bool wait_until(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock, SteadyTime deadline,
                  std::stop_token stop, const std::function<bool()>& pred) override {
    return inner.wait_until(cv, lock, deadline, stop, pred);
  }
  std::vector<SteadyTime> asked() const {
    std::lock_guard lock(mu);
    return deadlines;
  }

  FakeClock inner;

 private:
  mutable std::mutex mu;
  std::vector<SteadyTime> deadlines;
};

TEST(KeepAwakeThread, SleepsUntilStoppedWithoutWakingOnItsOwn) {
  // It may hold the request through a whole working day: nothing but its stop is worth a wake-up.
  DeadlineRecordingClock clock;
  std::stop_source stop;
  std::thread t([&, token = stop.get_token()] { keep_awake_thread(token, nullptr, clock); });
  // Stopping only after the thread is asleep makes the wake count definite; an earlier stop could
  // arrive before there was any sleep to interrupt.
  ASSERT_TRUE(clock.inner.wait_for_sleepers(1));
  stop.request_stop();
  t.join();
  // Exactly one deadline, the largest possible, shows that the thread slept once and did not poll
  // in shorter intervals.
  EXPECT_THAT(clock.asked(), ::testing::ElementsAre(SteadyTime::max()));
  EXPECT_EQ(clock.inner.wakes(), 1) << "the stop's";
}

TEST(KeepAwakeThread, HoldsNothingWhenTheSystemGrantsNothing) {
  // A power request that cannot be granted still leaves a thread that stops when told.
  std::stop_source stop;
  // Nothing waits for the thread to fall asleep, so the stop may come before or during its sleep.
  // Either way it has to return, or the join would hang.
  std::thread t([token = stop.get_token()] { keep_awake_thread(token, nullptr, real_clock()); });
  stop.request_stop();
  t.join();
}

TEST(LogindPowerRequest, NoSystemBusGrantsNothingAndSaysSoOnce) {
  test::TempDataDir temp;
  // Points the bus address at a socket path inside the fresh temporary folder, where nothing
  // listens, so the result does not depend on the machine's real system bus. It is set before the
  // power request is made.
  test::ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (temp.path() / "no-system-bus").string());
  test::LogCapture logs;
  auto power = make_logind_power_request(Timings{}.keep_awake_call_timeout);
  EXPECT_FALSE(power->unavailable()) << "nothing is known before the first request";
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(power->begin_system_required(), nullptr);
  EXPECT_TRUE(power->unavailable());
  // The second request fails like the first but must add no log line, so the count below stays at
  // 1.
  EXPECT_EQ(power->begin_system_required(), nullptr);
  // The bound covers both failed requests together: a missing bus must be reported promptly.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(logs.count("keep-awake is not available on this system"), 1);
}

}  // namespace
}  // namespace sorvin
