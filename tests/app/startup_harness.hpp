// Runs the start-up with doubles: a recording shell, a recording spawner, an in-memory credential store, a
// temporary data directory, short deadlines, and a process control that records instead of ending the test.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "app/startup.hpp"
#include "support/fake_credential_store.hpp"
#include "support/recording_power_request.hpp"
#include "support/recording_shell.hpp"
#include "support/recording_spawner.hpp"
#include "support/temp_data_dir.hpp"
#include "support/tracked_helpers.hpp"

namespace sorvin::test {

using namespace std::chrono_literals;

// The callbacks in the result of deps() capture this harness, so it must be declared before the
// runtime built from them and outlive it.
struct StartupHarness {
  StartupHarness() {
    timings.keychain_read_deadline = 5s;
    timings.keychain_delete_deadline = 1s;
    timings.keychain_write_deadline = 1s;
    timings.shutdown_state_lock_wait = 200ms;
    timings.shutdown_pool_lock_wait = 200ms;
    timings.shutdown_engines_deadline = 300ms;
    timings.shutdown_kill_wait = 300ms;
  }
  // Released first: a helper stuck in a hanging store call could otherwise never finish, and
  // join_all would wait for it forever.
  ~StartupHarness() {
    store->release();
    helpers.join_all();
  }

  // Copies timings and configure_shell's effect comes later, so deadlines must be changed before
  // this call, while configure_shell may be set until the shell is made.
  RunDeps deps() {
    RunDeps d;
    d.launch_args = {"sorvin-worker", "--flag"};
    d.credentials = store;
    d.keychain_helpers = helpers.starter();
    d.power = power;
    d.make_shell = [this](const AppContext& context) {
      contexts.push_back(context);
      auto s = std::make_unique<RecordingShell>();
      // Runs before start-up gets the shell, so a failure arranged here, such as one for
      // build_tray, already applies to the first calls.
      if (configure_shell) configure_shell(*s);
      // Published through an atomic because run() may build the shell on another thread while the
      // test polls for it. The pointer does not own the shell and is valid only as long as the
      // runtime keeps it.
      shell.store(s.get());
      RecordingShell* raw = s.get();
      return ShellParts{std::move(s), [raw] { return raw->request_exit_from_system(); }};
    };
    d.spawner = spawner;
    d.timings = timings;
    d.process.exit = [this](int code) {
      std::lock_guard lock(mu);
      exits.push_back(code);
    };
    d.process.relaunch = [this](const std::vector<std::string>& args) {
      std::lock_guard lock(mu);
      relaunches.push_back(args);
    };
    d.watch_exit_signals = false;
    return d;
  }

  std::vector<int> exit_codes() const {
    std::lock_guard lock(mu);
    return exits;
  }

  TempDataDir temp;
  std::shared_ptr<FakeCredentialStore> store = std::make_shared<FakeCredentialStore>();
  TrackedHelpers helpers;
  std::shared_ptr<RecordingPowerRequest> power = std::make_shared<RecordingPowerRequest>();
  std::shared_ptr<RecordingSpawner> spawner = std::make_shared<RecordingSpawner>();
  std::function<void(RecordingShell&)> configure_shell;
  std::atomic<RecordingShell*> shell{nullptr};
  std::vector<AppContext> contexts;
  Timings timings;

  mutable std::mutex mu;
  std::vector<int> exits;
  std::vector<std::vector<std::string>> relaunches;
};

}  // namespace sorvin::test
