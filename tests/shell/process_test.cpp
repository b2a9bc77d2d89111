/*
 * Runs thread starting and program spawning against the real system: pthreads, /bin/sh and /proc.
 * The thread tests read captured locals as soon as run_on_thread_with_stack returns, so they rely
 * on the body having finished by then. A body that throws still gives a value, Failed, while a
 * refused thread gives an error. The test that spawns a shell waits for it to exit before reading
 * the file it wrote.
 */
#include "shell/process.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

namespace sorvin::shell {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;

TEST(ThreadWithStack, RunsTheBodyOnItsOwnNamedThreadWithTheWholeStack) {
  std::size_t stack = 0;
  std::thread::id ran_on;
  std::array<char, 16> name{};
  auto outcome = run_on_thread_with_stack("ctx-build", kContextThreadStackBytes, [&] {
    ran_on = std::this_thread::get_id();
    pthread_getname_np(pthread_self(), name.data(), name.size());
    pthread_attr_t attr;
    // A failed ASSERT leaves just this lambda, not the test; stack then stays 0 and the size check
    // below fails.
    ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
  });
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
  EXPECT_EQ(*outcome, ThreadOutcome::Returned);
  EXPECT_NE(ran_on, std::this_thread::get_id());
  // 8 * 1024 * 1024 bytes, or 8 MiB; a lower bound, since the system may give more.
  EXPECT_GE(stack, std::size_t{8'388'608});
  EXPECT_STREQ(name.data(), "ctx-build");
}

TEST(ThreadWithStack, AFailingBodyIsReportedAsFailed) {
  auto outcome = run_on_thread_with_stack("ctx-build", kContextThreadStackBytes,
                                          [] { throw std::runtime_error("context broke"); });
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(*outcome, ThreadOutcome::Failed);
}

TEST(ThreadWithStack, AStackTheSystemRefusesIsAnErrorAndTheBodyNeverRuns) {
  bool ran = false;
  // One byte is below the smallest stack pthreads accept, hence EINVAL.
  auto outcome = run_on_thread_with_stack("ctx-build", 1, [&] { ran = true; });
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().error_number, EINVAL);
  EXPECT_THAT(outcome.error().message, Not(IsEmpty()));
  EXPECT_FALSE(ran);
}

class SpawnProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps simultaneous runs apart, the test name the tests within one run.
    dir_ = std::filesystem::temp_directory_path() /
           ("sorvin-spawn-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(SpawnProgram, StartsTheProgramWithTheGivenArgumentsAndDefaultSignals) {
  const auto out = dir_ / "out.txt";
  // $0 is args[1] here: sh takes the word after -c's script as $0.
  const std::string script =
      "{ printf '%s\\n' \"$0\" \"$1\" \"$2\"; grep -E '^Sig(Ign|Blk):' /proc/self/status; } > \"$1\"";
  // An ignored signal stays ignored across exec, so the child would inherit this unless
  // spawn_program resets it.
  auto* previous = signal(SIGPIPE, SIG_IGN);
  auto pid = spawn_program("/bin/sh", {"sh", "-c", script, "self", out.string(), "two words"});
  ASSERT_TRUE(pid.has_value()) << pid.error();
  int status = 0;
  ASSERT_EQ(waitpid(*pid, &status, 0), *pid);
  signal(SIGPIPE, previous);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  std::ifstream in(out);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // Three lines from printf, then two from grep in /proc order, SigBlk before SigIgn.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "self");
  EXPECT_EQ(lines[1], out.string());
  EXPECT_EQ(lines[2], "two words");
  // Though this process ignores SIGPIPE, the new program starts with it handled by default, nothing blocked.
  EXPECT_EQ(lines[3], "SigBlk:\t0000000000000000");
  ASSERT_TRUE(lines[4].starts_with("SigIgn:\t"));
  // The prefix is 8 characters with its tab. In the hex mask signal n is bit n - 1, so SIGPIPE
  // (13) is 0x1000.
  const unsigned long long ignored = std::stoull(lines[4].substr(8), nullptr, 16);
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << lines[4];
}

TEST_F(SpawnProgram, AMissingProgramIsAnError) {
  auto pid = spawn_program(dir_ / "no-such-program", {"x"});
  ASSERT_FALSE(pid.has_value());
  EXPECT_THAT(pid.error(), ::testing::HasSubstr("No such file"));
}

TEST(LaunchArgs, AreThisProcesssArguments) {
  auto args = current_launch_args();
  ASSERT_THAT(args, Not(IsEmpty()));
  auto exe = current_executable();
  ASSERT_TRUE(exe.has_value());
  // The first argument may be a relative path, so just the file names are compared.
  EXPECT_EQ(std::filesystem::path(args[0]).filename(), exe->filename());
}

}  // namespace
}  // namespace sorvin::shell
