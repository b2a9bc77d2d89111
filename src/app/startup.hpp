// The program's entry and start-up: the uninstall clean-up, and `run`, which takes the process from nothing
// to the running event loop in one fixed order (the umask and the claim of the data folder, logging, crash
// handling, the data directory and its sweeps, the settings, the device token's read started, the application
// context and the shell, the token's answer, the backend client, the shared state, the engine pool,
// keep-awake, the queued picks and holds an earlier run kept, the shell's handlers and setup step) and ends
// the process when the loop ends. Five failures stop start-up with exit code 101: a data folder that is not
// the person's own, the HTTP client, the context's thread, the context itself, and building the application.
// A data folder another worker holds ends it with code 0 and every file as it was.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/http.hpp"
#include "app/app_context.hpp"
#include "app/background_tasks.hpp"
#include "app/shutdown.hpp"
#include "awake/power_request.hpp"
#include "common/clock.hpp"
#include "common/threads.hpp"
#include "common/timings.hpp"
#include "config/data_dir.hpp"
#include "keychain/credential_store.hpp"
#include "keychain/keychain.hpp"
#include "logging/log.hpp"
#include "panel/panel_push.hpp"
#include "portal/rows_changed.hpp"
#include "shell/process.hpp"
#include "shell/shell.hpp"

namespace sorvin {

class App;
class PanelPlacement;
class ExitSignalWatcher;

inline constexpr std::string_view kUninstallCleanupFlag = "--uninstall-cleanup";
// The exit code of every start-up failure.
inline constexpr int kStartupFailureExitCode = 101;

// The developer setting that leaves the process dumpable (for a debugger or a core), "1" to set it.
inline constexpr std::string_view kDumpableVariable = "SORVIN_DUMPABLE";
// Marks the process not dumpable: a core of it would hold the device token, and a program of the same user
// could read its memory (ptrace, /proc/<pid>/mem). First thing in main; the crash marker is still written.
void make_not_dumpable();

// Whether any argument (the program's path included) is exactly "--uninstall-cleanup".
bool wants_uninstall_cleanup(const std::vector<std::string>& args);
// Deletes the device token, the user-session token and the lock key, each within its deadline. Touches
// nothing else: no log file, no data directory.
void uninstall_cleanup(const Keychain& keychain);

// `api_base` with every trailing "/" removed.
std::string api_base_url(std::string_view api_base);

// Opens logs/worker.log (or says on standard error why not) and installs the file logger at `level`.
void install_file_logger(log::Level level);

// The shell `run` is built with, and how an exit request from outside the program (a termination signal)
// reaches it.
struct ShellParts {
  std::unique_ptr<shell::Shell> shell;
  std::function<shell::ShellStatus()> request_exit_from_system;
};

// What `run` is given. The program passes the real pieces; tests pass doubles and seams.
struct RunDeps {
  std::vector<std::string> launch_args;
  // Installs the process-wide logger at the level read from the environment; empty: keep the current one.
  std::function<void(log::Level)> install_logger;
  // Installs the crash hook in front of the current crash handler; empty: keep the current one.
  std::function<void()> install_crash_handler;
  std::shared_ptr<CredentialStore> credentials;
  HelperStarter keychain_helpers;  // empty: detached helper threads
  std::shared_ptr<PowerRequest> power;
  // Builds the shell from the application context.
  std::function<ShellParts(const AppContext&)> make_shell;
  // Starts every background task; none: a thread per task.
  std::shared_ptr<Spawner> spawner;
  Clock* clock = &real_clock();
  Timings timings;
  ProcessControl process;
  bool watch_exit_signals = true;

  // Seams for the failure paths and the task list.
  std::function<std::expected<std::shared_ptr<const HttpClient>, std::string>(const Timings&)>
      build_http_client;
  std::function<AppContext()> build_app_context = sorvin::build_app_context;
  std::function<std::expected<shell::ThreadOutcome, shell::ThreadStartError>(std::string_view, std::size_t,
                                                                             const std::function<void()>&)>
      run_context_thread = shell::run_on_thread_with_stack;
  std::function<StartupWork(const TaskInputs&)> work = startup_work;
};

// The libcurl-backed client; an error when libcurl cannot make a handle.
std::expected<std::shared_ptr<const HttpClient>, std::string> build_http_client(const Timings& timings);

// Everything start-up built, alive until the process ends.
struct Runtime {
  Runtime();
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // First, so it is let go last: the data folder stays this worker's until everything else has stopped.
  DataDirLock data_dir_lock;
  std::unique_ptr<App> app;
  std::optional<Keychain> keychain;
  std::unique_ptr<shell::Shell> shell;
  std::unique_ptr<PanelPlacement> placement;
  std::unique_ptr<Shutdown> shutdown;
  // Tells the page when its job-site password rows change; ends after the tasks that change them.
  std::optional<PortalRowsListening> portal_rows_listening;
  // Tells the push of a change in the folders the panel state looks at, so it sleeps while nothing changes.
  std::unique_ptr<PanelFolders> panel_folders;
  // Declared after what its tasks reference, so it stops and joins them first.
  std::shared_ptr<Spawner> spawner;
  std::unique_ptr<ExitSignalWatcher> exit_signals;
};

// Steps up to a built application whose setup step has run: the runtime, or the exit code of a start-up
// failure (already reported).
std::expected<std::unique_ptr<Runtime>, int> start_worker(RunDeps& deps);

// Starts the worker, runs the event loop and ends the process through `deps.process.exit` with the loop's
// code (or 101 when start-up failed). Returns that code when `exit` returns (tests only).
int run(RunDeps deps);

}  // namespace sorvin
