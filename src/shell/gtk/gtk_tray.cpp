/*
 * Keeps one tray icon in view by two routes and turns the user's clicks and menu choices on either
 * into the spec's callbacks. `create` makes the StatusNotifierItem, whose `on_hosted_changed` then
 * adds or removes the GTK status icon as the fallback. `picture_` and `tooltip_` hold what is
 * shown now, so a status icon made late starts with the current look. `set_icon` and `set_tooltip`
 * go through `on_ui` and update both routes; the rest works on GTK directly and belongs on the UI
 * thread.
 */
#include "shell/gtk/gtk_tray.hpp"

#include <utility>

#include "logging/log.hpp"
#include "shell/gtk/gtk_shell_impl.hpp"
#include "shell/menu_model.hpp"

namespace sorvin::shell {

G_GNUC_BEGIN_IGNORE_DEPRECATIONS

GtkShellTray::GtkShellTray(std::weak_ptr<GtkShell::Impl> impl, TraySpec spec)
    : impl_(std::move(impl)), spec_(std::move(spec)) {}

// The handlers capture a bare `this`, so `item_`, which they are moved into, must not outlive this
// object; `destroy` drops it.
void GtkShellTray::create() {
  picture_ = spec_.icon;
  tooltip_ = spec_.tooltip;

  StatusNotifierHandlers handlers;
  // The host's activation is a left click: the release, as the status icon reports the one that counts.
  handlers.on_activate = [this] {
    if (spec_.menu_on_left_click) {
      popup_menu();
      return;
    }
    deliver_click(MouseButton::Left);
  };
  handlers.on_secondary_activate = [this] { deliver_click(MouseButton::Middle); };
  handlers.on_context_menu = [this] { popup_menu(); };
  handlers.on_menu_event = [this](std::string_view id) {
    if (spec_.on_menu_event) spec_.on_menu_event(id);
  };
  handlers.on_hosted_changed = [this](bool hosted) {
    log::info(kShellLogTarget, "the tray icon is {}",
              hosted ? "shown by the desktop's StatusNotifierItem host" : "a notification-area icon");
    if (hosted) {
      remove_status_icon();
    } else {
      add_status_icon();
    }
  };
  item_ = std::make_unique<StatusNotifierItem>(
      StatusNotifierSpec{spec_.id, title(), spec_.icon, spec_.tooltip, spec_.menu, spec_.menu_on_left_click},
      std::move(handlers));
}

// The item goes first: once it is gone, no `on_hosted_changed(false)` can bring back the status
// icon removed next. A second call finds both null and does nothing.
void GtkShellTray::destroy() {
  item_.reset();
  remove_status_icon();
}

// Made only once the bus has said no watcher shows the item (a panel hosting both kinds would show two), and
// shown from the start: a status icon hidden and shown again is embedded twice by a notification area, which
// GTK answers with a complaint on standard error.
void GtkShellTray::add_status_icon() {
  if (icon_ != nullptr) return;
  icon_ = gtk_status_icon_new();
  show_picture_on_status_icon();
  gtk_status_icon_set_tooltip_text(icon_, tooltip_.c_str());
  gtk_status_icon_set_title(icon_, title().c_str());
  g_signal_connect(icon_, "button-press-event", G_CALLBACK(on_button), this);
  g_signal_connect(icon_, "button-release-event", G_CALLBACK(on_button), this);
}

void GtkShellTray::show_picture_on_status_icon() {
  if (icon_ == nullptr) return;
  // An image that gives no pixbuf leaves the earlier picture in place. The reference is the
  // caller's to drop, as the status icon takes its own.
  if (GdkPixbuf* pixbuf = pixbuf_of(picture_)) {
    gtk_status_icon_set_from_pixbuf(icon_, pixbuf);
    g_object_unref(pixbuf);
  }
}

void GtkShellTray::remove_status_icon() {
  if (icon_ == nullptr) return;
  g_signal_handlers_disconnect_by_data(icon_, this);
  g_object_unref(icon_);
  icon_ = nullptr;
}

// The picture is checked on the calling thread, so a bad one comes back as an error at once. From
// another thread, success only means the change is queued; the captured `self` keeps the tray
// alive until it runs.
ShellStatus GtkShellTray::set_icon(RgbaImage icon) {
  if (auto ok = check_tray_icon(icon); !ok) return ok;
  auto impl = impl_.lock();
  if (!impl) return std::unexpected(ShellError{"the shell has gone"});
  return impl->on_ui(
      [self = shared_from_this(), icon = std::move(icon)]() mutable { self->apply_icon(std::move(icon)); });
}

ShellStatus GtkShellTray::set_tooltip(std::string tooltip) {
  auto impl = impl_.lock();
  if (!impl) return std::unexpected(ShellError{"the shell has gone"});
  return impl->on_ui([self = shared_from_this(), tooltip = std::move(tooltip)] {
    self->tooltip_ = tooltip;
    if (self->icon_ != nullptr) gtk_status_icon_set_tooltip_text(self->icon_, tooltip.c_str());
    if (self->item_) self->item_->set_tooltip(tooltip);
  });
}

void GtkShellTray::apply_icon(RgbaImage image) {
  picture_ = std::move(image);
  show_picture_on_status_icon();
  if (item_) item_->set_icon(picture_);
}

void GtkShellTray::deliver_click(MouseButton button) {
  if (spec_.on_icon_event) spec_.on_icon_event(TrayIconEvent{button, ButtonState::Up});
}

// Built afresh from the items at each opening, so a changed text or enabled flag shows without any
// update of an open menu.
void GtkShellTray::popup_menu() {
  if (!spec_.menu) return;
  GtkWidget* menu = gtk_menu_new();
  for (const auto& item : spec_.menu->items()) {
    GtkWidget* entry = gtk_menu_item_new_with_label(item->text().c_str());
    gtk_widget_set_sensitive(entry, item->enabled() ? TRUE : FALSE);
    // The entry owns a copy of the id, freed with it, so `on_menu_activate` does not depend on the
    // item still existing.
    g_object_set_data_full(G_OBJECT(entry), kItemIdKey, g_strdup(item->id().c_str()), g_free);
    g_signal_connect(entry, "activate", G_CALLBACK(on_menu_activate), this);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
  }
  gtk_widget_show_all(menu);
  // GTK deactivates the menu before it activates the chosen entry; destroying the menu right here
  // would take the entry away before `on_menu_activate` ran.
  g_signal_connect(menu, "deactivate", G_CALLBACK(+[](GtkMenuShell* shell, gpointer) {
                     // Destroyed after the activation has been delivered.
                     g_idle_add(
                         [](gpointer widget) -> gboolean {
                           gtk_widget_destroy(GTK_WIDGET(widget));
                           return G_SOURCE_REMOVE;
                         },
                         shell);
                   }),
                   nullptr);
  gtk_menu_popup_at_pointer(GTK_MENU(menu), nullptr);
}

void GtkShellTray::on_menu_activate(GtkMenuItem* entry, gpointer data) {
  auto* self = static_cast<GtkShellTray*>(data);
  const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(entry), kItemIdKey));
  if (id != nullptr && self->spec_.on_menu_event) self->spec_.on_menu_event(id);
}

// Serves both press and release. A right click gives `on_icon_event` a Down, but its release opens
// the menu instead of giving an Up; a left click does the same when `menu_on_left_click` is set,
// and otherwise gives both. Buttons other than 1 and 2 count as Right.
gboolean GtkShellTray::on_button(GtkStatusIcon*, GdkEventButton* event, gpointer data) {
  auto* self = static_cast<GtkShellTray*>(data);
  TrayIconEvent e;
  e.button = event->button == 1   ? MouseButton::Left
             : event->button == 2 ? MouseButton::Middle
                                  : MouseButton::Right;
  e.state = event->type == GDK_BUTTON_RELEASE ? ButtonState::Up : ButtonState::Down;
  if (e.state == ButtonState::Up &&
      (e.button == MouseButton::Right || (e.button == MouseButton::Left && self->spec_.menu_on_left_click))) {
    self->popup_menu();
    return TRUE;
  }
  if (self->spec_.on_icon_event) self->spec_.on_icon_event(e);
  return TRUE;
}

G_GNUC_END_IGNORE_DEPRECATIONS

}  // namespace sorvin::shell
