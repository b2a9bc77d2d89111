/*
 * Publishes a tray icon on the session bus and keeps it registered with the desktop's watcher.
 * Construction builds the menu and asks for the bus without waiting; once connected, the item's
 * object is exported, a bus name is requested and the watcher's name is watched. The name and
 * watcher callbacks both lead to `try_register`, whose outcome reaches the owner through
 * `set_hosted`. Hosts then read properties and call methods on the object, while the setters store
 * a new value and signal it. The state has no lock, so the setters belong on the thread whose main
 * context delivers these callbacks.
 */
#include "shell/gtk/status_notifier.hpp"

#include <gio/gio.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "logging/log.hpp"
#include "shell/log_target.hpp"

namespace sorvin::shell {
namespace {

constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kWatcherInterface = "org.kde.StatusNotifierWatcher";

// GDBus checks incoming calls against this description before they reach the callbacks, so a
// property's type here must match the variant `on_get_property` returns for it, and a new property
// needs an entry in both places.
constexpr const char* kItemXml = R"XML(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)XML";

// The protocol's pixmaps are ARGB32 in network byte order: A, R, G, B for every pixel, straight alpha.
std::vector<std::uint8_t> to_argb32(const RgbaImage& image) {
  std::vector<std::uint8_t> argb(image.rgba.size());
  // A pixel of bytes 10, 20, 30, 255 comes out as 255, 10, 20, 30. Testing `i + 3` keeps an empty
  // image from underflowing the bound; bytes of an incomplete last pixel stay zero in the output.
  for (std::size_t i = 0; i + 3 < image.rgba.size(); i += 4) {
    argb[i] = image.rgba[i + 3];
    argb[i + 1] = image.rgba[i];
    argb[i + 2] = image.rgba[i + 1];
    argb[i + 3] = image.rgba[i + 2];
  }
  return argb;
}

// Gives an array of one pixmap, or an empty array of the same type when there are no bytes, as
// D-Bus needs the full type even for nothing. The bytes are copied into the variant, so `argb` may
// change afterwards.
GVariant* pixmaps_of(std::uint32_t width, std::uint32_t height, const std::vector<std::uint8_t>& argb) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
  if (!argb.empty()) {
    g_variant_builder_add(&builder, "(ii@ay)", static_cast<gint32>(width), static_cast<gint32>(height),
                          g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1));
  }
  return g_variant_builder_end(&builder);
}

// dbusmenu labels take "_" as the mnemonic mark: a plain underscore is written twice.
std::string menu_label(std::string_view text) {
  // "save_as" becomes "save__as", which a host draws with one underscore.
  std::string label;
  label.reserve(text.size());
  for (char c : text) {
    if (c == '_') label += '_';
    label += c;
  }
  return label;
}

// Takes a null error too, for which the answer is false, so the callbacks can ask before they know
// whether the call failed.
bool cancelled(const GError* error) {
  return g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED) != FALSE;
}

// Per process, so two items of one program never ask for one name.
std::atomic<unsigned> next_item_number{1};

}  // namespace

// Everything the item holds on the bus. GLib gets a bare `this` as callback data, so the object
// must stay at one address, and its destructor has to end each of those callbacks.
struct StatusNotifierItem::Impl {
  StatusNotifierSpec spec;
  StatusNotifierHandlers handlers;
  std::vector<std::uint8_t> argb;

  // Shared by the bus request and the registration calls; cancelling it is what tells their late
  // callbacks that this object is gone.
  GCancellable* cancellable = g_cancellable_new();
  GDBusConnection* connection = nullptr;
  GDBusNodeInfo* node = nullptr;
  // For these three ids zero means "not made", which is how the destructor knows what there is to
  // undo.
  guint object_id = 0;
  guint own_id = 0;
  guint watch_id = 0;
  std::string bus_name;
  bool name_owned = false;
  bool watcher_present = false;
  // Counts the watcher's appearances, so a registration's late answer about an earlier watcher is ignored.
  unsigned watcher_generation = 0;
  // Empty until the first outcome is known, so a first "not hosted" is reported as well as a first
  // "hosted".
  std::optional<bool> hosted;

  // Ties the native item a host activates to the program's item. `native` is a reference of our
  // own, released in the destructor; `id` is taken once, when the menu is built.
  struct MenuEntry {
    DbusmenuMenuitem* native = nullptr;
    std::shared_ptr<MenuItem> item;
    std::string id;
  };
  DbusmenuServer* menu_server = nullptr;
  DbusmenuMenuitem* menu_root = nullptr;
  std::vector<MenuEntry> menu_entries;

