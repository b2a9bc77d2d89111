// The notification-area icon and its menu: built once by the setup step. The menu's items run as tasks of
// their own; a left click (on release) shows or hides the panel; the refresh task keeps the picture, the
// tooltip, the add-resume text and keep-awake in step with the shared state.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <stop_token>
#include <string_view>
#include <utility>

#include "common/clock.hpp"
#include "common/threads.hpp"
#include "shell/shell.hpp"

namespace sorvin {

class App;
struct AppState;

enum class TrayIconState : std::uint32_t { on = 0, applying = 1, paused = 2, problem = 3 };

inline constexpr std::string_view kTrayIconId = "sorvin";
inline constexpr std::string_view kTrayTooltipDefault = "Sorvin worker";
// The name tray hosts list the icon by: the program's name, as the panel window's title has it.
inline constexpr std::string_view kTrayTitle = "Sorvin Worker";
inline constexpr std::uint32_t kTrayIconPixels = 32;
inline constexpr std::string_view kAddResumeText = "Add resume\u2026";
inline constexpr std::string_view kAddResumeNeededText = "\u26a0 Add resume\u2026 (needed to continue)";
// The panel state is pushed on every this many ticks while the panel shows (about once a second).
inline constexpr std::uint32_t kTrayPushEveryTicks = 6;

// The 32 by 32 picture of a state: a light glyph with a dark two-pixel halo. Only applying uses `frame`
// (modulo 12: the arc turns 30 degrees a frame).
shell::RgbaImage render_tray_icon(TrayIconState state, std::uint32_t frame);

// What the tray's handlers reach. Everything referenced must outlive the shell.
struct TrayContext {
  App* app = nullptr;
  shell::Shell* shell = nullptr;
  Spawner* spawner = nullptr;
  // Runs the shutdown without restart and returns when it is done (the "quit" item).
  std::function<void()> quit;
};

// What the refresh task changes: the icon and the add_resume item.
struct BuiltTray {
  std::shared_ptr<shell::TrayIcon> icon;
  std::shared_ptr<shell::MenuItem> add_resume;
};

// Builds the five items, the menu and the icon; returns the icon and the add_resume item, or the first
// failure.
shell::ShellResult<BuiltTray> build_tray(const TrayContext& context);

// The menu handler: starts `tray_menu_action` for the item as a task of its own and returns at once.
void on_tray_menu_event(const TrayContext& context, std::string_view item_id);
// The task of one chosen item; an unknown id does nothing.
void tray_menu_action(const TrayContext& context, std::string_view item_id);
// The icon's click handler: a released left button hides a visible panel, or shows, places and focuses it.
void toggle_panel_on_tray_click(shell::Shell& shell, const shell::TrayIconEvent& event);

// What one tick reads off the shared state.
struct TrayLook {
  TrayIconState state = TrayIconState::on;
  std::uint32_t frame = 0;
  bool has_work = false;  // paired, not paused, and a fill, a held form or a queued pick
  bool breaker = false;   // a resume has been missing twice in a row
  bool approval = false;  // a form is held
  bool animated = false;  // the arc turns: a fill or a hand-off fill runs, so every tick draws anew
  friend bool operator==(const TrayLook&, const TrayLook&) = default;
};
TrayLook tray_look(const AppState& state, std::uint32_t tick);
std::string_view tray_tooltip(const TrayLook& look);

// The refresh task's own state and one tick of its work (everything after the pause). Only the task uses it.
class TrayRefresh {
 public:
  TrayRefresh(App& app, shell::Shell& shell, BuiltTray tray);
  void tick();
  std::uint32_t ticks() const { return tick_; }
  // After a tick, the wait for the next: one tick's pause; but while nothing the tick shows could change (the
  // picture still, the look what the last tick saw, the panel hidden) it sleeps until the state changes or
  // the panel is shown or hidden, so an idle worker makes no wake-up here. With the panel shown and the
  // picture still it sleeps through to the next push's tick in one wait (counting the ticks it sleeps
  // through), or until a change or a hide. When the panel already has what those pushes would send (nothing
  // written to the state since the last push was built, the disk watched, no text of it changing by itself
  // before then), it sleeps through them too. False when `stop` ended it.
  bool sleep_to_next_tick(std::stop_token stop);

 private:
  static constexpr std::uint32_t kSkipEveryPush = std::numeric_limits<std::uint32_t>::max();
  static constexpr std::int64_t kSkipAtMostWithAClock = 60;
  // How many pushes after the one at `push_tick` the panel would be sent what it has: 0 when it may differ;
  // kSkipEveryPush when only a change of the state or the disk can change it.
  std::uint32_t pushes_to_skip(std::uint64_t shown_seen, SteadyTime push_tick) const;

  App& app_;
  shell::Shell& shell_;
  BuiltTray tray_;
  std::uint32_t tick_ = 0;
  // What was last set on the icon (none: nothing yet): the picture's state and frame, and the tooltip.
  std::optional<std::pair<TrayIconState, std::uint32_t>> last_picture_;
  std::optional<std::string_view> last_tooltip_;
  std::optional<bool> last_breaker_;
  std::optional<TrayLook> last_look_;  // what the last tick read, drawn or not
};

// Every `tray_tick` (a fresh pause after each tick's work) one TrayRefresh tick, until `stop`; with nothing
// to show anew and the panel hidden, no tick until the state changes or the panel is shown or hidden (the
// task watches the shell's windows for that). `after_tick` sees each tick's number once its work is done
// (a seam for tests).
void tray_refresh_task(App& app, shell::Shell& shell, BuiltTray tray, std::stop_token stop,
                       const std::function<void(std::uint32_t tick)>& after_tick = {});

}  // namespace sorvin
