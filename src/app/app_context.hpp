// The application context the shell is built from: the program's identity and its windows. It is made once,
// at start-up, on a thread with a large stack (the embedded panel assets join it with the panel).
#pragma once

#include <string>
#include <vector>

#include "crashlog/crash_marker.hpp"  // kAppVersion
#include "shell/shell.hpp"

namespace sorvin {

// The application identifier; also the worker's own credential service.
inline constexpr std::string_view kAppIdentifier = "app.sorvinlabs.worker";

struct WindowConfig {
  std::string label;
  shell::LogicalSize size;
  bool visible = false;  // the setup step shows the panel itself
};

struct AppContext {
  std::string identifier;
  std::string version;
  std::vector<WindowConfig> windows;
};

// The context of this build: the panel window "main", 360 by 640 logical pixels, created hidden.
AppContext build_app_context();

}  // namespace sorvin
