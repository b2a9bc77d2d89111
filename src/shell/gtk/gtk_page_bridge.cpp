#include "shell/gtk/gtk_page_bridge.hpp"

#include <gio/gunixinputstream.h>
#include <glib-unix.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "common/secret.hpp"
#include "common/secret_json.hpp"
#include "logging/log.hpp"
#include "shell/assets.hpp"
#include "shell/gtk/bridge_message.hpp"
#include "shell/gtk/gtk_app_scheme.hpp"
#include "shell/gtk/gtk_shell_impl.hpp"
#include "shell/gtk/gtk_window.hpp"

namespace sorvin::shell {
namespace {

constexpr std::string_view kStartDragging = "plugin:window|start_dragging";
// Events waiting for a page that does not take them (a page that hangs): the oldest go beyond this.
constexpr std::size_t kMaxWaitingEvents = 1024;
// The largest call read: a call carries a few texts (a password at most), never a file.
constexpr std::size_t kMaxCallBytes = 1 << 20;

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

}  // namespace

// The bridge script (the page's own file, ui/src/bridge.js, built in with its files) with the two addresses
// filled in.
std::string bridge_script() {
  const EmbeddedAsset* asset = find_asset(embedded_panel_assets(), kBridgeScriptKey);
  std::optional<std::string> text = asset ? decompress_asset(*asset) : std::nullopt;
  if (!text) {
    log::error(kShellLogTarget, "the bridge script is missing from the built-in files");
    return {};
  }
  std::string script = std::move(*text);
  for (const auto& [mark, path] : {std::pair{std::string_view("BRIDGE_URL"), kBridgePath},
                                   std::pair{std::string_view("EVENTS_URL"), kEventsPath}}) {
    script.replace(script.find(mark), mark.size(), "'" + std::string(kAppOrigin) + std::string(path) + "'");
  }
  return script;
}

BridgeReply::BridgeReply(std::weak_ptr<GtkShell::Impl> impl, WebKitURISchemeRequest* request)
    : impl_(std::move(impl)), request_(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request))) {}

BridgeReply::~BridgeReply() {
  if (!answered_.exchange(true)) send(Json{{"ok", false}, {"error", "E_INTERNAL"}});
}

void BridgeReply::answer(CommandResult result) {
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

void BridgeReply::send(const Json& envelope) {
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
  // One page listens at a time: a stream opened before this one belongs to a page that has gone.
  close_events_stream("null\n");
  // The response reads from one end of a socket pair for as long as the page keeps it open; each batch of
  // events is written to the other end as one line. A push is then a line on a stream that stays open, not a
  // request answered and another one made every second.
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    log::warn(kShellLogTarget, "no stream of events for the page: {}", std::strerror(errno));
    finish_with_json(request, SecretString(std::string_view("null")));
    return;
  }
  // The page's own end, read by WebKit as the response's body, closes with the stream.
  GInputStream* stream = g_unix_input_stream_new(ends[0], TRUE);
  static const std::string kLines = "application/x-ndjson";
  static const std::vector<std::pair<std::string, std::string>> kHeaders = {{"Content-Type", kLines},
                                                                            {"Cache-Control", "no-store"}};
  finish_request_with_stream(request, stream, -1, 200, kLines, kHeaders);
  g_object_unref(stream);
  events_fd_ = ends[1];
  ++events_streams_opened_;
  if (auto impl = impl_.lock()) impl->streams_opened.fetch_add(1);
  send_events();
}

void GtkShellWindow::push_event(const std::string& event, const std::string& payload_json) {
  queue_event(event, payload_json, false);
}

