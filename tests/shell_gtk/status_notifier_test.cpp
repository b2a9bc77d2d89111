// The tray icon as desktop panels of today see it: a StatusNotifierItem on the (private) session bus, seen
// from a test StatusNotifierWatcher on a connection of its own, with its menu read and clicked through the
// dbusmenu protocol; and the notification-area icon that stands in while no watcher takes the item.
#include <gio/gio.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "page_fixture.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "shell/gtk/gtk_testing.hpp"
#include "tray/tray.hpp"

namespace sorvin::shell {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";

constexpr const char* kWatcherXml = R"XML(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
  </interface>
</node>)XML";

// A StatusNotifierWatcher as a desktop panel runs one: it takes (or refuses) items' registrations and
// calls them, on a bus connection of its own.
class TestWatcher {
 public:
  explicit TestWatcher(bool accept = true) : accept_(accept) {
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    EXPECT_NE(address, nullptr) << (error != nullptr ? error->message : "");
    if (address == nullptr) return;
    connection_ = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
    EXPECT_NE(connection_, nullptr) << (error != nullptr ? error->message : "");
    if (connection_ == nullptr) return;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
    static const GDBusInterfaceVTable vtable = {on_method_call, nullptr, nullptr, {}};
    object_id_ = g_dbus_connection_register_object(connection_, "/StatusNotifierWatcher", node->interfaces[0],
                                                   &vtable, this, nullptr, nullptr);
    g_dbus_node_info_unref(node);
    signal_id_ = g_dbus_connection_signal_subscribe(
        connection_, nullptr, nullptr, nullptr, nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar* interface, const gchar* member,
           GVariant*, gpointer data) {
          static_cast<TestWatcher*>(data)->signals[std::string(interface) + "." + member]++;
        },
        this, nullptr);
    own_id_ = g_bus_own_name_on_connection(
        connection_, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, gpointer data) { static_cast<TestWatcher*>(data)->owned = true; },
        nullptr, this, nullptr);
  }

  // Leaves the bus: the name goes with the connection, as when a panel ends.
  ~TestWatcher() {
    if (connection_ == nullptr) return;
    g_bus_unown_name(own_id_);
    g_dbus_connection_signal_unsubscribe(connection_, signal_id_);
    g_dbus_connection_unregister_object(connection_, object_id_);
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }

  GDBusConnection* connection() const { return connection_; }

  bool owned = false;
  // The services items registered (refused ones included) and their senders.
  std::vector<std::string> registered;
  std::vector<std::string> senders;
  // Signals seen on the bus, by "interface.member".
  std::map<std::string, int> signals;

 private:
  static void on_method_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar*,
                             GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<TestWatcher*>(data);
    const gchar* service = nullptr;
    g_variant_get(parameters, "(&s)", &service);
    self->registered.emplace_back(service);
    self->senders.emplace_back(sender);
    if (self->accept_) {
      g_dbus_method_invocation_return_value(invocation, nullptr);
    } else {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.kde.StatusNotifierWatcher.Error.Refused",
                                                 "no room");
    }
  }

  const bool accept_;
  GDBusConnection* connection_ = nullptr;
  guint object_id_ = 0;
  guint signal_id_ = 0;
  guint own_id_ = 0;
};

class StatusNotifierTest : public PageFixture {
 protected:
  void SetUp() override {
    GtkShellOptions options;
    // A web view costs a web process: only the tests that need the panel have one.
    if (with_panel())
      options.windows.push_back(GtkWindowSpec{"main", "about:blank", "Sorvin Worker", {360, 640}});
    options.relaunch = [] {};
    options.exit_process = [](int) {};
    shell_ = std::make_unique<GtkShell>(std::move(options));
  }

  void TearDown() override { shell_.reset(); }

  virtual bool with_panel() const { return false; }

  // A tray as the worker builds it: a left click toggles the panel.
  std::shared_ptr<TrayIcon> build_tray(RgbaImage icon) {
    auto web = shell_->build_menu_item("web", "Open Sorvin", true);
    auto pause = shell_->build_menu_item("pause", "Pause_now", false);
    auto quit = shell_->build_menu_item("quit", "Quit", true);
    EXPECT_TRUE(web && pause && quit);
    items_ = {*web, *pause, *quit};
    auto menu = shell_->build_menu(items_);
    EXPECT_TRUE(menu);
    TraySpec spec;
    spec.id = "sorvin";
    spec.icon = std::move(icon);
    spec.tooltip = "Sorvin worker";
    spec.menu = *menu;
    spec.on_menu_event = [this](std::string_view id) { chosen_.emplace_back(id); };
    spec.on_icon_event = [this](const TrayIconEvent& event) {
      clicks_.emplace_back(event.button, event.state);
      toggle_panel_on_tray_click(*shell_, event);
    };
    auto tray = shell_->build_tray(std::move(spec));
    EXPECT_TRUE(tray) << tray.error().message;
    return tray ? *tray : nullptr;
  }

