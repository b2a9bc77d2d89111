// A window of the shell: a GTK window holding the page's web view. Its bridge side (the page's calls and
// events) is in gtk_page_bridge.cpp.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "shell/gtk/gtk_shell.hpp"
#include "shell/gtk/gtk_shell_impl.hpp"
#include "shell/headless_shell.hpp"  // to_physical

namespace sorvin::shell {

class GtkShellWindow final : public Window, public std::enable_shared_from_this<GtkShellWindow> {
 public:
  GtkShellWindow(std::weak_ptr<GtkShell::Impl> impl, const GtkWindowSpec& spec)
      : impl_(std::move(impl)), spec_(spec), size_(spec.size) {}

  ~GtkShellWindow() override = default;

  // Makes the GTK window and its web view (UI thread).
  void create(GtkShell::Impl& impl);
  void destroy();

  std::string label() const override { return spec_.label; }

  ShellStatus show() override {
    return on_ui([self = shared_from_this()] { gtk_widget_show(self->window_); });
  }
  ShellStatus hide() override {
    return on_ui([self = shared_from_this()] { gtk_widget_hide(self->window_); });
  }
  ShellStatus set_focus() override {
    return on_ui([self = shared_from_this()] { gtk_window_present(GTK_WINDOW(self->window_)); });
  }
  ShellResult<bool> is_visible() const override { return visible_.load(); }

  ShellStatus set_position(PhysicalPosition position) override {
    {
      // Read back at once as where the window now is: the window system answers the move only later, and
      // whoever moved it (the first placement, then the on-screen check) must not see the old place
      // meanwhile. The configure event that follows sets the place it really got and reports the move.
      std::lock_guard lock(mu_);
      const int scale = std::max(1, static_cast<int>(scale_));
      position_ = PhysicalPosition{to_physical_coordinate(position.x / scale, scale),
                                   to_physical_coordinate(position.y / scale, scale)};
    }
    return on_ui([self = shared_from_this(), position] {
      const int scale = std::max(1, gtk_widget_get_scale_factor(self->window_));
      gtk_window_move(GTK_WINDOW(self->window_), position.x / scale, position.y / scale);
    });
  }
  ShellStatus set_size(LogicalSize size) override {
    {
      std::lock_guard lock(mu_);
      size_ = size;
    }
    return on_ui([self = shared_from_this(), size] { self->apply_size(size); });
  }

  ShellResult<PhysicalPosition> outer_position() const override {
    std::lock_guard lock(mu_);
    return position_;
  }
  ShellResult<PhysicalSize> outer_size() const override {
    std::lock_guard lock(mu_);
    return to_physical(size_, scale_);
  }
  ShellResult<std::optional<Monitor>> current_monitor() const override {
    auto impl = impl_.lock();
    if (!impl) return std::unexpected(ShellError{"the shell has gone"});
    PhysicalRect rect;
    {
      std::lock_guard lock(mu_);
      const PhysicalSize outer = to_physical(size_, scale_);
      rect = PhysicalRect{position_.x, position_.y, outer.width, outer.height};
    }
    std::lock_guard lock(impl->mu);
    return monitor_for_rect(impl->monitors, rect);
  }
  ShellResult<double> scale_factor() const override {
    std::lock_guard lock(mu_);
    return scale_;
  }

  // An event for the page (UI thread): sent down the page's open stream of events, or kept until it has one.
  // The events pushed in one turn of the loop go together, as one line the page takes in one task.
  void push_event(const std::string& event, const std::string& payload_json);
  // The page's whole state (UI thread): pushed as an event unless the page has already been sent the same.
  void push_state(const std::string& event, const std::string& payload_json);
  // How many streams of events the page has opened (UI thread): one for as long as the page lives.
  std::size_t events_streams_opened() const { return events_streams_opened_; }

  GtkWidget* native_window() const { return window_; }
  WebKitWebView* native_view() const { return view_; }
  const GtkWindowSpec& spec() const { return spec_; }

 private:
  ShellStatus on_ui(std::function<void()> task) const {
    auto impl = impl_.lock();
    if (!impl) return std::unexpected(ShellError{"the shell has gone"});
    if (window_ == nullptr && impl->on_ui_thread()) return std::unexpected(ShellError{"the window is gone"});
    // A queued operation finds the window gone when the shell was torn down first: it does nothing then.
    return impl->on_ui([self = shared_from_this(), task = std::move(task)] {
      if (self->window_ != nullptr) task();
    });
  }

