#include "app/shutdown.hpp"

#include <unistd.h>

#include <chrono>
#include <system_error>
#include <utility>
#include <variant>

#include "logging/log.hpp"
#include "shell/process.hpp"
#include "sidecar/engine_groups.hpp"
#include "sidecar/pool.hpp"
#include "state/app.hpp"

namespace sorvin {
namespace {

long long whole_seconds(std::chrono::milliseconds d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

}  // namespace

ProcessControl real_process_control() {
  ProcessControl control;
  control.exit = [](int code) {
    // Whatever road led here, no engine outlives the worker (after an orderly drain there is none left).
    kill_engine_groups_now();
    log::flush();
    _exit(code);
  };
  // The program's file as it was at start: after an update replaced it, the new file is the one to start.
  control.relaunch = [exe = shell::current_executable()](const std::vector<std::string>& args) {
    if (auto pid = shell::spawn_program(exe.value_or("/proc/self/exe"), args); !pid) {
      log::error(kLogRoot, "could not start the program again: {}", pid.error());
    }
  };
  return control;
}

void shutdown_watchdog(std::stop_token stop, Clock& clock, std::chrono::milliseconds delay,
                       const ProcessControl& process, const std::vector<std::string>& launch_args,
                       bool restart) {
  if (!clock.sleep_for(delay, stop)) return;
  log::warn(kLogRoot, "shutdown watchdog fired after {}s; forcing {}", whole_seconds(delay),
            restart ? "Restart" : "Exit");
  // The drain did not finish: the engines end here, before a restart starts new ones.
  kill_engine_groups_now();
  if (restart && process.relaunch) process.relaunch(launch_args);
  if (process.exit) process.exit(0);
}

Shutdown::Shutdown(App& app, shell::Shell& shell, Spawner& spawner, Clock& clock, const Timings& timings,
                   ProcessControl process, std::vector<std::string> launch_args)
    : app_(app),
      shell_(shell),
      spawner_(spawner),
      clock_(clock),
      timings_(timings),
      process_(std::move(process)),
      launch_args_(std::move(launch_args)) {}

Shutdown::~Shutdown() {
  watchdog_stop_.request_stop();
  if (watchdog_.joinable()) watchdog_.join();
}

void Shutdown::run_event_handler(shell::RunEvent& event) {
  if (auto* request = std::get_if<shell::ExitRequested>(&event)) {
    // The shutdown's own request (and anything after it) goes through untouched.
    if (exit_in_progress_.load()) return;
    const bool restart = request->code() == shell::kRestartExitCode;
    // A restart asked from elsewhere is let through at once; every other exit waits for the shutdown.
    if (!restart) request->prevent_exit();
    // The flag is shared with the task: a task that loses the race may run after this object is gone and
    // must then touch nothing of it.
    spawner_.spawn("shutdown", [this, restart, started = started_](std::stop_token) {
      if (started->exchange(true)) return;
      run_shutdown(restart);
    });
    return;
  }
  if (std::holds_alternative<shell::Exit>(event) && !exit_in_progress_.load()) {
    // No drain on this road: an engine's own group (a browser it started included) is ended outright.
    log::info(kLogRoot, "system quit: exiting now; ending every engine");
    kill_engine_groups_now();
  }
}

void Shutdown::start_watchdog(bool restart) {
  try {
    watchdog_ = std::thread([this, restart, stop = watchdog_stop_.get_token(), args = launch_args_] {
      run_in_failure_boundary("shutdown-watchdog", [&] {
        shutdown_watchdog(stop, clock_, timings_.shutdown_watchdog, process_, args, restart);
      });
    });
  } catch (const std::system_error& e) {
    // Without a watchdog the rest of the shutdown still ends the process; it only loses its backstop.
    log::error(kLogRoot, "could not start the shutdown watchdog: {}", e.what());
  }
}

void Shutdown::shutdown_task(bool restart) {
  if (started_->exchange(true)) return;
  run_shutdown(restart);
}

void Shutdown::run_shutdown(bool restart) {
  log::info(kLogRoot, "shutting down: closing every held browser");
  start_watchdog(restart);

  // The job loop and the hand-off task end at their next pass. A state held elsewhere past the wait is left
  // alone: the process ends under those loops anyway.
  if (auto state = app_.state->try_lock_for(timings_.shutdown_state_lock_wait)) {
    (*state)->shutting_down = true;
  }

  app_.awake->set_busy(false);

  if (drain_for_shutdown(*app_.pool, clock_, timings_) == DrainOutcome::PoolBusy) {
    log::warn(kLogRoot, "shutdown: the sidecar pool stayed busy for {}s; exiting anyway",
              whole_seconds(timings_.shutdown_pool_lock_wait));
  }

  log::info(kLogRoot, "shutdown complete");
  exit_in_progress_.store(true);
  // Once the loop has ended the shell ends the process itself, so the request cannot be lost.
  if (restart) {
    (void)shell_.request_restart();
  } else {
    (void)shell_.request_exit(0);
  }
}

}  // namespace sorvin
