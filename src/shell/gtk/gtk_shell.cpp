#include "shell/gtk/gtk_shell.hpp"
#include "shell/gtk/x11_window_raise.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <unistd.h>
#include <webkit2/webkit2.h>
#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "common/secret.hpp"
#include "common/secret_json.hpp"
#include "crashlog/log.hpp"
#include "shell/event_loop.hpp"
#include "shell/gtk/bridge_message.hpp"
#include "shell/gtk/gtk_testing.hpp"
#include "shell/gtk/password_dialog.hpp"
#include "shell/gtk/status_notifier.hpp"
#include "shell/headless_shell.hpp"  // monitor_for_rect, to_physical
#include "shell/menu_model.hpp"
#include "shell/process.hpp"

namespace sorvin::shell {
namespace {

constexpr std::string_view kLogTarget = "sorvin_worker_lib::shell";
constexpr std::string_view kStartDragging = "plugin:window|start_dragging";

// The page and the program talk only through requests of the app scheme, to two paths of the app origin that
// no file has. A call is one POST request to kBridgePath whose body is the call and whose answer is the reply.
// Events come as the answer to a request to kEventsPath that the page keeps open: the program holds it until
// it has an event, answers it with every event that waits, and the page asks again. No script value is ever
// made in the program's own process (a reply to a script message is one, and so is anything run in the page
// from here, even with no result asked for), so that process never starts a script engine of its own, which
// costs megabytes of library pages for as long as it runs.
constexpr std::string_view kBridgePath = "/__bridge";
constexpr std::string_view kEventsPath = "/__events";
// Events waiting for a page that does not take them (a page that hangs): the oldest go beyond this.
constexpr std::size_t kMaxWaitingEvents = 1024;
// How often the page's process measures its memory (see where the web context is made).
constexpr double kPageMemoryCheckSeconds = 60.0;
// The largest call read: a call carries a few texts (a password at most), never a file.
constexpr std::size_t kMaxCallBytes = 1 << 20;

// Defines the page's bridge before any of its own scripts run: `invoke` sends one call and settles with its
// one reply (a rejection is the error text itself); `listen` subscribes to the program's events, which arrive
// as a string literal each, never as script text of their own. `platform` names the panel look the page
// draws: the framed one (small corners and a hairline border) the panel was designed with on the program's
// desktop; the page never guesses it from the user agent, which says nothing useful about that here. The
// functions it relies on are taken before the page's own scripts run.
constexpr const char* kBridgeScript = R"JS((() => {
  'use strict';
  const send = window.fetch.bind(window);
  const parse = JSON.parse;
  const text = Function.prototype.call.bind(Response.prototype.text);
  const subscribers = new Map();
  const invoke = async (cmd, args = {}) => {
    const response = await send(BRIDGE_URL, {
      method: 'POST', body: JSON.stringify({ cmd: String(cmd), args }), cache: 'no-store', credentials: 'omit',
    });
    const answer = parse(await text(response));
    if (answer.ok) return answer.value;
    throw answer.error;
  };
  const listen = (event, callback) => {
    let set = subscribers.get(event);
    if (!set) {
      set = new Set();
      subscribers.set(event, set);
    }
    set.add(callback);
    return () => set.delete(callback);
  };
  const emit = (event, payload) => {
    const value = parse(payload);
    for (const callback of [...(subscribers.get(event) || [])]) {
      try {
        callback({ event, payload: value });
      } catch (error) {
        setTimeout(() => { throw error; });
      }
    }
  };
  // Each answer is a list of [event, payload text]; null when the program has another request of this page's
  // view to answer instead. A request that fails (the page going away) is made again a second later.
  const pull = async () => {
    for (;;) {
      let batch;
      try {
        batch = parse(await text(await send(EVENTS_URL, { method: 'POST', cache: 'no-store', credentials: 'omit' })));
      } catch (error) {
        await new Promise((resolve) => setTimeout(resolve, 1000));
        continue;
      }
      if (!Array.isArray(batch)) return;
      for (const [event, payload] of batch) {
        try {
          emit(event, payload);
        } catch (error) {
          setTimeout(() => { throw error; });
        }
      }
    }
  };
  Object.defineProperty(window, '__SORVIN_IPC__', { value: Object.freeze({ invoke, listen, platform: 'windows' }) });
  pull();
})();)JS";

// The bridge script with the two addresses filled in.
std::string bridge_script() {
  std::string script(kBridgeScript);
  for (const auto& [mark, path] : {std::pair{std::string_view("BRIDGE_URL"), kBridgePath},
                                   std::pair{std::string_view("EVENTS_URL"), kEventsPath}}) {
    script.replace(script.find(mark), mark.size(), "'" + std::string(kAppOrigin) + std::string(path) + "'");
  }
  return script;
}

