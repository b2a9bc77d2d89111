// The windowed shell on a virtual X server: the page served through the app scheme, the bridge in both
// directions, the page's confinement, the window as the window system sees it, and the loop.
#include "shell/gtk/gtk_shell.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "page_fixture.hpp"
#include "portal/unlock.hpp"
#include "shell/gtk/gtk_testing.hpp"
#include "shell/gtk/password_dialog.hpp"
#include "shell/window_icon.hpp"
#include "support/log_capture.hpp"
#include "support/temp_data_dir.hpp"
#include "support/test_asset_table.hpp"

namespace sorvin::shell {
namespace {

using ::testing::ElementsAre;

const char* const kPage = R"(<!doctype html>
<html lang="en">
  <head>
    <meta charset="UTF-8" />
    <title>test</title>
    <script type="module" crossorigin src="/assets/app.js"></script>
    <link rel="stylesheet" crossorigin href="/assets/app.css" />
  </head>
  <body><div id="root"></div></body>
</html>)";

const char* const kScript = R"(
window.received = [];
window.tasks = [];
window.violations = [];
document.addEventListener('securitypolicyviolation', (e) => window.violations.push(e.blockedURI));
// The task each event came in, numbered: a task's microtasks run only once its script is done.
let task = 0;
let inTask = false;
const taskOf = () => {
  if (!inTask) {
    inTask = true;
    task += 1;
    queueMicrotask(() => { inTask = false; });
  }
  return task;
};
const take = (e) => {
  window.received.push([e.event, e.payload]);
  window.tasks.push(taskOf());
};
window.__SORVIN_IPC__.listen('test-event', take);
window.__SORVIN_IPC__.listen('test-state', take);
document.documentElement.dataset.scriptRan = 'yes';
)";

const char* const kStyle = "#root { width: 123px; height: 40px; background: #3080c0; }";

const std::string kPolicy =
    "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; font-src 'self' data:; "
    "connect-src 'self'";

class GtkShellTest : public PageFixture {
 protected:
  void SetUp() override {
    // The panel's shell serving this file's small page instead of the panel's.
    GtkShellOptions options = panel_shell_options();
    options.assets = assets();
    options.serve_policy = ServePolicy{kPolicy, std::string(kAppOrigin)};
    options.relaunch = [this] { ++relaunches_; };
    options.exit_process = [this](int code) { exits_.push_back(code); };
    options.state_events = {"test-state"};
    shell_ = std::make_unique<GtkShell>(std::move(options));
    shell_->set_command_handler([this](std::string_view name, const Json& args, CommandReply reply) {
      handled_.emplace_back(name);
      on_command(name, args, std::move(reply));
    });
    shell_->set_window_event_handler([this](const std::shared_ptr<Window>& window, WindowEvent& event) {
      if (auto* moved = std::get_if<Moved>(&event)) moves_.push_back(moved->position);
      if (auto* close = std::get_if<CloseRequested>(&event)) {
        ++close_requests_;
        close->prevent_close();
        (void)window->hide();
      }
    });
    view_ = testing::native_view(*shell_, "main");
    window_ = testing::native_window(*shell_, "main");
    ASSERT_NE(view_, nullptr);
    ASSERT_NE(window_, nullptr);
    ASSERT_TRUE(pump_until(
        [&] { return js("return document.documentElement.dataset.scriptRan || ''") == "\"yes\""; }));
  }

  void TearDown() override {
    for (auto& t : repliers_) t.join();
    shell_.reset();
  }

  // The table the shell serves: the test page unless a fixture serves another.
  virtual AssetTable assets() const { return assets_.table(); }

  virtual void on_command(std::string_view name, const Json& args, CommandReply reply) {
    if (name == "echo") {
      reply(args);
    } else if (name == "later") {
      // Answered from another thread, as the worker's tasks do.
      repliers_.emplace_back([reply = std::move(reply)] { reply(Json{{"from", "thread"}}); });
    } else if (name == "fail") {
      reply(std::unexpected(std::string("E_NOPE")));
    } else if (name == "twice") {
      reply(Json(1));
      reply(Json(2));
    } else if (name == "drop") {
      // Never answered: the shell answers for it.
    } else if (name == "held") {
      held_ = std::move(reply);
    } else {
      reply(std::unexpected("Command " + std::string(name) + " not found"));
    }
  }

  Json js_json(const std::string& body) {
    const std::string text = js(body);
    Json value = Json::parse(text, nullptr, false);
    EXPECT_FALSE(value.is_discarded()) << text;
    return value;
  }

  bool mapped() const { return gtk_widget_get_mapped(window_) != FALSE; }

  std::function<bool(const std::function<bool()>&)> pump() {
    return [this](const std::function<bool()>& done) { return pump_until(done); };
  }

  // Writes what the page shows as a PNG beside the test program's output, for a look.
  void save_snapshot(const char* file) {
    struct Shot {
      std::string file;
      bool done = false;
    };
    const AsyncSlot<Shot> shot;
    shot->file = file;
    webkit_web_view_get_snapshot(
        view_, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_TRANSPARENT_BACKGROUND, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          const auto out = AsyncSlot<Shot>::take(data);
          cairo_surface_t* surface =
              webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
          if (surface != nullptr) {
            cairo_surface_write_to_png(surface, out->file.c_str());
            cairo_surface_destroy(surface);
          }
          out->done = true;
        },
        shot.share());
    ASSERT_TRUE(pump_until([&] { return shot->done; }));
  }

  test::TestAssetTable assets_{
      {"/index.html", kPage}, {"/assets/app.js", kScript}, {"/assets/app.css", kStyle}};
  std::unique_ptr<GtkShell> shell_;
  GtkWidget* window_ = nullptr;
  std::vector<std::string> handled_;
  std::optional<CommandReply> held_;
  std::vector<std::thread> repliers_;
  int close_requests_ = 0;
  std::vector<PhysicalPosition> moves_;
  int relaunches_ = 0;
  std::vector<int> exits_;
};

