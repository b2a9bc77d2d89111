#include "app/startup.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "api/client.hpp"
#include "api/device.hpp"
#include "app/startup_harness.hpp"
#include "common/file_io.hpp"
#include "config/config.hpp"
#include "config/data_dir.hpp"
#include "crashlog/crash_marker.hpp"
#include "fake_backend.hpp"
#include "keychain/issued_credential.hpp"
#include "kit_files/kit_files.hpp"
#include "main_road.hpp"
#include "panel/unpair.hpp"
#include "portal/signing_in_hosts.hpp"
#include "portal/unlock.hpp"
#include "sidecar/pool.hpp"
#include "state/app.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "worker/device_token.hpp"

namespace sorvin {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// --- the command line and the settings' base URL ---

// A core of the worker, or another program of the person's reading its memory, would hold the device token:
// the process is made not dumpable unless a developer sets SORVIN_DUMPABLE=1. Each case runs in a child of
// its own, so the test program keeps its own setting.
TEST(ProgramEntry, TheProcessIsNotDumpableUnlessADeveloperAsks) {
  struct Case {
    std::optional<std::string> setting;
    int dumpable;
  };
  for (const Case& c : {Case{std::nullopt, 0}, Case{"yes", 0}, Case{"", 0}, Case{"1", 1}}) {
    SCOPED_TRACE(c.setting.value_or("(not set)"));
    test::ScopedEnv setting(std::string(kDumpableVariable), c.setting);
    const pid_t child = fork();
    if (child == 0) {
      make_not_dumpable();
      _exit(::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == c.dumpable ? 0 : 1);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
}

TEST(ProgramEntry, UninstallFlagTable) {
  struct Case {
    std::vector<std::string> args;
    bool cleanup;
  };
  const Case cases[] = {
      {{"sorvin-worker"}, false},
      {{"sorvin-worker", "--uninstall-cleanup"}, true},
      {{"sorvin-worker", "--verbose", "x", "--uninstall-cleanup"}, true},
      {{"--uninstall-cleanup"}, true},  // even as the program's own path
      {{"sorvin-worker", "--Uninstall-cleanup"}, false},
      {{"sorvin-worker", "--uninstall-cleanup "}, false},
      {{"sorvin-worker", "--uninstall-cleanup=1"}, false},
      {{"sorvin-worker", "-uninstall-cleanup"}, false},
      {{"sorvin-worker", std::string("--uninstall-cleanup\0", 20)}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(wants_uninstall_cleanup(c.args), c.cleanup) << ::testing::PrintToString(c.args);
  }
}

TEST(ProgramEntry, UninstallCleanupDeletesTheThreeCredentialsAndTouchesNothingElse) {
  test::TempDataDir temp;
  auto store = std::make_shared<test::FakeCredentialStore>();
  for (auto account : {kDeviceTokenAccount, kUserSessionAccount, kLockboxKeyAccount}) {
    store->put(kWorkerService, account, "secret");
  }
  store->put(portal_service(), "jobs.example.com", "{}");
  test::TrackedHelpers helpers;
  uninstall_cleanup(Keychain(store, real_clock(), Timings{}, helpers.starter()));
  helpers.join_all();

  EXPECT_EQ(store->size(), 1u);
  EXPECT_TRUE(store->peek(portal_service(), "jobs.example.com"));
  EXPECT_FALSE(fs::exists(temp.data_dir())) << "no data directory, no log file";
}

TEST(ProgramEntry, ApiBaseLosesEveryTrailingSlash) {
  EXPECT_EQ(api_base_url("https://api.example.com///"), "https://api.example.com");
  EXPECT_EQ(api_base_url("https://api.example.com/v1/"), "https://api.example.com/v1");
  EXPECT_EQ(api_base_url("https://api.example.com"), "https://api.example.com");
  EXPECT_EQ(api_base_url("///"), "");
  EXPECT_EQ(api_base_url(""), "");
}

// --- start-up up to the running loop ---

class StartUp : public ::testing::Test {
 protected:
  std::unique_ptr<Runtime> start() {
    RunDeps deps = h.deps();
    if (work) deps.work = work;
    auto runtime = start_worker(deps);
    if (!runtime) {
      ADD_FAILURE() << "start-up failed with " << runtime.error();
      return nullptr;
    }
    return std::move(*runtime);
  }
  test::RecordingShell& shell() { return *h.shell.load(); }

  test::StartupHarness h;
  std::function<StartupWork(const TaskInputs&)> work;
};

TEST_F(StartUp, BuildsTheDataDirectoryStateAndPoolFromTheSettings) {
  Config config = default_config();
  config.api_base = "http://127.0.0.1:9///";
  config.max_holds = 2;
  config.keep_awake = true;
  fs::create_directories(h.temp.data_dir());
  save_config(config);
  // A writer that died mid-write (no process has this id: above the kernel's limit).
  const fs::path stale = h.temp.data_dir() / "config.json.99999999.tmp";
  std::ofstream(stale) << "{\"api_base\":";
  test::ScopedEnv level("SORVIN_LOG", "DEBUG");
  std::optional<log::Level> installed_at;

  RunDeps deps = h.deps();
  deps.install_logger = [&](log::Level l) { installed_at = l; };
  auto runtime = start_worker(deps);
  ASSERT_TRUE(runtime);
  App& app = *(*runtime)->app;

  EXPECT_EQ(installed_at, log::Level::Debug);
  EXPECT_TRUE(fs::is_directory(h.temp.data_dir() / "resumes"));
  EXPECT_TRUE(fs::is_directory(h.temp.data_dir() / "shots"));
  EXPECT_FALSE(fs::exists(stale));
  {
    auto state = app.state->lock();
    EXPECT_EQ(state->client.base_url(), "http://127.0.0.1:9");
    EXPECT_FALSE(state->paired());
    EXPECT_EQ(state->phase, kPhaseUnpaired);
    EXPECT_EQ(state->config.max_holds, 2u);
    PoolGuard pool(app.pool->mutex);
    EXPECT_EQ(app.pool->pool.slots.size(), 3u);
    EXPECT_EQ(app.pool->pool.python, "");
    EXPECT_EQ(app.pool->pool.adapter, "");
    EXPECT_TRUE(app.pool->pool.reserve_last);
    EXPECT_EQ(app.pool->pool.free_slot.get(), state->free_slot.get())
        << "one flag for the pool and the state";
    EXPECT_TRUE(state->free_slot->load());
  }
  // The setting is recorded, but nothing keeps the computer awake before there is work.
  EXPECT_FALSE(app.awake->running());
  EXPECT_EQ(h.power->begun(), 0);
  ASSERT_EQ(h.contexts.size(), 1u);
  EXPECT_EQ(h.contexts[0].identifier, "app.sorvinlabs.worker");
  EXPECT_TRUE(shell().has_command_handler());
  EXPECT_TRUE(shell().has_window_event_handler());
}

TEST_F(StartUp, TheAppCarriesTheServicesAndReachesTheShellAndTheShutdown) {
  h.spawner->run_names({"shutdown"});
  auto runtime = start();
  ASSERT_TRUE(runtime);
  App& app = *runtime->app;
  EXPECT_EQ(&app.spawner, h.spawner.get());
  EXPECT_EQ(app.timings.keychain_read_deadline, h.timings.keychain_read_deadline);
  h.store->put(kWorkerService, kDeviceTokenAccount, "tok");
  EXPECT_TRUE(app.keychain.read_device_token()) << "the App's keychain is start-up's credential store";

  EXPECT_TRUE(app.emit_to_panel("panel-remeasure", nullptr));
  EXPECT_THAT(shell().calls(), Contains("emit(panel-remeasure, null)"));

  app.request_shutdown(true);
  EXPECT_TRUE(runtime->shutdown->exit_in_progress());
  EXPECT_THAT(shell().exit_requests(), ElementsAre(shell::kRestartExitCode));
}

// The push sleeps while the panel has what it would send only because start-up watches the folders its state
// looks at: a file put in the resume kit folder moves the shown generation on, as long as the worker runs.
TEST_F(StartUp, TheFoldersThePanelShowsAreWatchedForAsLongAsTheWorkerRuns) {
  auto runtime = start();
  ASSERT_TRUE(runtime);
  App& app = *runtime->app;
  EXPECT_TRUE(app.panel_disk_watched);
  std::filesystem::create_directories(resume_kit_dir());
  const auto changes = app.state->read()->changes;
  const std::uint64_t seen = changes->shown_generation();
  ASSERT_TRUE(write_file_atomic(resume_kit_dir() / "resume.pdf", "%PDF-1.4"));
  EXPECT_TRUE(changes->wait_shown_past(real_clock(), seen, std::chrono::steady_clock::now() + 20s, {}));
}

// The page asks for its password rows again when they change, not on a timer: the worker tells it, from
// start-up on, for as long as it runs.
TEST_F(StartUp, ThePageIsToldWhenItsPasswordRowsChangeForAsLongAsTheWorkerRuns) {
  auto runtime = start();
  ASSERT_TRUE(runtime);
  signing_in_hosts().add("acme.wd1.myworkdayjobs.com");
  signing_in_hosts().remove("acme.wd1.myworkdayjobs.com");
  const auto calls = shell().calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "emit(portal-rows-changed, null)"), 2);
  runtime.reset();
  // The worker gone, a change tells no one.
  signing_in_hosts().add("acme.wd1.myworkdayjobs.com");
  signing_in_hosts().remove("acme.wd1.myworkdayjobs.com");
}

TEST_F(StartUp, UnknownPanelCommandsAreAnsweredAsNotFound) {
  auto runtime = start();
  ASSERT_TRUE(runtime);
  auto reply = shell().invoke_command("no_such_thing", Json::object());
  ASSERT_TRUE(reply);
  ASSERT_FALSE(*reply);
  EXPECT_EQ(reply->error(), "Command no_such_thing not found");
}

// The reveal and put-back ask the person through the shell's password dialog; a shell without one (the
// headless shell) gets a check that never shows a password.
TEST_F(StartUp, TheUnlockCheckAsksThroughTheShellsPasswordDialogOrFailsClosedWithoutOne) {
  class RecordingPrompt final : public PasswordPrompt {
   public:
    Answer ask(std::string_view message, bool) override {
      std::lock_guard lock(mu);
      asked.emplace_back(message);
      return Answer{Status::Cancelled, {}};
    }
    std::mutex mu;
    std::vector<std::string> asked;
  };
  auto prompt = std::make_shared<RecordingPrompt>();
  for (const bool with_dialog : {true, false}) {
    SCOPED_TRACE(with_dialog ? "with a dialog" : "without one");
    test::StartupHarness harness;
    if (with_dialog)
      harness.configure_shell = [&](test::RecordingShell& s) { s.set_password_prompt(prompt); };
    RunDeps deps = harness.deps();
    auto runtime = start_worker(deps);
    ASSERT_TRUE(runtime);
    const App::UnlockService unlock = (*runtime)->app->unlock_check();
    ASSERT_TRUE(unlock.check);
    const VerifyResult result = unlock.check->check(kRevealMessage);
    if (with_dialog) {
      ASSERT_TRUE(result);
      EXPECT_EQ(*result, VerifyOutcome::Cancelled);
      EXPECT_THAT(prompt->asked, ElementsAre(kRevealMessage));
    } else {
      EXPECT_EQ(result, VerifyResult(std::unexpected(std::string(kDialogUnavailable))));
    }
  }
}

// A spawner that notes, for each task, how many shell operations had happened before it started.
class TimelineSpawner final : public Spawner {
 public:
  explicit TimelineSpawner(std::function<std::size_t()> shell_calls) : shell_calls_(std::move(shell_calls)) {}
  bool spawn(std::string name, Task) override {
    started.emplace_back(std::move(name), shell_calls_());
    return true;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (auto& s : started) out.push_back(s.first);
    return out;
  }
  std::vector<std::pair<std::string, std::size_t>> started;

 private:
  std::function<std::size_t()> shell_calls_;
};

StartupWork three_tasks(const TaskInputs& in) {
  EXPECT_NE(in.app, nullptr);
  EXPECT_NE(in.add_resume_item, nullptr) << "the tray's item reaches the tasks";
  EXPECT_NE(in.tray_icon, nullptr) << "and so does its icon";
  StartupWork work;
  for (const char* name : {"first", "second", "third"}) work.tasks.push_back({name, [](std::stop_token) {}});
  work.lock_key_check = NamedTask{"lock-key", [](std::stop_token) {}};
  return work;
}

TEST_F(StartUp, SetupOrderWhenPairedAndWhenNot) {
  for (bool paired : {true, false}) {
    SCOPED_TRACE(paired ? "paired" : "not paired");
    test::StartupHarness harness;
    if (paired) harness.store->put(kWorkerService, kDeviceTokenAccount, "device-token-1");
    Config config = default_config();
    config.panel_position = PanelPosition{100, 200};
    fs::create_directories(harness.temp.data_dir());
    save_config(config);

    auto spawner = std::make_shared<TimelineSpawner>([&] { return harness.shell.load()->calls().size(); });
    RunDeps deps = harness.deps();
    deps.spawner = spawner;
    deps.work = three_tasks;
    auto runtime = start_worker(deps);
    ASSERT_TRUE(runtime);
    auto calls = harness.shell.load()->calls();

    // Position, tray, tasks, paired check, the panel's held first show, then the late wait when not paired.
    if (paired) {
      EXPECT_THAT(spawner->names(), ElementsAre("first", "second", "third", "lock-key", "panel-first-show"));
    } else {
      EXPECT_THAT(spawner->names(),
                  ElementsAre("first", "second", "third", "panel-first-show", "await-keychain"));
    }
    const auto index_of = [&](std::string_view call) {
      return static_cast<std::size_t>(std::find(calls.begin(), calls.end(), call) - calls.begin());
    };
    const std::size_t moved = index_of("main.set_position(100, 200)");
    const std::size_t tray = index_of("build_tray(sorvin)");
    ASSERT_LT(tray, calls.size()) << ::testing::PrintToString(calls);
    EXPECT_LT(moved, index_of("build_menu_item(pause, Pause, enabled)"));
    EXPECT_LT(moved, tray);
    EXPECT_GT(spawner->started[0].second, tray) << "tasks start after the tray";
    EXPECT_EQ(index_of("main.show"), calls.size()) << "nothing is shown before the page has measured itself";

    // The page's first height: the window takes it, then is shown and focused; later heights only resize it.
    for (const int height : {420, 500}) {
      auto reply = harness.shell.load()->invoke_command("set_panel_height", Json{{"height", height}});
      ASSERT_TRUE(reply && *reply) << height;
    }
    calls = harness.shell.load()->calls();
    const std::size_t sized = index_of("main.set_size(360x420)");
    const std::size_t shown = index_of("main.show");
    const std::size_t focused = index_of("main.set_focus");
    ASSERT_LT(focused, calls.size()) << ::testing::PrintToString(calls);
    EXPECT_LT(sized, shown);
    EXPECT_LT(shown, focused);
    EXPECT_LT(focused, index_of("main.set_size(360x500)"));
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "main.show"), 1);
    EXPECT_EQ((*runtime)->app->state->lock()->paired(), paired);
  }
}