  // Calls a method from the watcher's side and serves the loop until the answer; null (and a failure) if the
  // call failed.
  GVariant* call(TestWatcher& watcher, const std::string& path, const char* interface, const char* method,
                 GVariant* parameters) {
    struct Outcome {
      bool done = false;
      GVariant* reply = nullptr;
      std::string error;
      ~Outcome() {
        if (reply != nullptr) g_variant_unref(reply);
      }
    };
    const AsyncSlot<Outcome> outcome;
    g_dbus_connection_call(
        watcher.connection(), service_.c_str(), path.c_str(), interface, method, parameters, nullptr,
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          const auto out = AsyncSlot<Outcome>::take(data);
          GError* error = nullptr;
          out->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
          if (error != nullptr) {
            out->error = error->message;
            g_error_free(error);
          }
          out->done = true;
        },
        outcome.share());
    EXPECT_TRUE(pump_until([&] { return outcome->done; })) << method;
    EXPECT_EQ(outcome->error, "") << method;
    // A reply that comes after the deadline stays with the slot; only one in time is the caller's.
    return outcome->done ? std::exchange(outcome->reply, nullptr) : nullptr;
  }

  // One property of the item (the reply's value unboxed), owned by the caller.
  GVariant* item_property(TestWatcher& watcher, const char* name) {
    GVariant* reply = call(watcher, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", kItemInterface, name));
    if (reply == nullptr) return nullptr;
    GVariant* boxed = nullptr;
    g_variant_get(reply, "(v)", &boxed);
    g_variant_unref(reply);
    return boxed;
  }

  std::string item_string(TestWatcher& watcher, const char* name) {
    GVariant* value = item_property(watcher, name);
    if (value == nullptr) return "<none>";
    std::string text = g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ||
                               g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)
                           ? g_variant_get_string(value, nullptr)
                           : "<not a string>";
    g_variant_unref(value);
    return text;
  }

  struct Pixmap {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::vector<std::uint8_t> argb;
    friend bool operator==(const Pixmap&, const Pixmap&) = default;
  };

  std::vector<Pixmap> item_pixmaps(TestWatcher& watcher) {
    std::vector<Pixmap> found;
    GVariant* value = item_property(watcher, "IconPixmap");
    if (value == nullptr) return found;
    GVariantIter iter;
    g_variant_iter_init(&iter, value);
    gint32 width = 0;
    gint32 height = 0;
    GVariant* bytes = nullptr;
    while (g_variant_iter_next(&iter, "(ii@ay)", &width, &height, &bytes)) {
      gsize size = 0;
      const auto* data = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(bytes, &size, 1));
      found.push_back(Pixmap{width, height, std::vector<std::uint8_t>(data, data + size)});
      g_variant_unref(bytes);
    }
    g_variant_unref(value);
    return found;
  }

  std::string tooltip_title(TestWatcher& watcher) {
    GVariant* value = item_property(watcher, "ToolTip");
    if (value == nullptr) return "<none>";
    const gchar* title = nullptr;
    g_variant_get_child(value, 2, "&s", &title);
    std::string text = title;
    g_variant_unref(value);
    return text;
  }

  struct MenuRow {
    gint32 id = 0;
    std::string label;
    bool enabled = true;
  };

  // The exported menu's first level, as a host reads it to show the menu.
  std::vector<MenuRow> menu_layout(TestWatcher& watcher) {
    std::vector<MenuRow> rows;
    const gchar* no_properties[] = {nullptr};
    GVariant* reply = call(watcher, "/MenuBar", kMenuInterface, "GetLayout",
                           g_variant_new("(ii^as)", 0, -1, no_properties));
    if (reply == nullptr) return rows;
    GVariant* root = g_variant_get_child_value(reply, 1);
    GVariant* children = g_variant_get_child_value(root, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
      GVariant* boxed = g_variant_get_child_value(children, i);
      GVariant* child = g_variant_get_variant(boxed);
      MenuRow row;
      GVariant* properties = nullptr;
      g_variant_get_child(child, 0, "i", &row.id);
      g_variant_get_child(child, 1, "@a{sv}", &properties);
      const gchar* label = nullptr;
      if (g_variant_lookup(properties, "label", "&s", &label)) row.label = label;
      gboolean enabled = TRUE;
      if (g_variant_lookup(properties, "enabled", "b", &enabled)) row.enabled = enabled != FALSE;
      rows.push_back(row);
      g_variant_unref(properties);
      g_variant_unref(child);
      g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(root);
    g_variant_unref(reply);
    return rows;
  }

  void click_menu_row(TestWatcher& watcher, gint32 id) {
    GVariant* reply = call(watcher, "/MenuBar", kMenuInterface, "Event",
                           g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
    if (reply != nullptr) g_variant_unref(reply);
  }

  void call_item(TestWatcher& watcher, const char* method) {
    GVariant* reply =
        call(watcher, "/StatusNotifierItem", kItemInterface, method, g_variant_new("(ii)", 10, 20));
    if (reply != nullptr) g_variant_unref(reply);
  }

  // Serves the loop until the item has registered with `watcher` and taken its answer.
  bool registered_with(TestWatcher& watcher) {
    if (!pump_until([&] { return !watcher.registered.empty(); })) return false;
    service_ = watcher.registered.back();
    // The answer was sent before this call's: once this one is back, the item has read it.
    g_variant_unref(item_property(watcher, "Status"));
    return true;
  }

  bool status_icon_shown() {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    GtkStatusIcon* icon = testing::native_status_icon(*shell_, "sorvin");
    return icon != nullptr && gtk_status_icon_get_visible(icon) != FALSE;
    G_GNUC_END_IGNORE_DEPRECATIONS
  }

  bool panel_visible() { return main_window_visible(*shell_); }

  std::unique_ptr<GtkShell> shell_;
  std::vector<std::shared_ptr<MenuItem>> items_;
  std::vector<std::string> chosen_;
  std::vector<std::pair<MouseButton, ButtonState>> clicks_;
  std::string service_;
};

// A picture whose every byte differs, so a swapped channel, row or size shows.
RgbaImage numbered_picture(std::uint32_t width, std::uint32_t height, std::uint8_t first) {
  RgbaImage image{width, height, {}};
  for (std::uint32_t i = 0; i < width * height * 4; ++i)
    image.rgba.push_back(static_cast<std::uint8_t>(first + i));
  return image;
}

std::vector<std::uint8_t> argb_of(const RgbaImage& image) {
  std::vector<std::uint8_t> argb;
  for (std::size_t i = 0; i < image.rgba.size(); i += 4) {
    argb.insert(argb.end(), {image.rgba[i + 3], image.rgba[i], image.rgba[i + 1], image.rgba[i + 2]});
  }
  return argb;
}

TEST_F(StatusNotifierTest, TheItemRegistersWithTheWatcherAndPublishesItsPictureAndTooltip) {
  TestWatcher watcher;
  ASSERT_TRUE(pump_until([&] { return watcher.owned; }));
  const RgbaImage picture = numbered_picture(3, 2, 1);
  auto tray = build_tray(picture);
  ASSERT_TRUE(tray);
  ASSERT_TRUE(registered_with(watcher));

  EXPECT_THAT(watcher.registered, ElementsAre(::testing::MatchesRegex("org\\.kde\\.StatusNotifierItem-" +
                                                                      std::to_string(getpid()) + "-[0-9]+")));
  EXPECT_FALSE(status_icon_shown()) << "a hosted item needs no notification-area icon";
  EXPECT_EQ(item_string(watcher, "Id"), "sorvin");
  EXPECT_EQ(item_string(watcher, "Status"), "Active");
  EXPECT_EQ(item_string(watcher, "Menu"), "/MenuBar");
  EXPECT_EQ(tooltip_title(watcher), "Sorvin worker");
  EXPECT_THAT(item_pixmaps(watcher), ElementsAre(Pixmap{3, 2, argb_of(picture)}));

  // Changes are announced, and read back as they now are.
  ASSERT_TRUE(tray->set_tooltip("Sorvin worker — applying"));
  ASSERT_TRUE(pump_until([&] { return watcher.signals["org.kde.StatusNotifierItem.NewToolTip"] == 1; }));
  EXPECT_EQ(tooltip_title(watcher), "Sorvin worker — applying");
  const RgbaImage next = numbered_picture(1, 2, 100);
  ASSERT_TRUE(tray->set_icon(next));
  ASSERT_TRUE(pump_until([&] { return watcher.signals["org.kde.StatusNotifierItem.NewIcon"] == 1; }));
  EXPECT_THAT(item_pixmaps(watcher), ElementsAre(Pixmap{1, 2, argb_of(next)}));

  // The same picture and tooltip again change nothing, so nothing is announced (the tick redraws often).
  ASSERT_TRUE(tray->set_icon(next));
  ASSERT_TRUE(tray->set_tooltip("Sorvin worker — applying"));
  g_variant_unref(item_property(watcher, "Status"));
  EXPECT_EQ(watcher.signals["org.kde.StatusNotifierItem.NewIcon"], 1);
  EXPECT_EQ(watcher.signals["org.kde.StatusNotifierItem.NewToolTip"], 1);
}

class StatusNotifierPanelTest : public StatusNotifierTest {
 protected:
  bool with_panel() const override { return true; }
};

TEST_F(StatusNotifierPanelTest, TheHostsActivationTogglesThePanel) {
  TestWatcher watcher;
  ASSERT_TRUE(pump_until([&] { return watcher.owned; }));
  ASSERT_TRUE(build_tray(numbered_picture(2, 2, 0)));
  ASSERT_TRUE(registered_with(watcher));
  ASSERT_FALSE(panel_visible());

  call_item(watcher, "Activate");
  EXPECT_TRUE(pump_until([&] { return panel_visible(); }));
  call_item(watcher, "Activate");
  EXPECT_TRUE(pump_until([&] { return !panel_visible(); }));
  // A middle click reaches the handler as such: it is not the panel's toggle.
  call_item(watcher, "SecondaryActivate");
  EXPECT_THAT(clicks_, ElementsAre(std::pair{MouseButton::Left, ButtonState::Up},
                                   std::pair{MouseButton::Left, ButtonState::Up},
                                   std::pair{MouseButton::Middle, ButtonState::Up}));
  EXPECT_FALSE(panel_visible());
}

TEST_F(StatusNotifierTest, TheMenuIsExportedItsClicksRunTheActionsAndItsChangesShow) {
  TestWatcher watcher;
  ASSERT_TRUE(pump_until([&] { return watcher.owned; }));
  ASSERT_TRUE(build_tray(numbered_picture(2, 2, 0)));
  ASSERT_TRUE(registered_with(watcher));

  auto rows = menu_layout(watcher);
  ASSERT_EQ(rows.size(), 3u);
  // An underscore is the protocol's mnemonic mark: a plain one is sent doubled.
  EXPECT_EQ(rows[0].label, "Open Sorvin");
  EXPECT_EQ(rows[1].label, "Pause__now");
  EXPECT_EQ(rows[2].label, "Quit");
  EXPECT_TRUE(rows[0].enabled);
  EXPECT_FALSE(rows[1].enabled);

  click_menu_row(watcher, rows[2].id);
  ASSERT_TRUE(pump_until([&] { return !chosen_.empty(); }));
  EXPECT_THAT(chosen_, ElementsAre("quit"));
  // A disabled item does nothing, even from a host that shows an older menu.
  click_menu_row(watcher, rows[1].id);
  click_menu_row(watcher, rows[0].id);
  ASSERT_TRUE(pump_until([&] { return chosen_.size() == 2; }));
  EXPECT_THAT(chosen_, ElementsAre("quit", "web"));

  // The worker changes items from its own threads; the host learns of it without opening the menu again.
  std::thread([&] {
    (void)items_[1]->set_enabled(true);
    (void)items_[2]->set_text("Quit Sorvin");
  }).join();
  ASSERT_TRUE(
      pump_until([&] { return watcher.signals["com.canonical.dbusmenu.ItemsPropertiesUpdated"] >= 1; }));
  ASSERT_TRUE(pump_until([&] {
    auto now = menu_layout(watcher);
    return now.size() == 3 && now[1].enabled && now[2].label == "Quit Sorvin";
  }));
  click_menu_row(watcher, rows[1].id);
  ASSERT_TRUE(pump_until([&] { return chosen_.size() == 3; }));
  EXPECT_EQ(chosen_.back(), "pause");
}

TEST_F(StatusNotifierTest, TheNotificationAreaIconStandsInWhileNoWatcherTakesTheItem) {
  ASSERT_TRUE(build_tray(numbered_picture(2, 2, 0)));
  EXPECT_TRUE(pump_until([&] { return status_icon_shown(); })) << "no watcher: the fallback icon shows";

  {
    TestWatcher watcher;
    ASSERT_TRUE(registered_with(watcher));
    EXPECT_TRUE(pump_until([&] { return !status_icon_shown(); }))
        << "a watcher came: the item is shown instead";
  }
  EXPECT_TRUE(pump_until([&] { return status_icon_shown(); })) << "the watcher went";

  // A watcher that refuses the item leaves the fallback in place.
  TestWatcher refusing(false);
  ASSERT_TRUE(registered_with(refusing));
  EXPECT_TRUE(status_icon_shown());
  EXPECT_THAT(chosen_, IsEmpty());
}

}  // namespace
}  // namespace sorvin::shell