void GtkShellWindow::queue_event(const std::string& event, const std::string& payload_json,
                                 bool whole_state) {
  if (whole_state) {
    // Taken out and put last: the events pushed between the two keep their order before it.
    std::erase_if(waiting_events_, [&](const auto& waiting) { return waiting.first == event; });
  }
  if (waiting_events_.size() >= kMaxWaitingEvents) {
    log::debug(kShellLogTarget, "the page takes no events; the oldest waiting one is dropped");
    waiting_events_.erase(waiting_events_.begin());
  }
  waiting_events_.emplace_back(event, payload_json);
  // Sent once the turn that pushed it is over: whatever else it pushes goes in the same line. Tasks from
  // other threads run in one pass of the loop, and this pass runs after it.
  if (events_due_ == 0) events_due_ = g_idle_add_full(G_PRIORITY_DEFAULT, on_events_due, this, nullptr);
}

gboolean GtkShellWindow::on_events_due(gpointer data) {
  auto* self = static_cast<GtkShellWindow*>(data);
  self->events_due_ = 0;
  self->send_events();
  return G_SOURCE_REMOVE;
}

void GtkShellWindow::send_events() {
  // A line still waiting for room holds the watch, and the events after it wait behind it: a page that reads
  // nothing holds at most one line and the capped waiting list.
  if (events_fd_ < 0 || events_watch_ != 0 || waiting_events_.empty()) return;
  std::size_t room = 3;
  for (const auto& [event, payload] : waiting_events_) room += 8 + 6 * (event.size() + payload.size());
  std::string line;
  line.reserve(room);
  line.push_back('[');
  for (const auto& [event, payload] : waiting_events_) {
    if (line.size() > 1) line.push_back(',');
    line.push_back('[');
    append_json_string(line, event);
    line.push_back(',');
    append_json_string(line, payload);
    line.push_back(']');
  }
  line.append("]\n");
  waiting_events_.clear();
  events_line_ = std::move(line);
  events_line_sent_ = 0;
  if (!write_events_line() && events_fd_ >= 0)
    events_watch_ = g_unix_fd_add(events_fd_, G_IO_OUT, on_events_writable, this);
}

bool GtkShellWindow::write_events_line() {
  while (events_line_sent_ < events_line_.size()) {
    const ssize_t sent = send(events_fd_, events_line_.data() + events_line_sent_,
                              events_line_.size() - events_line_sent_, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) {
      events_line_sent_ += static_cast<std::size_t>(sent);
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    // Any other failure than a full socket: the page's end is closed, the page gone and its stream with it.
    if (sent >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) close_events_stream({});
    return false;
  }
  events_line_ = std::string();  // a large line's buffer is not kept
  events_line_sent_ = 0;
  return true;
}

gboolean GtkShellWindow::on_events_writable(gint, GIOCondition, gpointer data) {
  auto* self = static_cast<GtkShellWindow*>(data);
  if (!self->write_events_line()) {
    // Still waiting for room; or the stream ended, which removed this watch already.
    return self->events_fd_ >= 0 ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
  }
  self->events_watch_ = 0;
  self->send_events();
  return G_SOURCE_REMOVE;
}

void GtkShellWindow::close_events_stream(std::string_view last) {
  if (events_fd_ < 0) return;
  // Only after a whole line (no watch waits for room): what follows half a line would not read as a line.
  if (events_watch_ != 0) {
    g_source_remove(events_watch_);
    events_watch_ = 0;
  } else if (!last.empty()) {
    (void)send(events_fd_, last.data(), last.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  close(events_fd_);
  events_fd_ = -1;
  events_line_ = std::string();
  events_line_sent_ = 0;
}

void GtkShellWindow::end_events_stream() {
  if (events_due_ != 0) {
    g_source_remove(events_due_);
    events_due_ = 0;
  }
  waiting_events_.clear();
  close_events_stream("null\n");
}

void GtkShellWindow::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  // A new page that replaces the one before it ends that page's asking: its open request and the events still
  // waiting for it go with it, as they would with the page.
  if (event == WEBKIT_LOAD_COMMITTED) static_cast<GtkShellWindow*>(data)->end_events_stream();
}

}  // namespace sorvin::shell
