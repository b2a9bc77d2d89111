/*
 * Sends real SIGTERM and SIGINT to the test process and checks that the watcher's callback gets
 * them in order, on one thread that is not the test's. The callback fills two lists under a mutex
 * and wakes the waiting test. Leaving the inner block destroys the watcher, which must restore the
 * default handlers.
 */
#include "app/exit_signals.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace sorvin {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

TEST(ExitSignals, SigtermAndSigintReachTheWatcherThreadNotTheHandler) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> seen;
  std::vector<std::thread::id> threads;
  {
    auto watcher = ExitSignalWatcher::start([&](int signal_number) {
      std::lock_guard lock(mu);
      seen.push_back(signal_number);
      threads.push_back(std::this_thread::get_id());
      cv.notify_all();
    });
    ASSERT_TRUE(watcher);
    EXPECT_FALSE(ExitSignalWatcher::start([](int) {})) << "one watcher at a time";

    ASSERT_EQ(kill(getpid(), SIGTERM), 0);
    {
      // Waiting for the first signal before sending the second fixes their order; two pending
      // signals could arrive either way round.
      std::unique_lock lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return seen.size() == 1; }));
    }
    ASSERT_EQ(kill(getpid(), SIGINT), 0);
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return seen.size() == 2; }));
  }
  EXPECT_THAT(seen, ElementsAre(SIGTERM, SIGINT));
  EXPECT_EQ(threads[0], threads[1]);
  EXPECT_NE(threads[0], std::this_thread::get_id());

  // The previous (default) handlers are back.
  struct sigaction now {};
  // With no new action given, this call just reads the current handler.
  sigaction(SIGTERM, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_DFL);
}

}  // namespace
}  // namespace sorvin
