#include "panel/setup_commands.hpp"

#include <filesystem>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "browser/browser_setup.hpp"
#include "browser/install_chromium.hpp"
#include "childproc/child_process.hpp"
#include "logging/log.hpp"
#include "panel/control_commands.hpp"
#include "sidecar/text.hpp"
#include "state/app.hpp"

namespace sorvin {
namespace fs = std::filesystem;

void retry_setup(App& app, const EngineLocations& where) {
  std::optional<SetupState> failed;
  {
    StateGuard state = app.state->lock();
    if (!state->setup || state->setup->busy) return;
    failed = std::exchange(state->setup, setup_intro_state());
  }
  push_state(app);
  const bool started = app.spawner.spawn("retry-setup", [&app, where](std::stop_token) {
    install_chromium(where, app.clock, app.timings,
                     [&app](std::optional<SetupState> setup) { show_setup(app, std::move(setup)); });
  });
  if (!started) {
    // No download runs, so the screen goes back to the failure it showed and offers its retry again.
    log::warn(kLogRoot, "could not start the browser download again: no thread");
    show_setup(app, std::move(failed));
  }
}

bool any_chromium_installed(const EngineLocations& where) {
  constexpr std::string_view kPrefix = "chromium-";
  std::error_code ec;
  for (fs::directory_iterator it(where.playwright_browsers_path(), ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() > kPrefix.size() && name.starts_with(kPrefix) &&
        is_plain_revision(std::string_view(name).substr(kPrefix.size())) &&
        chromium_present(where, std::string_view(name).substr(kPrefix.size()))) {
      return true;
    }
  }
  return false;
}

std::expected<void, std::string> open_google_signin(App& app, const EngineLocations& where) {
  const std::string interpreter = engine_python_path(where.resource_dir);
  const fs::path script = where.open_signin_script();
  const fs::path profile = where.browser_profile_dir(0);
  if (!any_chromium_installed(where)) return std::unexpected(std::string(kBrowserNotInstalledYet));
  // Without a resource folder there is no interpreter to start.
  if (interpreter.empty()) return std::unexpected(std::string(kCouldNotOpenSignin));

  childproc::SpawnSpec spec = where.python_command(interpreter);
  spec.args = {path_text(script), path_text(profile)};
  // The window outlives the worker's interest in it: it is not ended with the worker.
  spec.die_with_worker = false;
  auto child = childproc::spawn_child(spec);
  if (!child) {
    log::warn(kLogRoot, "could not start the sign-in window: {}", child.error().message);
    return std::unexpected(std::string(kCouldNotOpenSignin));
  }
  // Dropping the handle would end the window; a thread of its own reaps it whenever the person closes it.
  std::thread([process = std::move(*child)]() mutable { (void)process.reap(); }).detach();

  dismiss_google_signin_nudge(app);  // marks the nudge seen, saves the settings, pushes
  return {};
}

}  // namespace sorvin
