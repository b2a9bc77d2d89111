/*
 * Exports one C function that returns a constant table: the build's version, the display opener
 * and the shell's maker.
 */
#include "shell/gtk/gtk_module.hpp"

#include <utility>

namespace {

sorvin::shell::MadeGtkShell make_shell(sorvin::shell::GtkShellOptions options) {
  auto shell = std::make_unique<sorvin::shell::GtkShell>(std::move(options));
  // A plain pointer: the exit function must not be called once `shell` is destroyed.
  auto* gtk = shell.get();
  return sorvin::shell::MadeGtkShell{std::move(shell), [gtk] { return gtk->request_exit_from_system(); }};
}

const sorvin::shell::GtkShellModule kModule{SORVIN_APP_VERSION, &sorvin::shell::open_gtk_display,
                                            &make_shell};

}  // namespace

extern "C" __attribute__((visibility("default"))) const sorvin::shell::GtkShellModule*
sorvin_gtk_shell_module() {
  return &kModule;
}