  // `argb` is made from the member `spec`, not from the moved-from `s`; this works because `spec`
  // is declared, and so initialised, first.
  Impl(StatusNotifierSpec s, StatusNotifierHandlers h)
      : spec(std::move(s)), handlers(std::move(h)), argb(to_argb32(spec.icon)) {
    // Only the published form is kept.
    spec.icon.rgba = {};
  }

  ~Impl() {
    // First, because a cancelled call still runs its callback later: it sees the cancelled error
    // and returns without touching this object.
    g_cancellable_cancel(cancellable);
    if (watch_id != 0) g_bus_unwatch_name(watch_id);
    if (own_id != 0) g_bus_unown_name(own_id);
    // Needs the connection, which is therefore released further down.
    if (object_id != 0) g_dbus_connection_unregister_object(connection, object_id);
    for (auto& entry : menu_entries) {
      // The menu server may hold the items a while longer, so the handlers that carry `this` are
      // cut before our reference is dropped.
      g_signal_handlers_disconnect_by_data(entry.native, this);
      g_object_unref(entry.native);
    }
    if (menu_root != nullptr) {
      g_signal_handlers_disconnect_by_data(menu_root, this);
      g_object_unref(menu_root);
    }
    if (menu_server != nullptr) g_object_unref(menu_server);
    if (node != nullptr) g_dbus_node_info_unref(node);
    if (connection != nullptr) g_object_unref(connection);
    g_object_unref(cancellable);
  }

  // The menu comes before the bus, so the Menu property already has its final value when the
  // object is exported.
  void start() {
    build_menu();
    g_bus_get(
        G_BUS_TYPE_SESSION, cancellable,
        [](GObject*, GAsyncResult* result, gpointer data) {
          GError* error = nullptr;
          GDBusConnection* bus = g_bus_get_finish(result, &error);
          // Asked before `data` is used: after a cancel it points to a destroyed object.
          if (cancelled(error)) {
            g_error_free(error);
            if (bus != nullptr) g_object_unref(bus);
            return;
          }
          auto* self = static_cast<Impl*>(data);
          if (bus == nullptr) {
            log::info(kShellLogTarget, "no session bus for the tray item: {}", error->message);
            g_error_free(error);
            self->set_hosted(false);
            return;
          }
          self->connected(bus);
        },
        this);
  }

  // Takes over the reference to `bus`. The object is exported before the name is requested, so a
  // watcher that hears of the item can read it at once.
  void connected(GDBusConnection* bus) {
    connection = bus;
    GError* error = nullptr;
    node = g_dbus_node_info_new_for_xml(kItemXml, &error);
    if (node != nullptr) {
      static const GDBusInterfaceVTable vtable = {on_method_call, on_get_property, nullptr, {}};
      object_id = g_dbus_connection_register_object(connection, std::string(kStatusNotifierItemPath).c_str(),
                                                    node->interfaces[0], &vtable, this, nullptr, &error);
    }
    // Catches both failures: with a description that did not parse, the object was never
    // registered and the id is still zero. `error` then comes from whichever step failed.
    if (object_id == 0) {
      log::warn(kShellLogTarget, "could not publish the tray item: {}",
                error != nullptr ? error->message : "?");
      if (error != nullptr) g_error_free(error);
      set_hosted(false);
      return;
    }
    // The first item of process 4242 asks for "org.kde.StatusNotifierItem-4242-1", the second for
    // "-4242-2".
    bus_name = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" +
               std::to_string(next_item_number.fetch_add(1));
    own_id = g_bus_own_name_on_connection(connection, bus_name.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
                                          on_name_acquired, on_name_lost, this, nullptr);
    // A watch also reports the state it starts with, so a desktop with no watcher leads to
    // `on_watcher_vanished` and a "not hosted" report instead of silence.
    watch_id = g_bus_watch_name_on_connection(connection, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                              on_watcher_appeared, on_watcher_vanished, this, nullptr);
  }

  void set_hosted(bool now) {
    // Compares an optional with a bool: an empty one differs from both values. Repeated outcomes
    // are swallowed here, so callers need not check.
    if (hosted == now) return;
    hosted = now;
    if (handlers.on_hosted_changed) handlers.on_hosted_changed(now);
  }