// "scheme://host" of a URI, or empty.
std::string origin_of(std::string_view uri) {
  const auto scheme_end = uri.find("://");
  if (scheme_end == std::string_view::npos) return {};
  const auto path = uri.find_first_of("/?#", scheme_end + 3);
  return std::string(uri.substr(0, path));
}

// The request's path with its query (what follows the authority), "" for the bare origin.
std::string_view path_of(std::string_view uri) {
  const auto scheme_end = uri.find("://");
  if (scheme_end == std::string_view::npos) return uri;
  const auto path = uri.find_first_of("/?#", scheme_end + 3);
  return path == std::string_view::npos ? std::string_view() : uri.substr(path);
}

// The body of a call, whole; none when it is larger than a call can be or cannot be read. It may hold a
// password: a buffer given up while growing is overwritten first.
std::optional<SecretString> read_call_body(GInputStream* body) {
  std::string text;
  text.reserve(4096);
  char chunk[4096];
  for (;;) {
    const gssize got = g_input_stream_read(body, chunk, sizeof chunk, nullptr, nullptr);
    if (got < 0 || text.size() + static_cast<std::size_t>(got) > kMaxCallBytes) {
      explicit_bzero(chunk, sizeof chunk);
      wipe(text);
      return std::nullopt;
    }
    if (got == 0) break;
    if (text.size() + static_cast<std::size_t>(got) > text.capacity()) {
      std::string larger;
      larger.reserve(2 * (text.size() + static_cast<std::size_t>(got)));
      larger.append(text);
      wipe(text);
      text = std::move(larger);
    }
    text.append(chunk, static_cast<std::size_t>(got));
  }
  explicit_bzero(chunk, sizeof chunk);
  return SecretString(std::move(text));
}

// Answers a request of the app scheme with `bytes` (taken).
void finish_request(WebKitURISchemeRequest* request, GBytes* bytes, int status, const std::string& content_type,
                    const std::vector<std::pair<std::string, std::string>>& header_list) {
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  const auto size = static_cast<gint64>(g_bytes_get_size(bytes));
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : header_list) soup_message_headers_append(headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

// Answers a request of the page with `body` as JSON text. The body may show a password: the program's copy is
// overwritten once WebKit has read it.
void finish_with_json(WebKitURISchemeRequest* request, SecretString body) {
  auto* owned = new SecretString(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                             [](gpointer data) { delete static_cast<SecretString*>(data); }, owned);
  static const std::string kJson = "application/json";
  static const std::vector<std::pair<std::string, std::string>> kHeaders = {{"Content-Type", kJson},
                                                                            {"Cache-Control", "no-store"}};
  finish_request(request, bytes, 200, kJson, kHeaders);
}

// True unless the request names another origin than `origin` as its own (a page's POST always names one).
bool request_origin_is(WebKitURISchemeRequest* request, std::string_view origin) {
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* named = headers != nullptr ? soup_message_headers_get_one(headers, "Origin") : nullptr;
  return named == nullptr || std::string_view(named) == origin;
}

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

std::int32_t to_physical_coordinate(int logical, int scale) {
  return static_cast<std::int32_t>(std::int64_t{logical} * scale);
}

// GLib hands an idle source's data from the thread that adds it to the loop's thread under its own lock, which
// ThreadSanitizer cannot see (GLib is not built with it). These two marks show it that ordering, so a race in
// what the source runs is still reported; in other builds they are nothing.
void handed_to_loop([[maybe_unused]] void* data) {
#if defined(__SANITIZE_THREAD__)
  __tsan_release(data);
#endif
}

void taken_on_loop([[maybe_unused]] void* data) {
#if defined(__SANITIZE_THREAD__)
  __tsan_acquire(data);
#endif
}

}  // namespace

class GtkShellWindow;
class GtkShellTray;

struct GtkShell::Impl : std::enable_shared_from_this<GtkShell::Impl> {
  GtkShellOptions options;
  std::thread::id ui_thread;
  EventLoop loop;
  std::atomic<bool> drain_scheduled{false};
  std::atomic<bool> menu_refresh_scheduled{false};
  // UI thread only.
  RunEventHandler run_handler;
  GMainLoop* main_loop = nullptr;
  WebKitWebContext* web_context = nullptr;

  mutable std::mutex mu;
  WindowEventHandler window_handler;
  CommandHandler command_handler;
  std::vector<std::function<void()>> visibility_watchers;
  std::vector<Monitor> monitors;
  std::vector<std::shared_ptr<GtkShellWindow>> windows;
  std::vector<std::shared_ptr<GtkShellTray>> trays;
  std::optional<std::filesystem::path> resource_dir;

  bool on_ui_thread() const { return std::this_thread::get_id() == ui_thread; }

  // Queues `task` for the UI thread, after everything queued before it.
  ShellStatus post(std::function<void()> task) {
    auto queued = loop.post(std::move(task));
    if (queued) schedule_drain();
    return queued;
  }

