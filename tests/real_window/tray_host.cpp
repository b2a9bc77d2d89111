/*
 * Plays the panel's side of a system tray, so a test can see a program register its icon and then
 * click it. The constructor starts a thread whose run() connects to the session bus, exports the
 * watcher object and loops; its callbacks set owned_, failed_ and item_ under mutex_ and wake the
 * waiters in ready() and wait_for_item(). The test's own thread then makes blocking calls over the
 * same connection. Those calls need ready() to have returned true first, since run() writes
 * connection_ without the lock.
 */
#include "real_window/tray_host.hpp"

#include <cstring>
#include <vector>

namespace sorvin::test {
namespace {

constexpr const char* kWatcherXml = R"XML(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
  </interface>
</node>)XML";

// Calls go to this path even when an item registered with a path of its own, because
// on_method_call keeps only the bus name.
constexpr const char* kItemPath = "/StatusNotifierItem";
// Bounds each call on its own: click_menu_entry makes up to three, so it can block for as long as
// 90 seconds.
constexpr int kCallTimeoutMs = 30000;

GVariant* get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                       GError**, gpointer) {
  if (std::strcmp(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
  if (std::strcmp(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
  return g_variant_new_strv(nullptr, 0);
}

// The id of the entry labelled `label` in a dbusmenu layout (ia{sv}av), depth first; -1 when none.
int find_entry(GVariant* layout, const std::string& label) {
  gint32 id = 0;
  GVariant* properties = nullptr;
  GVariant* children = nullptr;
  g_variant_get(layout, "(i@a{sv}@av)", &id, &properties, &children);
  int found = -1;
  const gchar* text = nullptr;
  // text points into properties, so the comparison has to come before the unref below. The match
  // is exact and case-sensitive.
  if (g_variant_lookup(properties, "label", "&s", &text) && label == text) found = id;
  for (gsize i = 0; found < 0 && i < g_variant_n_children(children); ++i) {
    // Each child is wrapped in a variant of its own, hence two references to drop. With root 0
    // unlabelled and children 1 "Open" and 2 "Quit", a search for "Quit" gets -1 from child 1,
    // then 2, which ends the loop.
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    found = find_entry(child, label);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(properties);
  g_variant_unref(children);
  return found;
}

}  // namespace

TrayHost::TrayHost() {
  context_ = g_main_context_new();
  loop_ = g_main_loop_new(context_, FALSE);
  thread_ = std::thread([this] { run(); });
}

TrayHost::~TrayHost() {
  // Quitting from inside the context keeps the request from being lost: a direct g_main_loop_quit
  // before the thread reaches g_main_loop_run would have no effect, while this source waits until
  // the loop dispatches it.
  g_main_context_invoke(
      context_,
      [](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      loop_);
  thread_.join();
  // After the join no callback can run, so the connection can be closed and released from here. It
  // is null when run() could not connect.
  if (connection_ != nullptr) {
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

void TrayHost::run() {
  // GDBus delivers callbacks to the context that is thread-default at registration, so this has to
  // precede the registrations below for them to arrive in loop_.
  g_main_context_push_thread_default(context_);
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (address != nullptr) {
    // A private connection rather than the process-wide shared one, so the destructor may close
    // it. The message-bus flag makes GDBus do the Hello handshake that gets it a unique name.
    connection_ = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
  }
  if (error != nullptr) g_error_free(error);
  if (connection_ == nullptr) {
    std::lock_guard lock(mutex_);
    failed_ = true;
    changed_.notify_all();
  } else {
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
    static const GDBusInterfaceVTable vtable = {on_method_call, get_property, nullptr, {}};
    // The object is exported before the name is requested, so a client that sees the name appear
    // finds the object already there.
    g_dbus_connection_register_object(connection_, "/StatusNotifierWatcher", node->interfaces[0], &vtable,
                                      this, nullptr, nullptr);
    g_dbus_node_info_unref(node);
    g_bus_own_name_on_connection(
        connection_, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, gpointer data) {
          auto* self = static_cast<TrayHost*>(data);
          std::lock_guard lock(self->mutex_);
          self->owned_ = true;
          self->changed_.notify_all();
        },
        [](GDBusConnection*, const gchar*, gpointer data) {
          auto* self = static_cast<TrayHost*>(data);
          std::lock_guard lock(self->mutex_);
          // This also fires when another process already holds the name, so ready() stops waiting
          // instead of using up its bound.
          self->failed_ = true;
          self->changed_.notify_all();
        },
        this, nullptr);
    g_main_loop_run(loop_);
  }
  g_main_context_pop_thread_default(context_);
}

void TrayHost::on_method_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                              const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                              gpointer data) {
  auto* self = static_cast<TrayHost*>(data);
  if (std::strcmp(method, "RegisterStatusNotifierItem") == 0) {
    const gchar* service = nullptr;
    g_variant_get(parameters, "(&s)", &service);
    // An item may name its bus name or only its object path; the sender is its connection either way.
    const std::string name = (service != nullptr && service[0] != '/') ? service : sender;
    std::lock_guard lock(self->mutex_);
    // The first registration wins; later ones wake the waiters but leave item_ alone.
    if (!self->item_) self->item_ = name;
    self->changed_.notify_all();
  }
  // Both methods return nothing, but the caller still needs the empty reply or it would wait until
  // its timeout.
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

bool TrayHost::ready(std::chrono::seconds bound) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, bound, [&] { return owned_ || failed_; });
  return owned_;
}

std::optional<std::string> TrayHost::wait_for_item(std::chrono::seconds bound) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, bound, [&] { return item_.has_value() || failed_; });
  return item_;
}

bool TrayHost::activate(const std::string& item) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      connection_, item.c_str(), kItemPath, "org.kde.StatusNotifierItem", "Activate",
      g_variant_new("(ii)", 0, 0), nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
  if (error != nullptr) g_error_free(error);
  if (reply == nullptr) return false;
  g_variant_unref(reply);
  return true;
}

bool TrayHost::click_menu_entry(const std::string& item, const std::string& label) {
  GError* error = nullptr;
  GVariant* menu = g_dbus_connection_call_sync(
      connection_, item.c_str(), kItemPath, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
  if (menu == nullptr) {
    if (error != nullptr) g_error_free(error);
    return false;
  }
  GVariant* boxed = nullptr;
  g_variant_get(menu, "(v)", &boxed);
  // Copied because the string belongs to boxed, which is released on the next line.
  const std::string path = g_variant_get_string(boxed, nullptr);
  g_variant_unref(boxed);
  g_variant_unref(menu);

  const gchar* const no_properties[] = {nullptr};
  // Parent 0 is the menu's root, depth -1 takes in every submenu level and an empty name list asks
  // for all properties. error is still null here, as GLib requires, since a failed first call has
  // returned.
  GVariant* layout =
      g_dbus_connection_call_sync(connection_, item.c_str(), path.c_str(), "com.canonical.dbusmenu",
                                  "GetLayout", g_variant_new("(ii^as)", 0, -1, no_properties), nullptr,
                                  G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
  if (layout == nullptr) {
    if (error != nullptr) g_error_free(error);
    return false;
  }
  guint32 revision = 0;
  GVariant* root = nullptr;
  g_variant_get(layout, "(u@(ia{sv}av))", &revision, &root);
  const int id = find_entry(root, label);
  g_variant_unref(root);
  g_variant_unref(layout);
  if (id < 0) return false;

  GVariant* reply =
      g_dbus_connection_call_sync(connection_, item.c_str(), path.c_str(), "com.canonical.dbusmenu", "Event",
                                  g_variant_new("(isvu)", id, "clicked", g_variant_new_string(""), 0u),
                                  nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
  if (error != nullptr) g_error_free(error);
  if (reply == nullptr) return false;
  g_variant_unref(reply);
  return true;
}

}  // namespace sorvin::test