// A page that never measures itself still gets its window once the wait for it ends; a hide or a tray click
// before then is the last word, and the held show never comes.
TEST_F(StartUp, TheHeldFirstShowComesAfterTheWaitUnlessTheProgramShowedOrHidTheWindowMeanwhile) {
  const std::vector<std::string> befores = {"nothing", "hide_panel", "tray click"};
  for (const std::string& before : befores) {
    SCOPED_TRACE(before);
    test::StartupHarness harness;
    harness.timings.panel_first_show_wait = 0ms;  // the wait is over when the task is run
    auto& spawner = harness.spawner;
    RunDeps deps = harness.deps();
    auto runtime = start_worker(deps);
    ASSERT_TRUE(runtime);
    test::RecordingShell& recorded = *harness.shell.load();
    if (before == "hide_panel") {
      auto reply = recorded.invoke_command("hide_panel", Json::object());
      ASSERT_TRUE(reply && *reply);
    } else if (before == "tray click") {
      recorded.click_tray(shell::TrayIconEvent{shell::MouseButton::Left, shell::ButtonState::Up});
    }
    auto calls = recorded.calls();
    const auto shows_before = std::count(calls.begin(), calls.end(), "main.show");
    ASSERT_THAT(spawner->names(), Contains("panel-first-show"));
    spawner->take("panel-first-show")();
    calls = recorded.calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "main.show") - shows_before,
              before == "nothing" ? 1 : 0);
    auto reply = recorded.invoke_command("set_panel_height", Json{{"height", 400}});
    ASSERT_TRUE(reply && *reply);
    calls = recorded.calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "main.show") - shows_before, before == "nothing" ? 1 : 0)
        << "the page's first height comes too late to show it again";
  }
}

