// A shell double for tests: scripted monitors and window geometry, every operation recorded as one line of
// text, an error injectable per operation, events and tray clicks injected on the test's thread, and exit and
// restart requests recorded (a restart never starts a process).
//
//   RecordingShell shell;                        // one 1920x1080 monitor, a "main" window of 360x640
//   shell.set_window_geometry("main", {1700, 100}, {360, 640});
//   shell.fail("main.set_position", "no");      // every later set_position of "main" fails (still recorded)
//   keep_panel_on_screen(*main_window(shell));
//   EXPECT_THAT(shell.calls(), Contains("main.set_position(1552, 100)"));
//
// Recorded lines (the part before "(" is the operation's name for `fail`):
//   "<label>.show", "<label>.hide", "<label>.set_focus", "<label>.is_visible", "<label>.set_position(x, y)",
//   "<label>.set_size(WxH)", "<label>.outer_position", "<label>.outer_size", "<label>.current_monitor",
//   "<label>.scale_factor", "monitors", "emit(<event>, <compact json>)", "resource_dir",
//   "build_menu_item(<id>, <text>, enabled|disabled)", "build_menu(<id>, <id>, ...)", "build_tray(<id>)",
//   "tray.set_icon", "tray.set_tooltip(<text>)", "menu_item(<id>).set_text(<text>)",
//   "menu_item(<id>).set_enabled(true|false)", "post", "request_exit(<code>)", "request_restart", "run".
// Window operations move and resize the scripted window but raise no events: tests inject the events.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/event_loop.hpp"
#include "shell/shell.hpp"

namespace sorvin::test {

class RecordingShell final : public shell::Shell {
 public:
  RecordingShell();
  ~RecordingShell() override;

  // --- script ---
  void set_monitors(std::vector<shell::Monitor> monitors);
  // Adds a window (or replaces one with the same label).
  void add_window(std::string label, shell::PhysicalPosition position, shell::PhysicalSize outer_size,
                  double scale_factor = 1.0, bool visible = false);
  void remove_window(std::string_view label);
  void set_window_geometry(std::string_view label, shell::PhysicalPosition position,
                           shell::PhysicalSize outer_size);
  void set_scale_factor(std::string_view label, double scale_factor);
  // The window's current monitor; none given: the monitor it overlaps most (else the nearest).
  void set_current_monitor(std::string_view label, std::optional<shell::Monitor> monitor);
  void set_resource_dir(std::optional<std::filesystem::path> dir);
  // The password dialog the shell hands out (none by default, as a shell without a desktop).
  void set_password_prompt(std::shared_ptr<PasswordPrompt> prompt);
  // Every later call of `operation` (e.g. "main.outer_size", "monitors", "emit") fails with `message`.
  void fail(std::string operation, std::string message = "injected failure");
  void clear_failure(std::string_view operation);

  // --- what happened ---
  std::vector<std::string> calls() const;
  // The recorded lines that start with `prefix`.
  std::vector<std::string> calls_starting_with(std::string_view prefix) const;
  void clear_calls();
  std::vector<std::pair<std::string, Json>> emitted() const;
  std::vector<int> exit_requests() const;  // request_exit codes, kRestartExitCode for request_restart
  int restarts() const;                    // restarts let through by the loop
  bool has_window_event_handler() const;
  bool has_command_handler() const;
  // The tray as built (null before build_tray), and its current tooltip.
  std::shared_ptr<const shell::TraySpec> tray() const;
  std::string tray_tooltip() const;

  // --- inject, on the calling thread ---
  // Hands `event` for the window to the window-event handler and returns it (to see a held-back close).
  shell::WindowEvent inject_window_event(std::string_view label, shell::WindowEvent event);
  void click_tray(shell::TrayIconEvent event);
  void choose_menu_item(std::string_view id);
  // Calls the command handler and waits (real time) for its reply; none when it did not reply in time.
  std::optional<shell::CommandResult> invoke_command(std::string_view name, const Json& args,
                                                     std::chrono::milliseconds timeout = std::chrono::seconds{
                                                         10});
  // Queues an exit request without a code, as a termination signal does.
  shell::ShellStatus request_exit_from_system();
  // Serves what is queued now (posted closures, exit requests) on the calling thread; the exit code when the
  // loop ended (0 after a restart, which is counted as in `run`).
  std::optional<int> run_pending(const shell::RunEventHandler& handler);

  // --- shell::Shell ---
  std::shared_ptr<shell::Window> window(std::string_view label) const override;
  shell::ShellResult<std::vector<shell::Monitor>> monitors() const override;
  shell::ShellStatus emit(std::string_view event, const Json& payload) override;
  std::optional<std::filesystem::path> resource_dir() const override;
  void set_window_event_handler(shell::WindowEventHandler handler) override;
  void set_command_handler(shell::CommandHandler handler) override;
  void watch_visibility(std::function<void()> on_change) override;
  shell::ShellResult<std::shared_ptr<shell::MenuItem>> build_menu_item(std::string id, std::string text,
                                                                       bool enabled) override;
  shell::ShellResult<std::shared_ptr<shell::Menu>> build_menu(
      std::vector<std::shared_ptr<shell::MenuItem>> items) override;
  shell::ShellResult<std::shared_ptr<shell::TrayIcon>> build_tray(shell::TraySpec spec) override;
  shell::ShellStatus post(std::function<void()> task) override;
  shell::ShellStatus request_exit(int code) override;
  shell::ShellStatus request_restart() override;
  int run(shell::RunEventHandler handler) override;
  std::shared_ptr<PasswordPrompt> password_prompt() const override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace sorvin::test
