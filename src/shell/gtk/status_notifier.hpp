// The tray icon as a StatusNotifierItem of our own on the session bus: the item's properties and methods over
// GDBus, its menu exported with the dbusmenu protocol, and its registration with the desktop's
// StatusNotifierWatcher, followed as the watcher comes and goes. This is what GNOME (with its AppIndicator
// extension), KDE Plasma and the other hosts of today's panels show; the notification-area icon stays the
// fallback where no watcher answers.
//
// This header names no GLib type. Everything runs on the thread that made the item, on GLib's default main
// context (the windowed shell's UI thread); handlers are called there.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "shell/shell.hpp"

namespace sorvin::shell {

struct StatusNotifierHandlers {
  // The host's primary activation (a left click on the item) and its secondary one (a middle click).
  std::function<void()> on_activate;
  std::function<void()> on_secondary_activate;
  // The host asks the item to show its menu itself (a host that cannot show an exported menu).
  std::function<void()> on_context_menu;
  // A menu item was chosen: its id.
  std::function<void(std::string_view item_id)> on_menu_event;
  // Whether a watcher now shows the item: called once the first answer is known (false when the session bus
  // or a watcher is missing, or the watcher refused the item), then on every change.
  std::function<void(bool hosted)> on_hosted_changed;
};

struct StatusNotifierSpec {
  std::string id;
  std::string title;
  RgbaImage icon;
  std::string tooltip;
  // May be null: the item then exports no menu.
  std::shared_ptr<Menu> menu;
  // The host opens the menu on the primary click instead of activating the item.
  bool item_is_menu = false;
};

// The item's object path and its menu's, as hosts find them under the item's bus name.
inline constexpr std::string_view kStatusNotifierItemPath = "/StatusNotifierItem";
inline constexpr std::string_view kStatusNotifierMenuPath = "/MenuBar";

class StatusNotifierItem {
 public:
  // Connects to the session bus and publishes the item; the rest follows on the main loop.
  StatusNotifierItem(StatusNotifierSpec spec, StatusNotifierHandlers handlers);
  ~StatusNotifierItem();
  StatusNotifierItem(const StatusNotifierItem&) = delete;
  StatusNotifierItem& operator=(const StatusNotifierItem&) = delete;

  // The picture must be a checked RGBA picture (`check_tray_icon`).
  void set_icon(RgbaImage icon);
  void set_tooltip(std::string tooltip);
  // Reads the menu's items again and publishes the labels and enabled flags that changed.
  void refresh_menu();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace sorvin::shell
