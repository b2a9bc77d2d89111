/*
 * Builds the GTK shell and carries the program's calls to its UI thread. The constructor fills in
 * options left unset, sets up the web context with the app scheme, then creates the windows; the
 * destructor takes these down and turns the loop a little so GTK can finish. Handlers, trays and
 * monitors sit in one shared Impl, and callbacks are called from copies taken under its `mu`, with
 * the lock free. open_gtk_display has to succeed before a shell is constructed, because the
 * constructor uses the default screen.
 */
#include "shell/gtk/gtk_shell.hpp"

#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <mutex>
#include <thread>
#include <utility>

#include "logging/log.hpp"
#include "shell/gtk/gtk_app_scheme.hpp"
#include "shell/gtk/gtk_file_dialog.hpp"
#include "shell/gtk/gtk_shell_impl.hpp"
#include "shell/gtk/gtk_testing.hpp"
#include "shell/gtk/gtk_tray.hpp"
#include "shell/gtk/gtk_window.hpp"
#include "shell/gtk/password_dialog.hpp"
#include "shell/gtk/web_view_cost.h"
#include "shell/gtk/x11_window_raise.hpp"
#include "shell/menu_model.hpp"
#include "shell/process.hpp"

namespace sorvin::shell {

// Returns a new reference the caller must release, or null when a side is 0 or the data is not
// exactly four bytes a pixel: a 16 by 16 image must hold 1024 bytes, in rows of 64. The pixels are
// copied, so the image may go once this returns.
GdkPixbuf* pixbuf_of(const RgbaImage& image) {
  if (image.width == 0 || image.height == 0 ||
      image.rgba.size() != std::size_t{image.width} * image.height * 4) {
    return nullptr;
  }
  GBytes* bytes = g_bytes_new(image.rgba.data(), image.rgba.size());
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
                                static_cast<int>(image.height), static_cast<int>(image.width * 4));
  g_bytes_unref(bytes);
  return pixbuf;
}

// Multiplied in 64 bits, so the product itself cannot overflow an int before it is narrowed.
std::int32_t to_physical_coordinate(int logical, int scale) {
  return static_cast<std::int32_t>(std::int64_t{logical} * scale);
}

// Asks GDK for everything first and takes the lock just to swap the list in, so a reader on
// another thread sees the old list or the new one, never a part of it.
void GtkShell::Impl::refresh_monitors() {
  GdkDisplay* display = gdk_display_get_default();
  std::vector<Monitor> found;
  if (display != nullptr) {
    const int count = gdk_display_get_n_monitors(display);
    for (int i = 0; i < count; ++i) {
      GdkMonitor* monitor = gdk_display_get_monitor(display, i);
      const int scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
      GdkRectangle bounds;
      GdkRectangle work;
      gdk_monitor_get_geometry(monitor, &bounds);
      gdk_monitor_get_workarea(monitor, &work);
      // GDK gives logical units, while the shell's rectangles are in physical pixels: at scale 2,
      // a monitor at 1920,0 of 1280 by 720 becomes 3840,0 and 2560 by 1440. A negative size counts
      // as 0, which keeps the unsigned cast from wrapping.
      const auto physical = [scale](const GdkRectangle& r) {
        return PhysicalRect{to_physical_coordinate(r.x, scale), to_physical_coordinate(r.y, scale),
                            static_cast<std::uint32_t>(std::max(0, r.width) * scale),
                            static_cast<std::uint32_t>(std::max(0, r.height) * scale)};
      };
      const char* model = gdk_monitor_get_model(monitor);
      found.push_back(Monitor{model != nullptr ? model : "monitor " + std::to_string(i), physical(bounds),
                              physical(work), static_cast<double>(scale)});
    }
  }
  std::lock_guard lock(mu);
  monitors = std::move(found);
}

// Many changes in a row make one refresh: the first sets the flag and posts the task, and the
// others return until that task has started.
void GtkShell::Impl::schedule_menu_refresh() {
  if (menu_refresh_scheduled.exchange(true)) return;
  (void)post([self = weak_from_this()] {
    auto impl = self.lock();
    if (!impl) return;
    // Cleared before the menus are read: a change made during the refresh then posts another one
    // instead of being lost.
    impl->menu_refresh_scheduled = false;
    // The trays are copied so that refresh_menu runs without `mu`; the shared pointers keep them
    // alive meanwhile.
    std::vector<std::shared_ptr<GtkShellTray>> current;
    {
      std::lock_guard lock(impl->mu);
      current = impl->trays;
    }
    for (const auto& tray : current) tray->refresh_menu();
  });
}

