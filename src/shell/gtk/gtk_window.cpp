/*
 * Puts a WebKit view in a top-level GTK window and turns GTK's signals into the shell's window
 * events and cached state. `create` builds and wires everything, then starts the page; `destroy`
 * unhooks it again. Position and scale are written under `mu_` for readers on other threads, and
 * `visible_` follows map and unmap. A window drag runs from a kept button press through the page's
 * request to the window manager, while `push_state` spares the page states it already has and the
 * policy handler holds it on the app origin.
 */
#include "shell/gtk/gtk_window.hpp"

#include <fmt/format.h>

#include "logging/log.hpp"
#include "shell/gtk/gtk_app_scheme.hpp"
#include "shell/gtk/gtk_page_bridge.hpp"
#include "shell/gtk/web_view_cost.h"

namespace sorvin::shell {

// Needs `impl.web_context` to be ready. The signal handlers get a bare `this`, so `destroy` has to
// run before this object goes.
void GtkShellWindow::create(GtkShell::Impl& impl) {
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* w = GTK_WINDOW(window_);
  gtk_window_set_title(w, spec_.title.c_str());
  gtk_window_set_decorated(w, spec_.decorations ? TRUE : FALSE);
  gtk_window_set_skip_taskbar_hint(w, spec_.skip_taskbar ? TRUE : FALSE);
  gtk_window_set_skip_pager_hint(w, spec_.skip_taskbar ? TRUE : FALSE);
  // Showing the window does not ask for the keyboard focus, so it need not interrupt typing
  // elsewhere.
  gtk_window_set_focus_on_map(w, FALSE);
  if (GdkPixbuf* icon = pixbuf_of(impl.options.window_icon)) {
    gtk_window_set_icon(w, icon);
    g_object_unref(icon);
  }
  // See-through only where a compositor blends it: without one, what the window does not paint is black, and
  // it then shows the page's own background from its map until the page draws.
  GdkScreen* screen = gtk_widget_get_screen(window_);
  // This can be null even with a compositor, when the screen has no visual with alpha. Below, a
  // non-null value is the one test for a see-through window.
  GdkVisual* clear_visual =
      spec_.transparent && gdk_screen_is_composited(screen) ? gdk_screen_get_rgba_visual(screen) : nullptr;
  if (clear_visual != nullptr) {
    // The visual has to be set before the window is realized further down, because the native
    // window is made with it. App-paintable keeps GTK from painting the theme's background over
    // the transparency.
    gtk_widget_set_visual(window_, clear_visual);
    gtk_widget_set_app_paintable(window_, TRUE);
  } else {
    // The mask keeps the colour to six digits and the format pads it with zeros: 0x0000ff gives
    // `#0000ff`.
    const std::string css =
        fmt::format("window {{ background-color: #{:06x}; }}", spec_.background & 0xffffffu);
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(window_), GTK_STYLE_PROVIDER(provider),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(provider);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const std::string allowed = std::string(kAppOrigin) + "/*";
  const char* allow_list[] = {allowed.c_str(), nullptr};
  // Injected at document start, so the bridge is there before the page's own scripts run, and only
  // into the top frame of pages on the app origin.
  WebKitUserScript* bridge =
      webkit_user_script_new(bridge_script().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(content, bridge);
  webkit_user_script_unref(bridge);

  // Both properties can be set only at construction, hence `g_object_new` with the two together.
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl.web_context,
                                       "user-content-manager", content, nullptr));
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(settings, impl.options.developer_tools ? TRUE : FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  sorvin_web_view_cost_settings(settings);
  // Takes one byte of the colour as a fraction of 1: for 0xff8000, shifts 16, 8 and 0 give 1.0,
  // about 0.5 and 0.
  const auto channel = [this](int shift) {
    return static_cast<double>((spec_.background >> shift) & 0xffu) / 255.0;
  };
  const GdkRGBA background =
      clear_visual != nullptr ? GdkRGBA{0, 0, 0, 0} : GdkRGBA{channel(16), channel(8), channel(0), 1};
  webkit_web_view_set_background_color(view_, &background);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  gtk_widget_show(GTK_WIDGET(view_));
  apply_size(spec_.size);

  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
  g_signal_connect(window_, "map", G_CALLBACK(on_map_changed), this);
  g_signal_connect(window_, "unmap", G_CALLBACK(on_map_changed), this);
  g_signal_connect(window_, "notify::scale-factor", G_CALLBACK(on_scale_notify), this);
  g_signal_connect(view_, "button-press-event", G_CALLBACK(on_button_press), this);
  g_signal_connect(view_, "button-release-event", G_CALLBACK(on_button_release), this);
  g_signal_connect(view_, "motion-notify-event", G_CALLBACK(on_motion), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "create", G_CALLBACK(on_create), this);
  g_signal_connect(view_, "context-menu", G_CALLBACK(on_context_menu), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);

  // Realizing makes the native window without showing it, so position and scale can be cached
  // before anyone reads them. The first position is no move, hence `false`. The page starts
  // loading even while the window stays hidden.
  gtk_widget_realize(window_);
  update_geometry(false);
  webkit_web_view_load_uri(view_, spec_.url.c_str());
  if (spec_.visible) gtk_widget_show(window_);
}

// Handlers are disconnected before the widget is destroyed, since its unmapping would otherwise
// call `on_map_changed` in the middle of the teardown. So `visible_` is cleared by hand and the
// visibility watchers are not told. The view goes with its window, and a second call returns at
// once.
void GtkShellWindow::destroy() {
  if (window_ == nullptr) return;
  end_events_stream();
  g_signal_handlers_disconnect_by_data(window_, this);
  g_signal_handlers_disconnect_by_data(view_, this);
  gtk_widget_destroy(window_);
  window_ = nullptr;
  view_ = nullptr;
  forget_press();
  visible_ = false;
}

// Refreshes the cached position and scale, and reports `Moved` only if the physical position
// differs from the last one stored. With `report_move` false the new position still counts as
// reported, so a later configure event at the same place stays silent.
void GtkShellWindow::update_geometry(bool report_move) {
  int x = 0;
  int y = 0;
  gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
  const int scale = std::max(1, gtk_widget_get_scale_factor(window_));
  const PhysicalPosition position{to_physical_coordinate(x, scale), to_physical_coordinate(y, scale)};
  bool moved = false;
  {
    // Held only for the cache update: the event goes out after the lock is released, so a handler
    // may read this window's state without a deadlock.
    std::lock_guard lock(mu_);
    moved = !(reported_position_ == position);
    reported_position_ = position;
    position_ = position;
    scale_ = scale;
  }
  if (moved && report_move) {
    auto impl = impl_.lock();
    if (!impl) return;
    WindowEvent event{Moved{position}};
    impl->deliver_window_event(shared_from_this(), event);
  }
}

void GtkShellWindow::push_state(const std::string& event, const std::string& payload_json) {
  // Only to the stream it went down: a page opens a stream of its own once it has loaded (and again when its
  // stream broke), and is then sent the next state whatever it is. Until then it has the state it asked for.
  auto [sent, first] = sent_states_.try_emplace(event);
  // Only the last payload counts: A, A, B, A goes out as A, B, A. If a new stream opens after
  // that, A is sent once more. `first` makes sure a new entry, with nothing sent yet, is never
  // taken for a repeat.
  if (!first && sent->second.stream == events_streams_opened_ && sent->second.payload == payload_json) return;
  sent->second = SentState{payload_json, events_streams_opened_};
  queue_event(event, payload_json, true);
}

gboolean GtkShellWindow::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<GtkShellWindow*>(data);
  if (auto impl = self->impl_.lock()) {
    WindowEvent event{CloseRequested{}};
    impl->deliver_window_event(self->shared_from_this(), event);
  }
  // The panel window lives as long as the program: a close that was let through hides it.
  gtk_widget_hide(self->window_);
  // TRUE stops GTK's default answer to a close, which would destroy the window while `window_` and
  // `view_` still point to it.
  return TRUE;
}

// Configure events come for resizes too; `update_geometry` drops those that leave the position
// unchanged. FALSE lets GTK handle the event as well.
gboolean GtkShellWindow::on_configure(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<GtkShellWindow*>(data)->update_geometry(true);
  return FALSE;
}

void GtkShellWindow::on_map_changed(GtkWidget* widget, gpointer data) {
  auto* self = static_cast<GtkShellWindow*>(data);
  const bool visible = gtk_widget_get_mapped(widget) != FALSE;
  // `exchange` gives the old value, so the watchers hear only of real changes, not of a repeated
  // signal.
  if (self->visible_.exchange(visible) == visible) return;
  if (auto impl = self->impl_.lock()) impl->tell_visibility_watchers();
}

// The physical position is worked out again because it depends on the scale, but without a
// `Moved`, as the window itself stayed put. Monitors are refreshed before the event, so its
// handler finds the new values.
void GtkShellWindow::on_scale_notify(GObject*, GParamSpec*, gpointer data) {
  auto* self = static_cast<GtkShellWindow*>(data);
  self->update_geometry(false);
  auto impl = self->impl_.lock();
  if (!impl) return;
  impl->refresh_monitors();
  double scale = 1.0;
  {
    std::lock_guard lock(self->mu_);
    scale = self->scale_;
  }
  WindowEvent event{ScaleFactorChanged{scale}};
  impl->deliver_window_event(self->shared_from_this(), event);
}

gboolean GtkShellWindow::on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* self = static_cast<GtkShellWindow*>(data);
  // Kept for a drag the page may ask for while handling this press.
  self->forget_press();
  // GTK's event is valid only during this handler, so a copy is kept; `forget_press` frees it.
  self->last_press_ = gdk_event_copy(reinterpret_cast<GdkEvent*>(event));
  return FALSE;
}