  // Registration needs both our name (the watcher checks its owner) and a watcher; whichever comes last
  // starts it.
  void try_register() {
    // Called from both callbacks; the earlier of the two returns here and the later one goes on to
    // register.
    if (!name_owned || !watcher_present) return;
    struct Call {
      Impl* self;
      unsigned generation;
    };
    // Asynchronous, so a slow watcher does not hold up the loop; -1 is GDBus's default timeout,
    // after which the callback gets an error.
    g_dbus_connection_call(
        connection, kWatcherName, kWatcherPath, kWatcherInterface, "RegisterStatusNotifierItem",
        g_variant_new("(s)", bus_name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, cancellable,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          // Copied and freed ahead of every return, so no path leaks it. `self` is just a pointer
          // value until the cancelled check has passed.
          const Call call = *static_cast<Call*>(data);
          delete static_cast<Call*>(data);
          GError* error = nullptr;
          GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
          if (reply != nullptr) g_variant_unref(reply);
          if (cancelled(error)) {
            g_error_free(error);
            return;
          }
          Impl* self = call.self;
          // A call sent at generation 1 is out of date once the watcher vanishes (2) and comes
          // back (3): its answer must not overwrite the outcome of the call sent at 3.
          if (call.generation != self->watcher_generation || !self->watcher_present) {
            if (error != nullptr) g_error_free(error);
            return;
          }
          if (error != nullptr) {
            log::warn(kShellLogTarget, "the tray's watcher refused the item: {}", error->message);
            g_error_free(error);
            self->set_hosted(false);
            return;
          }
          self->set_hosted(true);
        },
        new Call{this, watcher_generation});
  }

  // Does nothing until the object is exported; a value changed before then is simply what hosts
  // read first. No arguments are sent, so it suits NewIcon and NewToolTip but not NewStatus, which
  // declares one.
  void emit(const char* signal) {
    if (connection == nullptr || object_id == 0) return;
    GError* error = nullptr;
    if (!g_dbus_connection_emit_signal(connection, nullptr, std::string(kStatusNotifierItemPath).c_str(),
                                       kItemInterface, signal, nullptr, &error)) {
      log::debug(kShellLogTarget, "the tray item's {} signal was not sent: {}", signal, error->message);
      g_error_free(error);
    }
  }

  // --- menu ---

  void build_menu() {
    // Leaves `menu_server` null, which the Menu property and the destructor both test.
    if (!spec.menu) return;
    menu_server = dbusmenu_server_new(std::string(kStatusNotifierMenuPath).c_str());
    menu_root = dbusmenu_menuitem_new();
    for (const auto& item : spec.menu->items()) {
      if (!item) continue;
      DbusmenuMenuitem* native = dbusmenu_menuitem_new();
      dbusmenu_menuitem_property_set(native, DBUSMENU_MENUITEM_PROP_LABEL, menu_label(item->text()).c_str());
      dbusmenu_menuitem_property_set_bool(native, DBUSMENU_MENUITEM_PROP_ENABLED, item->enabled());
      g_signal_connect(native, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(on_item_activated), this);
      dbusmenu_menuitem_child_append(menu_root, native);
      // Keeps the reference made by `dbusmenu_menuitem_new`, so `refresh_menu` can use the native
      // item whatever the menu tree does with its own.
      menu_entries.push_back(MenuEntry{native, item, item->id()});
    }
    // Hosts ask before they open the menu: the items are read again then too.
    g_signal_connect(menu_root, DBUSMENU_MENUITEM_SIGNAL_ABOUT_TO_SHOW,
                     G_CALLBACK(+[](DbusmenuMenuitem*, gpointer data) -> gboolean {
                       static_cast<Impl*>(data)->refresh_menu();
                       return FALSE;
                     }),
                     this);
    // Given to the server once all items are in place, so it starts from the whole menu.
    dbusmenu_server_set_root(menu_server, menu_root);
  }

  // Re-reads the text and enabled state of the items known since `build_menu`; items added to the
  // program's menu later do not appear.
  void refresh_menu() {
    for (const auto& entry : menu_entries) {
      // Escaped before comparing, because the stored label is the escaped form: a raw "a_b" would
      // differ from "a__b" on each pass and be sent again.
      const std::string label = menu_label(entry.item->text());
      const char* now = dbusmenu_menuitem_property_get(entry.native, DBUSMENU_MENUITEM_PROP_LABEL);
      // Set only on change: every set is a signal on the bus.
      if (now == nullptr || label != now) {
        dbusmenu_menuitem_property_set(entry.native, DBUSMENU_MENUITEM_PROP_LABEL, label.c_str());
      }
      const bool enabled = entry.item->enabled();
      // A gboolean is an int, so it is turned into a real bool before it is compared with
      // `enabled`.
      if ((dbusmenu_menuitem_property_get_bool(entry.native, DBUSMENU_MENUITEM_PROP_ENABLED) != FALSE) !=
          enabled) {
        dbusmenu_menuitem_property_set_bool(entry.native, DBUSMENU_MENUITEM_PROP_ENABLED, enabled);
      }
    }
  }

  static void on_item_activated(DbusmenuMenuitem* native, guint, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // Found by pointer, since labels may repeat and change.
    for (const auto& entry : self->menu_entries) {
      if (entry.native != native) continue;
      // A host may still show an item as it was: a disabled one does nothing.
      if (!entry.item->enabled()) return;
      if (self->handlers.on_menu_event) self->handlers.on_menu_event(entry.id);
      return;
    }
  }