TEST_F(GtkShellTest, ThePageLoadsThroughTheSchemeWithItsScriptStyleAndFrozenBridge) {
  const Json page = js_json(
      "const root = document.getElementById('root');"
      "return [location.href, getComputedStyle(root).width, typeof window.__SORVIN_IPC__.invoke,"
      " typeof window.__SORVIN_IPC__.listen, Object.isFrozen(window.__SORVIN_IPC__), window.isSecureContext,"
      " window.__SORVIN_IPC__.platform,"
      " (() => { try { window.__SORVIN_IPC__ = null; } catch (e) {} return typeof window.__SORVIN_IPC__; "
      "})()];");
  EXPECT_EQ(page,
            Json::parse(R"(["sorvin://localhost/index.html", "123px", "function", "function", true, true,
                                  "windows", "object"])"));
}

TEST_F(GtkShellTest, InvokeGetsExactlyOneReplyPerCall) {
  const Json answers = js_json(R"(
    const calls = [['echo', {a: 'x', n: 1}], ['later', {}], ['fail', {}], ['twice', {}], ['drop', {}],
                   ['no_such_command', {}], ['plugin:window|set_size', {}], ['plugin:opener|open_url', {}],
                   ['plugin:window|start_dragging', {}]];
    const out = [];
    for (const [cmd, args] of calls) {
      try { out.push({ok: await window.__SORVIN_IPC__.invoke(cmd, args)}); }
      catch (e) { out.push({rejected: e, type: typeof e}); }
    }
    return out;)");
  EXPECT_EQ(answers, Json::parse(R"([
    {"ok": {"a": "x", "n": 1}},
    {"ok": {"from": "thread"}},
    {"rejected": "E_NOPE", "type": "string"},
    {"ok": 1},
    {"rejected": "E_INTERNAL", "type": "string"},
    {"rejected": "Command no_such_command not found", "type": "string"},
    {"rejected": "Command plugin:window|set_size not allowed by ACL", "type": "string"},
    {"rejected": "Command plugin:opener|open_url not allowed by ACL", "type": "string"},
    {"ok": null}
  ])"));
  // Refused and shell-handled calls never reach the program's dispatcher.
  EXPECT_THAT(handled_, ElementsAre("echo", "later", "fail", "twice", "drop", "no_such_command"));
}

// Sent past the bridge's own encoding, as a page script could: a body that is not one clean call, a call
// that is not a POST, a call larger than any call is.
TEST_F(GtkShellTest, ARequestThatIsNotOneCleanCallNeverReachesTheDispatcher) {
  const Json answers = js_json(R"(
    const url = 'sorvin://localhost/__bridge';
    const out = [];
    for (const body of ['{"cmd":"echo","args":{"host":"a","host":"b"}}', '{"cmd":"echo","args":{}} x',
                        '{"args":{}}', 'not json', '',
                        '{"cmd":"echo","args":{"pad":"' + 'x'.repeat(1100000) + '"}}']) {
      out.push(await (await fetch(url, {method: 'POST', body})).json());
    }
    out.push(await (await fetch(url)).json());
    out.push(await (await fetch(url, {method: 'PUT', body: '{"cmd":"echo","args":{}}'})).json());
    return out;)");
  const Json refused = {{"ok", false}, {"error", "E_BAD_REQUEST"}};
  EXPECT_EQ(answers, Json::array({refused, refused, refused, refused, refused, refused, refused, refused}));
  EXPECT_THAT(handled_, ::testing::IsEmpty());
  // The same address with a clean call is the bridge.
  EXPECT_EQ(js_json(R"(
    const r = await fetch('sorvin://localhost/__bridge', {method: 'POST', body: '{"cmd":"echo","args":{"a":1}}'});
    return [r.status, r.headers.get('content-type'), r.headers.get('cache-control'), await r.json()];)"),
            Json::parse(R"([200, "application/json", "no-store", {"ok": true, "value": {"a": 1}}])"));
}

// Calls while the panel is hidden are answered as when it shows; a call still running while the page loads
// again is answered into the old page without harm, and the new page's calls work.
TEST_F(GtkShellTest, CallsAreAnsweredWhileHiddenAndAcrossAReload) {
  auto main = shell_->window("main");
  ASSERT_TRUE(main);
  ASSERT_TRUE(main->show());
  ASSERT_TRUE(pump_until([&] { return mapped(); }));
  ASSERT_TRUE(main->hide());
  ASSERT_TRUE(pump_until([&] { return !mapped(); }));
  EXPECT_EQ(js_json("return await window.__SORVIN_IPC__.invoke('echo', {hidden: true})"),
            (Json{{"hidden", true}}));

  (void)js("window.__SORVIN_IPC__.invoke('held', {}).then(() => {}, () => {}); return 0;");
  ASSERT_TRUE(pump_until([&] { return held_.has_value(); }));
  (void)js("document.documentElement.dataset.scriptRan = 'old'; return 0;");
  webkit_web_view_reload(view_);
  ASSERT_TRUE(
      pump_until([&] { return js("return document.documentElement.dataset.scriptRan || ''") == "\"yes\""; }));
  (*held_)(Json{{"late", true}});
  held_.reset();
  EXPECT_EQ(js_json("return await window.__SORVIN_IPC__.invoke('echo', {after: 'reload'})"),
            (Json{{"after", "reload"}}));
  EXPECT_THAT(handled_, ElementsAre("echo", "held", "echo"));
  // The new page hears the events sent after it loaded, in order, while the panel is hidden.
  ASSERT_TRUE(shell_->emit("test-event", Json(1)));
  ASSERT_TRUE(shell_->emit("test-event", Json(2)));
  ASSERT_TRUE(pump_until([&] { return js("return window.received.length") == "2"; }));
  EXPECT_EQ(js_json("return window.received"), Json::parse(R"([["test-event", 1], ["test-event", 2]])"));
}