gboolean GtkShellWindow::on_button_release(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* self = static_cast<GtkShellWindow*>(data);
  // Only the kept button's release ends the press: after pressing 1 and then 3, the kept press is
  // 3, and letting go of 1 changes nothing.
  if (self->last_press_ != nullptr && event->button == self->last_press_->button.button) self->forget_press();
  return FALSE;
}

gboolean GtkShellWindow::on_motion(GtkWidget*, GdkEventMotion* event, gpointer data) {
  auto* self = static_cast<GtkShellWindow*>(data);
  if (self->drag_asked_) {
    self->follow_drag(event->x_root, event->y_root, static_cast<GdkModifierType>(event->state), event->time);
  }
  return FALSE;
}

// Clears both fields together, which keeps the rule that `drag_asked_` is set only while
// `last_press_` exists. `follow_drag` reads the press without a check and relies on it.
void GtkShellWindow::forget_press() {
  if (last_press_ != nullptr) gdk_event_free(last_press_);
  last_press_ = nullptr;
  drag_asked_ = false;
}

void GtkShellWindow::begin_drag() {
  if (last_press_ == nullptr) return;
  drag_asked_ = true;
  // The ask comes through the page after the press, so the pointer may have gone past the threshold already,
  // or the button be up with its release still on its way: the server's word on both, now.
  GdkDevice* pointer = gdk_event_get_device(last_press_);
  GdkWindow* root = gdk_screen_get_root_window(gtk_widget_get_screen(window_));
  // The request stays set here, so the next motion event can still start the drag.
  if (pointer == nullptr || root == nullptr) return;
  int x = 0;
  int y = 0;
  GdkModifierType state{};
  // Asked relative to the root window, so the result is in the same coordinates as the press's
  // `x_root` and `y_root`.
  gdk_window_get_device_position(root, pointer, &x, &y, &state);
  follow_drag(x, y, state, last_press_->button.time);
}