TEST_F(StartUp, TheProgramsOwnTaskListInOrder) {
  auto runtime = start();
  ASSERT_TRUE(runtime);
  EXPECT_THAT(h.spawner->names(),
              ElementsAre("engine-startup", "session-refresh", "heartbeat", "update-check", "pull-loop",
                          "hold-decision-loop", "ack-loop", "job-loop", "handoff-wait-task",
                          "needs-you-refresher", "tray-refresh", "panel-first-show", "await-keychain"));
}

TEST_F(StartUp, ASavedPositionOffEveryMonitorIsNotRestored) {
  Config config = default_config();
  config.panel_position = PanelPosition{1920, 5};  // one pixel right of the only work area
  fs::create_directories(h.temp.data_dir());
  save_config(config);
  test::LogCapture logs;
  auto runtime = start();
  ASSERT_TRUE(runtime);
  EXPECT_THAT(shell().calls_starting_with("main.set_position(1920"), IsEmpty());
  EXPECT_EQ(logs.count("saved panel position (1920, 5) is off every current monitor; keeping the default"),
            1);
}

// A first start has no saved position: the panel goes inside the work area from wherever the window system
// put it, and nothing says it was off-screen; a saved one that drifted off-screen is still reported.
TEST_F(StartUp, AFirstStartPlacesThePanelWithoutCallingItOffScreen) {
  h.configure_shell = [](test::RecordingShell& s) { s.set_window_geometry("main", {0, 0}, {360, 640}); };
  test::LogCapture logs;
  auto runtime = start();
  ASSERT_TRUE(runtime);
  auto shown = shell().invoke_command("set_panel_height", Json{{"height", 400}});  // the page's first height
  ASSERT_TRUE(shown && *shown);
  EXPECT_THAT(shell().calls(), Contains("main.set_position(8, 8)"));
  EXPECT_EQ(logs.count("panel was off-screen"), 0);
}

