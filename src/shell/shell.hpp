// What the worker needs of the desktop shell: windows, monitors, window and run events, events to the
// panel's page, exit and restart, the tray and its menu, a way onto the event-loop thread, and the hook the
// panel's commands arrive through. The library codes against this only; the headless shell implements it
// in-process, and the GTK shell (shell/gtk, a module the program opens only when a display is there) without
// the library ever seeing a GTK header.
//
// Conventions:
// - Every operation returns a result the caller may ignore (most callers do: a failed move is not fatal).
// - Operations may be called from any thread; events and callbacks (window events, run events, tray and menu
//   callbacks, commands) are delivered on the event-loop thread, one at a time.
// - Positions and outer sizes are physical pixels; `set_size` takes logical pixels (physical = logical times
//   the window's scale factor).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/json.hpp"

namespace sorvin {
class PasswordPrompt;  // shell/password_prompt.hpp
}

namespace sorvin::shell {

struct ShellError {
  std::string message;
};
template <class T>
using ShellResult = std::expected<T, ShellError>;
using ShellStatus = std::expected<void, ShellError>;

struct PhysicalPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const PhysicalPosition&, const PhysicalPosition&) = default;
};

struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const PhysicalSize&, const PhysicalSize&) = default;
};

struct LogicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const LogicalSize&, const LogicalSize&) = default;
};

// A rectangle in physical pixels (a monitor's bounds, or its work area: the bounds less panels and docks).
struct PhysicalRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const PhysicalRect&, const PhysicalRect&) = default;
};

struct Monitor {
  std::string name;
  PhysicalRect bounds;
  PhysicalRect work_area;
  double scale_factor = 1.0;
  friend bool operator==(const Monitor&, const Monitor&) = default;
};

// The panel window's label.
inline constexpr std::string_view kMainWindowLabel = "main";

class Window {
 public:
  virtual ~Window() = default;
  virtual std::string label() const = 0;
  virtual ShellStatus show() = 0;
  virtual ShellStatus hide() = 0;
  virtual ShellStatus set_focus() = 0;
  virtual ShellResult<bool> is_visible() const = 0;
  // Moves the window's top-left corner (outer frame) to `position`.
  virtual ShellStatus set_position(PhysicalPosition position) = 0;
  virtual ShellStatus set_size(LogicalSize size) = 0;
  virtual ShellResult<PhysicalPosition> outer_position() const = 0;
  virtual ShellResult<PhysicalSize> outer_size() const = 0;
  // The monitor the window is on; none when there is no monitor at all.
  virtual ShellResult<std::optional<Monitor>> current_monitor() const = 0;
  virtual ShellResult<double> scale_factor() const = 0;
};

// --- events ---

// A window is asked to close; the handler may hold the close back.
class CloseRequested {
 public:
  void prevent_close() { prevented_ = true; }
  bool close_prevented() const { return prevented_; }

 private:
  bool prevented_ = false;
};

struct Moved {
  PhysicalPosition position;
};

struct ScaleFactorChanged {
  double scale_factor = 1.0;
};

using WindowEvent = std::variant<CloseRequested, Moved, ScaleFactorChanged>;
using WindowEventHandler = std::function<void(const std::shared_ptr<Window>& window, WindowEvent& event)>;

// The exit code of an exit request that asks for a restart (the largest signed 32-bit value).
inline constexpr int kRestartExitCode = 2147483647;

// The application is asked to exit, with the code it asked for (none when the request came from outside, such
// as a termination signal). The handler may hold the exit back.
class ExitRequested {
 public:
  explicit ExitRequested(std::optional<int> code) : code_(code) {}
  std::optional<int> code() const { return code_; }
  void prevent_exit() { prevented_ = true; }
  bool exit_prevented() const { return prevented_; }

 private:
  std::optional<int> code_;
  bool prevented_ = false;
};

// The event loop is ending; nothing more will be delivered.
struct Exit {};

using RunEvent = std::variant<ExitRequested, Exit>;
using RunEventHandler = std::function<void(RunEvent& event)>;

// --- tray and menu ---

// An RGBA picture, rows top to bottom, 4 bytes per pixel.
struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

class MenuItem {
 public:
  virtual ~MenuItem() = default;
  virtual std::string id() const = 0;
  virtual std::string text() const = 0;
  virtual bool enabled() const = 0;
  virtual ShellStatus set_text(std::string text) = 0;
  virtual ShellStatus set_enabled(bool enabled) = 0;
};

class Menu {
 public:
  virtual ~Menu() = default;
  virtual std::vector<std::shared_ptr<MenuItem>> items() const = 0;
};

enum class MouseButton { Left, Right, Middle };
enum class ButtonState { Down, Up };

struct TrayIconEvent {
  MouseButton button = MouseButton::Left;
  ButtonState state = ButtonState::Up;
};