  // Runs `task` now when on the UI thread, else queues it.
  ShellStatus on_ui(std::function<void()> task) {
    if (on_ui_thread()) {
      task();
      return {};
    }
    return post(std::move(task));
  }

  void schedule_drain() {
    if (drain_scheduled.exchange(true)) return;
    std::weak_ptr<Impl>* weak = new std::weak_ptr<Impl>(weak_from_this());
    handed_to_loop(weak);
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          taken_on_loop(data);
          if (auto self = static_cast<std::weak_ptr<Impl>*>(data)->lock()) self->drain();
          return G_SOURCE_REMOVE;
        },
        weak, [](gpointer data) {
          taken_on_loop(data);
          delete static_cast<std::weak_ptr<Impl>*>(data);
        });
  }

  void drain() {
    drain_scheduled = false;
    const auto code = loop.run_pending(run_handler);
    // Items queued while serving scheduled the next pass themselves.
    if (code && main_loop != nullptr) g_main_loop_quit(main_loop);
  }

  void refresh_monitors();
  // Tells the trays their menus' items changed (from any thread; one pass for a burst of changes).
  void schedule_menu_refresh();
  void deliver_window_event(const std::shared_ptr<GtkShellWindow>& window, WindowEvent& event);
  void tell_visibility_watchers();
  // Hands a call of the page's bridge to the window whose view made it (UI thread).
  void bridge_call(WebKitURISchemeRequest* request);
};

// --- windows ---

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
      // whoever moved it (the first placement, then the on-screen check) must not see the old place meanwhile.
      // The configure event that follows sets the place it really got and reports the move.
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

  // An event for the page (UI thread): answers the page's open request, or waits for its next one.
  void push_event(const std::string& event, const std::string& payload_json);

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
  // The page asks for the next events (kEventsPath).
  void on_events_request(WebKitURISchemeRequest* request);
  // Answers the open request with every waiting event, if both are there.
  void send_events();
  // Forgets the waiting events and answers the open request with null, which ends the page's asking.
  void drop_events_request();
  // True when the view shows the app's page and the request says it comes from it.
  bool from_app_page(WebKitURISchemeRequest* request) const;
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data);
  void begin_drag();

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data);
  static gboolean on_configure(GtkWidget*, GdkEvent*, gpointer data);
  static void on_map_changed(GtkWidget* widget, gpointer data);
  static void on_scale_notify(GObject*, GParamSpec*, gpointer data);
  static gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer data);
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
  GdkEvent* last_press_ = nullptr;
  std::vector<std::pair<std::string, std::string>> waiting_events_;
  WebKitURISchemeRequest* events_request_ = nullptr;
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

// One reply of one bridge call: sent once, from whichever thread answers, on the UI thread. A call whose
// handler lets every copy of its reply go unanswered still gets an answer ("E_INTERNAL"), so the page never
// waits forever.
class BridgeReply {
 public:
  BridgeReply(std::weak_ptr<GtkShell::Impl> impl, WebKitURISchemeRequest* request)
      : impl_(std::move(impl)), request_(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request))) {}
  BridgeReply(const BridgeReply&) = delete;
  BridgeReply& operator=(const BridgeReply&) = delete;
  ~BridgeReply() {
    if (!answered_.exchange(true)) send(Json{{"ok", false}, {"error", "E_INTERNAL"}});
  }

  // The reply may show a password: every copy made here is overwritten once it is handed to the page.
  void answer(CommandResult result) {
    if (answered_.exchange(true)) return;
    Json envelope = Json::object();
    envelope["ok"] = result.has_value();
    if (result) {
      envelope["value"] = std::move(*result);
    } else {
      envelope["error"] = std::move(result.error());
    }
    send(envelope);
    wipe_strings(envelope);
  }

 private:
  void send(const Json& envelope) {
    WebKitURISchemeRequest* request = request_;
    // Wiped when the last copy of the task goes, whether it ran or was dropped with the loop's end.
    auto text = std::make_shared<SecretString>(dump_json(envelope));
    auto deliver = [request, text]() {
      finish_with_json(request, std::move(*text));
      g_object_unref(request);
    };
    auto impl = impl_.lock();
    // Once the loop has ended nothing may touch WebKit off the UI thread: the reply is left to the process's
    // end.
    if (impl) (void)impl->on_ui(std::move(deliver));
  }

  const std::weak_ptr<GtkShell::Impl> impl_;
  WebKitURISchemeRequest* const request_;
  std::atomic<bool> answered_{false};
};