// The bridge's address is never a page: a link or a form cannot make a call by loading it.
TEST_F(GtkShellTest, TheBridgesAddressCannotBeLoadedAsAPage) {
  test::LogCapture logs;
  (void)js(R"(
    const form = document.createElement('form');
    form.method = 'POST';
    form.action = '/__bridge';
    form.enctype = 'text/plain';
    const field = document.createElement('input');
    field.name = '{"cmd":"echo","args":{"x":"';
    field.value = '"}}';
    form.append(field);
    document.body.append(form);
    form.submit();
    return 0;)");
  ASSERT_TRUE(pump_until([&] { return logs.contains("refused a navigation away from the app origin"); }));
  EXPECT_EQ(js("return location.href"), "\"sorvin://localhost/index.html\"");
  EXPECT_EQ(js("return document.documentElement.dataset.scriptRan"), "\"yes\"");
  EXPECT_THAT(handled_, ::testing::IsEmpty());
  // The page still hears the program.
  ASSERT_TRUE(shell_->emit("test-event", Json("still")));
  ASSERT_TRUE(pump_until([&] { return js("return window.received.length") == "1"; }));
}

TEST_F(GtkShellTest, EventsArriveIntactAndInOrder) {
  const std::vector<Json> payloads = {
      Json{{"text", "He said \"hi\" and 'bye' \\ done"}},
      Json("line\u2028separator\u2029paragraph"),
      Json{{"html", "</script><script>window.pwned = 1</script>"}, {"list", {1, 2, 3}}},
      Json(nullptr),
  };
  // From another thread, as the worker's pushes come.
  std::thread pusher([&] {
    for (const Json& p : payloads) ASSERT_TRUE(shell_->emit("test-event", p));
    ASSERT_TRUE(shell_->emit("other-event", Json(5)));
  });
  pusher.join();
  ASSERT_TRUE(pump_until([&] { return js("return window.received.length") == "4"; }));
  Json expected = Json::array();
  for (const Json& p : payloads) expected.push_back(Json::array({"test-event", p}));
  EXPECT_EQ(js_json("return window.received"), expected);
  EXPECT_EQ(js("return typeof window.pwned"), "\"undefined\"");
}

// Pushes come down the one stream the page opened, however many there are and whatever their size: one
// larger than the socket takes at once waits for room, and what comes after it keeps its place.
TEST_F(GtkShellTest, EventsShareOneStreamAndALargeOneWaitsForRoom) {
  for (int i = 1; i <= 5; ++i) {
    ASSERT_TRUE(shell_->emit("test-event", Json(i)));
    ASSERT_TRUE(pump_until([&] { return js("return window.received.length") == std::to_string(i); }));
  }
  const std::string large(4 << 20, 'x');
  ASSERT_TRUE(shell_->emit("test-event", Json{{"large", large}}));
  ASSERT_TRUE(shell_->emit("test-event", Json("after")));
  ASSERT_TRUE(pump_until([&] { return js("return window.received.length") == "7"; }));
  EXPECT_EQ(js("return window.received[5][1].large.length"), std::to_string(large.size()));
  EXPECT_EQ(js("return window.received[5][1].large === 'x'.repeat(window.received[5][1].large.length)"),
            "true");
  EXPECT_EQ(js_json("return window.received[6]"), Json::parse(R"(["test-event", "after"])"));
  EXPECT_EQ(testing::events_streams_opened(*shell_, "main"), 1u);
}

// What the program hands over together reaches the page together: the events pushed in one turn of the loop
// go down as one line, so a state larger than the socket takes at once comes in the same task as the event
// before it, and a whole state drawn over by a newer one before it went is not sent at all.
TEST_F(GtkShellTest, EventsHandedTogetherArriveInOneTaskAndOnlyTheNewestWaitingStateGoes) {
  const std::string large(1 << 20, 'x');
  std::thread pusher([&] {
    ASSERT_TRUE(shell_->post([&] {
      ASSERT_TRUE(shell_->emit("test-event", Json("marker")));
      ASSERT_TRUE(shell_->emit("test-state", Json{{"s", "old"}, {"large", large}}));
      ASSERT_TRUE(shell_->emit("test-event", Json("between")));
      ASSERT_TRUE(shell_->emit("test-state", Json{{"s", "new"}, {"large", large}}));
    }));
  });
  pusher.join();
  ASSERT_TRUE(pump_until([&] { return js("return window.received.at(-1)?.[1]?.s ?? null") == "\"new\""; }));
  EXPECT_EQ(js_json("return window.received.map(([event, p]) => [event, p.s ?? p])"),
            Json::parse(R"([["test-event", "marker"], ["test-event", "between"], ["test-state", "new"]])"));
  EXPECT_EQ(js("return window.received.at(-1)[1].large.length"), std::to_string(large.size()));
  EXPECT_EQ(js("return new Set(window.tasks).size"), "1") << js("return JSON.stringify(window.tasks)");
}

// A page with nothing new to show is not woken: a state the same as the last one sent to it stays unsent,
// while any other event goes each time; a page loaded anew is sent the next state, the same or not.
TEST_F(GtkShellTest, AStateTheSameAsTheLastOneSentIsNotSentAgain) {
  // Every event before the marker has come once the marker has: they share one ordered stream.
  const auto received_until_marker = [&](const std::string& marker) {
    EXPECT_TRUE(shell_->emit("test-event", Json(marker)));
    EXPECT_TRUE(pump_until([&] {
      return js_json("return window.received.at(-1) ?? null") == Json::array({"test-event", marker});
    }));
    return js_json("return window.received.slice(0, -1)");
  };
  // Each pair in a turn of its own: states pushed in one turn go as the newest alone.
  for (const char* state : {"a", "b", "a"}) {
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(shell_->emit("test-state", Json{{"s", state}}));
    ASSERT_TRUE(pump_until(
        [&] { return js("return window.received.at(-1)?.[1]?.s ?? null") == Json(state).dump(); }));
  }
  ASSERT_TRUE(shell_->emit("test-event", Json(1)));
  ASSERT_TRUE(shell_->emit("test-event", Json(1)));
  EXPECT_EQ(received_until_marker("first"),
            Json::parse(R"([["test-state", {"s": "a"}], ["test-state", {"s": "b"}],
    ["test-state", {"s": "a"}], ["test-event", 1], ["test-event", 1]])"));

  (void)js("document.documentElement.dataset.scriptRan = 'old'; return 0;");
  webkit_web_view_reload(view_);
  ASSERT_TRUE(
      pump_until([&] { return js("return document.documentElement.dataset.scriptRan || ''") == "\"yes\""; }));
  ASSERT_TRUE(pump_until([&] { return testing::events_streams_opened(*shell_, "main") == 2; }));
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(shell_->emit("test-state", Json{{"s", "a"}}));
  EXPECT_EQ(received_until_marker("reloaded"), Json::parse(R"([["test-state", {"s": "a"}]])"));
  // An equal state does not even wake the UI thread: a, b, a, then a again for the reloaded page.
  EXPECT_EQ(testing::states_handed_to_ui(*shell_), 4u);
}

