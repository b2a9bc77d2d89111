// The tray icon: a StatusNotifierItem on the session bus, which today's panels host, and a notification-area
// status icon, shown only while no StatusNotifierWatcher takes the item (older X11 panels). Both give the
// left click, the tooltip, a picture that can change every tick and the menu.
#pragma once

#include <gtk/gtk.h>

#include <memory>
#include <string>

#include "shell/gtk/gtk_shell.hpp"
#include "shell/gtk/gtk_testing.hpp"
#include "shell/gtk/status_notifier.hpp"

namespace sorvin::shell {

G_GNUC_BEGIN_IGNORE_DEPRECATIONS
class GtkShellTray final : public TrayIcon, public std::enable_shared_from_this<GtkShellTray> {
 public:
  GtkShellTray(std::weak_ptr<GtkShell::Impl> impl, TraySpec spec);

  void create();
  const std::string& title() const { return spec_.title.empty() ? spec_.tooltip : spec_.title; }
  void destroy();

  // UI thread.
  void refresh_menu() {
    if (item_) item_->refresh_menu();
  }

  std::string id() const override { return spec_.id; }
  ShellStatus set_icon(RgbaImage icon) override;
  ShellStatus set_tooltip(std::string tooltip) override;

 private:
  void apply_icon(RgbaImage image);
  void add_status_icon();
  void show_picture_on_status_icon();
  void remove_status_icon();
  void deliver_click(MouseButton button);
  void popup_menu();
  static void on_menu_activate(GtkMenuItem* entry, gpointer data);
  static gboolean on_button(GtkStatusIcon*, GdkEventButton* event, gpointer data);

  static constexpr const char* kItemIdKey = "sorvin-menu-item-id";

  const std::weak_ptr<GtkShell::Impl> impl_;
  const TraySpec spec_;
  GtkStatusIcon* icon_ = nullptr;  // only while no StatusNotifierItem host shows the item
  // What the icon shows now (UI thread), for a status icon made later.
  RgbaImage picture_;
  std::string tooltip_;
  std::unique_ptr<StatusNotifierItem> item_;

  friend GtkStatusIcon* testing::native_status_icon(GtkShell& shell, std::string_view id);
};
G_GNUC_END_IGNORE_DEPRECATIONS

}  // namespace sorvin::shell
