// The one orderly way out of the program: every exit request, the tray's "Quit" and a finished update end up
// in `shutdown_task`, which runs once per process. It stops new work, turns keep-awake off, drains the
// engines within their deadlines, then asks the shell to exit with 0 (or to restart). A watchdog thread ends
// the process regardless once `Timings::shutdown_watchdog` has passed, so a hung lock or engine cannot keep
// the worker alive.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.hpp"
#include "common/threads.hpp"
#include "common/timings.hpp"
#include "shell/shell.hpp"

namespace sorvin {

class App;

// How the process ends or starts again. Production: flush the log and _exit; spawn this program's file.
// Tests record the calls (then the functions return).
struct ProcessControl {
  std::function<void(int code)> exit;
  std::function<void(const std::vector<std::string>& launch_args)> relaunch;
};

// The real ones: `exit` flushes the log and calls _exit (no static destructor runs while loops and helper
// threads still run); `relaunch` starts this program's file with the given arguments.
ProcessControl real_process_control();

// Sleeps until `delay` has passed (or `stop`, for tests), then logs and forces the end: relaunches with
// `launch_args` first when `restart`, then exits with 0. Waits for no lock and no event loop.
void shutdown_watchdog(std::stop_token stop, Clock& clock, std::chrono::milliseconds delay,
                       const ProcessControl& process, const std::vector<std::string>& launch_args,
                       bool restart);

// The shutdown of one process. Its two flags are never cleared. Destroying it (tests) stops and joins the
// watchdog; production never destroys it, the process ends first.
class Shutdown {
 public:
  // `spawner` starts the shutdown task for an exit request; `launch_args` is what a restart starts again.
  Shutdown(App& app, shell::Shell& shell, Spawner& spawner, Clock& clock, const Timings& timings,
           ProcessControl process, std::vector<std::string> launch_args);
  ~Shutdown();
  Shutdown(const Shutdown&) = delete;
  Shutdown& operator=(const Shutdown&) = delete;

  // The run-event handler (event-loop thread; never blocks). An exit request that is not the shutdown's own
  // is held back unless it asks for a restart, and in both cases starts the shutdown task.
  void run_event_handler(shell::RunEvent& event);

  // Runs the whole shutdown on the calling thread and returns once the shell was asked to exit or restart;
  // a second call (from any thread) returns at once.
  void shutdown_task(bool restart);

  bool shutdown_started() const { return started_->load(); }
  bool exit_in_progress() const { return exit_in_progress_.load(); }

 private:
  void start_watchdog(bool restart);
  void run_shutdown(bool restart);  // the body; the caller has claimed `started_`

  App& app_;
  shell::Shell& shell_;
  Spawner& spawner_;
  Clock& clock_;
  const Timings timings_;
  const ProcessControl process_;
  const std::vector<std::string> launch_args_;

  std::shared_ptr<std::atomic<bool>> started_ = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> exit_in_progress_{false};
  std::stop_source watchdog_stop_;
  std::thread watchdog_;
};

}  // namespace sorvin