// The watchers run on a copy, outside the lock, so one of them may call a shell method that takes
// `mu`. A watcher added during a round is first called in the next.
void GtkShell::Impl::tell_visibility_watchers() {
  std::vector<std::function<void()>> watchers;
  {
    std::lock_guard lock(mu);
    watchers = visibility_watchers;
  }
  for (const auto& watcher : watchers) watcher();
}

// The handler is copied out for the same reason: it may call back into the shell. The event is
// passed by reference, so what the handler changes in it is seen by the caller.
void GtkShell::Impl::deliver_window_event(const std::shared_ptr<GtkShellWindow>& window, WindowEvent& event) {
  WindowEventHandler handler;
  {
    std::lock_guard lock(mu);
    handler = window_handler;
  }
  if (handler) handler(window, event);
}

// Must run before any other use of the display, as the allowed backends count only until GDK opens
// it. Returns false, rather than ending the process, when there is no display to open.
bool open_gtk_display() {
  // Windows are placed by the program; Wayland does not allow that, and XWayland covers Wayland desktops.
  gdk_set_allowed_backends("x11");
  sorvin_web_view_cost_environment();
  return gtk_init_check(nullptr, nullptr) != FALSE;
}

// Must run on the thread that will run the loop: that thread is recorded here as the UI thread.
GtkShell::GtkShell(GtkShellOptions options) : impl_(std::make_shared<Impl>()) {
  Impl& impl = *impl_;
  impl.options = std::move(options);
  impl.ui_thread = std::this_thread::get_id();
  impl.resource_dir = impl.options.resource_dir;
  if (!impl.resource_dir) {
    if (auto exe = current_executable()) impl.resource_dir = exe->parent_path();
  }
  if (!impl.options.relaunch) {
    // The path and arguments are read now and kept in the closure, so a later relaunch uses the
    // values from start-up.
    impl.options.relaunch = [exe = current_executable().value_or("/proc/self/exe"),
                             args = current_launch_args()] {
      if (auto pid = spawn_program(exe, args); !pid) {
        log::error(kShellLogTarget, "could not start the program again: {}", pid.error());
      }
    };
  }
  if (!impl.options.exit_process) {
    // _exit runs no exit handlers or static destructors, so the log has to be flushed by hand
    // first.
    impl.options.exit_process = [](int code) {
      log::flush();
      _exit(code);
    };
  }

  // The page's data lives under the worker's data directory (or nowhere, for tests); the app scheme is secure
  // (a secure context, as the clipboard needs) and open to the page's module script and crossorigin style
  // sheet.
  WebKitWebsiteDataManager* manager = nullptr;
  if (impl.options.web_data_dir) {
    const std::string data = (*impl.options.web_data_dir / "data").string();
    const std::string cache = (*impl.options.web_data_dir / "cache").string();
    manager = webkit_website_data_manager_new("base-data-directory", data.c_str(), "base-cache-directory",
                                              cache.c_str(), nullptr);
  } else {
    manager = webkit_website_data_manager_new_ephemeral();
  }
  impl.web_context = sorvin_web_context_new(manager);
  g_object_unref(manager);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl.web_context);
  const std::string scheme(kAppScheme);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  // The scheme's handler gets Impl as a plain pointer, which does not keep it alive.
  webkit_web_context_register_uri_scheme(impl.web_context, scheme.c_str(), serve_app_request, impl_.get(),
                                         nullptr);

  // The options live inside Impl, so the default dialog and prompt hold it weakly: a shared
  // pointer here would make a cycle, and Impl would never be freed.
  if (!impl.options.file_dialog) impl.options.file_dialog = std::make_shared<GtkShellFileDialog>(impl_);
  if (!impl.options.password_prompt) {
    std::weak_ptr<Impl> weak = impl_;
    impl.options.password_prompt = std::make_shared<GtkPasswordPrompt>(
        UiAccess{[weak](std::function<void()> task) -> ShellStatus {
                   auto self = weak.lock();
                   if (!self) return std::unexpected(ShellError{"the shell has gone"});
                   return self->post(std::move(task));
                 },
                 [weak] {
                   auto self = weak.lock();
                   return self && self->on_ui_thread();
                 }});
  }

  // The first reading is taken before the windows are made, so a list is there without waiting for
  // the signal.
  impl.refresh_monitors();
  // Kept current, so placement reads monitors without a trip to the loop.
  g_signal_connect(gdk_screen_get_default(), "monitors-changed", G_CALLBACK(+[](GdkScreen*, gpointer data) {
                     static_cast<Impl*>(data)->refresh_monitors();
                   }),
                   impl_.get());
  for (const GtkWindowSpec& spec : impl.options.windows) {
    auto window = std::make_shared<GtkShellWindow>(impl_, spec);
    window->create(impl);
    impl.windows.push_back(std::move(window));
  }
}

