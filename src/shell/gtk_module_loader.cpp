/*
 * Works out where the GTK module lies and opens it, handing it over only after its entry, its
 * functions and its version have been checked; when a check fails the library is closed again.
 */
#include "shell/gtk_module_loader.hpp"

#include <dlfcn.h>

#include <cstring>

#include "shell/process.hpp"

namespace sorvin::shell {

std::optional<std::filesystem::path> gtk_module_beside_program() {
  auto exe = current_executable();
  if (!exe) return std::nullopt;
  return exe->parent_path() / kGtkModuleFile;
}

std::expected<const GtkShellModule*, std::string> load_gtk_module(const std::filesystem::path& path) {
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    // Reading dlerror clears it, so it is called a single time and its text copied at once.
    const char* why = dlerror();
    return std::unexpected(why != nullptr ? std::string(why) : path.string() + ": could not be loaded");
  }
  // The message arrives as a finished string, so text that lives in the module, such as
  // app_version, is copied before dlclose can unmap it.
  auto fail = [handle](std::string why) -> std::expected<const GtkShellModule*, std::string> {
    dlclose(handle);
    return std::unexpected(std::move(why));
  };
  using Entry = const GtkShellModule* (*)();
  auto entry = reinterpret_cast<Entry>(dlsym(handle, kGtkModuleEntry));
  if (entry == nullptr) return fail(path.string() + ": no " + kGtkModuleEntry);
  const GtkShellModule* module = entry();
  if (module == nullptr || module->open_display == nullptr || module->make_shell == nullptr) {
    return fail(path.string() + ": an incomplete module");
  }
  if (module->app_version == nullptr || std::strcmp(module->app_version, SORVIN_APP_VERSION) != 0) {
    return fail(path.string() + ": built for version " +
                std::string(module->app_version != nullptr ? module->app_version : "?") + ", not " +
                SORVIN_APP_VERSION);
  }
  // Never closed: the shell it makes runs the module's code until the process ends.
  return module;
}

}  // namespace sorvin::shell