// --- the credential store that answers late ---

class LateCredentials : public StartUp {
 protected:
  void SetUp() override {
    h.timings.keychain_read_deadline = 50ms;
    h.store->put(kWorkerService, kDeviceTokenAccount, "late-device-token");
    h.store->hang(test::FakeCredentialStore::Op::Read);
  }
};

TEST_F(LateCredentials, TheLateAnswerReachesSetupAndPairsTheWorker) {
  test::LogCapture logs;
  auto runtime = start();
  ASSERT_TRUE(runtime);
  App& app = *runtime->app;
  EXPECT_EQ(logs.count("the keychain did not answer in"), 1);
  EXPECT_FALSE(app.state->lock()->paired()) << "start-up did not wait for the store";
  ASSERT_THAT(h.spawner->names(), Contains("await-keychain"));

  std::thread late(h.spawner->take("await-keychain"));
  std::this_thread::sleep_for(20ms);
  h.store->release();
  late.join();

  {
    auto state = app.state->lock();
    ASSERT_TRUE(state->paired());
    EXPECT_EQ(state->client.device_token()->view(), "late-device-token");
    EXPECT_EQ(state->phase, kPhaseIdle);
  }
  EXPECT_EQ(logs.count("the keychain answered after start-up; this device is paired"), 1);
  EXPECT_THAT(h.spawner->names(), Contains("pull-config")) << "the account's settings are pulled";
  EXPECT_EQ(app.state_pushes.load(), 1u);
  auto calls = shell().calls();
  EXPECT_EQ(calls.back(), "main.hide") << "the panel is hidden";
  // The page's first height, after that: the hidden panel is not shown for it.
  auto reply = shell().invoke_command("set_panel_height", Json{{"height", 400}});
  ASSERT_TRUE(reply && *reply);
  EXPECT_THAT(shell().calls(), Not(Contains("main.show")));
}

