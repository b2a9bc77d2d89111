#include "app/startup.hpp"

#include <fmt/format.h>
#include <sys/prctl.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <source_location>
#include <system_error>
#include <thread>
#include <utility>

#include "api/client.hpp"
#include "api/session.hpp"
#include "app/exit_signals.hpp"
#include "app/setup.hpp"
#include "awake/keep_awake.hpp"
#include "common/file_io.hpp"
#include "config/config.hpp"
#include "config/data_dir.hpp"
#include "crashlog/file_logger.hpp"
#include "crashlog/panic.hpp"
#include "keychain/issued_credential.hpp"
#include "panel/commands.hpp"
#include "panel/panel_placement.hpp"
#include "panel/panel_push.hpp"
#include "portal/unlock.hpp"
#include "sidecar/engine_groups.hpp"
#include "sidecar/engine_paths.hpp"
#include "sidecar/pool.hpp"
#include "state/app.hpp"
#include "state/app_state.hpp"
#include "worker/ack_loop.hpp"
#include "worker/device_token.hpp"
#include "worker/expired_holds.hpp"

namespace sorvin {
namespace {

// A fatal start-up failure: through the crash handler (log lines and a crash marker) and the default report,
// then the failure exit code.
int stop_with_message(std::string_view message, std::string_view error,
                      std::source_location where = std::source_location::current()) {
  PanicInfo failure;
  failure.payload = fmt::format("{}: {}", message, error);
  failure.file = where.file_name();
  failure.line = where.line();
  failure.column = where.column();
  report_panic(failure);
  return kStartupFailureExitCode;
}

}  // namespace

void make_not_dumpable() {
  const char* setting = std::getenv(std::string(kDumpableVariable).c_str());
  if (setting != nullptr && std::string_view(setting) == "1") return;
  (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

bool wants_uninstall_cleanup(const std::vector<std::string>& args) {
  for (const std::string& arg : args) {
    if (arg == kUninstallCleanupFlag) return true;
  }
  return false;
}

void uninstall_cleanup(const Keychain& keychain) {
  keychain.clear_all_credentials();
}

std::string api_base_url(std::string_view api_base) {
  return backend_address(api_base);
}

void install_file_logger(log::Level level) {
  std::optional<LogFile> file;
  if (auto opened = open_log_file()) {
    file = std::move(*opened);
  } else {
    fmt::print(stderr, "crashlog: could not open worker.log, file logging is off: {}\n",
               opened.error().message);
  }
  log::install(std::make_unique<FileLogger>(level, std::move(file)));
}

std::expected<std::shared_ptr<const HttpClient>, std::string> build_http_client(const Timings& timings) {
  // No trial transfer handle here: making one sets libcurl up, which starts the TLS library, and a worker
  // that stays unpaired never needs it. The client sets libcurl up at its first request; a handle that cannot
  // be made then fails that request as a transport failure, like any other.
  return std::make_shared<const HttpClient>(timings);
}

namespace {

// A token found after this computer was unpaired is one the unpair could not delete: it is deleted again and
// revoked, and the worker starts unpaired.
void drop_token_left_by_unpair(App& app) {
  std::optional<SecretString> token;
  {
    StateGuard state = app.state->lock();
    if (state->client.device_token() == nullptr) return;
    token = state->client.device_token()->clone();
  }
  if (!discard_token_left_by_unpair(app, *token)) return;
  StateGuard state = app.state->lock();
  state->client.clear_device_token();
  state->phase = kPhaseUnpaired;
}

// The data folder is claimed before anything is written in it, the log included: a second worker on the
// same folder, or a folder that is not the person's own, changes no file there (its lines go to standard
// error). Logging next, so everything after it is recorded; then the crash hook, before any thread of ours.
std::expected<DataDirClaim, int> claim_data_dir_and_log(RunDeps& deps) {
  // Whatever this process, its engines and its web views make is private to the person from the moment it is
  // made, whatever umask the desktop started it with.
  ::umask(077);
  const log::Level level = log_level_from_env();
  DataDirClaim claim = claim_data_dir();
  if (claim.outcome == DataDirClaim::Outcome::taken) {
    log::error(kLogRoot, "{}", claim.message);
    return std::unexpected(0);
  }
  if (claim.outcome == DataDirClaim::Outcome::refused) {
    log::error(kLogRoot, "{}; the worker does not start", claim.message);
    return std::unexpected(kStartupFailureExitCode);
  }
  if (deps.install_logger) deps.install_logger(level);
  if (!claim.message.empty()) log::warn(kLogRoot, "{}", claim.message);
  if (deps.install_crash_handler) deps.install_crash_handler();
  // A crash or std::terminate ends every engine and what it started in its group, as the shutdown would.
  set_last_words(&kill_engine_groups_now);
  return claim;
}

void tidy_data_dir(const Clock& clock) {
  ensure_data_dirs();
  if (const int swept = sweep_stale_temp_files(data_dir()); swept > 0) {
    log::info(kLogRoot, "removed {} temporary file(s) left by writers that stopped", swept);
  }
  const SysTime now = clock.utc_now();  // one reading for the three sweeps
  sweep_old_shots(now);
  sweep_last_parked(now);
  clear_old_failure_log(now);
}

// Reads the device token into `out` on a thread of its own (in place when no thread can be made); the caller
// joins the thread before it reads `out`.
std::jthread start_token_read(DeadlineRead& out, const Keychain& keychain) {
  try {
    return std::jthread([&out, &keychain] { out = keychain.read_device_token_at_startup(); });
  } catch (const std::system_error&) {
    out = keychain.read_device_token_at_startup();
    return {};
  }
}

// The context is built on a thread of its own with a large stack (it carries the embedded assets).
std::expected<void, int> build_context(RunDeps& deps, std::optional<AppContext>& context) {
  auto context_thread = deps.run_context_thread("app-context", shell::kContextThreadStackBytes,
                                                [&] { context.emplace(deps.build_app_context()); });
  if (!context_thread) {
    return std::unexpected(
        stop_with_message("unable to create thread with 8MiB stack", context_thread.error().message));
  }
  if (*context_thread == shell::ThreadOutcome::Failed || !context) {
    fmt::print(stderr,
               "sorvin-worker: the generated application context failed while it was being created\n");
    return std::unexpected(kStartupFailureExitCode);
  }
  return {};
}

struct PairedClient {
  BackendClient client;
  std::optional<std::string> other_backend;  // a stored pairing of another backend, never sent to this one
};

std::expected<PairedClient, int> make_backend_client(RunDeps& deps, const Config& config,
                                                     std::optional<SecretString> stored_token,
                                                     const Keychain& keychain) {
  auto http = deps.build_http_client ? deps.build_http_client(deps.timings) : build_http_client(deps.timings);
  if (!http) return std::unexpected(stop_with_message("could not build the HTTP client", http.error()));
  BackendClient client(api_base_url(config.api_base), config.anon_key, std::move(*http));
  // Taken up only when this backend issued it: a `config.json` naming another address gets no token.
  StoredPairing stored = stored_pairing_for(std::move(stored_token), client.base_url());
  if (stored.token) client.set_device_token(std::move(*stored.token));
  // Every copy of the client shares this session slot: each rotated refresh token is stored, so the next
  // start never sends a spent one.
  client.session()->set_token_writer(keychain_refresh_token_writer(keychain, client.base_url()));
  return PairedClient{std::move(client), std::move(stored.other_backend)};
}

App& build_app(Runtime& runtime, RunDeps& deps, const Config& config, BackendClient client) {
  Clock& clock = *deps.clock;
  AppState state = load_app_state(config, std::move(client), clock);
  const FreeSlotFlag free_slot = state.free_slot;

  // The real pool is built by the engine start-up; until then the slots have no engine files.
  SidecarPool initial_pool = build_sidecar_pool("", "", "", engine_slot_count(config.max_holds), free_slot);
  auto pool =
      make_shared_pool(std::move(initial_pool),
                       sidecar_starter(EngineLocations::from_process(data_dir()), clock, deps.timings));

  auto awake = std::make_shared<KeepAwakeCell>(deps.power, clock);
  // Only the setting is recorded: nothing runs until the worker has work.
  awake->set_wanted(config.keep_awake);

  runtime.spawner = deps.spawner ? deps.spawner : std::make_shared<ThreadSpawner>();
  runtime.app =
      std::make_unique<App>(std::move(state), std::move(pool), std::move(awake),
                            AppServices{*runtime.keychain, runtime.spawner.get(), &clock, deps.timings});
  return *runtime.app;
}

// The shell's pieces the application uses: its events, dialogs, windows and the unlock check.
void connect_shell(App& app, shell::Shell& shell) {
  app.attach_panel_emitter([&shell](std::string_view event, std::string payload) {
    return shell.emit_text(event, std::move(payload));
  });
  connect_panel_state(app);
  app.attach_file_dialog(shell.file_dialog());
  app.attach_window_raiser(shell.window_raiser());
  app.attach_panel_window([&shell] { return shell::main_window(shell); });
  app.attach_url_opener(shell.url_opener());
  // The person's own login password, asked in the shell's dialog and checked with PAM; a shell without a
  // dialog (the headless one) gets the check that fails closed.
  if (auto prompt = shell.password_prompt()) {
    app.attach_unlock_check(std::make_shared<PamUnlockCheck>(std::move(prompt)));
  } else {
    app.attach_unlock_check(make_headless_unlock_check());
  }
}

// The shutdown, and the shell's command dispatcher and window-event handler.
void install_handlers(Runtime& runtime, RunDeps& deps) {
  App& app = *runtime.app;
  shell::Shell& shell = *runtime.shell;
  runtime.shutdown = std::make_unique<Shutdown>(app, shell, *runtime.spawner, *deps.clock, deps.timings,
                                                deps.process, deps.launch_args);
  app.attach_shutdown(
      [shutdown = runtime.shutdown.get()](bool restart) { shutdown->shutdown_task(restart); });
  shell.set_command_handler([&app](std::string_view name, const Json& args, shell::CommandReply reply) {
    invoke_handler(app, name, args, reply);
  });
  runtime.placement = make_panel_placement(app, shell, *runtime.spawner, *deps.clock, deps.timings);
  shell.set_window_event_handler(
      [placement = runtime.placement.get()](const std::shared_ptr<shell::Window>& window,
                                            shell::WindowEvent& event) {
        placement->on_main_window_event(window, event);
      });
}

std::expected<void, int> run_setup_step(Runtime& runtime, RunDeps& deps, const Config& config,
                                        std::optional<PendingCredentialRead> pending_token) {
  SetupEnv env;
  env.app = runtime.app.get();
  env.shell = runtime.shell.get();
  env.spawner = runtime.spawner.get();
  env.task_inputs.keychain = *runtime.keychain;
  env.task_inputs.clock = deps.clock;
  env.task_inputs.timings = deps.timings;
  env.work = deps.work;
  env.quit = [shutdown = runtime.shutdown.get()] { shutdown->shutdown_task(false); };
  SetupInputs inputs;
  inputs.pending_device_token = std::move(pending_token);
  inputs.panel_position = config.panel_position;
  if (auto setup = setup_app(env, std::move(inputs)); !setup) {
    return std::unexpected(
        stop_with_message("error while building the Sorvin worker", setup.error().message));
  }
  return {};
}

}  // namespace

Runtime::Runtime() = default;
Runtime::~Runtime() = default;

std::expected<std::unique_ptr<Runtime>, int> start_worker(RunDeps& deps) {
  auto claim = claim_data_dir_and_log(deps);
  if (!claim) return std::unexpected(claim.error());
  tidy_data_dir(*deps.clock);

  Config config = load_config();

  auto runtime = std::make_unique<Runtime>();
  runtime->data_dir_lock = std::move(claim->lock);
  runtime->keychain.emplace(deps.credentials, *deps.clock, deps.timings, deps.keychain_helpers);
  // The device token comes over the session bus (tens of milliseconds, up to the read's deadline): it is read
  // while the context is built and the shell opens its display and loads its module, which need nothing of
  // it. The state that needs it is built after both.
  DeadlineRead token_read;
  std::jthread token_reader = start_token_read(token_read, *runtime->keychain);

  std::optional<AppContext> context;
  if (auto built = build_context(deps, context); !built) return std::unexpected(built.error());
  // The shell from the context: nothing of it runs until its loop does, after the application is attached.
  ShellParts parts = deps.make_shell(*context);

  if (token_reader.joinable()) token_reader.join();
  std::optional<PendingCredentialRead> pending_token;
  if (token_read.status == DeadlineRead::Status::TimedOut) pending_token = std::move(token_read.pending);

  auto paired = make_backend_client(deps, config, std::move(token_read.value), *runtime->keychain);
  if (!paired) return std::unexpected(paired.error());
  App& app = build_app(*runtime, deps, config, std::move(paired->client));
  drop_token_left_by_unpair(app);
  if (paired->other_backend) on_pairing_of_other_backend(app, *paired->other_backend);
  // What an earlier run kept is back before any loop starts: the first pull counts its queued picks and
  // holds, and nothing rewrites the kept queue without them.
  restore_kept_queue(app);
  adopt_earlier_holds(app);

  // The application: the shell, then its managed state, command dispatcher, window-event handler and setup
  // step.
  runtime->shell = std::move(parts.shell);
  connect_shell(app, *runtime->shell);
  runtime->portal_rows_listening.emplace(
      [&app] { (void)app.emit_to_panel(kPortalRowsChangedEvent, Json(nullptr)); });
  runtime->panel_folders = PanelFolders::watch(app);
  // Termination signals become exit requests, which run the shutdown like any other. Watched from here on,
  // so a signal during the setup step is served as soon as the loop runs.
  if (deps.watch_exit_signals && parts.request_exit_from_system) {
    runtime->exit_signals =
        ExitSignalWatcher::start([request = parts.request_exit_from_system](int) { (void)request(); });
  }
  install_handlers(*runtime, deps);
  if (auto setup = run_setup_step(*runtime, deps, config, std::move(pending_token)); !setup) {
    return std::unexpected(setup.error());
  }
  return runtime;
}

int run(RunDeps deps) {
  auto runtime = start_worker(deps);
  if (!runtime) {
    if (deps.process.exit) deps.process.exit(runtime.error());
    return runtime.error();
  }
  Shutdown& shutdown = *(*runtime)->shutdown;
  const int code =
      (*runtime)->shell->run([&shutdown](shell::RunEvent& event) { shutdown.run_event_handler(event); });
  if (deps.process.exit) deps.process.exit(code);
  return code;
}

}  // namespace sorvin