  // --- bus callbacks ---

  static void on_name_acquired(GDBusConnection*, const gchar*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    self->name_owned = true;
    self->try_register();
  }

  // Also called when the name could not be had in the first place. `watcher_present` is left as it
  // is, so getting the name later registers the item without waiting for a new watcher.
  static void on_name_lost(GDBusConnection*, const gchar* name, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    log::warn(kShellLogTarget, "the tray item's bus name {} is not ours", name);
    self->name_owned = false;
    self->set_hosted(false);
  }

  static void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    self->watcher_present = true;
    // Counted before registering, so the call carries the new number. A watcher that restarts
    // comes through here again and gets the item anew.
    ++self->watcher_generation;
    self->try_register();
  }

  static void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    self->watcher_present = false;
    // Makes the answer to a registration still under way stale.
    ++self->watcher_generation;
    self->set_hosted(false);
  }

  static void on_method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                             GVariant*, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const std::string_view name(method);
    // Answered before the handler runs, so a host is not kept waiting while the program opens a
    // window or menu. Scroll gets this empty reply and nothing more, and the x and y of the other
    // methods are not passed on.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    const std::function<void()>* handler = name == "Activate" ? &self->handlers.on_activate
                                           : name == "SecondaryActivate"
                                               ? &self->handlers.on_secondary_activate
                                           : name == "ContextMenu" ? &self->handlers.on_context_menu
                                                                   : nullptr;
    // A handler the owner left empty is skipped; calling an empty std::function would throw.
    if (handler != nullptr && *handler) (*handler)();
  }

  static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                   const gchar* property, GError** error, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const std::string_view name(property);
    if (name == "Category") return g_variant_new_string("ApplicationStatus");
    if (name == "Id") return g_variant_new_string(self->spec.id.c_str());
    if (name == "Title") return g_variant_new_string(self->spec.title.c_str());
    if (name == "Status") return g_variant_new_string("Active");
    if (name == "WindowId") return g_variant_new_int32(0);
    // Width, height and bytes describe one picture and must change together, as `set_icon` does.
    if (name == "IconPixmap") return pixmaps_of(self->spec.icon.width, self->spec.icon.height, self->argb);
    if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap") return pixmaps_of(0, 0, {});
    if (name == "IconThemePath" || name == "IconName" || name == "OverlayIconName" ||
        name == "AttentionIconName" || name == "AttentionMovieName") {
      return g_variant_new_string("");
    }
    if (name == "ToolTip") {
      // The fields are icon name, icon pixmaps, title and text; the tooltip goes in as the title.
      return g_variant_new("(s@a(iiay)ss)", "", pixmaps_of(0, 0, {}), self->spec.tooltip.c_str(), "");
    }
    if (name == "ItemIsMenu") return g_variant_new_boolean(self->spec.item_is_menu ? TRUE : FALSE);
    if (name == "Menu") {
      // Without a menu the root path says so.
      return g_variant_new_object_path(
          self->menu_server != nullptr ? std::string(kStatusNotifierMenuPath).c_str() : "/");
    }
    // GDBus requires an error to be set whenever null is returned.
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
    return nullptr;
  }
};

StatusNotifierItem::StatusNotifierItem(StatusNotifierSpec spec, StatusNotifierHandlers handlers)
    : impl_(std::make_unique<Impl>(std::move(spec), std::move(handlers))) {
  // Started after the `Impl` is complete, since the callbacks it sets up are handed its address.
  impl_->start();
}

// Defined here, where `Impl` is a complete type, as the unique_ptr needs in order to delete it.
StatusNotifierItem::~StatusNotifierItem() = default;

void StatusNotifierItem::set_icon(RgbaImage icon) {
  auto argb = to_argb32(icon);
  // Compared in the converted form, as the original pixels are not kept. The size counts too: a
  // 2x8 and a 4x4 image both have 64 bytes and could hold the same ones.
  if (icon.width == impl_->spec.icon.width && icon.height == impl_->spec.icon.height && argb == impl_->argb) {
    return;
  }
  impl_->spec.icon.width = icon.width;
  impl_->spec.icon.height = icon.height;
  impl_->argb = std::move(argb);
  impl_->emit("NewIcon");
}

void StatusNotifierItem::set_tooltip(std::string tooltip) {
  // An unchanged text sends no signal, so callers may set it as often as they like.
  if (tooltip == impl_->spec.tooltip) return;
  impl_->spec.tooltip = std::move(tooltip);
  impl_->emit("NewToolTip");
}

// Passes on changed items at once, for instance while a host has the menu open and will not ask
// again.
void StatusNotifierItem::refresh_menu() {
  impl_->refresh_menu();
}

}  // namespace sorvin::shell