// Runs on the UI thread, as it destroys widgets and turns the loop. Trays and windows go before
// the shell drops its reference to the web context their views were made for.
GtkShell::~GtkShell() {
  // The default screen outlives the shell, and its handler holds Impl as a plain pointer; the
  // pointer given at connection is also the key that finds it here.
  g_signal_handlers_disconnect_by_data(gdk_screen_get_default(), impl_.get());
  for (auto& tray : impl_->trays) tray->destroy();
  for (auto& window : impl_->windows) window->destroy();
  close_password_dialogs();
  if (impl_->web_context != nullptr) g_object_unref(impl_->web_context);
  impl_->web_context = nullptr;
  // Let GTK finish the destruction it queued (bounded: a library may keep a source ready all the time).
  for (int i = 0; i < 1000 && g_main_context_pending(nullptr); ++i) g_main_context_iteration(nullptr, FALSE);
  // A dialog a queued task put up while the loop above ran.
  close_password_dialogs();
}

// Null when no window has the label. The caller shares ownership of the window it gets.
std::shared_ptr<Window> GtkShell::window(std::string_view label) const {
  std::lock_guard lock(impl_->mu);
  for (const auto& w : impl_->windows) {
    if (w->label() == label) return w;
  }
  return nullptr;
}

// Returns a copy of the last list read, so it asks GDK nothing and the caller's list does not
// change later.
ShellResult<std::vector<Monitor>> GtkShell::monitors() const {
  std::lock_guard lock(impl_->mu);
  return impl_->monitors;
}

ShellStatus GtkShell::emit(std::string_view event, const Json& payload) {
  return emit_text(event, dump_json(payload));
}

// Sends already serialized JSON to each window that has a view. An event named in `state_events`
// carries a whole state, so a repeat that would tell the pages nothing new is dropped here, before
// it costs the UI thread a task; other events always go on.
ShellStatus GtkShell::emit_text(std::string_view event, std::string payload_json) {
  std::vector<std::shared_ptr<GtkShellWindow>> windows;
  {
    std::lock_guard lock(impl_->mu);
    windows = impl_->windows;
  }
  const auto& states = impl_->options.state_events;
  const bool whole_state = std::find(states.begin(), states.end(), event) != states.end();
  if (whole_state) {
    std::lock_guard lock(impl_->mu);
    // The number of streams opened so far stands for which pages are listening. With the count at
    // 4, a state sent twice with the same text goes once; when a page then opens a stream, the
    // count is 5 and the same text goes again, because that page has not had it.
    const std::size_t streams = impl_->streams_opened.load();
    auto [handed, first] = impl_->handed_states.try_emplace(std::string(event));
    if (!first && handed->second.streams == streams && handed->second.payload == payload_json) return {};
    handed->second = GtkShell::Impl::HandedState{payload_json, streams};
    ++impl_->states_handed;
  }
  // The task holds the windows by shared pointer, so they outlive the wait for the UI thread.
  // Whether a window has a view is asked inside the task, as that may have changed since the call.
  return impl_->on_ui([windows, name = std::string(event), text = std::move(payload_json), whole_state] {
    for (const auto& window : windows) {
      if (window->native_view() == nullptr) continue;
      if (whole_state) {
        window->push_state(name, text);
      } else {
        window->push_event(name, text);
      }
    }
  });
}