void GtkShellWindow::create(GtkShell::Impl& impl) {
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* w = GTK_WINDOW(window_);
  gtk_window_set_title(w, spec_.title.c_str());
  gtk_window_set_decorated(w, spec_.decorations ? TRUE : FALSE);
  gtk_window_set_skip_taskbar_hint(w, spec_.skip_taskbar ? TRUE : FALSE);
  gtk_window_set_skip_pager_hint(w, spec_.skip_taskbar ? TRUE : FALSE);
  gtk_window_set_focus_on_map(w, FALSE);
  if (GdkPixbuf* icon = pixbuf_of(impl.options.window_icon)) {
    gtk_window_set_icon(w, icon);
    g_object_unref(icon);
  }
  if (spec_.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(window_);
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(window_, visual);
    gtk_widget_set_app_paintable(window_, TRUE);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const std::string allowed = std::string(kAppOrigin) + "/*";
  const char* allow_list[] = {allowed.c_str(), nullptr};
  WebKitUserScript* bridge =
      webkit_user_script_new(bridge_script().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(content, bridge);
  webkit_user_script_unref(bridge);

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl.web_context,
                                       "user-content-manager", content, nullptr));
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(settings, impl.options.developer_tools ? TRUE : FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  if (spec_.transparent) {
    const GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view_, &clear);
  }
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  gtk_widget_show(GTK_WIDGET(view_));
  apply_size(spec_.size);

  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
  g_signal_connect(window_, "map", G_CALLBACK(on_map_changed), this);
  g_signal_connect(window_, "unmap", G_CALLBACK(on_map_changed), this);
  g_signal_connect(window_, "notify::scale-factor", G_CALLBACK(on_scale_notify), this);
  g_signal_connect(view_, "button-press-event", G_CALLBACK(on_button_press), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "create", G_CALLBACK(on_create), this);
  g_signal_connect(view_, "context-menu", G_CALLBACK(on_context_menu), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);

  gtk_widget_realize(window_);
  update_geometry(false);
  webkit_web_view_load_uri(view_, spec_.url.c_str());
  if (spec_.visible) gtk_widget_show(window_);
}

void GtkShellWindow::destroy() {
  if (window_ == nullptr) return;
  drop_events_request();
  g_signal_handlers_disconnect_by_data(window_, this);
  g_signal_handlers_disconnect_by_data(view_, this);
  gtk_widget_destroy(window_);
  window_ = nullptr;
  view_ = nullptr;
  if (last_press_ != nullptr) gdk_event_free(last_press_);
  last_press_ = nullptr;
  visible_ = false;
}

void GtkShellWindow::update_geometry(bool report_move) {
  int x = 0;
  int y = 0;
  gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
  const int scale = std::max(1, gtk_widget_get_scale_factor(window_));
  const PhysicalPosition position{to_physical_coordinate(x, scale), to_physical_coordinate(y, scale)};
  bool moved = false;
  {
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

gboolean GtkShellWindow::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<GtkShellWindow*>(data);
  if (auto impl = self->impl_.lock()) {
    WindowEvent event{CloseRequested{}};
    impl->deliver_window_event(self->shared_from_this(), event);
  }
  // The panel window lives as long as the program: a close that was let through hides it.
  gtk_widget_hide(self->window_);
  return TRUE;
}

gboolean GtkShellWindow::on_configure(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<GtkShellWindow*>(data)->update_geometry(true);
  return FALSE;
}

void GtkShellWindow::on_map_changed(GtkWidget* widget, gpointer data) {
  auto* self = static_cast<GtkShellWindow*>(data);
  const bool visible = gtk_widget_get_mapped(widget) != FALSE;
  if (self->visible_.exchange(visible) == visible) return;
  if (auto impl = self->impl_.lock()) impl->tell_visibility_watchers();
}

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
  if (self->last_press_ != nullptr) gdk_event_free(self->last_press_);
  self->last_press_ = gdk_event_copy(reinterpret_cast<GdkEvent*>(event));
  return FALSE;
}

void GtkShellWindow::begin_drag() {
  if (last_press_ == nullptr) return;
  const GdkEventButton& press = last_press_->button;
  gtk_window_begin_move_drag(GTK_WINDOW(window_), static_cast<int>(press.button),
                             static_cast<int>(press.x_root), static_cast<int>(press.y_root), press.time);
}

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
    log::debug(kLogTarget, "refused a navigation away from the app origin");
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
  return (impl && impl->options.developer_tools) ? FALSE : TRUE;
}

void GtkShellWindow::on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                               gpointer data) {
  auto* self = static_cast<GtkShellWindow*>(data);
  log::warn(kLogTarget, "the panel's web process ended ({}); loading the page again",
            reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "out of memory or ended");
  webkit_web_view_load_uri(view, self->spec_.url.c_str());
}