TEST_F(LateCredentials, APairingMadeMeanwhileIsKept) {
  test::LogCapture logs;
  auto runtime = start();
  ASSERT_TRUE(runtime);
  App& app = *runtime->app;
  app.state->lock()->client.set_device_token(SecretString(std::string_view("paired-from-the-panel")));

  std::thread late(h.spawner->take("await-keychain"));
  h.store->release();
  late.join();

  EXPECT_EQ(app.state->lock()->client.device_token()->view(), "paired-from-the-panel");
  EXPECT_FALSE(logs.contains("the keychain answered after start-up"));
  EXPECT_EQ(app.state_pushes.load(), 0u);
  EXPECT_THAT(h.spawner->names(), Not(Contains("pull-config")));
  EXPECT_THAT(shell().calls(), Not(Contains("main.hide")));
}

// A locked keyring says nothing of the pairing: the worker waits for it, says once (log and pairing screen)
// what the person can do, asks again without deleting anything, and takes the pairing up once unlocked. The
// same when the unlock prompt is declined only after the start-up read gave up waiting.
TEST_F(StartUp, ALockedKeyringIsWaitedForAndSaidOnceNeverTakenForNoPairing) {
  for (const bool answered_late : {false, true}) {
    SCOPED_TRACE(answered_late ? "declined after the start-up read gave up" : "locked at start");
    test::StartupHarness harness;
    harness.timings.keychain_read_deadline = 50ms;
    harness.timings.keychain_locked_recheck = 5ms;
    harness.store->put(kWorkerService, kDeviceTokenAccount, "sdt_locked_away");
    harness.store->fail(test::FakeCredentialStore::Op::Read,
                        CredentialError{CredentialError::Kind::Locked, "the keyring is locked"});
    if (answered_late) harness.store->hang(test::FakeCredentialStore::Op::Read);
    test::LogCapture logs;
    RunDeps deps = harness.deps();
    auto started = start_worker(deps);
    ASSERT_TRUE(started);
    App& app = *(*started)->app;
    EXPECT_FALSE(app.state->lock()->paired());
    ASSERT_THAT(harness.spawner->names(), Contains("await-keychain"));
    std::thread waiting(harness.spawner->take("await-keychain"));
    if (answered_late) harness.store->release();

    const auto reads = [&] { return harness.store->calls_of(test::FakeCredentialStore::Op::Read).size(); };
    const std::size_t reads_before = reads();
    ASSERT_TRUE(test::eventually([&] { return reads() >= reads_before + 3; })) << "asked again";
    {
      auto state = app.state->lock();
      EXPECT_FALSE(state->paired());
      EXPECT_EQ(state->pairing_error, std::optional<std::string>(kKeyringLockedCode));
    }
    EXPECT_EQ(logs.count("Unlock your keyring so Sorvin can use this computer's pairing"), 1);
    EXPECT_EQ(app.state_pushes.load(), 1u);

    harness.store->clear_failures();  // the person unlocks it
    waiting.join();
    {
      auto state = app.state->lock();
      ASSERT_TRUE(state->paired());
      EXPECT_EQ(state->client.device_token()->view(), "sdt_locked_away");
      EXPECT_FALSE(state->pairing_error);
    }
    EXPECT_TRUE(logs.contains("the keyring was unlocked"));
    EXPECT_TRUE(harness.store->calls_of(test::FakeCredentialStore::Op::Remove).empty());
    EXPECT_EQ(harness.store->peek(kWorkerService, kDeviceTokenAccount), "sdt_locked_away");
    EXPECT_FALSE(unpair_on_record());
  }
}

