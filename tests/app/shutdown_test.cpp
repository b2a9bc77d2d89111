// The shutdown: exit requests, one shutdown per process, the locks' bounded waits, keep-awake off, the
// engines drained (obedient, stubborn and on loan), the restart, and the watchdog.
#include "app/shutdown.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/client.hpp"
#include "api/http.hpp"
#include "config/config.hpp"
#include "crashlog/panic.hpp"
#include "keychain/keychain.hpp"
#include "sidecar/engine_groups.hpp"
#include "sidecar/pool.hpp"
#include "state/app.hpp"
#include "state/app_state.hpp"
#include "support/eventually.hpp"
#include "support/fake_credential_store.hpp"
#include "support/log_capture.hpp"
#include "support/recording_power_request.hpp"
#include "support/recording_shell.hpp"
#include "support/recording_spawner.hpp"
#include "support/temp_data_dir.hpp"

namespace sorvin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::eventually;
using test::process_gone;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// What the process control was asked to do.
struct ProcessRecord {
  // Both callbacks capture this, so the record must outlive whatever holds the returned control.
  // Neither ends nor replaces the process: they note the call and return, so code after an exit
  // call goes on running in a test.
  ProcessControl control() {
    return ProcessControl{[this](int code) {
                            std::lock_guard lock(mu);
                            exits.push_back(code);
                          },
                          [this](const std::vector<std::string>& args) {
                            std::lock_guard lock(mu);
                            relaunches.push_back(args);
                          }};
  }
  // Returns a copy made under the lock, so a test can poll it while a watchdog thread is still
  // adding to the list.
  std::vector<int> exit_codes() const {
    std::lock_guard lock(mu);
    return exits;
  }
  std::vector<std::vector<std::string>> relaunched() const {
    std::lock_guard lock(mu);
    return relaunches;
  }
  mutable std::mutex mu;
  std::vector<int> exits;
  std::vector<std::vector<std::string>> relaunches;
};

class ShutdownTest : public ::testing::Test {
 protected:
  // A test that needs other deadlines changes them before make_app, which hands them to the engine
  // starter, the App and the Shutdown.
  ShutdownTest() {
    timings.shutdown_state_lock_wait = 300ms;
    timings.shutdown_pool_lock_wait = 300ms;
    timings.shutdown_engines_deadline = 600ms;
    timings.shutdown_kill_wait = 2s;
    timings.engine_shutdown_write = 1s;
    timings.engine_ready_wait = 20s;  // safety net only
  }
  // The destructor body runs before any member is destroyed, so a task still running here can go
  // on using the App and the Shutdown while it is joined.
  ~ShutdownTest() override { spawner.join_running(); }

  // An App whose pool runs stand-in engines as told by `scenario`, and its shutdown.
  void make_app(std::size_t slots, const Json& scenario = Json::object()) {
    // The stream is a temporary, closed at the end of this statement, so the scenario is complete
    // on disk before any engine can read it.
    std::ofstream(root / "scenario.json") << dump_json(scenario);
    EngineLocations loc;
    loc.env = {"PATH=/usr/bin:/bin", "STANDIN_ENGINE_SCENARIO=" + (root / "scenario.json").string()};
    loc.data_dir = temp.data_dir();
    AppState state(default_config(), BackendClient("http://127.0.0.1:9", std::nullopt, http),
                   real_clock().steady_now());
    // Built while state still owns its free_slot flag: the pool gets the same flag as the App, and
    // state is moved away just below.
    auto pool = make_shared_pool(build_sidecar_pool(STANDIN_ENGINE, (root / "adapter.py").string(),
                                                    (root / "engine").string(), slots, state.free_slot),
                                 sidecar_starter(std::move(loc), real_clock(), timings));
    auto awake = std::make_shared<KeepAwakeCell>(power, real_clock());
    app = std::make_unique<App>(std::move(state), std::move(pool), std::move(awake),
                                AppServices{Keychain(store), &spawner, &real_clock(), timings});
    shutdown = std::make_unique<Shutdown>(*app, shell, spawner, real_clock(), timings, process.control(),
                                          std::vector<std::string>{"sorvin-worker", "--again"});
  }

  // Takes the pool lock itself, so call it without holding that lock. Gives -1 for a slot with no
  // sidecar in it; an index past the last slot throws from at().
  pid_t slot_pid(unsigned i) {
    PoolGuard lock(app->pool->mutex);
    auto& s = app->pool->pool.slots.at(i).sidecar;
    return s ? s->pid() : -1;
  }

