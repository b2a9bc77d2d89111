/*
 * Drives the event loop with queued tasks and exit requests and checks what is served, in which
 * order and with which code. Tasks and exit requests share one queue, so most tests fill it first
 * and then call run, which passes run events to the handler and returns the code of the exit that
 * got through. RunLog supplies that handler and can refuse a set number of exits. The last test
 * steps the loop with run_pending instead.
 */
#include "shell/event_loop.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace sorvin::shell {
namespace {

using ::testing::ElementsAre;

// Records the run events as text: "exit-requested(3)", "exit-requested(none)", "exit".
struct RunLog {
  std::vector<std::string> events;
  int hold_back = 0;  // how many exit requests to hold back
  // The handler captures this, so the log must stay in place for as long as the handler is in use.
  // Handlers taken from one log share its events and hold_back.
  RunEventHandler handler() {
    return [this](RunEvent& e) {
      if (auto* r = std::get_if<ExitRequested>(&e)) {
        events.push_back("exit-requested(" + (r->code() ? std::to_string(*r->code()) : "none") + ")");
        if (hold_back > 0) {
          --hold_back;
          r->prevent_exit();
        }
      } else {
        events.push_back("exit");
      }
    };
  }
};

TEST(EventLoop, ServesPostedTasksInOrderThenEndsWithTheRequestedCode) {
  EventLoop loop;
  std::vector<int> order;
  ASSERT_TRUE(loop.post([&] { order.push_back(1); }));
  ASSERT_TRUE(loop.post([&] { order.push_back(2); }));
  ASSERT_TRUE(loop.request_exit(7));
  ASSERT_TRUE(loop.post([&] { order.push_back(3); }));  // behind the exit: dropped

  RunLog log;
  EXPECT_EQ(loop.run(log.handler()), 7);
  EXPECT_THAT(order, ElementsAre(1, 2));
  EXPECT_THAT(log.events, ElementsAre("exit-requested(7)", "exit"));
  EXPECT_TRUE(loop.ended());
}

TEST(EventLoop, AHeldBackExitKeepsTheLoopServing) {
  EventLoop loop;
  RunLog log;
  // The request without a code uses up the one refusal, so the task queued behind it still runs
  // and the request with 0 ends the loop.
  log.hold_back = 1;
  bool ran = false;
  ASSERT_TRUE(loop.request_exit(std::nullopt));
  ASSERT_TRUE(loop.post([&] { ran = true; }));
  ASSERT_TRUE(loop.request_exit(0));
  EXPECT_EQ(loop.run(log.handler()), 0);
  EXPECT_TRUE(ran);
  EXPECT_THAT(log.events, ElementsAre("exit-requested(none)", "exit-requested(0)", "exit"));
}

TEST(EventLoop, SleepsUntilAnotherThreadPostsAndRunsTasksOnTheLoopThread) {
  EventLoop loop;
  std::thread::id ran_on;
  // Declared after loop and ran_on, so it is joined before either of them is destroyed.
  std::jthread poster([&] {
    // Gives run time to start waiting on an empty queue. The expected results do not depend on who
    // gets there first.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    (void)loop.post([&] { ran_on = std::this_thread::get_id(); });
    (void)loop.request_exit(3);
  });
  RunLog log;
  EXPECT_EQ(loop.run(log.handler()), 3);
  EXPECT_EQ(ran_on, std::this_thread::get_id());
}

TEST(EventLoop, AfterTheEndNothingIsQueuedAndRunReturnsTheSameCode) {
  EventLoop loop;
  ASSERT_TRUE(loop.request_exit(5));
  RunLog log;
  ASSERT_EQ(loop.run(log.handler()), 5);

  bool ran = false;
  EXPECT_FALSE(loop.post([&] { ran = true; }));
  EXPECT_FALSE(loop.request_exit(1));
  // The second run returns the stored 5 without calling the handler, which is why the log still
  // holds only two events.
  EXPECT_EQ(loop.run(log.handler()), 5);
  EXPECT_FALSE(ran);
  EXPECT_THAT(log.events, ElementsAre("exit-requested(5)", "exit"));
}

TEST(EventLoop, AFailingTaskDoesNotEndTheLoop) {
  EventLoop loop;
  bool after = false;
  // The exception stays inside the loop: run does not pass it on, and the task behind it is still
  // served.
  ASSERT_TRUE(loop.post([] { throw std::runtime_error("boom"); }));
  ASSERT_TRUE(loop.post([&] { after = true; }));
  ASSERT_TRUE(loop.request_exit(0));
  RunLog log;
  EXPECT_EQ(loop.run(log.handler()), 0);
  EXPECT_TRUE(after);
}

TEST(EventLoop, RunPendingServesOnlyWhatIsQueuedNow) {
  EventLoop loop;
  int runs = 0;
  ASSERT_TRUE(loop.post([&] {
    ++runs;
    (void)loop.post([&] { ++runs; });  // queued for the next step
  }));
  RunLog log;
  // An empty result means the loop has not ended. The inner task waits for the next call, so runs
  // goes from 1 to 2 across the two steps.
  EXPECT_EQ(loop.run_pending(log.handler()), std::nullopt);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(loop.run_pending(log.handler()), std::nullopt);
  EXPECT_EQ(runs, 2);
  ASSERT_TRUE(loop.request_exit(kRestartExitCode));
  EXPECT_EQ(loop.run_pending(log.handler()), kRestartExitCode);
}

}  // namespace
}  // namespace sorvin::shell
