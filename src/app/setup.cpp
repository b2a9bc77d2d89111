#include "app/setup.hpp"

#include <cstdint>
#include <memory>
#include <utility>

#include "logging/log.hpp"
#include "panel/panel_placement.hpp"
#include "state/app.hpp"
#include "tray/tray.hpp"
#include "worker/ack_loop.hpp"
#include "worker/device_token.hpp"

namespace sorvin {
namespace {

bool inside(const shell::PhysicalRect& area, PanelPosition p) {
  // Widened so a work area at the far end of the coordinate range cannot overflow.
  const std::int64_t right = std::int64_t{area.x} + area.width;
  const std::int64_t bottom = std::int64_t{area.y} + area.height;
  return p.x >= area.x && p.x < right && p.y >= area.y && p.y < bottom;
}

// A panel with no saved place to go to starts where the window system put it (often the screen's corner,
// under the desktop's own bars): it goes inside its monitor's work area without being reported as off-screen.
void place_new_panel(shell::Window& panel) {
  auto monitor = panel.current_monitor();
  if (!monitor || !monitor->has_value()) return;
  const shell::PhysicalRect area = (*monitor)->work_area;
  auto position = panel.outer_position();
  if (position && inside(area, PanelPosition{position->x, position->y}) &&
      position->x >= area.x + kPanelMargin && position->y >= area.y + kPanelMargin) {
    return;
  }
  (void)panel.set_position(shell::PhysicalPosition{area.x + kPanelMargin, area.y + kPanelMargin});
}

// The first show, at the page's measured height (the largest when the page never measured itself): set before
// the show, so the window maps at it.
void show_panel(shell::Shell& shell, bool position_restored, std::uint32_t height) {
  auto panel = shell::main_window(shell);
  if (!panel) return;
  (void)panel->set_size({kPanelWidth, fit_panel_height(*panel, height)});
  (void)panel->show();
  if (!position_restored) place_new_panel(*panel);
  keep_panel_on_screen(*panel);
  (void)panel->set_focus();
}

}  // namespace

bool restore_panel_position(shell::Shell& shell, PanelPosition position) {
  auto panel = shell::main_window(shell);
  if (!panel) return false;
  auto monitors = shell.monitors();
  if (!monitors) return false;
  for (const shell::Monitor& monitor : *monitors) {
    if (inside(monitor.work_area, position)) {
      (void)panel->set_position(shell::PhysicalPosition{position.x, position.y});
      return true;
    }
  }
  log::debug(kLogRoot, "saved panel position ({}, {}) is off every current monitor; keeping the default",
             position.x, position.y);
  return false;
}

shell::ShellStatus setup_app(SetupEnv& env, SetupInputs inputs) {
  App& app = *env.app;
  shell::Shell& shell = *env.shell;

  const bool restored = inputs.panel_position && restore_panel_position(shell, *inputs.panel_position);

  TrayContext tray{&app, &shell, env.spawner, env.quit};
  auto built_tray = build_tray(tray);
  if (!built_tray) return std::unexpected(built_tray.error());

  TaskInputs task_inputs = env.task_inputs;
  task_inputs.app = &app;
  task_inputs.shell = &shell;
  task_inputs.add_resume_item = built_tray->add_resume;
  task_inputs.tray_icon = built_tray->icon;
  auto work = std::make_shared<const StartupWork>(env.work(task_inputs));
  for (const NamedTask& task : work->tasks) env.spawner->spawn(task.name, task.body);

  // Only the tasks just started can hold the lock now, and only briefly.
  const bool paired = app.state->lock()->paired();

  if (paired) {
    if (work->lock_key_check) env.spawner->spawn(work->lock_key_check->name, work->lock_key_check->body);
    inputs.pending_device_token.reset();
  }

  // Shown once the page has measured its first screen, so the window maps once, at that height; a page
  // that never does still gets its window.
  app.hold_first_panel_show(
      [&app, &shell, restored] { show_panel(shell, restored, app.panel_height.load()); });
  env.spawner->spawn("panel-first-show", [&app](std::stop_token stop) {
    if (app.clock.sleep_for(app.timings.panel_first_show_wait, stop)) app.release_first_panel_show();
  });

  if (!paired) {
    // The receiver moves into the task; std::function needs a copyable callable, hence the shared holder.
    auto pending =
        std::make_shared<std::optional<PendingCredentialRead>>(std::move(inputs.pending_device_token));
    env.spawner->spawn("await-keychain", [&app, &shell, keychain = *task_inputs.keychain, pending, work,
                                          spawner = env.spawner](std::stop_token stop) {
      await_keychain_at_startup(app, shell, keychain, std::move(*pending), *work, *spawner, std::move(stop));
    });
  }
  return {};
}

void await_keychain_at_startup(App& app, shell::Shell& shell, const Keychain& keychain,
                               std::optional<PendingCredentialRead> pending, const StartupWork& work,
                               Spawner& spawner, std::stop_token stop) {
  std::optional<SecretString> answer;
  if (pending) answer = await_late_answer(*pending, stop);
  // Nothing yet may be a locked keyring's answer (an unlock prompt dismissed): the pairing is then not known,
  // and the keyring is asked again, without a prompt, until it is unlocked.
  while (!answer && !stop.stop_requested()) {
    Keychain::DeviceTokenRead read = keychain.read_device_token_or_lock();
    if (!read.locked) {
      answer = std::move(read.token);
      break;
    }
    if (on_keyring_locked(app)) push_state(app);
    if (!app.clock.sleep_for(app.timings.keychain_locked_recheck, stop)) return;
  }
  if (stop.stop_requested()) return;
  StoredPairing stored = stored_pairing_for(std::move(answer), copy_backend_client(*app.state).base_url());
  bool was_locked = false;
  {
    // The keyring answered: what it said of the pairing replaces the line asking to unlock it.
    StateGuard state = app.state->lock();
    was_locked = state->pairing_error == kKeyringLockedCode;
    if (was_locked) state->pairing_error.reset();
  }
  if (was_locked) log::info(kLogRoot, "the keyring was unlocked");
  if (stored.other_backend) {
    on_pairing_of_other_backend(app, *stored.other_backend);
    push_state(app);
    return;
  }
  std::optional<SecretString>& token = stored.token;
  if (!token || discard_token_left_by_unpair(app, *token)) {
    if (was_locked) push_state(app);
    return;
  }

  // The picks kept for this pairing come back as it is taken up, before any pull can rewrite their file.
  bool taken_up = false;
  restore_kept_queue(app, [&](AppState& state) {
    // The person paired from the panel in the meantime: that pairing stands, the late token is dropped.
    if (state.paired()) return false;
    log::info(kLogRoot, "the keychain answered after start-up; this device is paired");
    state.client.set_device_token(std::move(*token));
    state.phase = kPhaseIdle;
    taken_up = true;
    return true;
  });
  if (!taken_up) return;

  if (work.lock_key_check) spawner.spawn(work.lock_key_check->name, work.lock_key_check->body);
  if (work.pull_config) work.pull_config();
  push_state(app);
  app.drop_first_panel_show();
  if (auto panel = shell::main_window(shell)) (void)panel->hide();
}

}  // namespace sorvin