TEST_F(GtkShellTest, ThePolicyBlocksRemoteImagesAndFetches) {
  (void)js(R"(
    const img = document.createElement('img');
    img.src = 'https://remote.invalid/picture.png';
    document.body.append(img);
    fetch('https://remote.invalid/api').catch(() => {});
    return 0;)");
  ASSERT_TRUE(pump_until([&] { return js("return window.violations.length") == "2"; }));
  EXPECT_EQ(js_json("return window.violations.map((u) => u.startsWith('https://remote.invalid')).sort()"),
            Json::parse("[true, true]"));
}

TEST_F(GtkShellTest, ThePageCannotLeaveTheAppOriginOrOpenWindows) {
  {
    test::LogCapture logs;
    (void)js("location.href = 'https://remote.invalid/'; return 0;");
    ASSERT_TRUE(pump_until([&] { return logs.contains("refused a navigation away from the app origin"); }));
    EXPECT_EQ(js("return location.href"), "\"sorvin://localhost/index.html\"");
  }
  {
    // What a file dropped on the window asks for.
    test::LogCapture logs;
    webkit_web_view_load_uri(view_, "file:///etc/passwd");
    ASSERT_TRUE(pump_until([&] { return logs.contains("refused a navigation away from the app origin"); }));
    EXPECT_EQ(js("return location.href"), "\"sorvin://localhost/index.html\"");
  }
  EXPECT_EQ(js("return window.open('https://remote.invalid/') === null"), "true");
  EXPECT_EQ(js("return window.open('/index.html') === null"), "true");
  EXPECT_EQ(js("return document.documentElement.dataset.scriptRan"), "\"yes\"");
}

// On a desktop without a compositor (this virtual X server has none) a see-through window would show black
// wherever the page paints nothing: the window paints the page's own background there instead.
TEST_F(GtkShellTest, WithoutACompositorTheWindowShowsThePagesBackgroundWhereThePagePaintsNothing) {
  ASSERT_FALSE(gdk_screen_is_composited(gtk_widget_get_screen(window_)));
  auto main = shell_->window("main");
  ASSERT_TRUE(main && main->show());
  ASSERT_TRUE(pump_until([&] { return mapped(); }));
  GdkWindow* gdk = gtk_widget_get_window(window_);
  // The pixel at (x, y) as the X server has it, 0xRRGGBB; the page's 123 x 40 blue box at the top left.
  const auto pixel = [&](int x, int y) {
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdk, x, y, 1, 1);
    if (shot == nullptr) return -1;
    const guchar* p = gdk_pixbuf_get_pixels(shot);
    const int rgb = (p[0] << 16) | (p[1] << 8) | p[2];
    g_object_unref(shot);
    return rgb;
  };
  ASSERT_TRUE(pump_until([&] { return pixel(10, 10) == 0x3080c0; })) << std::hex << pixel(10, 10);
  EXPECT_EQ(pixel(300, 300), 0xffffff) << std::hex << pixel(300, 300);
  GdkRGBA background{};
  webkit_web_view_get_background_color(view_, &background);
  EXPECT_EQ(background.alpha, 1.0);
}

TEST_F(GtkShellTest, TheWindowMapsOnlyWhenShownIsFramelessAndCloseHidesIt) {
  auto main = shell_->window("main");
  ASSERT_TRUE(main);
  EXPECT_FALSE(mapped());
  EXPECT_EQ(main->is_visible(), false);
  EXPECT_FALSE(gtk_window_get_decorated(GTK_WINDOW(window_)));
  EXPECT_TRUE(gtk_window_get_skip_taskbar_hint(GTK_WINDOW(window_)));
  GdkPixbuf* icon = gtk_window_get_icon(GTK_WINDOW(window_));
  ASSERT_NE(icon, nullptr);
  EXPECT_EQ(gdk_pixbuf_get_width(icon), 16);

  ASSERT_TRUE(main->show());
  ASSERT_TRUE(pump_until([&] { return mapped(); }));
  EXPECT_EQ(main->is_visible(), true);
  GdkWindow* gdk = gtk_widget_get_window(window_);
  ASSERT_TRUE(
      pump_until([&] { return gdk_window_get_width(gdk) == 360 && gdk_window_get_height(gdk) == 640; }));

  // The page sets the height; the width stays.
  ASSERT_TRUE(main->set_size({360, 420}));
  ASSERT_TRUE(pump_until([&] { return gdk_window_get_height(gdk) == 420; }));
  EXPECT_EQ(gdk_window_get_width(gdk), 360);
  EXPECT_EQ(main->outer_size(), (PhysicalSize{360, 420}));

  // Moves are reported once the window system has made them.
  ASSERT_TRUE(main->set_position({100, 50}));
  ASSERT_TRUE(pump_until([&] { return !moves_.empty() && moves_.back() == PhysicalPosition{100, 50}; }));
  EXPECT_EQ(main->outer_position(), (PhysicalPosition{100, 50}));
  auto monitor = main->current_monitor();
  ASSERT_TRUE(monitor && *monitor);
  EXPECT_EQ((*monitor)->bounds, (PhysicalRect{0, 0, 1920, 1080}));
  EXPECT_EQ(main->scale_factor(), 1.0);

  save_snapshot("gtk-shell-panel.png");

  gtk_window_close(GTK_WINDOW(window_));
  ASSERT_TRUE(pump_until([&] { return !mapped(); }));
  EXPECT_EQ(close_requests_, 1);
  EXPECT_EQ(main->is_visible(), false);
  // Hidden, never destroyed: it shows again.
  ASSERT_TRUE(main->show());
  ASSERT_TRUE(pump_until([&] { return mapped(); }));
}