void GtkShellWindow::on_call(WebKitURISchemeRequest* request) {
  auto impl = impl_.lock();
  auto answer = std::make_shared<BridgeReply>(impl_, request);
  if (!impl) return;  // answered "E_INTERNAL" as `answer` goes

  std::string command;
  Json args = Json::object();
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  GInputStream* body = webkit_uri_scheme_request_get_http_body(request);
  if (method != nullptr && std::string_view(method) == "POST" && body != nullptr) {
    // The call may carry a password: it is read with the wiping reader, the raw text is overwritten once
    // read, and the arguments' strings once the handler is done with them.
    if (std::optional<SecretString> text = read_call_body(body)) {
      BridgeCall call = read_bridge_call(text->view());
      command = std::move(call.command);
      args = std::move(call.args);
    }
  }
  if (body != nullptr) g_object_unref(body);
  struct WipeArgs {
    Json& args;
    ~WipeArgs() { wipe_strings(args); }
  } wipe_args{args};
  if (command.empty()) {
    answer->answer(std::unexpected(std::string("E_BAD_REQUEST")));
    return;
  }
  // The calling page is the one this view shows now, and the request says it comes from it; a page of another
  // origin reaches nothing.
  const std::string origin(kAppOrigin);
  if (!from_app_page(request)) {
    answer->answer(std::unexpected("Command " + command + " not allowed by ACL"));
    return;
  }
  if (auto allowed = check_command_access(impl->options.capabilities, command, spec_.label, origin);
      !allowed) {
    answer->answer(std::unexpected(allowed.error()));
    return;
  }
  if (command == kStartDragging) {
    begin_drag();
    answer->answer(Json(nullptr));
    return;
  }
  if (command.starts_with(kPluginCommandPrefix)) {
    answer->answer(std::unexpected("Command " + command + " not found"));
    return;
  }
  CommandHandler handler;
  {
    std::lock_guard lock(impl->mu);
    handler = impl->command_handler;
  }
  if (!handler) return;  // answered "E_INTERNAL" as `answer` goes
  handler(command, args, [answer](CommandResult result) { answer->answer(std::move(result)); });
}

bool GtkShellWindow::from_app_page(WebKitURISchemeRequest* request) const {
  const char* uri = webkit_web_view_get_uri(view_);
  return uri != nullptr && origin_of(uri) == kAppOrigin && request_origin_is(request, kAppOrigin);
}

void GtkShellWindow::on_events_request(WebKitURISchemeRequest* request) {
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  if (method == nullptr || std::string_view(method) != "POST" || !from_app_page(request)) {
    finish_with_json(request, SecretString(std::string_view("null")));
    return;
  }
  // One page asks at a time: a request left open before this one belongs to a page that has gone.
  if (events_request_ != nullptr) {
    finish_with_json(events_request_, SecretString(std::string_view("null")));
    g_object_unref(events_request_);
  }
  events_request_ = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request));
  send_events();
}

void GtkShellWindow::push_event(const std::string& event, const std::string& payload_json) {
  if (waiting_events_.size() >= kMaxWaitingEvents) {
    log::debug(kLogTarget, "the page takes no events; the oldest waiting one is dropped");
    waiting_events_.erase(waiting_events_.begin());
  }
  waiting_events_.emplace_back(event, payload_json);
  send_events();
}

void GtkShellWindow::send_events() {
  if (events_request_ == nullptr || waiting_events_.empty()) return;
  std::size_t room = 2;
  for (const auto& [event, payload] : waiting_events_) room += 8 + 6 * (event.size() + payload.size());
  std::string body;
  body.reserve(room);
  body.push_back('[');
  for (const auto& [event, payload] : waiting_events_) {
    if (body.size() > 1) body.push_back(',');
    body.push_back('[');
    append_json_string(body, event);
    body.push_back(',');
    append_json_string(body, payload);
    body.push_back(']');
  }
  body.push_back(']');
  waiting_events_.clear();
  WebKitURISchemeRequest* request = std::exchange(events_request_, nullptr);
  finish_with_json(request, SecretString(std::move(body)));
  g_object_unref(request);
}

void GtkShellWindow::drop_events_request() {
  waiting_events_.clear();
  if (events_request_ == nullptr) return;
  WebKitURISchemeRequest* request = std::exchange(events_request_, nullptr);
  finish_with_json(request, SecretString(std::string_view("null")));
  g_object_unref(request);
}

void GtkShellWindow::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  // A new page that replaces the one before it ends that page's asking: its open request and the events still
  // waiting for it go with it, as they would with the page.
  if (event == WEBKIT_LOAD_COMMITTED) static_cast<GtkShellWindow*>(data)->drop_events_request();
}

// --- tray ---

// The tray icon: a StatusNotifierItem on the session bus, which today's panels host, and a notification-area
// status icon, shown only while no StatusNotifierWatcher takes the item (older X11 panels). Both give the
// left click, the tooltip, a picture that can change every tick and the menu.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS
class GtkShellTray final : public TrayIcon, public std::enable_shared_from_this<GtkShellTray> {
 public:
  GtkShellTray(std::weak_ptr<GtkShell::Impl> impl, TraySpec spec)
      : impl_(std::move(impl)), spec_(std::move(spec)) {}

