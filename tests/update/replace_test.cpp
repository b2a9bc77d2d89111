// Replacing the program file: a process killed with SIGKILL at any step of the replacement leaves the
// program whole, old or new, and the next install or start cleans up after it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>

#include "minisign_kit.hpp"
#include "support/temp_data_dir.hpp"
#include "update/updater.hpp"

namespace sorvin {
namespace {

using test::read_whole;

const std::string kOld = "old program " + std::string(4096, 'o');
const std::string kNew = "new program " + std::string(8192, 'n');

// Runs the replacement in a child process that kills itself with SIGKILL when it reaches `kill_at`; true
// when the child died of SIGKILL, false when it ended on its own.
bool replace_in_child(const std::filesystem::path& program, std::optional<ReplaceStep> kill_at) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    auto done = replace_program(program, kNew, [&](ReplaceStep step) {
      if (kill_at && step == *kill_at) ::kill(::getpid(), SIGKILL);
    });
    ::_exit(done ? 0 : 1);
  }
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  if (WIFSIGNALED(status)) return WTERMSIG(status) == SIGKILL;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return false;
}

TEST(ReplaceProgram, AKillAtAnyStepLeavesTheOldOrTheNewProgramWhole) {
  struct Case {
    std::optional<ReplaceStep> kill_at;
    const std::string* expected;
  };
  const Case cases[] = {
      {ReplaceStep::staged, &kOld},
      {ReplaceStep::old_kept, &kOld},
      {ReplaceStep::replaced, &kNew},
      {std::nullopt, &kNew},
  };
  test::TempDataDir dir;
  const auto program = dir.path() / "install" / "sorvin-worker";
  std::filesystem::create_directories(program.parent_path());
  for (const auto& c : cases) {
    test::write_whole(program, kOld);
    std::filesystem::remove(previous_program_path(program));
    EXPECT_EQ(replace_in_child(program, c.kill_at), c.kill_at.has_value());
    EXPECT_EQ(read_whole(program), *c.expected) << "killed at step " << (c.kill_at ? int(*c.kill_at) : -1);
    if (c.expected == &kNew) {
      EXPECT_EQ(read_whole(previous_program_path(program)), kOld);
    }

    // Whatever the kill left, the next replacement works and the new program's start cleans up.
    auto again = replace_program(program, kNew);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(read_whole(program), kNew);
    remove_previous_program(program);
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(program.parent_path()))
      left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"sorvin-worker"});
  }
}

}  // namespace
}  // namespace sorvin