// The panel is placed and then checked against its work area in one go when it first shows, before the window
// system has answered the move: the check must read where the window was sent, not where it was.
TEST_F(GtkShellTest, AMovedWindowReadsItsNewPlaceAtOnceAndReportsTheMoveOnceMade) {
  auto main = shell_->window("main");
  ASSERT_TRUE(main);
  ASSERT_TRUE(main->show());
  ASSERT_TRUE(main->set_position({8, 8}));
  EXPECT_EQ(main->outer_position(), (PhysicalPosition{8, 8}));
  auto monitor = main->current_monitor();
  ASSERT_TRUE(monitor && *monitor);
  EXPECT_EQ((*monitor)->bounds, (PhysicalRect{0, 0, 1920, 1080}));

  ASSERT_TRUE(pump_until([&] {
    return mapped() && !moves_.empty() && moves_.back() == PhysicalPosition{8, 8};
  }));
  EXPECT_EQ(main->outer_position(), (PhysicalPosition{8, 8}));
}

TEST_F(GtkShellTest, AnEndedWebProcessLoadsThePageAgain) {
  ASSERT_EQ(js("window.marker = 1; return window.marker"), "1");
  test::LogCapture logs;
  webkit_web_view_terminate_web_process(view_);
  ASSERT_TRUE(pump_until([&] { return logs.contains("the panel's web process ended"); }));
  ASSERT_TRUE(
      pump_until([&] { return js("return document.documentElement.dataset.scriptRan || ''") == "\"yes\""; }));
  EXPECT_EQ(js("return typeof window.marker"), "\"undefined\"");
  EXPECT_EQ(js_json("return await window.__SORVIN_IPC__.invoke('echo', {again: true})"),
            (Json{{"again", true}}));
}

TEST_F(GtkShellTest, PostedTasksRunInOrderAndAnExitEndsTheLoop) {
  std::vector<int> ran;
  std::thread poster([&] {
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(shell_->post([&ran, i] { ran.push_back(i); }));
    ASSERT_TRUE(shell_->request_exit(7));
  });
  std::vector<std::string> events;
  const int code = shell_->run([&](RunEvent& event) {
    events.push_back(std::holds_alternative<ExitRequested>(event) ? "exit requested" : "exit");
  });
  poster.join();
  EXPECT_EQ(code, 7);
  ASSERT_EQ(ran.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(ran[static_cast<std::size_t>(i)], i);
  EXPECT_THAT(events, ElementsAre("exit requested", "exit"));
  // After the loop: posts fail, an exit request ends the process directly.
  EXPECT_FALSE(shell_->post([] {}));
  EXPECT_TRUE(shell_->request_exit(3));
  EXPECT_THAT(exits_, ElementsAre(3));
}

TEST_F(GtkShellTest, ARestartThatIsLetThroughStartsTheProgramAgain) {
  ASSERT_TRUE(shell_->post([this] { (void)shell_->request_restart(); }));
  EXPECT_EQ(shell_->run([](RunEvent&) {}), 0);
  EXPECT_EQ(relaunches_, 1);
}

void click(GtkStatusIcon* icon, GdkEventType type, guint button) {
  GdkEvent* event = gdk_event_new(type);
  event->button.button = button;
  gboolean handled = FALSE;
  g_signal_emit_by_name(icon, type == GDK_BUTTON_PRESS ? "button-press-event" : "button-release-event", event,
                        &handled);
  gdk_event_free(event);
}

// The menu the tray popped up last (a menu lives in a popup window of its own).
GtkWidget* tray_menu() {
  GList* windows = gtk_window_list_toplevels();
  GtkWidget* found = nullptr;
  for (GList* w = windows; w != nullptr; w = w->next) {
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(w->data));
    if (child != nullptr && GTK_IS_MENU(child)) found = child;
  }
  g_list_free(windows);
  return found;
}

TEST_F(GtkShellTest, TheTrayReportsClicksAndMenuChoicesEvenWithoutATrayHost) {
  auto web = shell_->build_menu_item("web", "Open Sorvin", true);
  auto paused = shell_->build_menu_item("pause", "Pause", false);
  auto quit = shell_->build_menu_item("quit", "Quit", true);
  ASSERT_TRUE(web && paused && quit);
  auto menu = shell_->build_menu({*web, *paused, *quit});
  ASSERT_TRUE(menu);
  std::vector<std::string> chosen;
  std::vector<std::pair<MouseButton, ButtonState>> clicks;
  TraySpec spec;
  spec.id = "sorvin";
  spec.icon = render_mascot_face(32, Rgba{0, 0, 0, 0});
  spec.tooltip = "Sorvin worker";
  spec.menu = *menu;
  spec.on_menu_event = [&](std::string_view id) { chosen.emplace_back(id); };
  spec.on_icon_event = [&](const TrayIconEvent& e) { clicks.emplace_back(e.button, e.state); };
  auto tray = shell_->build_tray(std::move(spec));
  ASSERT_TRUE(tray) << tray.error().message;
  // The notification-area icon, once the bus has said no StatusNotifierItem host is there.
  ASSERT_TRUE(pump_until([&] { return testing::native_status_icon(*shell_, "sorvin") != nullptr; }));
  GtkStatusIcon* icon = testing::native_status_icon(*shell_, "sorvin");

  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  EXPECT_TRUE((*tray)->set_tooltip("Sorvin worker — applying"));
  gchar* tooltip = gtk_status_icon_get_tooltip_text(icon);
  EXPECT_STREQ(tooltip, "Sorvin worker — applying");
  g_free(tooltip);
  EXPECT_TRUE((*tray)->set_icon(render_mascot_face(32, Rgba{0, 0, 0, 0})));
  EXPECT_EQ(gdk_pixbuf_get_width(gtk_status_icon_get_pixbuf(icon)), 32);
  G_GNUC_END_IGNORE_DEPRECATIONS
  EXPECT_FALSE((*tray)->set_icon(RgbaImage{2, 2, {}}));

  click(icon, GDK_BUTTON_PRESS, 1);
  click(icon, GDK_BUTTON_RELEASE, 1);
  EXPECT_THAT(clicks, ElementsAre(std::pair{MouseButton::Left, ButtonState::Down},
                                  std::pair{MouseButton::Left, ButtonState::Up}));

  // The right button opens the menu as the items read now; a choice reports its item's id.
  ASSERT_TRUE((*quit)->set_text("Quit Sorvin"));
  click(icon, GDK_BUTTON_RELEASE, 3);
  GtkWidget* popup = tray_menu();
  ASSERT_NE(popup, nullptr);
  GList* entries = gtk_container_get_children(GTK_CONTAINER(popup));
  ASSERT_EQ(g_list_length(entries), 3u);
  auto* last = GTK_MENU_ITEM(g_list_nth_data(entries, 2));
  EXPECT_STREQ(gtk_menu_item_get_label(last), "Quit Sorvin");
  EXPECT_FALSE(gtk_widget_get_sensitive(GTK_WIDGET(g_list_nth_data(entries, 1))));
  gtk_menu_item_activate(last);
  g_list_free(entries);
  EXPECT_THAT(chosen, ElementsAre("quit"));
  EXPECT_THAT(clicks, ::testing::SizeIs(2));  // the menu's button is not an icon click
}

