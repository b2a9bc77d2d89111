// The windowed shell as a module the program opens at start-up, only when a display is there: a worker with
// no display never maps GTK or WebKit. The module exports one C function that hands back this table; the
// program and the module come from one build, which the table's version check confirms. This header names no
// GTK type.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "shell/gtk/gtk_shell.hpp"

namespace sorvin::shell {

// The module's file name, installed beside the program.
inline constexpr std::string_view kGtkModuleFile = "libsorvin-gtk-shell.so";
// The exported function that returns the table.
inline constexpr char kGtkModuleEntry[] = "sorvin_gtk_shell_module";

struct MadeGtkShell {
  std::unique_ptr<Shell> shell;
  // An exit request from outside the program (a termination signal).
  std::function<ShellStatus()> request_exit_from_system;
};

struct GtkShellModule {
  // The program version the module was built with; a module from another build is refused.
  const char* app_version = nullptr;
  bool (*open_display)() = nullptr;
  MadeGtkShell (*make_shell)(GtkShellOptions options) = nullptr;
};

}  // namespace sorvin::shell

extern "C" const sorvin::shell::GtkShellModule* sorvin_gtk_shell_module();