  test::TempDataDir temp;
  fs::path root = temp.path();
  Timings timings;
  std::shared_ptr<const HttpClient> http = std::make_shared<const HttpClient>(Timings{});
  std::shared_ptr<test::RecordingPowerRequest> power = std::make_shared<test::RecordingPowerRequest>();
  test::RecordingShell shell;
  ProcessRecord process;
  std::shared_ptr<test::FakeCredentialStore> store = std::make_shared<test::FakeCredentialStore>();
  std::unique_ptr<App> app;
  // After the App: stopped and joined before it, as start-up orders them.
  test::RecordingSpawner spawner;
  // Declared last and so destroyed first: its watchdog is stopped while the App, the shell and the
  // process record it may use still exist.
  std::unique_ptr<Shutdown> shutdown;
};

TEST_F(ShutdownTest, ObedientStubbornAndLoanedEnginesAllEndAndTheWorkerExitsWithZero) {
  // The engine of slot 1 ignores both the shutdown line and the end of its input.
  make_app(3, Json{{"ports", {{"9434", {{"on_shutdown", "ignore"}, {"on_eof", "ignore"}}}}}});
  // The test relies on where the claims land: p0 on slot 0 (obedient), p1 on slot 1 (stubborn) and
  // h2 on slot 2, the one loaned out below.
  ASSERT_TRUE(claim_slot(*app->pool, "p0", false));
  ASSERT_TRUE(claim_slot(*app->pool, "p1", false));
  ASSERT_TRUE(claim_slot(*app->pool, "h2", true));
  // Read before the loan, because slot_pid sees only a sidecar that is in its slot.
  std::vector<pid_t> pids = {slot_pid(0), slot_pid(1), slot_pid(2)};
  auto loan = loan_sidecar(app->pool, 2);  // a fill is running on slot 2
  ASSERT_TRUE(loan);
  app->awake->set_wanted(true);
  app->awake->set_busy(true);
  // Without this wait the later check for no active request could pass although keep-awake had
  // never been on.
  ASSERT_TRUE(power->wait_active(1));

  test::LogCapture logs;
  const auto t0 = std::chrono::steady_clock::now();
  shutdown->shutdown_task(false);
  const auto took = std::chrono::steady_clock::now() - t0;

  // Slot 1 never leaves by itself, so the drain must last the full 600ms before the kill. Staying
  // under the watchdog's delay shows that the shutdown ended by its own means.
  EXPECT_GE(took, timings.shutdown_engines_deadline) << "the stubborn engine was waited for";
  EXPECT_LT(took, timings.shutdown_watchdog);
  EXPECT_EQ(logs.count("shutting down: closing every held browser"), 1);
  // One line for three engines: the obedient one leaves in time, and the loaned one is not
  // reported as late.
  EXPECT_EQ(logs.count("a sidecar did not exit by the shutdown deadline; killing it"), 1);
  EXPECT_EQ(logs.count("shutdown complete"), 1);
  EXPECT_THAT(shell.exit_requests(), ElementsAre(0));
  EXPECT_TRUE(shutdown->exit_in_progress());
  EXPECT_TRUE(app->state->lock()->shutting_down);
  EXPECT_TRUE(power->wait_active(0)) << "keep-awake is off";
  EXPECT_FALSE(app->awake->running());
  // A killed process may take a moment to disappear, so each pid is polled rather than checked
  // once.
  for (pid_t pid : pids) EXPECT_TRUE(eventually([&] { return process_gone(pid); })) << pid;
  {
    PoolGuard lock(app->pool->mutex);
    for (auto& slot : app->pool->pool.slots) {
      EXPECT_FALSE(slot.sidecar);
      EXPECT_FALSE(slot.pick);
    }
    // The loan was still out during the whole shutdown, so its engine was ended under its user,
    // and the slot records that. The loan is given back only after this check.
    EXPECT_TRUE(app->pool->pool.slots[2].killed_while_in_use);
  }
  EXPECT_TRUE(app->state->lock()->free_slot->load());
  give_back(std::move(*loan));

  // The shutdown's own exit request and the exit pass without a word.
  EXPECT_EQ(shell.run_pending([&](shell::RunEvent& e) { shutdown->run_event_handler(e); }), 0);
  EXPECT_FALSE(logs.contains("system quit"));
  EXPECT_THAT(spawner.names(), IsEmpty());
  shutdown.reset();  // stops the watchdog, which never fired
  EXPECT_THAT(process.exit_codes(), IsEmpty());
}

