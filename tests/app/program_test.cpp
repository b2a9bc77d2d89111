// The real program, started as a person would start it, in a temporary home without a display or a session
// bus, and stopped with SIGTERM.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_data_dir.hpp"

namespace sorvin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Every entry below `root` with what a change would show: its bytes (a file's), mode, size and modified time.
std::map<std::string, std::string> tree_of(const fs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    std::string seen = std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + " " +
                       std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
    if (S_ISREG(st.st_mode)) seen += " " + read_text(it->path());
    out[fs::relative(it->path(), root).string()] = seen;
  }
  return out;
}

bool zombie(pid_t pid) {
  const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

class Program : public ::testing::Test {
 protected:
  // Starts the program with `args` and a clean environment pointing into the temporary home; its output
  // goes to a file.
  pid_t start(const std::vector<std::string>& args) {
    std::vector<std::string> env = {
        "HOME=" + (temp_.path() / "home").string(),
        "XDG_DATA_HOME=" + (temp_.path() / "data").string(),
        "PATH=/usr/bin:/bin",
    };
    env.insert(env.end(), extra_env_.begin(), extra_env_.end());
    // The sanitizer build's settings pass through; nothing else of this environment does.
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
      if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
    }
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_text = {SORVIN_WORKER_PROGRAM};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string out = output_path().string();
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    const int err = posix_spawn(&pid, SORVIN_WORKER_PROGRAM, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(err, 0);
    return pid;
  }

  // The exit status, or none when the program is still running after `limit` (it is then killed).
  static std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (std::chrono::steady_clock::now() < until) {
      if (waitpid(pid, &status, WNOHANG) == pid) return status;
      std::this_thread::sleep_for(10ms);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return std::nullopt;
  }

  bool log_contains(std::string_view text) const {
    return read_text(log_path()).find(text) != std::string::npos;
  }

  fs::path data_dir() const { return temp_.data_dir(); }
  fs::path log_path() const { return data_dir() / "logs" / "worker.log"; }
  fs::path output_path() const { return temp_.path() / "output.txt"; }

  // Waits until the engine start-up has logged its outcome; false when the program ended first.
  bool wait_for_engine(pid_t pid) {
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (!log_contains("engine sidecar") && std::chrono::steady_clock::now() < until) {
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) != 0) return false;
      std::this_thread::sleep_for(20ms);
    }
    return log_contains("engine sidecar");
  }

  test::TempDataDir temp_;
  std::vector<std::string> extra_env_;
};

TEST_F(Program, StartsWithoutADisplayAndStopsCleanlyOnSigterm) {
  const pid_t pid = start({});
  ASSERT_GT(pid, 0);
  // The engine start-up is a task of the setup step, which runs once termination signals are watched.
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (!log_contains("engine sidecar") && std::chrono::steady_clock::now() < until) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, WNOHANG), 0) << "the program ended early:\n" << read_text(output_path());
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(log_contains("engine sidecar")) << read_text(output_path());

  ASSERT_EQ(kill(pid, SIGTERM), 0);
  const auto status = wait_exit(pid, 30s);
  ASSERT_TRUE(status) << "still running after SIGTERM:\n" << read_text(output_path());
  ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status) << "\n"
                                  << read_text(output_path());
  EXPECT_EQ(WEXITSTATUS(*status), 0) << read_text(output_path());

  for (const char* folder : {"resumes", "shots", "logs"}) {
    EXPECT_TRUE(fs::is_directory(data_dir() / folder)) << folder;
  }
  EXPECT_TRUE(log_contains("no display; running headless"));
  EXPECT_TRUE(log_contains("shutting down: closing every held browser"));
  EXPECT_TRUE(log_contains("shutdown complete"));
  EXPECT_FALSE(fs::exists(data_dir() / "last-crash.json")) << read_text(data_dir() / "last-crash.json");
}