  void create() {
    icon_ = gtk_status_icon_new();
    apply_icon(spec_.icon);
    gtk_status_icon_set_tooltip_text(icon_, spec_.tooltip.c_str());
    gtk_status_icon_set_title(icon_, title().c_str());
    g_signal_connect(icon_, "button-press-event", G_CALLBACK(on_button), this);
    g_signal_connect(icon_, "button-release-event", G_CALLBACK(on_button), this);
    // Hidden until the bus says whether a watcher shows the item: a panel hosting both kinds would show two.
    gtk_status_icon_set_visible(icon_, FALSE);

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
      log::info(kLogTarget, "the tray icon is {}",
                hosted ? "shown by the desktop's StatusNotifierItem host" : "a notification-area icon");
      if (icon_ != nullptr) gtk_status_icon_set_visible(icon_, hosted ? FALSE : TRUE);
    };
    item_ = std::make_unique<StatusNotifierItem>(
        StatusNotifierSpec{spec_.id, title(), spec_.icon, spec_.tooltip, spec_.menu,
                           spec_.menu_on_left_click},
        std::move(handlers));
  }
  const std::string& title() const { return spec_.title.empty() ? spec_.tooltip : spec_.title; }
  void destroy() {
    item_.reset();
    if (icon_ == nullptr) return;
    g_signal_handlers_disconnect_by_data(icon_, this);
    g_object_unref(icon_);
    icon_ = nullptr;
  }

  // UI thread.
  void refresh_menu() {
    if (item_) item_->refresh_menu();
  }

  std::string id() const override { return spec_.id; }
  ShellStatus set_icon(RgbaImage icon) override {
    if (auto ok = check_tray_icon(icon); !ok) return ok;
    auto impl = impl_.lock();
    if (!impl) return std::unexpected(ShellError{"the shell has gone"});
    return impl->on_ui([self = shared_from_this(), icon = std::move(icon)] { self->apply_icon(icon); });
  }
  ShellStatus set_tooltip(std::string tooltip) override {
    auto impl = impl_.lock();
    if (!impl) return std::unexpected(ShellError{"the shell has gone"});
    return impl->on_ui([self = shared_from_this(), tooltip = std::move(tooltip)] {
      if (self->icon_ != nullptr) gtk_status_icon_set_tooltip_text(self->icon_, tooltip.c_str());
      if (self->item_) self->item_->set_tooltip(tooltip);
    });
  }

 private:
  void apply_icon(const RgbaImage& image) {
    if (icon_ == nullptr) return;
    if (GdkPixbuf* pixbuf = pixbuf_of(image)) {
      gtk_status_icon_set_from_pixbuf(icon_, pixbuf);
      g_object_unref(pixbuf);
    }
    if (item_) item_->set_icon(image);
  }

  void deliver_click(MouseButton button) {
    if (spec_.on_icon_event) spec_.on_icon_event(TrayIconEvent{button, ButtonState::Up});
  }

  void popup_menu() {
    if (!spec_.menu) return;
    GtkWidget* menu = gtk_menu_new();
    for (const auto& item : spec_.menu->items()) {
      GtkWidget* entry = gtk_menu_item_new_with_label(item->text().c_str());
      gtk_widget_set_sensitive(entry, item->enabled() ? TRUE : FALSE);
      g_object_set_data_full(G_OBJECT(entry), kItemIdKey, g_strdup(item->id().c_str()), g_free);
      g_signal_connect(entry, "activate", G_CALLBACK(on_menu_activate), this);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
    }
    gtk_widget_show_all(menu);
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

  static void on_menu_activate(GtkMenuItem* entry, gpointer data) {
    auto* self = static_cast<GtkShellTray*>(data);
    const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(entry), kItemIdKey));
    if (id != nullptr && self->spec_.on_menu_event) self->spec_.on_menu_event(id);
  }

  static gboolean on_button(GtkStatusIcon*, GdkEventButton* event, gpointer data) {
    auto* self = static_cast<GtkShellTray*>(data);
    TrayIconEvent e;
    e.button = event->button == 1   ? MouseButton::Left
               : event->button == 2 ? MouseButton::Middle
                                    : MouseButton::Right;
    e.state = event->type == GDK_BUTTON_RELEASE ? ButtonState::Up : ButtonState::Down;
    if (e.state == ButtonState::Up && (e.button == MouseButton::Right ||
                                       (e.button == MouseButton::Left && self->spec_.menu_on_left_click))) {
      self->popup_menu();
      return TRUE;
    }
    if (self->spec_.on_icon_event) self->spec_.on_icon_event(e);
    return TRUE;
  }

  static constexpr const char* kItemIdKey = "sorvin-menu-item-id";

  const std::weak_ptr<GtkShell::Impl> impl_;
  const TraySpec spec_;
  GtkStatusIcon* icon_ = nullptr;
  std::unique_ptr<StatusNotifierItem> item_;

  friend GtkStatusIcon* testing::native_status_icon(GtkShell& shell, std::string_view id);
};
G_GNUC_END_IGNORE_DEPRECATIONS