void GtkShellWindow::follow_drag(double root_x, double root_y, GdkModifierType state, guint32 time) {
  const GdkEventButton& press = last_press_->button;
  // Button 1 gives `GDK_BUTTON1_MASK` and button 3 the same bit moved up by two. A button outside
  // 1 to 5 gives 0, so the test below treats it as released and drops the press.
  const guint button_mask =
      press.button >= 1 && press.button <= 5 ? GDK_BUTTON1_MASK << (press.button - 1) : 0;
  if ((state & button_mask) == 0) {
    forget_press();
    return;
  }
  // Below the threshold the press is kept, and each later motion measures again from the same
  // starting point.
  if (!gtk_drag_check_threshold(GTK_WIDGET(view_), static_cast<int>(press.x_root),
                                static_cast<int>(press.y_root), static_cast<int>(root_x),
                                static_cast<int>(root_y))) {
    return;
  }
  // From the press's point, so the spot pressed stays under the pointer once the window catches up.
  gtk_window_begin_move_drag(GTK_WINDOW(window_), static_cast<int>(press.button),
                             static_cast<int>(press.x_root), static_cast<int>(press.y_root), time);
  // The window manager takes over the pointer from here, so the view may never see the release
  // that would otherwise clear the press.
  forget_press();
}

// TRUE means the decision was made here; FALSE leaves it to WebKit's default, as for responses and
// for navigations that pass the checks.
gboolean GtkShellWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                          WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // The page stays on the app origin: links, dropped files and scripts cannot take the window elsewhere. Nor
  // can a form or link make a call by loading the bridge's address as a page.
  if (uri == nullptr || origin_of(uri) != kAppOrigin || path_of(uri) == kBridgePath ||
      path_of(uri) == kEventsPath) {
    log::debug(kShellLogTarget, "refused a navigation away from the app origin");
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

GtkWidget* GtkShellWindow::on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
  return nullptr;  // no new windows: window.open gives null
}

gboolean GtkShellWindow::on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                         gpointer data) {
  auto* self = static_cast<GtkShellWindow*>(data);
  auto impl = self->impl_.lock();
  // TRUE suppresses the menu, so it is also withheld once the shell has gone.
  return (impl && impl->options.developer_tools) ? FALSE : TRUE;
}

void GtkShellWindow::on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                               gpointer data) {
  auto* self = static_cast<GtkShellWindow*>(data);
  log::warn(kShellLogTarget, "the panel's web process ended ({}); loading the page again",
            reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "out of memory or ended");
  // The view outlives its web process, and loading starts a new one. The window's own start
  // address is used, so the page begins afresh wherever it was.
  webkit_web_view_load_uri(view, self->spec_.url.c_str());
}

}  // namespace sorvin::shell
