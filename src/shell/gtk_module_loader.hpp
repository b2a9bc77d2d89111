// Opens the windowed shell's module (shell/gtk/gtk_module.hpp). The module stays loaded for the rest of the
// process once opened: the shell it makes runs its code until the process ends.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "shell/gtk/gtk_module.hpp"

namespace sorvin::shell {

// The module's file beside the program's own file; none when the program's file cannot be resolved.
std::optional<std::filesystem::path> gtk_module_beside_program();

// Loads `path` with every symbol bound at once, so a module that does not fit this program fails here rather
// than later. The error says why (the loader's own message, a missing entry, another build's module).
std::expected<const GtkShellModule*, std::string> load_gtk_module(const std::filesystem::path& path);

}  // namespace sorvin::shell