// --- file dialog ---

// The system's file chooser (a portal's where the desktop offers one), one at a time per call.
class GtkShellFileDialog final : public FileDialog {
 public:
  explicit GtkShellFileDialog(std::weak_ptr<GtkShell::Impl> impl) : impl_(std::move(impl)) {}

  void pick_file(FileDialogRequest request, FileChosen done) override {
    auto impl = impl_.lock();
    if (!impl) {
      done(std::nullopt);
      return;
    }
    auto shown = impl->on_ui([request = std::move(request), done] { show(request, done); });
    if (!shown) done(std::nullopt);
  }

 private:
  static void show(const FileDialogRequest& request, const FileChosen& done) {
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        request.title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    for (const FileFilter& f : request.filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.name.c_str());
      // GTK matches patterns case-sensitively: CV.PDF must show under "*.pdf" too.
      for (const std::string& pattern : f.patterns) {
        gtk_file_filter_add_pattern(filter, any_case_pattern(pattern).c_str());
      }
      gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), filter);  // takes the filter
    }
    auto* pending = new FileChosen(done);
    g_signal_connect_data(
        chooser, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
          std::optional<std::filesystem::path> chosen;
          if (response == GTK_RESPONSE_ACCEPT) {
            if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
              chosen = std::filesystem::path(name);
              g_free(name);
            }
          }
          (*static_cast<FileChosen*>(data))(std::move(chosen));
          g_object_unref(dialog);
        }),
        pending, [](gpointer data, GClosure*) { delete static_cast<FileChosen*>(data); }, GConnectFlags{});
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  }

  const std::weak_ptr<GtkShell::Impl> impl_;
};

// --- the shell ---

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

void GtkShell::Impl::schedule_menu_refresh() {
  if (menu_refresh_scheduled.exchange(true)) return;
  (void)post([self = weak_from_this()] {
    auto impl = self.lock();
    if (!impl) return;
    impl->menu_refresh_scheduled = false;
    std::vector<std::shared_ptr<GtkShellTray>> current;
    {
      std::lock_guard lock(impl->mu);
      current = impl->trays;
    }
    for (const auto& tray : current) tray->refresh_menu();
  });
}

void GtkShell::Impl::tell_visibility_watchers() {
  std::vector<std::function<void()>> watchers;
  {
    std::lock_guard lock(mu);
    watchers = visibility_watchers;
  }
  for (const auto& watcher : watchers) watcher();
}

void GtkShell::Impl::deliver_window_event(const std::shared_ptr<GtkShellWindow>& window, WindowEvent& event) {
  WindowEventHandler handler;
  {
    std::lock_guard lock(mu);
    handler = window_handler;
  }
  if (handler) handler(window, event);
}

void GtkShell::Impl::bridge_call(WebKitURISchemeRequest* request) {
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  std::shared_ptr<GtkShellWindow> caller;
  {
    std::lock_guard lock(mu);
    for (const auto& window : windows) {
      if (window->native_view() != nullptr && window->native_view() == view) caller = window;
    }
  }
  const bool events = path_of(webkit_uri_scheme_request_get_uri(request)) == kEventsPath;
  if (caller) {
    if (events) {
      caller->on_events_request(request);
    } else {
      caller->on_call(request);
    }
    return;
  }
  if (events) {
    finish_with_json(request, SecretString(std::string_view("null")));
    return;
  }
  // A view the shell no longer has: the call still gets its one answer.
  BridgeReply(weak_from_this(), request).answer(std::unexpected(std::string("E_INTERNAL")));
}

bool open_gtk_display() {
  // Windows are placed by the program; Wayland does not allow that, and XWayland covers Wayland desktops.
  gdk_set_allowed_backends("x11");
  // Overlay scrollbars take no room in the page's layout yet catch every press on the strip they appear in,
  // the right end of each row of a scrolling panel. Classic ones take their own room. The web view reads this
  // when its first page process starts, after this.
  g_setenv("GTK_OVERLAY_SCROLLING", "0", TRUE);
  return gtk_init_check(nullptr, nullptr) != FALSE;
}

namespace {

void serve_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<GtkShell::Impl*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (uri != nullptr && (path_of(uri) == kBridgePath || path_of(uri) == kEventsPath)) {
    impl->bridge_call(request);
    return;
  }
  const AssetResponse answer = serve(impl->options.assets, uri != nullptr ? path_of(uri) : std::string_view(),
                                     impl->options.serve_policy);
  finish_request(request, g_bytes_new(answer.body.data(), answer.body.size()), answer.status, answer.content_type,
                 answer.headers);
}

}  // namespace

