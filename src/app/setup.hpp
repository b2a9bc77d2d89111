// The setup step: runs once on the event-loop thread before the first event. It puts the panel back where
// the person left it (when that place is still on a screen), builds the tray, starts the background tasks,
// holds the panel's first show until its page has measured its first screen, and either starts the lock-key
// check (paired) or waits for a credential store that answered too late during start-up (not paired).
#pragma once

#include <functional>
#include <optional>
#include <stop_token>

#include "app/background_tasks.hpp"
#include "common/threads.hpp"
#include "config/config.hpp"
#include "keychain/keychain.hpp"
#include "shell/shell.hpp"

namespace sorvin {

class App;

struct SetupEnv {
  App* app = nullptr;
  shell::Shell* shell = nullptr;
  Spawner* spawner = nullptr;
  // The tasks' inputs; `app`, `shell` and the tray item are filled in by the setup step.
  TaskInputs task_inputs;
  // The background work to start (a seam for tests; the program's list by default).
  std::function<StartupWork(const TaskInputs&)> work = startup_work;
  // The tray's "quit": the shutdown without restart, waited for.
  std::function<void()> quit;
};

// What start-up hands over.
struct SetupInputs {
  // The start-up device-token read that had not answered in time, or none.
  std::optional<PendingCredentialRead> pending_device_token;
  // The saved panel position from the settings.
  std::optional<PanelPosition> panel_position;
};

// Fails only when the tray's items, menu or icon cannot be built; nothing has been started then.
shell::ShellStatus setup_app(SetupEnv& env, SetupInputs inputs);

// Moves the panel to `position` when that point lies inside a current monitor's work area; true when it did.
bool restore_panel_position(shell::Shell& shell, PanelPosition position);

// The late-credential task: waits (no deadline) for the pending read, or reads once more without one; a
// token that arrives while still unpaired pairs the computer, pulls the account settings, pushes the panel
// state and hides the panel.
void await_keychain_at_startup(App& app, shell::Shell& shell, const Keychain& keychain,
                               std::optional<PendingCredentialRead> pending, const StartupWork& work,
                               Spawner& spawner, std::stop_token stop = {});

}  // namespace sorvin