// The watchers hear each real change of the panel's visibility, whichever road made it: a show, a hide, the
// window's close (held back to a hide) and a click on the tray icon that toggles the panel, as the tray's
// own handler does. A show of a shown window is no change.
TEST_F(GtkShellTest, VisibilityWatchersHearShowHideCloseAndTheTrayToggle) {
  auto main = shell_->window("main");
  ASSERT_TRUE(main);
  std::vector<bool> heard;  // the visibility each call finds; called on the loop's thread, as this test runs
  shell_->watch_visibility([&] { heard.push_back(main->is_visible().value_or(false)); });
  const auto heard_n = [&](std::size_t n) { return pump_until([&] { return heard.size() >= n; }); };

  ASSERT_TRUE(main->show());
  ASSERT_TRUE(heard_n(1));
  ASSERT_TRUE(main->show());
  ASSERT_TRUE(main->hide());
  ASSERT_TRUE(heard_n(2));
  EXPECT_THAT(heard, ElementsAre(true, false));

  ASSERT_TRUE(main->show());
  ASSERT_TRUE(heard_n(3));
  gtk_window_close(GTK_WINDOW(window_));
  ASSERT_TRUE(heard_n(4));
  EXPECT_EQ(close_requests_, 1);

  auto item = shell_->build_menu_item("quit", "Quit", true);
  ASSERT_TRUE(item);
  auto menu = shell_->build_menu({*item});
  ASSERT_TRUE(menu);
  TraySpec spec;
  spec.id = "sorvin";
  spec.icon = render_mascot_face(32, Rgba{0, 0, 0, 0});
  spec.menu = *menu;
  spec.on_icon_event = [main](const TrayIconEvent& e) {
    if (e.button != MouseButton::Left || e.state != ButtonState::Up) return;
    (void)(main->is_visible().value_or(false) ? main->hide() : main->show());
  };
  auto tray = shell_->build_tray(std::move(spec));
  ASSERT_TRUE(tray) << tray.error().message;
  // The notification-area icon, once the bus has said no StatusNotifierItem host is there.
  ASSERT_TRUE(pump_until([&] { return testing::native_status_icon(*shell_, "sorvin") != nullptr; }));
  GtkStatusIcon* icon = testing::native_status_icon(*shell_, "sorvin");
  click(icon, GDK_BUTTON_RELEASE, 1);
  ASSERT_TRUE(heard_n(5));
  click(icon, GDK_BUTTON_RELEASE, 1);
  ASSERT_TRUE(heard_n(6));
  EXPECT_THAT(heard, ElementsAre(true, false, true, false, true, false));
}

// The page learns whether the panel shows through the document's visibility, which its timers sleep on:
// hidden until the window maps, visible while it shows, hidden again after a hide or a close, with an event
// each time.
TEST_F(GtkShellTest, ThePageSeesThePanelsVisibility) {
  auto main = shell_->window("main");
  ASSERT_TRUE(main);
  const auto page_sees = [&](const char* state) {
    return pump_until(
        [&] { return js("return document.visibilityState") == std::string("\"") + state + "\""; });
  };
  EXPECT_TRUE(page_sees("hidden"));
  ASSERT_EQ(js("window.seen = []; document.addEventListener('visibilitychange', "
               "() => window.seen.push(document.visibilityState)); return true"),
            "true");

  ASSERT_TRUE(main->show());
  EXPECT_TRUE(page_sees("visible"));
  ASSERT_TRUE(main->hide());
  EXPECT_TRUE(page_sees("hidden"));
  ASSERT_TRUE(main->show());
  EXPECT_TRUE(page_sees("visible"));
  gtk_window_close(GTK_WINDOW(window_));
  EXPECT_TRUE(page_sees("hidden"));
  EXPECT_EQ(js_json("return window.seen"), (Json{"visible", "hidden", "visible", "hidden"}));
}

// The file chooser GTK shows for the dialog (its own window when no desktop portal answers).
GtkWidget* open_file_chooser() {
  GList* windows = gtk_window_list_toplevels();
  GtkWidget* found = nullptr;
  for (GList* w = windows; w != nullptr && found == nullptr; w = w->next) {
    if (GTK_IS_FILE_CHOOSER_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data))) {
      found = GTK_WIDGET(w->data);
    }
  }
  g_list_free(windows);
  return found;
}