// Whichever thread comes second must return without a second drain or exit request. Each message
// and the exit code therefore appear once, though both calls complete.
TEST_F(ShutdownTest, TwoQuitsAtOnceShutDownOnce) {
  make_app(2);
  test::LogCapture logs;
  std::thread a([&] { shutdown->shutdown_task(false); });
  std::thread b([&] { shutdown->shutdown_task(false); });
  a.join();
  b.join();
  EXPECT_EQ(logs.count("shutting down: closing every held browser"), 1);
  EXPECT_EQ(logs.count("shutdown complete"), 1);
  EXPECT_THAT(shell.exit_requests(), ElementsAre(0));
}

TEST_F(ShutdownTest, AStateHeldElsewhereIsWaitedForBrieflyThenLeftAlone) {
  make_app(2);
  test::LogCapture logs;
  std::thread holder;
  std::mutex mu;
  std::condition_variable cv;
  bool held = false;
  bool done = false;
  // The holder keeps the state lock until its lambda returns; waiting on cv releases only mu. The
  // held flag makes sure the lock is taken before the shutdown starts, as otherwise the shutdown
  // could win the race and never have to wait.
  holder = std::thread([&] {
    auto state = app->state->lock();
    std::unique_lock lock(mu);
    held = true;
    cv.notify_all();
    cv.wait(lock, [&] { return done; });
  });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return held; });
  }
  const auto t0 = std::chrono::steady_clock::now();
  shutdown->shutdown_task(false);
  // Only the lower bound is checked: the shutdown must spend its full 300ms trying for the state
  // before it goes on.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, timings.shutdown_state_lock_wait);
  {
    std::lock_guard lock(mu);
    done = true;
  }
  cv.notify_all();
  // Joined before the state is read below, since that read needs the lock the holder has until it
  // ends.
  holder.join();
  // The flag is set under the state lock, which the shutdown never got, so it stays false while
  // the remaining steps still run to the exit request.
  EXPECT_FALSE(app->state->lock()->shutting_down);
  EXPECT_EQ(logs.count("shutdown complete"), 1);
  EXPECT_THAT(shell.exit_requests(), ElementsAre(0));
}

TEST_F(ShutdownTest, APoolHeldElsewhereIsReportedAndTheWorkerStillExits) {
  make_app(2);
  ASSERT_TRUE(claim_slot(*app->pool, "p0", false));
  // Read before the pool is locked below, because slot_pid takes the same lock.
  const pid_t pid = slot_pid(0);
  test::LogCapture logs;
  {
    PoolGuard held(app->pool->mutex);
    // The shutdown needs a thread of its own, as this one owns the pool lock. Joining inside the
    // block keeps the lock held until the shutdown has returned.
    std::thread t([&] { shutdown->shutdown_task(false); });
    t.join();
  }
  EXPECT_EQ(logs.count("shutdown: the sidecar pool stayed busy for"), 1);
  // The deadline message belongs to the drain, which cannot start without the pool lock. The
  // engine must therefore end by another way, which the last check of this test waits for.
  EXPECT_FALSE(logs.contains("a sidecar did not exit"));
  EXPECT_EQ(logs.count("shutdown complete"), 1);
  EXPECT_THAT(shell.exit_requests(), ElementsAre(0));
  EXPECT_TRUE(app->state->lock()->shutting_down);
  EXPECT_TRUE(eventually([&] { return process_gone(pid); })) << "no engine outlives the worker";
}

TEST_F(ShutdownTest, AnUpdateEndsWithARestart) {
  make_app(1);
  // True asks for a restart: the exit request carries the restart code instead of 0, and the shell
  // restarts once when its pending events are run.
  shutdown->shutdown_task(true);
  EXPECT_THAT(shell.exit_requests(), ElementsAre(shell::kRestartExitCode));
  EXPECT_EQ(shell.run_pending([&](shell::RunEvent& e) { shutdown->run_event_handler(e); }), 0);
  EXPECT_EQ(shell.restarts(), 1);
}

// --- the run-event handler ---

