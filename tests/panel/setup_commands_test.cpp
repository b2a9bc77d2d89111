#include "panel/setup_commands.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "browser/install_chromium.hpp"
#include "config/config.hpp"
#include "panel/command_fixture.hpp"
#include "state/app.hpp"

namespace sorvin {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Waits (real time, bounded) for a file the child writes; the child's own pace decides when it comes.
bool wait_for_file(const fs::path& file, std::chrono::seconds limit = std::chrono::seconds{20}) {
  // The steady clock keeps the limit right when the system time is changed. Existence alone is a
  // sufficient sign because the script renames its finished files into place.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!fs::exists(file)) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A missing file gives an empty list, so a caller's `.at(0)` throws instead of reading past the
// end.
std::vector<std::string> read_lines(const fs::path& file) {
  std::ifstream in(file);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Holds the App and the locations passed to each command. Tests change `where` before the call to
// take away or add what a command looks for.
class SetupCommands : public test::PanelCommandTest {
 protected:
  // The base goes first because make_app depends on it. The PYTHONPATH entry is there to be
  // dropped: the child must not see it.
  void SetUp() override {
    PanelCommandTest::SetUp();
    app = make_app();
    where.env = {"PATH=/usr/bin:/bin", "PYTHONPATH=/elsewhere"};
    where.data_dir = temp_.data_dir();
    where.resource_dir = temp_.path() / "resources";
  }
  // The window's stand-in outlives the command by design, and would wait for `release` for ever once the
  // test's folder is gone: every test ends the one it started (its whole group) before the folder goes.
  void TearDown() override {
    const fs::path pid_file = temp_.path() / "pid";
    if (fs::exists(pid_file)) {
      const pid_t pid = std::stoi(read_lines(pid_file).at(0));
      // A negative pid signals the whole group, and the second call covers a child that leads
      // none. Both may fail when the child has already ended, and the wait below then returns at
      // once.
      if (::kill(-pid, SIGKILL) != 0) ::kill(pid, SIGKILL);
      // The command's own thread reaps it; until then it still answers.
      EXPECT_TRUE(wait_until_gone(pid));
    }
    PanelCommandTest::TearDown();
  }
  // Signal 0 delivers nothing and only asks whether the pid exists. A killed child that has not
  // been reaped still counts as existing, hence the polling.
  static bool wait_until_gone(pid_t pid) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds{20};
    while (::kill(pid, 0) == 0) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  // Creates only what the lookup goes by, a folder with a revision and its completion mark. There
  // is no browser in it.
  void install_browser() {
    fs::create_directories(where.playwright_browsers_path() / "chromium-1140");
    std::ofstream(where.playwright_browsers_path() / "chromium-1140" / "INSTALLATION_COMPLETE");
  }
  // The engine's interpreter: a script that writes its arguments and a few variables to `record` once it has
  // its pid written, then stays until `release` exists.
  void fake_interpreter() {
    const fs::path python = *where.resource_dir / "sidecar" / "python" / "bin" / "python3";
    fs::create_directories(python.parent_path());
    // Each file is written under a .tmp name and then moved, so a reader never meets half of it.
    // `${PYTHONPATH-unset}` prints "unset" only when the variable is absent; an empty one would
    // print nothing.
    std::ofstream(python) << "#!/bin/sh\n"
                          << "echo $$ > '" << (temp_.path() / "pid").string() << ".tmp'\n"
                          << "mv '" << (temp_.path() / "pid").string() << ".tmp' '"
                          << (temp_.path() / "pid").string() << "'\n"
                          << "{ for a in \"$@\"; do echo \"arg=$a\"; done\n"
                          << "  echo \"PLAYWRIGHT_BROWSERS_PATH=$PLAYWRIGHT_BROWSERS_PATH\"\n"
                          << "  echo \"PYTHONNOUSERSITE=$PYTHONNOUSERSITE\"\n"
                          << "  echo \"PYTHONPATH=${PYTHONPATH-unset}\"; } > '" << record.string()
                          << ".tmp'\n"
                          << "mv '" << record.string() << ".tmp' '" << record.string() << "'\n"
                          << "while [ ! -e '" << release.string() << "' ]; do sleep 0.05; done\n";
    // A new file is not executable, and the command has to be able to start this one.
    fs::permissions(python, fs::perms::owner_all);
  }
  bool nudge_seen_in_memory() { return app->state->lock()->config.google_signin_nudge_seen; }

  std::unique_ptr<App> app;
  EngineLocations where;
  fs::path record = temp_.path() / "record";
  fs::path release = temp_.path() / "release";
};

// Walks through the three starting points in turn: no setup screen, a failed one, and one whose
// retry is already under way.
TEST_F(SetupCommands, RetryOnlyFromTheFailedScreen) {
  retry_setup(*app, where);
  EXPECT_EQ(app->state_pushes.load(), 0u) << "no setup screen: nothing at all";
  EXPECT_THAT(spawner_.names(), IsEmpty());

  app->state->lock()->setup = setup_failure_state(SetupFailure::Offline);
  retry_setup(*app, where);
  // The old error goes before the task has run, so the screen shows a fresh start right away.
  EXPECT_EQ(app->state->lock()->setup, setup_intro_state());
  EXPECT_FALSE(app->state->lock()->setup->percent);
  EXPECT_FALSE(app->state->lock()->setup->error_code);
  EXPECT_EQ(app->state_pushes.load(), 1u);
  EXPECT_THAT(spawner_.names(), ElementsAre("retry-setup"));

  // The first retry replaced the failure, so this one finds nothing to retry. That keeps a double
  // click from starting two downloads.
  retry_setup(*app, where);
  EXPECT_EQ(app->state_pushes.load(), 1u) << "a download runs: nothing";
  EXPECT_THAT(spawner_.names(), ElementsAre("retry-setup"));

  // Without an interpreter the download fails again and the screen offers its retry again.
  where.resource_dir.reset();
  spawner_.take("retry-setup")();
  auto failed = app->state->lock()->setup;
  ASSERT_TRUE(failed);
  EXPECT_FALSE(failed->busy);
  EXPECT_TRUE(failed->error_code);
  // The number of pushes during a download is not fixed, so the test asks only for more than the
  // one from the retry.
  EXPECT_GT(app->state_pushes.load(), 1u);
}

// Success is checked twice: the setup state is cleared in memory and a browser is found on disk.
TEST_F(SetupCommands, ARetryThatFindsTheBrowserLeavesTheSetupScreen) {
  // The stand-in engine plays the interpreter and its installer.
  const fs::path python = *where.resource_dir / "sidecar" / "python" / "bin" / "python3";
  fs::create_directories(python.parent_path());
  fs::create_symlink(STANDIN_ENGINE, python);
  app->state->lock()->setup = setup_failure_state(SetupFailure::Failed);
  retry_setup(*app, where);
  spawner_.take("retry-setup")();
  EXPECT_FALSE(app->state->lock()->setup);
  EXPECT_TRUE(any_chromium_installed(where));
}

// A refused task must put back the very failure that was showing, DiskFull here. If the intro
// state stayed, later retries would be ignored with no download running.
TEST_F(SetupCommands, ARetryWhoseTaskCannotStartShowsTheFailureAgain) {
  spawner_.refuse_names({"retry-setup"});
  const SetupState failure = setup_failure_state(SetupFailure::DiskFull);
  app->state->lock()->setup = failure;
  retry_setup(*app, where);
  EXPECT_EQ(app->state->lock()->setup, failure);
  retry_setup(*app, where);
  EXPECT_EQ(app->state->lock()->setup, failure) << "and it can be tried again";
}

// A working interpreter is in place, so the refusal can only be about the browser. The folders add
// up: an unfinished chromium-1140, then a marked one with no revision after the dash, then a
// marked folder of another browser. None of them counts.
TEST_F(SetupCommands, TheSignInWindowNeedsADownloadedBrowser) {
  fake_interpreter();
  for (auto name : {"chromium-1140", "chromium-", "firefox-1"}) {
    SCOPED_TRACE(name);
    fs::create_directories(where.playwright_browsers_path() / name);
    std::ofstream(where.playwright_browsers_path() / name / "INSTALLATION_COMPLETE");
    // A download that did not finish has no completion mark.
    if (std::string_view(name) == "chromium-1140") {
      fs::remove(where.playwright_browsers_path() / name / "INSTALLATION_COMPLETE");
    }
    auto opened = open_google_signin(*app, where);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), kBrowserNotInstalledYet);
  }
  // The nudge stays unseen because no window opened.
  EXPECT_FALSE(nudge_seen_in_memory());
  EXPECT_EQ(app->state_pushes.load(), 0u);
  EXPECT_FALSE(fs::exists(temp_.path() / "pid")) << "nothing started";
}

TEST_F(SetupCommands, TheSignInWindowStartsTheScriptOnSlotZerosProfileAndOutlivesTheCommand) {
  install_browser();
  fake_interpreter();
  // An empty file is enough, as the fake interpreter only echoes the path it is given.
  std::ofstream(*where.resource_dir / "sidecar" / "open_signin.py");
  ASSERT_TRUE(open_google_signin(*app, where));
  EXPECT_TRUE(nudge_seen_in_memory());
  EXPECT_TRUE(load_config().google_signin_nudge_seen) << "saved";
  EXPECT_EQ(app->state_pushes.load(), 1u);

  ASSERT_TRUE(wait_for_file(record));
  // The child gets two arguments, the script and the profile folder. Its browser path points into
  // the data folder, and the PYTHONPATH from SetUp is gone.
  EXPECT_THAT(read_lines(record),
              ElementsAre("arg=" + (*where.resource_dir / "sidecar" / "open_signin.py").string(),
                          "arg=" + (temp_.data_dir() / "browser-profile-0").string(),
                          "PLAYWRIGHT_BROWSERS_PATH=" + (temp_.data_dir() / "ms-playwright").string(),
                          "PYTHONNOUSERSITE=1", "PYTHONPATH=unset"));
  // Still running after the reply: the worker keeps no hold that would end it.
  ASSERT_TRUE(wait_for_file(temp_.path() / "pid"));
  const pid_t pid = std::stoi(read_lines(temp_.path() / "pid").at(0));
  EXPECT_EQ(::kill(pid, 0), 0);
  // Lets the script leave its loop. The `put` is needed: without it the statement would declare a
  // variable named `release` and create no file.
  std::ofstream(release).put('\n');
}

// The path does not exist, yet the command succeeds and hands it on as the first argument.
TEST_F(SetupCommands, ASignInScriptNamedByTheEnvironmentIsUsedUnchecked) {
  install_browser();
  fake_interpreter();
  where.env.push_back("SORVIN_OPEN_SIGNIN=/no/such/open_signin.py");
  // Created before the start, so the script ends as soon as it has written its record.
  std::ofstream(release).put('\n');
  ASSERT_TRUE(open_google_signin(*app, where));
  EXPECT_TRUE(nudge_seen_in_memory());
  ASSERT_TRUE(wait_for_file(record));
  EXPECT_EQ(read_lines(record).at(0), "arg=/no/such/open_signin.py");
}

TEST_F(SetupCommands, NoInterpreterNoWindow) {
  install_browser();
  // No resource folder at all and a folder without an interpreter give the same error. The browser
  // is installed, so that check is already passed.
  for (bool with_resources : {false, true}) {
    SCOPED_TRACE(with_resources);
    if (with_resources) {
      where.resource_dir = temp_.path() / "empty-resources";
    } else {
      where.resource_dir.reset();
    }
    auto opened = open_google_signin(*app, where);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), kCouldNotOpenSignin);
  }
  EXPECT_FALSE(nudge_seen_in_memory());
  EXPECT_EQ(app->state_pushes.load(), 0u);
}

}  // namespace
}  // namespace sorvin
