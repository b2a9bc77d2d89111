#include "app/background_tasks.hpp"

#include <memory>
#include <utility>

#include "app/app_context.hpp"
#include "app/engine_startup.hpp"
#include "config/data_dir.hpp"
#include "lockbox/lock_key.hpp"
#include "shell/process.hpp"
#include "sidecar/engine_paths.hpp"
#include "state/app.hpp"
#include "tray/tray.hpp"
#include "update/update_check.hpp"
#include "worker/ack_loop.hpp"
#include "worker/fill_run.hpp"
#include "worker/handoff.hpp"
#include "worker/heartbeat.hpp"
#include "worker/hold_decisions.hpp"
#include "worker/job_loop.hpp"
#include "worker/needs_you.hpp"
#include "worker/pull_loop.hpp"
#include "worker/server_settings.hpp"

namespace sorvin {

StartupWork startup_work(const TaskInputs& in) {
  StartupWork work;
  auto add = [&work](std::string name, Spawner::Task body) {
    work.tasks.push_back(NamedTask{std::move(name), std::move(body)});
  };

  // 1. engine start-up: first-run browser set-up, the real pool, the first engine.
  EngineLocations engine = EngineLocations::from_process(data_dir());
  engine.resource_dir = in.shell->resource_dir();
  // The pull loop's paths for workshop tasks, taken before the locations move into the start-up task.
  WorkshopPaths workshop_paths{engine_python_path(engine.resource_dir), engine.extract_text_script(),
                               engine.apply_docx_script()};
  add("engine-startup", [app = in.app, engine = std::move(engine), clock = in.clock, timings = in.timings](
                            std::stop_token) { engine_startup(*app, engine, *clock, timings); });
  // 2. the start-up renewal of the stored user session.
  add("session-refresh", [app = in.app, keychain = *in.keychain](std::stop_token stop) {
    refresh_session_at_startup(*app, keychain, std::move(stop));
  });
  // 3. the heartbeat: the account's settings once, then a heartbeat every 30 s.
  add("heartbeat", [app = in.app](std::stop_token stop) { heartbeat_task(*app, std::move(stop)); });
  // 4. the update check: at once, then every six hours.
  add("update-check", [app = in.app](std::stop_token stop) {
    UpdaterSetup setup{build_updater_settings(), shell::current_executable().value_or(""),
                       std::string(kAppVersion)};
    update_check_task(*app, std::move(setup), std::move(stop));
  });
  // 5. the pull loop, given the interpreter and workshop scripts.
  add("pull-loop", [app = in.app, paths = std::move(workshop_paths)](std::stop_token stop) {
    PullLoop loop;
    loop.paths = paths;
    pull_loop(*app, std::move(loop), std::move(stop));
  });
  // 6. the decision long poll of the held forms.
  add("hold-decision-loop",
      [app = in.app](std::stop_token stop) { hold_decision_loop(*app, std::move(stop)); });
  // 7. the acknowledgement loop.
  add("ack-loop", [app = in.app](std::stop_token stop) { ack_loop(*app, std::move(stop)); });
  // 8. the job loop: ordinary fills at the person's pace and the actions of held forms.
  add("job-loop", [app = in.app](std::stop_token stop) { job_loop(*app, std::move(stop)); });
  // 9. the hand-off task (the engine pool is reached through the App).
  add("handoff-wait-task", [app = in.app](std::stop_token stop) {
    handoff_wait_task(
        *app, [](App& a, PullPick pick) { return fill_run(a, std::move(pick), std::nullopt); },
        std::move(stop));
  });
  // 10. the needs-you refresher, which looks at the panel window through the shell.
  add("needs-you-refresher", [app = in.app, shell = in.shell](std::stop_token stop) {
    auto shown_or_hidden = std::make_shared<WakeSignal>();
    shell->watch_visibility([shown_or_hidden] { shown_or_hidden->notify(); });
    needs_you_refresher(
        *app, [shell] { return shell::main_window_visible(*shell); }, shown_or_hidden, std::move(stop));
  });
  // 11. the tray's refresh: picture, tooltip, the add-resume text, keep-awake and the panel's push.
  add("tray-refresh", [app = in.app, shell = in.shell, tray = BuiltTray{in.tray_icon, in.add_resume_item}](
                          std::stop_token stop) { tray_refresh_task(*app, *shell, tray, std::move(stop)); });

  // The lock-key check, started by the setup step when already paired (or once a late answer paired).
  work.lock_key_check =
      NamedTask{"lock-key-check", [app = in.app](std::stop_token) { ensure_lock_key(*app); }};
  // The settings of a computer paired by a late credential answer; on a task of its own, so the late-answer
  // task never waits on the backend.
  work.pull_config = [app = in.app] {
    app->spawner.spawn("pull-config", [app](std::stop_token) { pull_config(*app); });
  };
  return work;
}

}  // namespace sorvin