TEST_F(GtkShellTest, TheFileDialogAnswersTheChosenFileOrNoneOnce) {
  auto dialog = shell_->file_dialog();
  ASSERT_TRUE(dialog);
  // In a folder of its own: the selection holds only once the chooser has read the whole folder, and the
  // build's tests folder holds every test program.
  const test::TempDataDir temp;
  const std::filesystem::path chosen_file = temp.path() / "gtk-shell-resume.pdf";
  std::ofstream(chosen_file) << "%PDF-1.4";

  struct Case {
    std::string name;
    GtkResponseType response;
    std::optional<std::filesystem::path> expected;
  };
  for (const Case& c : {Case{"Cancelled", GTK_RESPONSE_CANCEL, std::nullopt},
                        Case{"Chosen", GTK_RESPONSE_ACCEPT, chosen_file}}) {
    SCOPED_TRACE(c.name);
    std::vector<std::optional<std::filesystem::path>> answers;
    // Asked from a worker thread, answered on the loop's.
    std::thread asker([&] {
      dialog->pick_file(
          FileDialogRequest{"Add a resume", {FileFilter{"Resume", {"*.pdf", "*.docx", "*.txt"}}}},
          [&](std::optional<std::filesystem::path> path) { answers.push_back(std::move(path)); });
    });
    asker.join();
    GtkWidget* chooser = nullptr;
    ASSERT_TRUE(pump_until([&] { return (chooser = open_file_chooser()) != nullptr; }));
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(chooser)), "Add a resume");
    GSList* filters = gtk_file_chooser_list_filters(GTK_FILE_CHOOSER(chooser));
    ASSERT_EQ(g_slist_length(filters), 1u);
    GtkFileFilter* filter = GTK_FILE_FILTER(filters->data);
    g_slist_free(filters);
    EXPECT_STREQ(gtk_file_filter_get_name(filter), "Resume");
    // The extensions show in any letter case, and nothing else does.
    for (const auto& [name, shown] : std::vector<std::pair<std::string, bool>>{{"cv.pdf", true},
                                                                               {"CV.PDF", true},
                                                                               {"Resume.Docx", true},
                                                                               {"notes.TXT", true},
                                                                               {"cv.doc", false},
                                                                               {"cv.pdf.png", false},
                                                                               {"pdf", false}}) {
      GtkFileFilterInfo info{};
      info.contains = static_cast<GtkFileFilterFlags>(GTK_FILE_FILTER_DISPLAY_NAME);
      info.display_name = name.c_str();
      EXPECT_EQ(gtk_file_filter_filter(filter, &info) != FALSE, shown) << name;
    }
    if (c.expected) {
      ASSERT_TRUE(gtk_file_chooser_select_filename(GTK_FILE_CHOOSER(chooser), c.expected->c_str()));
      // The chooser reads the folder before the selection holds.
      ASSERT_TRUE(pump_until([&] {
        char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser));
        const bool selected = name != nullptr && *c.expected == name;
        g_free(name);
        return selected;
      }));
    }
    gtk_dialog_response(GTK_DIALOG(chooser), c.response);
    ASSERT_TRUE(pump_until([&] { return !answers.empty() && open_file_chooser() == nullptr; }));
    EXPECT_THAT(answers, ElementsAre(c.expected));
  }
}

// What one showing of the password dialog looked like, and how it was answered.
struct Showing {
  std::string message;
  std::optional<std::string> notice;  // the wrong-password notice, when shown
  bool masked = false;
};

// Serves the loop until the condition holds; false when the guard deadline passed first.
using Pump = std::function<bool(const std::function<bool()>&)>;
// What the test does to one dialog after typing into it.
using Action = void (*)(GtkWidget* dialog, GtkEntry* entry);

// Answers the password dialogs a check on another thread asks until that thread is done, on the loop's
// thread: types `text` into the entry, then `act`s on the dialog. Returns what each dialog showed.
std::vector<Showing> answer_dialogs(const Pump& pump, const std::atomic<bool>& asker_done,
                                    const std::string& text, Action act) {
  std::vector<Showing> shown;
  while (true) {
    GtkWidget* dialog = nullptr;
    EXPECT_TRUE(pump([&] { return asker_done || (dialog = testing::open_password_dialog()) != nullptr; }));
    if (dialog == nullptr) break;
    Showing showing;
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Sorvin");
    GtkEntry* entry = testing::password_entry(dialog);
    GtkLabel* message = testing::password_message(dialog);
    if (entry == nullptr || message == nullptr) {
      ADD_FAILURE() << "the dialog has no entry or message";
      break;
    }
    showing.message = gtk_label_get_text(message);
    if (GtkLabel* notice = testing::wrong_password_notice(dialog))
      showing.notice = gtk_label_get_text(notice);
    showing.masked = gtk_entry_get_visibility(entry) == FALSE;
    shown.push_back(showing);
    bool destroyed = false;
    g_signal_connect(dialog, "destroy",
                     G_CALLBACK(+[](GtkWidget*, gpointer flag) { *static_cast<bool*>(flag) = true; }),
                     &destroyed);
    GtkEntryBuffer* buffer = GTK_ENTRY_BUFFER(g_object_ref(gtk_entry_get_buffer(entry)));
    gtk_entry_set_text(entry, text.c_str());
    act(dialog, entry);
    EXPECT_TRUE(pump([&] { return destroyed; }));
    // Whatever the answer, nothing typed stays in the entry's buffer.
    EXPECT_EQ(gtk_entry_buffer_get_bytes(buffer), 0u);
    g_object_unref(buffer);
  }
  return shown;
}

void click(GtkWidget* dialog, GtkResponseType response) {
  gtk_button_clicked(GTK_BUTTON(gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), response)));
}

