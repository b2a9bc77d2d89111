// The windowed shell's insides that its files share (the thread rules of gtk_shell.hpp hold). Includes GTK
// and WebKit headers: only the files of src/shell/gtk include it.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "shell/event_loop.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "shell/log_target.hpp"

namespace sorvin::shell {

// A GDK picture of `image` (the caller's), or null when it holds none.
GdkPixbuf* pixbuf_of(const RgbaImage& image);
std::int32_t to_physical_coordinate(int logical, int scale);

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
  // The last whole state handed to the UI thread, by event, and the count of event streams opened then: an
  // equal state with no stream opened since is not handed over again, so a still panel's loop sleeps.
  struct HandedState {
    std::string payload;
    std::size_t streams = 0;
  };
  std::unordered_map<std::string, HandedState> handed_states;
  std::size_t states_handed = 0;

  // Every stream of events any page opened (counted on the UI thread).
  std::atomic<std::size_t> streams_opened{0};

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

  // Has the loop run the queued tasks soon (one pass for a burst of tasks).
  void schedule_drain();
  void drain();

  void refresh_monitors();
  // Tells the trays their menus' items changed (from any thread; one pass for a burst of changes).
  void schedule_menu_refresh();
  void deliver_window_event(const std::shared_ptr<GtkShellWindow>& window, WindowEvent& event);
  void tell_visibility_watchers();
  // Hands a call of the page's bridge to the window whose view made it (UI thread).
  void bridge_call(WebKitURISchemeRequest* request);
};

}  // namespace sorvin::shell
