// The program's entry: the uninstall clean-up, or the worker.
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app/startup.hpp"
#include "awake/power_request.hpp"
#include "childproc/child_process.hpp"
#include "config/data_dir.hpp"
#include "crashlog/panic.hpp"
#include "keychain/keychain.hpp"
#include "keychain/libsecret_store.hpp"
#include "logging/log.hpp"
#include "shell/gtk/gtk_module.hpp"
#include "shell/gtk_module_loader.hpp"
#include "shell/headless_shell.hpp"
#include "shell/platform_services.hpp"
#include "state/app.hpp"

namespace {

// A variable set to an empty string counts as unset: DISPLAY="" with no WAYLAND_DISPLAY gives
// false. A true answer says only that a display is named, not that it can be opened; make_shell
// finds that out with open_display.
bool has_display() {
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return (display != nullptr && *display != '\0') || (wayland != nullptr && *wayland != '\0');
}

sorvin::ShellParts make_headless_shell(const sorvin::AppContext& context,
                                       const sorvin::ProcessControl& process,
                                       const std::vector<std::string>& launch_args) {
  sorvin::shell::HeadlessShellOptions options;
  // Whatever windows the options start with are dropped, so the shell holds exactly those of the
  // context.
  options.windows.clear();
  for (const auto& w : context.windows) {
    options.windows.push_back(sorvin::shell::HeadlessWindowConfig{w.label, w.size, std::nullopt});
  }
  // Both captures are copies, because the closure is kept in the shell's options and can run long
  // after this call's references have ended.
  options.relaunch = [process, launch_args] { process.relaunch(launch_args); };
  options.exit_process = process.exit;
  auto shell = std::make_unique<sorvin::shell::HeadlessShell>(std::move(options));
  // The plain pointer is taken before the owner is moved into ShellParts. Moving a unique_ptr
  // leaves the object where it is, so the closure still points at the shell, but it must not be
  // called once that shell is destroyed.
  auto* headless = shell.get();
  return sorvin::ShellParts{std::move(shell), [headless] { return headless->request_exit_from_system(); }};
}

sorvin::ShellParts make_gtk_shell(const sorvin::shell::GtkShellModule& module,
                                  const sorvin::AppContext& context, const sorvin::ProcessControl& process,
                                  const std::vector<std::string>& launch_args,
                                  const sorvin::shell::PersonLaunch& person) {
  sorvin::shell::GtkShellOptions options;
  for (const auto& w : context.windows) {
    options.windows.push_back(sorvin::shell::GtkWindowSpec{w.label, w.url, w.title, w.size, w.visible,
                                                           w.decorations, w.transparent, w.skip_taskbar});
  }
  options.assets = context.assets;
  // The policy's origin is the one the capabilities name, so the pages served and the permissions
  // granted speak of the same origin.
  options.serve_policy =
      sorvin::shell::ServePolicy{context.content_security_policy, context.capabilities.origin};
  options.capabilities = context.capabilities;
  options.window_icon = context.window_icon;
  options.state_events = {std::string(sorvin::kPanelStateEvent)};
  options.web_data_dir = sorvin::data_dir() / "webview";
#ifndef NDEBUG
  // Set only in builds without NDEBUG; a release build keeps the option's default.
  options.developer_tools = true;
#endif
  options.url_opener = sorvin::shell::system_url_opener(person);
  options.relaunch = [process, launch_args] { process.relaunch(launch_args); };
  options.exit_process = process.exit;
  auto made = module.make_shell(std::move(options));
  return sorvin::ShellParts{std::move(made.shell), std::move(made.request_exit_from_system)};
}

// The windowed shell when there is a display GTK can open and its module loads; the headless one otherwise.
// The module is opened only with a display, so a headless worker never maps GTK or WebKit.
sorvin::ShellParts make_shell(const sorvin::AppContext& context, const sorvin::ProcessControl& process,
                              const std::vector<std::string>& launch_args,
                              const sorvin::shell::PersonLaunch& person) {
  if (!has_display()) {
    sorvin::log::info(sorvin::kLogRoot, "no display; running headless (no panel, no tray)");
    return make_headless_shell(context, process, launch_args);
  }
  auto path = sorvin::shell::gtk_module_beside_program();
  // Starts out as the error for a missing path, so that case and a failed load share the one
  // fallback below, each with its own reason in the log line.
  std::expected<const sorvin::shell::GtkShellModule*, std::string> module =
      std::unexpected(std::string("the program's own file could not be found"));
  if (path) module = sorvin::shell::load_gtk_module(*path);
  if (!module) {
    sorvin::log::warn(sorvin::kLogRoot,
                      "the windowed shell could not be loaded ({}); running headless (no panel, no tray)",
                      module.error());
    return make_headless_shell(context, process, launch_args);
  }
  // The variables may name a display that no longer answers, so this is tried before any windowed
  // shell is built; at this point headless is still possible.
  if (!(*module)->open_display()) {
    sorvin::log::warn(sorvin::kLogRoot,
                      "the display could not be opened; running headless (no panel, no tray)");
    return make_headless_shell(context, process, launch_args);
  }
  return make_gtk_shell(**module, context, process, launch_args, person);
}

}  // namespace

int main(int argc, char** argv) {
  // Comes first, so that it holds for the clean-up road as well as for the worker.
  sorvin::make_not_dumpable();
  // Before the worker narrows its umask and sets its web view's variables: the programs it starts for the
  // person (their browser, their file manager) get these back.
  const sorvin::shell::PersonLaunch person = sorvin::shell::read_person_launch();
  // Includes the program's own name as the first element, when there is one. The same list decides
  // on the clean-up, goes to the worker and is handed to relaunch.
  std::vector<std::string> args(argv, argv + argc);

  // Decided before any of the worker's dependencies are built, so a clean-up installs no logger or
  // crash handler and makes no shell. _exit then ends the process at once, without running exit
  // handlers or static destructors.
  if (sorvin::wants_uninstall_cleanup(args)) {
    sorvin::uninstall_cleanup(sorvin::Keychain(std::make_shared<sorvin::LibsecretStore>()));
    _exit(0);
  }

  // Engines may close their end of a pipe at any time; that must be an error value, not a signal.
  sorvin::childproc::ignore_sigpipe();

  sorvin::RunDeps deps;
  deps.launch_args = args;
  deps.install_logger = &sorvin::install_file_logger;
  deps.install_crash_handler = &sorvin::install_panic_hook;
  deps.credentials = std::make_shared<sorvin::LibsecretStore>();
  deps.power = sorvin::make_logind_power_request(deps.timings.keep_awake_call_timeout);
  deps.process = sorvin::real_process_control();
  // Needs deps.process to be set already, since it is copied here. The copies of it, the arguments
  // and the person's launch data are what the closure lives on after deps has been moved into run.
  deps.make_shell = [process = deps.process, args, person](const sorvin::AppContext& context) {
    return make_shell(context, process, args, person);
  };
  sorvin::run(std::move(deps));
  // run ends the process; this line is never reached.
  return 0;
}