struct TraySpec {
  std::string id;
  // The name tray hosts list the icon by (empty: the tooltip).
  std::string title;
  RgbaImage icon;
  std::string tooltip;
  std::shared_ptr<Menu> menu;
  // When false the menu opens on the right button only.
  bool menu_on_left_click = false;
  // Called with the chosen item's id.
  std::function<void(std::string_view item_id)> on_menu_event;
  std::function<void(const TrayIconEvent& event)> on_icon_event;
};

class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  virtual std::string id() const = 0;
  virtual ShellStatus set_icon(RgbaImage icon) = 0;
  virtual ShellStatus set_tooltip(std::string tooltip) = 0;
};

// --- commands from the panel ---

// A command's reply: a JSON value (null when there is nothing to return), or an error text such as an
// "E_..." code.
using CommandResult = std::expected<Json, std::string>;
// May be called once, from any thread.
using CommandReply = std::function<void(CommandResult result)>;
// `args` lives only for the call: a shell wipes its strings once the handler returns (they may carry a
// password), so a handler takes what it needs before it returns.
using CommandHandler = std::function<void(std::string_view name, const Json& args, CommandReply reply)>;

// --- the shell ---

class UrlOpener;     // shell/platform_services.hpp
class FileDialog;    // shell/platform_services.hpp
class WindowRaiser;  // shell/window_raise.hpp

class Shell {
 public:
  virtual ~Shell() = default;

  // The window with that label, or null.
  virtual std::shared_ptr<Window> window(std::string_view label) const = 0;
  virtual ShellResult<std::vector<Monitor>> monitors() const = 0;

  // Sends `event` with `payload` to every webview.
  virtual ShellStatus emit(std::string_view event, const Json& payload) = 0;
  // The same with the payload already written as compact JSON text (the panel state is written straight to
  // text). This default reads it back for `emit`; a shell that sends text overrides it.
  virtual ShellStatus emit_text(std::string_view event, std::string payload_json) {
    auto payload = parse_json(payload_json);
    if (!payload) return std::unexpected(ShellError{"an event's payload is not JSON"});
    return emit(event, *payload);
  }
  // The folder the program's resources are installed in; none when it cannot be resolved.
  virtual std::optional<std::filesystem::path> resource_dir() const = 0;

  // Installs the handlers; set them before `run`.
  virtual void set_window_event_handler(WindowEventHandler handler) = 0;
  virtual void set_command_handler(CommandHandler handler) = 0;
  // Adds a watcher (from any thread), called each time a window is shown or hidden (a close included), so
  // what serves a visible panel can sleep while it is hidden. A shell that shows nothing never calls it.
  virtual void watch_visibility(std::function<void()> on_change) { (void)on_change; }

  virtual ShellResult<std::shared_ptr<MenuItem>> build_menu_item(std::string id, std::string text,
                                                                 bool enabled) = 0;
  virtual ShellResult<std::shared_ptr<Menu>> build_menu(std::vector<std::shared_ptr<MenuItem>> items) = 0;
  virtual ShellResult<std::shared_ptr<TrayIcon>> build_tray(TraySpec spec) = 0;

  // Runs `task` on the event-loop thread, after what is already queued. Fails once the loop has ended.
  virtual ShellStatus post(std::function<void()> task) = 0;

  // Asks the event loop to end with `code`: the run-event handler sees an exit request first and may hold it
  // back. Once the loop has ended, exits the process directly.
  virtual ShellStatus request_exit(int code) = 0;
  // The same with the restart code; when let through, the program is started again with the same arguments
  // and this process ends.
  virtual ShellStatus request_restart() = 0;

  // Serves events on the calling thread until an exit request is let through; returns the exit code (0 after
  // a restart, whose new process has been started).
  virtual int run(RunEventHandler handler) = 0;

  // The desktop's address opener and file dialog; none where the shell has no desktop.
  virtual std::shared_ptr<UrlOpener> url_opener() const { return nullptr; }
  virtual std::shared_ptr<FileDialog> file_dialog() const { return nullptr; }
  // The dialog that asks the person for their login password before a saved password is shown; none where
  // the shell has no desktop (the unlock check then fails closed).
  virtual std::shared_ptr<PasswordPrompt> password_prompt() const { return nullptr; }
  // Brings another program's window to the front; none where the desktop offers no way to (Wayland, no
  // display).
  virtual std::shared_ptr<WindowRaiser> window_raiser() const { return nullptr; }
};

// The panel window, when it exists.
inline std::shared_ptr<Window> main_window(const Shell& shell) {
  return shell.window(kMainWindowLabel);
}

// Whether the panel window shows. A missing window or a visibility that cannot be read counts as hidden.
inline bool main_window_visible(const Shell& shell) {
  auto window = main_window(shell);
  if (!window) return false;
  auto visible = window->is_visible();
  return visible.has_value() && *visible;
}

}  // namespace sorvin::shell