TEST_F(StartUp, AnEmptyAnswerAtStartIsReadOnceMoreByTheSetupTask) {
  auto runtime = start();  // the store has no token yet: answered in time, with none
  ASSERT_TRUE(runtime);
  EXPECT_FALSE(runtime->app->state->lock()->paired());
  h.store->put(kWorkerService, kDeviceTokenAccount, "stored-meanwhile");
  h.spawner->take("await-keychain")();
  EXPECT_TRUE(runtime->app->state->lock()->paired());
}

TEST_F(StartUp, ATokenAnUnpairCouldNotDeleteIsDeletedAgainAndRevokedAtTheNextStartNeverUsed) {
  test::ScopedEnv no_proxy("no_proxy", "127.0.0.1,localhost,::1");
  test::ScopedEnv no_proxy_upper("NO_PROXY", "127.0.0.1,localhost,::1");
  auto fake = fake::FakeBackend::start();
  ASSERT_NE(fake, nullptr);
  auto road = fake::MainRoad::install(*fake);
  fs::create_directories(h.temp.data_dir());
  Config config = default_config();
  config.api_base = fake->url();
  save_config(config);
  std::string token;
  {
    BackendClient paired_by(fake->url(), std::string("anon"), std::make_shared<HttpClient>(Timings{}));
    auto paired = post_pair(paired_by, "123456", "desk");
    ASSERT_TRUE(paired);
    token = paired->device_token;
  }
  h.store->put(kWorkerService, kDeviceTokenAccount, issued_credential_value(fake->url(), token).view());

  {
    auto runtime = start();
    ASSERT_TRUE(runtime);
    ASSERT_TRUE(runtime->app->state->lock()->paired());
    // The keyring refuses the delete (a dismissed prompt) and the revoke does not reach the backend (its
    // task never runs, as when the backend is offline).
    h.store->fail(test::FakeCredentialStore::Op::Remove,
                  CredentialError{CredentialError::Kind::Failed, "the prompt was dismissed"});
    EXPECT_EQ(unpair_this_computer(*runtime->app, false), Json(nullptr));
    EXPECT_FALSE(runtime->app->state->lock()->paired());
    EXPECT_EQ(h.store->peek(kWorkerService, kDeviceTokenAccount),
              std::optional<std::string>(issued_credential_value(fake->url(), token).view()));
    EXPECT_TRUE(fs::exists(data_dir() / kUnpairRecordFile)) << "the unpair is on disk before it replies";
  }
  ASSERT_EQ(road->device_tokens(), std::vector<std::string>{token});

  // The next start: the token is found, and neither used nor kept.
  h.store->clear_failures();
  h.spawner = std::make_shared<test::RecordingSpawner>();
  test::LogCapture logs;
  auto runtime = start();
  ASSERT_TRUE(runtime);
  EXPECT_FALSE(runtime->app->state->lock()->paired());
  EXPECT_EQ(runtime->app->state->lock()->phase, kPhaseUnpaired);
  EXPECT_EQ(h.store->peek(kWorkerService, kDeviceTokenAccount), std::nullopt);
  EXPECT_TRUE(logs.contains("a device token was still stored after this computer was unpaired"));
  ASSERT_THAT(h.spawner->names(), Contains("unpair-revoke"));
  h.spawner->take("unpair-revoke")();
  EXPECT_THAT(road->device_tokens(), IsEmpty());
  // The setup task that reads the store again for an unpaired worker does not take it up either.
  ASSERT_THAT(h.spawner->names(), Contains("await-keychain"));
  h.store->put(kWorkerService, kDeviceTokenAccount,
               issued_credential_value(fake->url(), token).view());  // as if it had come back
  h.spawner->take("await-keychain")();
  EXPECT_FALSE(runtime->app->state->lock()->paired());
  EXPECT_EQ(h.store->peek(kWorkerService, kDeviceTokenAccount), std::nullopt);
  road->stop();
  fake->stop();
}