TEST_F(GtkShellTest, ThePasswordDialogAnswersWhatWasTypedOrThatItWasCancelled) {
  auto prompt = shell_->password_prompt();
  ASSERT_TRUE(prompt);
  using Status = PasswordPrompt::Status;
  struct Case {
    std::string name;
    bool after_wrong_answer;
    std::string typed;
    Action act;
    Status status;
    std::string password;
  };
  const Case cases[] = {
      {"OK", false, "correct horse \xc3\xa9", [](GtkWidget* d, GtkEntry*) { click(d, GTK_RESPONSE_OK); },
       Status::Answered, "correct horse \xc3\xa9"},
      {"Enter in the entry", true, "second try",
       [](GtkWidget*, GtkEntry* e) { gtk_widget_activate(GTK_WIDGET(e)); }, Status::Answered, "second try"},
      {"OK with nothing typed", false, "", [](GtkWidget* d, GtkEntry*) { click(d, GTK_RESPONSE_OK); },
       Status::Answered, ""},
      {"Cancel", false, "typed then cancelled",
       [](GtkWidget* d, GtkEntry*) { click(d, GTK_RESPONSE_CANCEL); }, Status::Cancelled, ""},
      {"window closed", true, "typed then closed",
       [](GtkWidget* d, GtkEntry*) { gtk_window_close(GTK_WINDOW(d)); }, Status::Cancelled, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> done{false};
    PasswordPrompt::Answer answer;
    // Asked from the check's own thread while the loop serves the dialog.
    std::thread asker([&] {
      answer = prompt->ask(kRevealMessage, c.after_wrong_answer);
      done = true;
      g_main_context_wakeup(nullptr);
    });
    const auto shown = answer_dialogs(pump(), done, c.typed, c.act);
    asker.join();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].message, kRevealMessage);
    EXPECT_TRUE(shown[0].masked);
    EXPECT_EQ(shown[0].notice,
              c.after_wrong_answer ? std::optional<std::string>(kWrongPasswordNotice) : std::nullopt);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.password.view(), c.password);
  }
}

TEST_F(GtkShellTest, AskedOnTheLoopsOwnThreadThePromptIsUnavailableAtOnce) {
  // The loop could never show the dialog while it waits: it answers at once instead of hanging.
  const PasswordPrompt::Answer answer = shell_->password_prompt()->ask(kRestoreMessage, false);
  EXPECT_EQ(answer.status, PasswordPrompt::Status::Unavailable);
  EXPECT_EQ(testing::open_password_dialog(), nullptr);
}

// A dialog still up when its loop stops being served answers its asker "unavailable" and goes away: the
// asker (the unlock check's thread) is never left waiting for a dialog nobody can answer any more.
class PasswordDialogLeftOpen : public GtkShellTest {
 protected:
  // Asks on another thread, waits for the dialog, then runs `end`; the asker's answer, or nothing when it
  // was still waiting at the guard deadline.
  std::optional<PasswordPrompt::Status> answer_after(const std::function<void()>& end) {
    auto prompt = shell_->password_prompt();
    auto status = std::make_shared<std::promise<PasswordPrompt::Status>>();
    std::future<PasswordPrompt::Status> answered = status->get_future();
    std::thread asker([prompt, status] { status->set_value(prompt->ask(kRevealMessage, false).status); });
    EXPECT_TRUE(pump_until([] { return testing::open_password_dialog() != nullptr; }));
    end();
    if (answered.wait_for(kEventDeadline) != std::future_status::ready) {
      asker.detach();  // still blocked: the test has failed
      return std::nullopt;
    }
    asker.join();
    return answered.get();
  }
};

TEST_F(PasswordDialogLeftOpen, WhenTheLoopEnds) {
  const auto status = answer_after([this] {
    ASSERT_TRUE(shell_->request_exit(0));
    EXPECT_EQ(shell_->run([](RunEvent&) {}), 0);
  });
  EXPECT_EQ(status, PasswordPrompt::Status::Unavailable);
  EXPECT_EQ(testing::open_password_dialog(), nullptr);
  // Asked again after the end: unavailable at once, nothing shown.
  EXPECT_EQ(shell_->password_prompt()->ask(kRevealMessage, false).status,
            PasswordPrompt::Status::Unavailable);
  EXPECT_EQ(testing::open_password_dialog(), nullptr);
}

TEST_F(PasswordDialogLeftOpen, WhenTheShellIsTornDown) {
  const auto status = answer_after([this] { shell_.reset(); });
  EXPECT_EQ(status, PasswordPrompt::Status::Unavailable);
  EXPECT_EQ(testing::open_password_dialog(), nullptr);
}

// The dialog behind the PAM check, against services in a private folder: an accepted password confirms at
// the first showing; a refused one is asked again with the notice, three showings in all.
TEST_F(GtkShellTest, ThePamCheckAsksInTheDialogAndRepeatsWithTheNoticeAfterAWrongPassword) {
  test::TempDataDir temp;
  const std::filesystem::path pam_dir = temp.path() / "pam.d";
  std::filesystem::create_directories(pam_dir);
  std::ofstream(pam_dir / "permit") << "auth required pam_permit.so\n";
  std::ofstream(pam_dir / "deny") << "auth required pam_deny.so\n";

  struct Case {
    std::string service;
    VerifyOutcome outcome;
    std::vector<std::optional<std::string>> notices;
  };
  const std::optional<std::string> notice(kWrongPasswordNotice);
  for (const Case& c : {Case{"permit", VerifyOutcome::Confirmed, {std::nullopt}},
                        Case{"deny", VerifyOutcome::NotConfirmed, {std::nullopt, notice, notice}}}) {
    SCOPED_TRACE(c.service);
    PamUnlockCheck check(shell_->password_prompt(), c.service, pam_dir);
    std::atomic<bool> done{false};
    VerifyResult result = std::unexpected(std::string("not run"));
    std::thread asker([&] {
      result = check.check(kRestoreMessage);
      done = true;
      g_main_context_wakeup(nullptr);
    });
    const auto shown =
        answer_dialogs(pump(), done, "pw", [](GtkWidget* d, GtkEntry*) { click(d, GTK_RESPONSE_OK); });
    asker.join();
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, c.outcome);
    std::vector<std::optional<std::string>> notices;
    for (const Showing& s : shown) {
      EXPECT_EQ(s.message, kRestoreMessage);
      notices.push_back(s.notice);
    }
    EXPECT_EQ(notices, c.notices);
  }
}

}  // namespace
}  // namespace sorvin::shell