TEST_F(ShutdownTest, ExitRequestsFromElsewhereAreHeldBackUnlessTheyAskForARestart) {
  make_app(1);
  struct Case {
    std::optional<int> code;
    bool held_back;
  };
  for (const Case& c :
       {Case{std::nullopt, true}, Case{0, true}, Case{3, true}, Case{shell::kRestartExitCode, false}}) {
    shell::RunEvent event{shell::ExitRequested{c.code}};
    // The recording spawner only keeps the tasks, so no shutdown has begun during this loop and
    // all four requests meet the handler in the same state. Each one adds a task, including the
    // restart request that is let through.
    shutdown->run_event_handler(event);
    EXPECT_EQ(std::get<shell::ExitRequested>(event).exit_prevented(), c.held_back) << (c.code ? *c.code : -1);
  }
  EXPECT_THAT(spawner.names(), ElementsAre("shutdown", "shutdown", "shutdown", "shutdown"));

  // The task started for the restart request restarts.
  spawner.take("shutdown")();
  EXPECT_THAT(shell.exit_requests(), ElementsAre(shell::kRestartExitCode));
  // Later tasks return at once.
  spawner.take("shutdown")();
  // Still one request after a second task has run: the shutdown happens once per process, however
  // many tasks were queued.
  EXPECT_EQ(shell.exit_requests().size(), 1u);

  // From now on every request goes through and nothing more starts.
  shell::RunEvent late{shell::ExitRequested{std::nullopt}};
  shutdown->run_event_handler(late);
  EXPECT_FALSE(std::get<shell::ExitRequested>(late).exit_prevented());
  EXPECT_EQ(spawner.names().size(), 4u);
}

TEST_F(ShutdownTest, AnExitWithoutTheShutdownOnlyLogs) {
  make_app(1);
  test::LogCapture logs;
  shell::RunEvent exit{shell::Exit{}};
  // No engine was claimed here, so the log line is all there is to see. That engines do end on
  // this event is checked by the system_quit road below.
  shutdown->run_event_handler(exit);
  EXPECT_EQ(logs.count("system quit: exiting now; ending every engine"), 1);
  EXPECT_THAT(spawner.names(), IsEmpty());
  EXPECT_THAT(shell.exit_requests(), IsEmpty());
}

// --- the watchdog ---

TEST(ShutdownWatchdog, FiresAfterItsDelayAndForcesTheExitOrTheRestart) {
  for (bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "restart" : "exit");
    FakeClock clock;
    ProcessRecord process;
    test::LogCapture logs;
    const ProcessControl control = process.control();
    const std::vector<std::string> args = {"sorvin-worker", "--x"};
    std::thread dog([&] { shutdown_watchdog({}, clock, 10s, control, args, restart); });
    // The clock may move only once the watchdog is asleep. Advanced earlier, the time could pass
    // before the watchdog set its deadline, and the join below would never return.
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    // One millisecond short of the 10s delay. The real 20ms pause gives a watchdog that woke too
    // early the time to record its exit; the next advance makes it 9999 + 1 = 10000ms.
    clock.advance(9999ms);
    std::this_thread::sleep_for(20ms);
    EXPECT_THAT(process.exit_codes(), IsEmpty());
    clock.advance(1ms);
    dog.join();
    EXPECT_THAT(process.exit_codes(), ElementsAre(0));
    // A restart also exits with 0, so only the recorded relaunch, with the arguments unchanged,
    // tells the two cases apart.
    EXPECT_EQ(process.relaunched().size(), restart ? 1u : 0u);
    if (restart) {
      EXPECT_EQ(process.relaunched()[0], args);
    }
    EXPECT_EQ(logs.count(restart ? "shutdown watchdog fired after 10s; forcing Restart"
                                 : "shutdown watchdog fired after 10s; forcing Exit"),
              1);
  }
}

TEST_F(ShutdownTest, TheWatchdogEndsAShutdownThatHangs) {
  // The watchdog at 100ms comes long before the 5s wait for the state runs out. The 3s limit on
  // the polling below is also under 5s, so an exit seen there cannot come from the shutdown giving
  // up its wait.
  timings.shutdown_watchdog = 100ms;
  timings.shutdown_state_lock_wait = 5s;
  make_app(1);
  auto state = app->state->lock();  // held for longer than the watchdog waits
  std::thread t([&] { shutdown->shutdown_task(false); });
  EXPECT_TRUE(eventually([&] { return !process.exit_codes().empty(); }, 3s));
  EXPECT_THAT(process.exit_codes(), ElementsAre(0));
  EXPECT_THAT(shell.exit_requests(), IsEmpty()) << "the shutdown itself was still waiting";
  // The recorded exit did not end anything, so the shutdown thread is still waiting. Unlocking
  // lets it finish before the join and while the fixture is alive.
  state.unlock();
  t.join();
}

