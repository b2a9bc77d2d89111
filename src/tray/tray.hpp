// The notification-area icon and its menu: built once by the setup step. The menu's items run as tasks of
// their own; a left click (on release) shows or hides the panel.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "common/threads.hpp"
#include "shell/shell.hpp"

namespace sorvin {

class App;

enum class TrayIconState : std::uint32_t { on = 0, applying = 1, paused = 2, problem = 3 };

inline constexpr std::string_view kTrayIconId = "sorvin";
inline constexpr std::string_view kTrayTooltipDefault = "Sorvin worker";
inline constexpr std::uint32_t kTrayIconPixels = 32;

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

// Builds the five items, the menu and the icon; returns the add_resume item, or the first failure.
shell::ShellResult<std::shared_ptr<shell::MenuItem>> build_tray(const TrayContext& context);

// The menu handler: starts `tray_menu_action` for the item as a task of its own and returns at once.
void on_tray_menu_event(const TrayContext& context, std::string_view item_id);
// The task of one chosen item; an unknown id does nothing.
void tray_menu_action(const TrayContext& context, std::string_view item_id);
// The icon's click handler: a released left button hides a visible panel, or shows, places and focuses it.
void toggle_panel_on_tray_click(shell::Shell& shell, const shell::TrayIconEvent& event);

}  // namespace sorvin