GtkShell::GtkShell(GtkShellOptions options) : impl_(std::make_shared<Impl>()) {
  Impl& impl = *impl_;
  impl.options = std::move(options);
  impl.ui_thread = std::this_thread::get_id();
  impl.resource_dir = impl.options.resource_dir;
  if (!impl.resource_dir) {
    if (auto exe = current_executable()) impl.resource_dir = exe->parent_path();
  }
  if (!impl.options.relaunch) {
    impl.options.relaunch = [exe = current_executable().value_or("/proc/self/exe"),
                             args = current_launch_args()] {
      if (auto pid = spawn_program(exe, args); !pid) {
        log::error(kLogTarget, "could not start the program again: {}", pid.error());
      }
    };
  }
  if (!impl.options.exit_process) {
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
  // The page's process measures its own memory by reading all of /proc/self/smaps, which is nearly all it
  // does while the panel sits hidden for hours. The page is ours and small, so once a minute (WebKit's
  // default is twice) is enough for WebKit's memory relief.
  WebKitMemoryPressureSettings* memory = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_poll_interval(memory, kPageMemoryCheckSeconds);
  impl.web_context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", manager,
                                                     "memory-pressure-settings", memory, nullptr));
  webkit_memory_pressure_settings_free(memory);
  g_object_unref(manager);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl.web_context);
  const std::string scheme(kAppScheme);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  webkit_web_context_register_uri_scheme(impl.web_context, scheme.c_str(), serve_request, impl_.get(),
                                         nullptr);

  if (!impl.options.url_opener) impl.options.url_opener = system_url_opener();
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

GtkShell::~GtkShell() {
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

std::shared_ptr<Window> GtkShell::window(std::string_view label) const {
  std::lock_guard lock(impl_->mu);
  for (const auto& w : impl_->windows) {
    if (w->label() == label) return w;
  }
  return nullptr;
}

ShellResult<std::vector<Monitor>> GtkShell::monitors() const {
  std::lock_guard lock(impl_->mu);
  return impl_->monitors;
}

ShellStatus GtkShell::emit(std::string_view event, const Json& payload) {
  return emit_text(event, dump_json(payload));
}

ShellStatus GtkShell::emit_text(std::string_view event, std::string payload_json) {
  std::vector<std::shared_ptr<GtkShellWindow>> windows;
  {
    std::lock_guard lock(impl_->mu);
    windows = impl_->windows;
  }
  return impl_->on_ui([windows, name = std::string(event), text = std::move(payload_json)] {
    for (const auto& window : windows) {
      if (window->native_view() != nullptr) window->push_event(name, text);
    }
  });
}

std::optional<std::filesystem::path> GtkShell::resource_dir() const {
  return impl_->resource_dir;
}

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

ShellResult<std::shared_ptr<MenuItem>> GtkShell::build_menu_item(std::string id, std::string text,
                                                                 bool enabled) {
  if (id.empty()) return std::unexpected(ShellError{"a menu item needs an id"});
  // The exported menu lives in the desktop's panel: it learns of a change at once.
  return make_plain_menu_item(std::move(id), std::move(text), enabled, [weak = std::weak_ptr<Impl>(impl_)] {
    if (auto impl = weak.lock()) impl->schedule_menu_refresh();
  });
}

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
    impl_->trays.push_back(tray);
  }
  if (auto made = impl_->on_ui([tray] { tray->create(); }); !made) return std::unexpected(made.error());
  return tray;
}

ShellStatus GtkShell::post(std::function<void()> task) {
  return impl_->post(std::move(task));
}

ShellStatus GtkShell::request_exit(int code) {
  if (impl_->loop.request_exit(code)) {
    impl_->schedule_drain();
    return {};
  }
  impl_->options.exit_process(code);
  return {};
}

ShellStatus GtkShell::request_restart() {
  if (impl_->loop.request_exit(kRestartExitCode)) {
    impl_->schedule_drain();
    return {};
  }
  impl_->options.relaunch();
  impl_->options.exit_process(0);
  return {};
}

ShellStatus GtkShell::request_exit_from_system() {
  auto queued = impl_->loop.request_exit(std::nullopt);
  if (queued) impl_->schedule_drain();
  return queued;
}

int GtkShell::run(RunEventHandler handler) {
  impl_->run_handler = std::move(handler);
  impl_->main_loop = g_main_loop_new(nullptr, FALSE);
  impl_->schedule_drain();
  if (!impl_->loop.ended()) g_main_loop_run(impl_->main_loop);
  g_main_loop_unref(impl_->main_loop);
  impl_->main_loop = nullptr;
  const int code = impl_->loop.run_pending(impl_->run_handler).value_or(0);
  // Nothing serves a dialog once the loop has ended; the loop takes no more tasks, so none comes after.
  close_password_dialogs();
  if (code != kRestartExitCode) return code;
  impl_->options.relaunch();
  return 0;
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

}  // namespace testing

}  // namespace sorvin::shell