// --- the exit roads other than the drain ---

// Where a road's child writes its engine's grandchild pid: the test's own process names it, the child finds
// it through its parent's id (a death test's child runs this test body again from the start).
fs::path road_pid_file(const std::string& road, pid_t test_process) {
  // For process 4242 and the road "watchdog" the name is exit-road-4242-watchdog.pid, so neither
  // two roads nor two test programs running at once share a file.
  return fs::path(::testing::TempDir()) / ("exit-road-" + std::to_string(test_process) + "-" + road + ".pid");
}

TEST_F(ShutdownTest, NoEngineGroupOutlivesAnyExitRoad) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // One way for the worker to end: take runs in the death test's child and must not return, and
  // ended judges the child's wait status.
  struct Road {
    std::string name;
    std::function<void(Shutdown&)> take;
    std::function<bool(int)> ended;
  };
  const std::vector<Road> roads = {
      {"fatal_signal",
       [](Shutdown&) {
         // The last words end the engine groups from inside the crash handling. The child must
         // still die of SIGSEGV itself, so the hook may not turn the crash into an ordinary exit.
         install_panic_hook();
         set_last_words(&kill_engine_groups_now);
         ::raise(SIGSEGV);
       },
       ::testing::KilledBySignal(SIGSEGV)},
      {"terminate",
       [](Shutdown&) {
         install_panic_hook();
         set_last_words(&kill_engine_groups_now);
         std::terminate();
       },
       ::testing::KilledBySignal(SIGABRT)},
      {"watchdog",
       [](Shutdown&) {
         // With no delay the watchdog fires at once. Its relaunch callback can stay empty because
         // restart is false, and _exit skips the fixture's destructors, so nothing but the
         // watchdog can have ended the engine.
         shutdown_watchdog({}, real_clock(), 0ms, ProcessControl{[](int code) { _exit(code); }, {}}, {},
                           false);
       },
       ::testing::ExitedWithCode(0)},
      {"system_quit",
       [](Shutdown& shutdown) {
         // The handler returns after this event, so the child leaves by _exit, again without
         // destructors: the engines must have been ended within the handler.
         shell::RunEvent exit{shell::Exit{}};
         shutdown.run_event_handler(exit);
         _exit(0);
       },
       ::testing::ExitedWithCode(0)},
      {"process_exit", [](Shutdown&) { real_process_control().exit(0); }, ::testing::ExitedWithCode(0)},
  };
  // Every road first, the checks after: a death test's child runs the loop again up to its own road, and
  // must meet no check of an earlier one.
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    // A file left by an earlier process with the same id would pass for this run's. In a re-run
    // child getpid() names a different file, so the parent's is untouched.
    fs::remove(road_pid_file(road.name, ::getpid()));
    // The engine and its App exist only in the child. Exit code 7 matches no road's ended, so a
    // failed claim fails the road; the grandchild step stands before ready, so it is done by the
    // time the engine reports ready.
    EXPECT_EXIT(
        {
          // The engine keeps a grandchild in its group, as a browser would be.
          make_app(1,
                   Json{{"start", Json::array({{{"do", "grandchild"},
                                                {"pid_file", road_pid_file(road.name, ::getppid()).string()}},
                                               {{"do", "ready"}}})}});
          if (!claim_slot(*app->pool, "p1", false)) _exit(7);
          road.take(*shutdown);
        },
        road.ended, "");
  }
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    const fs::path pid_file = road_pid_file(road.name, ::getpid());
    pid_t grandchild = 0;
    std::ifstream(pid_file) >> grandchild;
    fs::remove(pid_file);
    // The pid stays 0 when the file is missing. This has to stop the test, because kill with pid 0
    // would signal the test's own process group.
    ASSERT_GT(grandchild, 0) << "the engine never started";
    EXPECT_TRUE(eventually([&] { return process_gone(grandchild); })) << "the grandchild outlived the worker";
    // Runs only when the check above has failed, so that a failing test leaves no stray process
    // behind.
    if (!process_gone(grandchild)) ::kill(grandchild, SIGKILL);
  }
}

}  // namespace
}  // namespace sorvin
