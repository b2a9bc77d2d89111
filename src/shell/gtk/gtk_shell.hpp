// The windowed shell: GTK 3 windows with the panel's page in WebKitGTK, served from the embedded asset table
// under the app's own scheme, the page's bridge to the program's commands and events, and the tray icon.
//
// This header names no GTK type, so the program's entry can pick the shell without GTK headers. The GTK main
// loop runs on the thread that made the shell (the program's main thread) and calls `run`; every GTK call is
// made there. Operations from other threads are queued to it in order; window state the worker reads often
// (visible, position, size, scale, monitors) is kept in a cache the GTK signals update, so reading it never
// waits for the main loop.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/assets.hpp"
#include "shell/capabilities.hpp"
#include "shell/platform_services.hpp"
#include "shell/shell.hpp"

namespace sorvin::shell {

struct GtkWindowSpec {
  std::string label;
  std::string url;  // the page, on the app origin
  std::string title;
  LogicalSize size;
  bool visible = false;
  bool decorations = false;
  bool transparent = true;
  bool skip_taskbar = true;
  // The page's own background (0xRRGGBB): the window shows it until the page draws where it cannot be
  // see-through (no compositor).
  std::uint32_t background = 0xffffff;
};

struct GtkShellOptions {
  std::vector<GtkWindowSpec> windows;
  AssetTable assets;
  ServePolicy serve_policy;
  CapabilityRules capabilities;
  RgbaImage window_icon;
  // Where the web view keeps its site data and caches; none: nothing is kept on disk (tests).
  std::optional<std::filesystem::path> web_data_dir;
  // The page's context menu and inspector (development builds only).
  bool developer_tools = false;
  // None: the folder of the program's file.
  std::optional<std::filesystem::path> resource_dir;
  // None: no address is opened (the program passes the desktop's, `system_url_opener`); GTK's file chooser.
  std::shared_ptr<UrlOpener> url_opener;
  std::shared_ptr<FileDialog> file_dialog;
  // None: the shell's own password dialog.
  std::shared_ptr<PasswordPrompt> password_prompt;
  // As for the headless shell: start the program again after a restart; end the process once the loop has
  // ended. None: this program with its launch arguments; flush the log and _exit.
  std::function<void()> relaunch;
  std::function<void(int code)> exit_process;
  // Events whose payload is the page's whole state: one the same as the last sent to the page is not sent
  // again, so a page with nothing new to show is not woken to draw it again.
  std::vector<std::string> state_events;
};

// Opens the display for GTK on the calling thread (X11 only: windows must be placeable). False without one.
// Call once, on the thread that will run the shell, before making it.
bool open_gtk_display();

class GtkShell final : public Shell {
 public:
  // Needs an open display (`open_gtk_display`). The windows are created at once, hidden unless `visible`.
  explicit GtkShell(GtkShellOptions options);
  ~GtkShell() override;
  GtkShell(const GtkShell&) = delete;
  GtkShell& operator=(const GtkShell&) = delete;

  std::shared_ptr<Window> window(std::string_view label) const override;
  ShellResult<std::vector<Monitor>> monitors() const override;
  ShellStatus emit(std::string_view event, const Json& payload) override;
  ShellStatus emit_text(std::string_view event, std::string payload_json) override;
  std::optional<std::filesystem::path> resource_dir() const override;
  void set_window_event_handler(WindowEventHandler handler) override;
  void set_command_handler(CommandHandler handler) override;
  void watch_visibility(std::function<void()> on_change) override;
  ShellResult<std::shared_ptr<MenuItem>> build_menu_item(std::string id, std::string text,
                                                         bool enabled) override;
  ShellResult<std::shared_ptr<Menu>> build_menu(std::vector<std::shared_ptr<MenuItem>> items) override;
  ShellResult<std::shared_ptr<TrayIcon>> build_tray(TraySpec spec) override;
  ShellStatus post(std::function<void()> task) override;
  ShellStatus request_exit(int code) override;
  ShellStatus request_restart() override;
  int run(RunEventHandler handler) override;
  std::shared_ptr<UrlOpener> url_opener() const override;
  std::shared_ptr<FileDialog> file_dialog() const override;
  std::shared_ptr<PasswordPrompt> password_prompt() const override;
  std::shared_ptr<WindowRaiser> window_raiser() const override;

  // An exit request from outside the program (a termination signal): it carries no code.
  ShellStatus request_exit_from_system();

  struct Impl;
  // For the shell's own tests (gtk_testing.hpp).
  Impl& impl() { return *impl_; }

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace sorvin::shell