  void apply_size(LogicalSize size) {
    // Not resizable by the person: the smallest and largest size are both the size the program sets. (GTK
    // sizes a non-resizable window to its content by itself, which would fight the program's resizes.)
    GdkGeometry hints{};
    hints.min_width = hints.max_width = static_cast<int>(size.width);
    hints.min_height = hints.max_height = static_cast<int>(size.height);
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints,
                                  static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
    gtk_window_resize(GTK_WINDOW(window_), static_cast<int>(size.width), static_cast<int>(size.height));
  }

  void update_geometry(bool report_move);
  // One call of the page's bridge: a request of the app scheme to kBridgePath.
  void on_call(WebKitURISchemeRequest* request);
  // The page opens its stream of events (kEventsPath).
  void on_events_request(WebKitURISchemeRequest* request);
  // Keeps an event for the next line; a whole state replaces a waiting one of its event, which the page would
  // draw over at once.
  void queue_event(const std::string& event, const std::string& payload_json, bool whole_state);
  // Sends every waiting event down the open stream as one line, once the line before it has gone.
  void send_events();
  // The end of the turn the events were pushed in (an idle pass, there only while one is due).
  static gboolean on_events_due(gpointer data);
  // Writes what the socket takes of the line being sent: true once all of it has gone; false while some of it
  // waits for room, or when the page's end has closed (the stream is then ended).
  bool write_events_line();
  // The socket has room again (the watch that is there only while a line waits for room).
  static gboolean on_events_writable(gint fd, GIOCondition condition, gpointer data);
  // Ends the open stream, if any, with `last` as its last line when the socket takes it.
  void close_events_stream(std::string_view last);
  // Forgets the waiting events and ends the open stream with null, which ends the page's asking.
  void end_events_stream();
  // True when the view shows the app's page and the request says it comes from it.
  bool from_app_page(WebKitURISchemeRequest* request) const;
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data);
  // The page asks for a move on a press of its drag region: the move starts once the pointer has gone past
  // the drag threshold with that press's button still held, as GTK's own drags do; a tap starts nothing.
  void begin_drag();
  // Starts the asked-for move when the pointer at (root_x, root_y), with `state`'s buttons held, is past the
  // threshold; forgets the ask once the press's button is up.
  void follow_drag(double root_x, double root_y, GdkModifierType state, guint32 time);
  void forget_press();

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data);
  static gboolean on_configure(GtkWidget*, GdkEvent*, gpointer data);
  static void on_map_changed(GtkWidget* widget, gpointer data);
  static void on_scale_notify(GObject*, GParamSpec*, gpointer data);
  static gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer data);
  static gboolean on_button_release(GtkWidget*, GdkEventButton* event, gpointer data);
  static gboolean on_motion(GtkWidget*, GdkEventMotion* event, gpointer data);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer data);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer);
  static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                  gpointer);
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                        gpointer data);

  friend struct GtkShell::Impl;

  const std::weak_ptr<GtkShell::Impl> impl_;
  const GtkWindowSpec spec_;
  // UI thread only.
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  // The press the page's drag region may ask to move the window with, while its button is held; whether the
  // page has asked.
  GdkEvent* last_press_ = nullptr;
  bool drag_asked_ = false;
  std::vector<std::pair<std::string, std::string>> waiting_events_;
  // The program's end of the page's open stream of events (a socket), or -1; the line being sent and how much
  // of it has gone; the watch for room in the socket, there only while some of that line waits.
  int events_fd_ = -1;
  std::string events_line_;
  std::size_t events_line_sent_ = 0;
  guint events_watch_ = 0;
  guint events_due_ = 0;
  std::size_t events_streams_opened_ = 0;
  // The last whole state pushed, by event, and the count of streams opened when it was: a stream opened since
  // (a page loaded anew, or its stream broke) is sent the next state whatever it is.
  struct SentState {
    std::string payload;
    std::size_t stream = 0;
  };
  std::unordered_map<std::string, SentState> sent_states_;
  // Read from any thread.
  std::atomic<bool> visible_{false};
  mutable std::mutex mu_;
  LogicalSize size_;
  PhysicalPosition position_;
  // The place last reported as moved to (or found at creation): a move is reported when the window system
  // puts the window somewhere else, even when position_ already says where it was sent.
  PhysicalPosition reported_position_;
  double scale_ = 1.0;
};

}  // namespace sorvin::shell