TEST_F(StartUp, TheBuiltClientStoresARotatedRefreshToken) {
  auto runtime = start();
  ASSERT_TRUE(runtime);
  // Every copy shares the session slot, so the writer installed here serves every task's copy.
  const BackendClient client = runtime->app->state->lock()->client;
  const RefreshTokenWriter writer = client.session()->token_writer();
  ASSERT_TRUE(writer) << "without a writer the next start sends a spent token";
  ASSERT_TRUE(writer(SecretString(std::string("rotated-refresh"))));
  // Kept with the address of the backend that issued it.
  EXPECT_EQ(h.store->peek(kWorkerService, kUserSessionAccount),
            std::string(issued_credential_value(client.base_url(), "rotated-refresh").view()));
}

// The stored device token is taken up only when the settings name the backend that issued it; a pairing
// stored before addresses were kept counts as the settings' address's, where the earlier release sent it.
// Another address starts on the pairing screen, saying why, and the stored pairing is kept, neither sent nor
// deleted.
TEST_F(StartUp, TheStoredTokenIsTakenUpOnlyForTheBackendThatIssuedIt) {
  const std::string other = "https://api.other.example";
  const std::string broken = R"({"token":"sdt_1"})";
  const struct {
    const char* name;
    std::string api_base;
    std::string stored;
    bool paired;
    std::optional<std::string> pairing_error;
  } cases[] = {
      {"issued by the settings' backend", other + "/",
       std::string(issued_credential_value(other, "sdt_1").view()), true, std::nullopt},
      {"issued by another backend", backend_address(SORVIN_DEFAULT_API_BASE),
       std::string(issued_credential_value(other, "sdt_1").view()), false, std::string(kPairedElsewhereCode)},
      {"issued by a loopback port that is not the settings'", "http://127.0.0.1:2",
       std::string(issued_credential_value("http://127.0.0.1:1", "sdt_1").view()), false,
       std::string(kPairedElsewhereCode)},
      {"stored before addresses were kept, default backend", SORVIN_DEFAULT_API_BASE, "sdt_1", true,
       std::nullopt},
      // The earlier release sent it to the settings' address, whatever the build's default.
      {"stored before addresses were kept, another backend", other + "/", "sdt_1", true, std::nullopt},
      {"a broken record", other, broken, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::StartupHarness harness;
    harness.store->put(kWorkerService, kDeviceTokenAccount, c.stored);
    fs::create_directories(harness.temp.data_dir());
    Config config = default_config();
    config.api_base = c.api_base;
    save_config(config);
    test::LogCapture logs;
    RunDeps deps = harness.deps();
    auto runtime = start_worker(deps);
    ASSERT_TRUE(runtime);
    App& app = *(*runtime)->app;
    if (!c.paired) {
      // The setup task that reads the store again for an unpaired worker does not take it up either.
      ASSERT_THAT(harness.spawner->names(), Contains("await-keychain"));
      harness.spawner->take("await-keychain")();
    }
    {
      auto state = app.state->lock();
      EXPECT_EQ(state->paired(), c.paired);
      if (c.paired) {
        EXPECT_EQ(state->client.device_token()->view(), "sdt_1");
      }
      EXPECT_EQ(state->pairing_error, c.pairing_error);
    }
    EXPECT_EQ(logs.count("this computer is paired with another backend"), c.pairing_error ? 1 : 0);
    EXPECT_EQ(harness.store->peek(kWorkerService, kDeviceTokenAccount), c.stored)
        << "the stored pairing is kept";
    EXPECT_THAT(harness.spawner->names(), Not(Contains("unpair-revoke")));
  }
}

// --- the four start-up failures ---

struct FatalCase {
  const char* name;
  std::function<void(RunDeps&, test::StartupHarness&)> arrange;
  const char* stderr_text;
};

void PrintTo(const FatalCase& c, std::ostream* os) {
  *os << c.name;
}

class StartUpFailure : public ::testing::TestWithParam<FatalCase> {};

TEST_P(StartUpFailure, ReportsAndExitsWith101BeforeAnyTaskStarts) {
  const FatalCase& c = GetParam();
  test::StartupHarness h;
  RunDeps deps = h.deps();
  c.arrange(deps, h);
  ::testing::internal::CaptureStderr();
  const int code = run(std::move(deps));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(code, 101);
  EXPECT_THAT(h.exit_codes(), ElementsAre(101));
  EXPECT_THAT(err, HasSubstr(c.stderr_text));
  EXPECT_THAT(h.spawner->names(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StartUpFailure,
    ::testing::Values(
        FatalCase{"HttpClient",
                  [](RunDeps& d, test::StartupHarness&) {
                    d.build_http_client = [](const Timings&) {
                      return std::expected<std::shared_ptr<const HttpClient>, std::string>(
                          std::unexpected("no transfer handle"));
                    };
                  },
                  "could not build the HTTP client: no transfer handle"},
        FatalCase{"ContextThread",
                  [](RunDeps& d, test::StartupHarness&) {
                    d.run_context_thread = [](std::string_view, std::size_t, const std::function<void()>&) {
                      return std::expected<shell::ThreadOutcome, shell::ThreadStartError>(
                          std::unexpected(shell::ThreadStartError{11, "Resource temporarily unavailable"}));
                    };
                  },
                  "unable to create thread with 8MiB stack: Resource temporarily unavailable"},
        FatalCase{"ContextFails",
                  [](RunDeps& d, test::StartupHarness&) {
                    d.build_app_context = []() -> AppContext { throw std::runtime_error("assets missing"); };
                  },
                  "the generated application context failed while it was being created"},
        FatalCase{"TrayCannotBeBuilt",
                  [](RunDeps&, test::StartupHarness& h) {
                    h.configure_shell = [](test::RecordingShell& s) { s.fail("build_tray", "no tray host"); };
                  },
                  "error while building the Sorvin worker: no tray host"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- the whole road: start, run, an exit request, the shutdown, the exit ---

TEST(RunLoop, AnExitRequestFromOutsideRunsTheShutdownAndExitsWithZero) {
  test::StartupHarness h;
  h.spawner->run_names({"shutdown"});
  test::LogCapture logs;
  RunDeps deps = h.deps();
  deps.work = [](const TaskInputs&) { return StartupWork{}; };
  int code = -1;
  std::thread worker([&] { code = run(std::move(deps)); });
  // Two requests, as from two signals: one shutdown. The shell exists before its loop runs, and a request
  // made before then is refused, so the first is repeated until the loop takes it.
  while (h.shell.load() == nullptr) std::this_thread::yield();
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds{60};
  bool taken = false;
  while (!(taken = h.shell.load()->request_exit_from_system().has_value()) &&
         std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds{1});
  }
  EXPECT_TRUE(taken);
  EXPECT_TRUE(h.shell.load()->request_exit_from_system());
  worker.join();  // on every path, so a failure above never leaves the thread joinable

  EXPECT_EQ(code, 0);
  EXPECT_THAT(h.exit_codes(), ElementsAre(0));
  EXPECT_EQ(logs.count("shutting down: closing every held browser"), 1);
  EXPECT_EQ(logs.count("shutdown complete"), 1);
  EXPECT_FALSE(logs.contains("system quit"));
  EXPECT_FALSE(read_crash_marker());
  h.spawner->join_running();
}

}  // namespace
}  // namespace sorvin