std::optional<std::filesystem::path> GtkShell::resource_dir() const {
  return impl_->resource_dir;
}

// Replaces the handler for later events; a delivery that has already copied the old one still
// calls it.
void GtkShell::set_window_event_handler(WindowEventHandler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->window_handler = std::move(handler);
}

void GtkShell::set_command_handler(CommandHandler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->command_handler = std::move(handler);
}

void GtkShell::watch_visibility(std::function<void()> on_change) {
  std::lock_guard lock(impl_->mu);
  impl_->visibility_watchers.push_back(std::move(on_change));
}

// The item holds the shell weakly, so it may outlive it: a change made after that refreshes
// nothing.
ShellResult<std::shared_ptr<MenuItem>> GtkShell::build_menu_item(std::string id, std::string text,
                                                                 bool enabled) {
  if (id.empty()) return std::unexpected(ShellError{"a menu item needs an id"});
  // The exported menu lives in the desktop's panel: it learns of a change at once.
  return make_plain_menu_item(std::move(id), std::move(text), enabled, [weak = std::weak_ptr<Impl>(impl_)] {
    if (auto impl = weak.lock()) impl->schedule_menu_refresh();
  });
}

// One null item refuses the whole menu, so the code that walks a menu gets no null from here.
ShellResult<std::shared_ptr<Menu>> GtkShell::build_menu(std::vector<std::shared_ptr<MenuItem>> items) {
  for (const auto& item : items) {
    if (!item) return std::unexpected(ShellError{"a menu item is missing"});
  }
  return make_plain_menu(std::move(items));
}

ShellResult<std::shared_ptr<TrayIcon>> GtkShell::build_tray(TraySpec spec) {
  if (auto ok = check_tray_icon(spec.icon); !ok) return std::unexpected(ok.error());
  auto tray = std::make_shared<GtkShellTray>(impl_, std::move(spec));
  {
    std::lock_guard lock(impl_->mu);
    // Listed before create() is passed to the UI thread, so menu refreshes and the shell's
    // destructor find the tray from then on.
    impl_->trays.push_back(tray);
  }
  if (auto made = impl_->on_ui([tray] { tray->create(); }); !made) return std::unexpected(made.error());
  return tray;
}

std::shared_ptr<UrlOpener> GtkShell::url_opener() const {
  return impl_->options.url_opener;
}

std::shared_ptr<FileDialog> GtkShell::file_dialog() const {
  return impl_->options.file_dialog;
}

std::shared_ptr<PasswordPrompt> GtkShell::password_prompt() const {
  return impl_->options.password_prompt;
}

std::shared_ptr<WindowRaiser> GtkShell::window_raiser() const {
  // The shell runs on X11 only (open_gtk_display); the raiser opens its own connection to that display.
  return std::make_shared<X11WindowRaiser>();
}

// --- test access ---

namespace testing {

GtkWidget* native_window(GtkShell& shell, std::string_view label) {
  for (const auto& w : shell.impl().windows) {
    if (w->label() == label) return w->native_window();
  }
  return nullptr;
}

GtkStatusIcon* native_status_icon(GtkShell& shell, std::string_view id) {
  for (const auto& t : shell.impl().trays) {
    if (t->id() == id) return t->icon_;
  }
  return nullptr;
}

WebKitWebView* native_view(GtkShell& shell, std::string_view label) {
  for (const auto& w : shell.impl().windows) {
    if (w->label() == label) return w->native_view();
  }
  return nullptr;
}

// Counts the states that passed the check for repeats in emit_text; a dropped repeat adds nothing.
std::size_t states_handed_to_ui(GtkShell& shell) {
  std::lock_guard lock(shell.impl().mu);
  return shell.impl().states_handed;
}

// 0 for an unknown label as well as for a window whose page has opened no stream.
std::size_t events_streams_opened(GtkShell& shell, std::string_view label) {
  for (const auto& w : shell.impl().windows) {
    if (w->label() == label) return w->events_streams_opened();
  }
  return 0;
}

}  // namespace testing

}  // namespace sorvin::shell
