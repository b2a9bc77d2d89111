#include "app/background_tasks.hpp"

#include <utility>

#include "app/app.hpp"
#include "app/engine_startup.hpp"
#include "config/data_dir.hpp"
#include "lockbox/lock_key.hpp"
#include "sidecar/engine_paths.hpp"
#include "worker/fill_run.hpp"
#include "worker/handoff.hpp"
#include "worker/hold_decisions.hpp"
#include "worker/needs_you.hpp"

namespace sorvin {

StartupWork startup_work(const TaskInputs& in) {
  StartupWork work;
  auto add = [&work](std::string name, Spawner::Task body) {
    work.tasks.push_back(NamedTask{std::move(name), std::move(body)});
  };

  // 1. engine start-up: first-run browser set-up, the real pool, the first engine.
  EngineLocations engine = EngineLocations::from_process(data_dir());
  engine.resource_dir = in.shell->resource_dir();
  add("engine-startup", [app = in.app, engine = std::move(engine), clock = in.clock, timings = in.timings](
                            std::stop_token) { engine_startup(*app, engine, *clock, timings); });
  // 2. the start-up renewal of the stored user session.
  add("session-refresh", [app = in.app, keychain = *in.keychain](std::stop_token stop) {
    refresh_session_at_startup(*app, keychain, std::move(stop));
  });
  // 3. heartbeat_task (job loops) joins here.
  // 4. check_update_at_startup (updates) joins here, given App::update_offer.
  // Between 4 and 5 the pull loop's paths are resolved: the interpreter under the shell's resource folder
  // (engine_python_path(in.shell->resource_dir())), extract_text_script and apply_docx_script.
  // 5. pull_loop (job loops) joins here.
  // 6. the decision long poll of the held forms.
  add("hold-decision-loop",
      [app = in.app](std::stop_token stop) { hold_decision_loop(*app, std::move(stop)); });
  // 7. ack_loop (job loops) joins here.
  // 8. job_loop (job loops) joins here, given the engine pool.
  // 9. the hand-off task (the engine pool is reached through the App).
  add("handoff-wait-task", [app = in.app](std::stop_token stop) {
    handoff_wait_task(
        *app, [](App& a, PullPick pick) { return fill_run(a, std::move(pick), std::nullopt); }, std::move(stop));
  });
  // 10. the needs-you refresher, which looks at the panel window through the shell.
  add("needs-you-refresher", [app = in.app, shell = in.shell](std::stop_token stop) {
    needs_you_refresher(*app, panel_visibility(*shell), std::move(stop));
  });
  // 11. tray_refresh_task (tray) joins here, given App::awake and the tray's add_resume item.

  // The lock-key check, started by the setup step when already paired (or once a late answer paired).
  work.lock_key_check = NamedTask{"lock-key-check", [app = in.app](std::stop_token) { ensure_lock_key(*app); }};
  // The job loops' pull_config fills `work.pull_config`.
  return work;
}

}  // namespace sorvin