TEST_F(Program, NoEngineProcessOutlivesTheWorkerEndedBySignal) {
  struct Case {
    int signal;
    bool exits_cleanly;  // else it dies of the signal itself
  };
  for (const Case c : {Case{SIGTERM, true}, Case{SIGSEGV, false}}) {
    SCOPED_TRACE(strsignal(c.signal));
    const fs::path pid_file = temp_.path() / ("grandchild-" + std::to_string(c.signal) + ".pid");
    const fs::path scenario = temp_.path() / "scenario.json";
    // The engine keeps a process in its group, as the browser it starts would be.
    std::ofstream(scenario) << R"({"start": [{"do": "grandchild", "pid_file": ")" << pid_file.string()
                            << R"("}, {"do": "ready"}]})";
    extra_env_ = {"STANDIN_ENGINE_SCENARIO=" + scenario.string()};
    fs::remove(log_path());
    const pid_t pid = start({});
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(wait_for_engine(pid)) << read_text(output_path());
    ASSERT_TRUE(log_contains("engine sidecar ready")) << read_text(log_path());
    pid_t grandchild = 0;
    std::ifstream(pid_file) >> grandchild;
    ASSERT_GT(grandchild, 0);

    ASSERT_EQ(kill(pid, c.signal), 0);
    const auto status = wait_exit(pid, 30s);
    ASSERT_TRUE(status) << read_text(output_path());
    if (c.exits_cleanly) {
      EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << read_text(output_path());
    } else {
      EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == c.signal) << read_text(output_path());
    }
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (kill(grandchild, 0) == 0 && !zombie(grandchild) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(10ms);
    }
    const bool gone = kill(grandchild, 0) != 0 || zombie(grandchild);
    EXPECT_TRUE(gone) << "the engine's grandchild outlived the worker";
    if (!gone) kill(grandchild, SIGKILL);
  }
}

// Two launcher clicks: the second start finds the data folder taken, says by whom, and leaves every file as
// the first left it; a first worker killed outright leaves nothing that stops the next one.
TEST_F(Program, ASecondWorkerOnTheDataFolderExitsTouchingNothingAndAKilledOneBlocksNone) {
  const pid_t first = start({});
  ASSERT_GT(first, 0);
  ASSERT_TRUE(wait_for_engine(first)) << read_text(output_path());
  // Held still, so what changes in the folder meanwhile can only be the second start's doing.
  ASSERT_EQ(kill(first, SIGSTOP), 0);
  const auto before = tree_of(temp_.path() / "data");
  const fs::path first_output = temp_.path() / "first-output.txt";
  fs::rename(output_path(), first_output);

  const pid_t second = start({});
  ASSERT_GT(second, 0);
  const auto status = wait_exit(second, 60s);
  ASSERT_TRUE(status) << "the second worker kept running:\n" << read_text(output_path());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << read_text(output_path());
  EXPECT_NE(read_text(output_path())
                .find("another worker is running with this data folder (pid " + std::to_string(first) + ")"),
            std::string::npos)
      << read_text(output_path());
  EXPECT_EQ(tree_of(temp_.path() / "data"), before);

  ASSERT_EQ(kill(first, SIGKILL), 0);
  ASSERT_EQ(kill(first, SIGCONT), 0);
  int reaped = 0;
  ASSERT_EQ(waitpid(first, &reaped, 0), first);

  fs::remove(log_path());
  const pid_t third = start({});
  ASSERT_GT(third, 0);
  ASSERT_TRUE(wait_for_engine(third)) << read_text(output_path());
  ASSERT_EQ(kill(third, SIGTERM), 0);
  const auto third_status = wait_exit(third, 30s);
  ASSERT_TRUE(third_status) << read_text(output_path());
  EXPECT_TRUE(WIFEXITED(*third_status) && WEXITSTATUS(*third_status) == 0) << read_text(output_path());
  EXPECT_EQ(read_text(output_path()).find("another worker"), std::string::npos) << read_text(output_path());
}

TEST_F(Program, UninstallCleanupExitsWithZeroAndCreatesNothing) {
  const pid_t pid = start({"--some-option", "--uninstall-cleanup"});
  ASSERT_GT(pid, 0);
  const auto status = wait_exit(pid, 60s);
  ASSERT_TRUE(status);
  ASSERT_TRUE(WIFEXITED(*status)) << read_text(output_path());
  EXPECT_EQ(WEXITSTATUS(*status), 0) << read_text(output_path());
  EXPECT_FALSE(fs::exists(data_dir())) << "no data directory, no log";
}

}  // namespace
}  // namespace sorvin
