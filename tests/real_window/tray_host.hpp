// A tray host as a desktop panel runs one: a StatusNotifierWatcher on the session bus that takes the items'
// registrations, and the calls a host makes when the person clicks the icon or picks a menu entry. It runs on
// a thread of its own with its own GLib main context.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace sorvin::test {

class TrayHost {
 public:
  TrayHost();
  ~TrayHost();
  TrayHost(const TrayHost&) = delete;
  TrayHost& operator=(const TrayHost&) = delete;

  // True once the watcher's name is owned on the bus (before the program under test starts).
  bool ready(std::chrono::seconds bound);
  // The bus name of the first item that registered, once one did.
  std::optional<std::string> wait_for_item(std::chrono::seconds bound);

  // The primary activation (a left click on the icon).
  bool activate(const std::string& item);
  // A click on the menu entry labelled `label` (dbusmenu "clicked" event); false when there is no such entry.
  bool click_menu_entry(const std::string& item, const std::string& label);

 private:
  void run();
  static void on_method_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar*,
                             GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data);

  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool owned_ = false;
  bool failed_ = false;
  std::optional<std::string> item_;
  std::thread thread_;
};

}  // namespace sorvin::test
