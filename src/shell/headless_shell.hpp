// The shell the program runs with when there is no display: windows are state in memory that never counts
// as visible (nothing is on screen), monitors come from the options (one 1920x1080 screen by default),
// emitted events have no page to reach, and the event loop serves posted closures and exit requests until an
// exit is let through.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/shell.hpp"

namespace sorvin::shell {

// The monitor a window occupying `rect` is on: the one it overlaps most, else the nearest; none without
// monitors.
std::optional<Monitor> monitor_for_rect(const std::vector<Monitor>& monitors, const PhysicalRect& rect);

// `size` in physical pixels at `scale`, rounded.
PhysicalSize to_physical(LogicalSize size, double scale);

struct HeadlessWindowConfig {
  std::string label;
  LogicalSize size;
  // None: centred in the first monitor's work area.
  std::optional<PhysicalPosition> position;
};

// One 1920x1080 screen at (0, 0) with all of it as the work area, scale 1.
Monitor headless_default_monitor();

struct HeadlessShellOptions {
  std::vector<Monitor> monitors = {headless_default_monitor()};
  std::vector<HeadlessWindowConfig> windows = {
      HeadlessWindowConfig{std::string(kMainWindowLabel), LogicalSize{360, 640}, std::nullopt}};
  // None: the folder of the program's file.
  std::optional<std::filesystem::path> resource_dir;
  // Starts the program again once a restart has been let through. None: this program's file (as it was at
  // construction) with this process's launch arguments.
  std::function<void()> relaunch;
  // Ends the process for exit and restart requests that arrive after the loop has ended. None: flush the log
  // and _exit.
  std::function<void(int code)> exit_process;
};

class HeadlessShell final : public Shell {
 public:
  HeadlessShell();
  explicit HeadlessShell(HeadlessShellOptions options);
  ~HeadlessShell() override;
  HeadlessShell(const HeadlessShell&) = delete;
  HeadlessShell& operator=(const HeadlessShell&) = delete;

  std::shared_ptr<Window> window(std::string_view label) const override;
  ShellResult<std::vector<Monitor>> monitors() const override;
  ShellStatus emit(std::string_view event, const Json& payload) override;
  ShellStatus emit_text(std::string_view event, std::string payload_json) override;
  std::optional<std::filesystem::path> resource_dir() const override;
  void set_window_event_handler(WindowEventHandler handler) override;
  void set_command_handler(CommandHandler handler) override;
  ShellResult<std::shared_ptr<MenuItem>> build_menu_item(std::string id, std::string text,
                                                         bool enabled) override;
  ShellResult<std::shared_ptr<Menu>> build_menu(std::vector<std::shared_ptr<MenuItem>> items) override;
  ShellResult<std::shared_ptr<TrayIcon>> build_tray(TraySpec spec) override;
  ShellStatus post(std::function<void()> task) override;
  ShellStatus request_exit(int code) override;
  ShellStatus request_restart() override;
  int run(RunEventHandler handler) override;

  // An exit request from outside the program (a termination signal): it carries no code.
  ShellStatus request_exit_from_system();

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace sorvin::shell
