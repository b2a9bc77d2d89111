// The real program in its real window on a virtual desktop, as a newcomer meets it with the run command: the
// stand-in backend in demo mode, the stand-in engine staged beside the program, a fresh data folder. The test
// acts only as a person does (pointer clicks and key presses through the X server) and looks only at what a
// person or the backend can see: windows appearing, their size, what they show, the backend's records.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/http.hpp"
#include "childproc/child_process.hpp"
#include "childproc/line_reader.hpp"
#include "common/clock.hpp"
#include "common/json.hpp"
#include "keychain/credential_store.hpp"
#include "keychain/issued_credential.hpp"
#include "keychain/libsecret_store.hpp"
#include "real_window/tray_host.hpp"
#include "real_window/x_desktop.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_data_dir.hpp"

namespace sorvin {
namespace {

using namespace std::chrono_literals;
using test::Band;
using test::find_cards;
using test::Picture;
using test::XDesktop;
namespace fs = std::filesystem;

constexpr const char* kWindowTitle = "Sorvin Worker";
constexpr int kPanelWidth = 360;
constexpr int kMinHeight = 200;
constexpr int kMaxHeight = 640;
// A card on the panel is taller than any control or the header.
constexpr int kCardMinHeight = 60;
// A needs-you row's answer box, and the straight edge of the narrowest outlined button ("Got it").
constexpr int kAnswerBoxMinWidth = 150;
constexpr int kButtonMinWidth = 24;
// The header with its pause pill (the checklist's title on the set-up screen).
constexpr int kHeaderRows = 80;
// Bounds on waits for events, far above what they take on a loaded machine: a sanitized WebKit start-up, and
// the worker's own periods on the road.
constexpr auto kStartBound = 120s;
constexpr auto kStepBound = 60s;
// How long a wheel turned to the page's end waits to show it before it is turned again.
constexpr auto kTurnAgainAfter = 2s;
constexpr auto kRoadBound = 150s;

XDesktop::Deadline in(std::chrono::seconds bound) {
  return std::chrono::steady_clock::now() + bound;
}

fs::path snapshot_dir() {
  fs::path dir = SNAPSHOT_DIR;
  fs::create_directories(dir);
  return dir;
}

// A virtual X server of its own at `screen` ("WIDTHxHEIGHTxDEPTH"), the display of whatever is opened or
// started while it lives; ended with it.
class OwnScreen {
 public:
  explicit OwnScreen(const std::string& screen) {
    childproc::SpawnSpec spec;
    spec.program = "/bin/sh";
    // The server writes the display number it took once it accepts clients.
    spec.args = {"-c", "exec Xvfb -displayfd 1 -screen 0 \"$0\" -nolisten tcp 2>/dev/null", screen};
    spec.out = childproc::Stdio::Pipe;
    auto child = childproc::spawn_child(spec);
    if (!child) return;
    server_ = std::move(*child);
    childproc::UniqueFd out = server_.take_stdout();
    childproc::LineReader reader(out.get(), -1, 64);
    const childproc::ReadLine line = reader.next();
    if (line.kind == childproc::ReadLine::Kind::Line && !line.text.empty())
      display_.emplace("DISPLAY", ":" + line.text);
  }

  bool started() const { return display_.has_value(); }

 private:
  childproc::ChildProcess server_;
  std::optional<test::ScopedEnv> display_;
};

class RealWindowTest : public ::testing::Test {
 protected:
  RealWindowTest() = default;
  // On a screen of its own of that size, instead of the desktop's.
  explicit RealWindowTest(const std::string& screen) : own_screen_(std::in_place, screen) {}

  void SetUp() override {
    ASSERT_TRUE(desktop_.connected()) << "no X display; run through private-desktop.sh";
    start_backend();
  }

  void TearDown() override {
    // The orderly shutdown a person's Ctrl+C asks for; the child is killed with its group if it hangs.
    if (worker_.valid() && !worker_.try_wait()) {
      ::kill(worker_.pid(), SIGTERM);
      const auto status = worker_.wait_until(clock_, clock_.steady_now() + 30s);
      EXPECT_TRUE(status.has_value()) << "the worker did not stop after SIGTERM";
      if (status) {
        EXPECT_EQ(*status, childproc::ExitStatus{}) << "the worker's exit";
      }
    }
  }

  // Starts the backend (on `port`, by default a free one, with `extra` arguments) and points the worker's
  // settings at it.
  void start_backend(std::vector<std::string> extra = {}, std::string port = "0") {
    childproc::SpawnSpec spec;
    spec.program = FAKE_BACKEND_PROGRAM;
    // Every decision is the test's, through the control route.
    spec.args = {"--manual"};
    spec.args.insert(spec.args.end(), extra.begin(), extra.end());
    spec.args.push_back(port);
    spec.out = childproc::Stdio::Pipe;
    spec.err = childproc::Stdio::Inherit;
    auto child = childproc::spawn_child(spec);
    ASSERT_TRUE(child.has_value());
    backend_ = std::move(*child);
    backend_out_ = backend_.take_stdout();
    childproc::LineReader reader(backend_out_.get(), -1, 4096);
    const childproc::ReadLine line = reader.next();
    ASSERT_EQ(line.kind, childproc::ReadLine::Kind::Line);
    backend_url_ = line.text;
    ASSERT_FALSE(backend_url_.empty());
    fs::create_directories(temp_.data_dir());
    std::ofstream(temp_.data_dir() / "config.json") << R"({"api_base":")" << backend_url_ << R"("})";
  }

  // Ends a child as Ctrl+C would (SIGTERM) and waits for it; a worker must end cleanly.
  void stop(childproc::ChildProcess& child, bool expect_clean_exit) {
    ASSERT_TRUE(child.valid());
    ::kill(child.pid(), SIGTERM);
    const auto status = child.wait_until(clock_, clock_.steady_now() + 30s);
    ASSERT_TRUE(status.has_value()) << "did not stop after SIGTERM";
    if (expect_clean_exit) {
      EXPECT_EQ(*status, childproc::ExitStatus{});
    }
  }

  // Waits for the backend to show an open hold of `pick_id` (empty: of any pick); its id, or empty.
  std::string wait_for_open_hold(const std::string& pick_id) {
    std::string hold_id;
    desktop_.pump_until(
        [&] {
          for (const Json& hold : control_get("/control/v1/holds")) {
            if (hold.value("status", "") == "open" &&
                (pick_id.empty() || hold.value("pick_id", "") == pick_id)) {
              hold_id = hold.value("hold_id", "");
            }
          }
          return !hold_id.empty();
        },
        in(kRoadBound));
    return hold_id;
  }

  // A window manager on the desktop, once it says it runs: it reparents the panel into a frame of its own and
  // answers its moves.
  childproc::ChildProcess start_window_manager() {
    childproc::SpawnSpec manager;
    manager.program = "/usr/bin/openbox";
    manager.args = {"--sm-disable"};
    auto started = childproc::spawn_child(manager);
    if (!started) {
      ADD_FAILURE() << "openbox is not installed (scripts/packages.txt)";
      return {};
    }
    if (!desktop_.pump_until([&] { return desktop_.window_manager_running(); }, in(kStepBound)))
      ADD_FAILURE() << "the window manager never said it runs";
    return std::move(*started);
  }

  // Clicks into code box `box` of the pairing screen (`boxes` as found on the panel at `at`) and waits for it
  // to take the focus, or for the panel to leave `at` (a move the window manager still runs takes the click
  // and drops the panel where the pointer is); where the panel is then.
  test::WindowGeometry click_box_unless_moved(const std::vector<Band>& boxes, std::size_t box,
                                              const test::WindowGeometry& at) {
    desktop_.click(at.x + boxes[box].centre_x(), at.y + boxes[box].centre_y());
    desktop_.wait_for_picture(
        panel_,
        [&](const Picture& p) {
          return test::focused_box(p, boxes, scale_factor_) == box || !(desktop_.geometry(panel_) == at);
        },
        in(kStepBound));
    return desktop_.geometry(panel_);
  }

  // Starts the worker and waits for its panel window to exist. `open_umask`: started under umask 000, as a
  // desktop may start it, so that what it and its children create shows whether it is private anyway.
  // `errors`: its standard error goes to that file instead of the test's.
  void start_worker(bool open_umask = false, const fs::path& errors = {}) {
    childproc::SpawnSpec spec;
    spec.program = WORKER_PROGRAM;
    if (open_umask || !errors.empty()) {
      spec.program = "/bin/sh";
      const std::string run = errors.empty() ? "exec \"$0\"" : "exec \"$0\" 2>\"$1\"";
      spec.args = {"-c", (open_umask ? "umask 000 && " : "") + run, WORKER_PROGRAM};
      if (!errors.empty()) spec.args.push_back(errors.string());
    }
    spec.out = childproc::Stdio::Inherit;
    spec.err = childproc::Stdio::Inherit;
    auto child = childproc::spawn_child(spec);
    ASSERT_TRUE(child.has_value());
    worker_ = std::move(*child);
    auto window = desktop_.wait_for_window(kWindowTitle, in(kStartBound));
    ASSERT_TRUE(window.has_value()) << "no window titled " << kWindowTitle;
    panel_ = *window;
  }

  // The window first maps once its page has drawn the first screen, which is still the program's start-up: a
  // loaded machine may take as long for it as for the window to appear.
  void wait_mapped(bool mapped) {
    ASSERT_TRUE(desktop_.pump_until(
        [&] {
          const auto* h = desktop_.history(panel_);
          return h != nullptr && h->mapped == mapped;
        },
        in(mapped ? kStartBound : kStepBound)))
        << (mapped ? "the panel was never shown" : "the panel was never hidden");
  }

  static bool drawn(const Picture& p) {
    for (const test::Rgb& px : p.pixels) {
      if (px != p.pixels.front()) return true;
    }
    return false;
  }

  void expect_height_in_range(const char* screen) {
    const test::WindowGeometry g = desktop_.geometry(panel_);
    EXPECT_EQ(g.width, kPanelWidth) << screen;
    EXPECT_GE(g.height, kMinHeight) << screen;
    EXPECT_LE(g.height, kMaxHeight) << screen;
  }

  void snapshot(const Picture& picture, const std::string& name) {
    EXPECT_TRUE(picture.save_png(snapshot_dir() / (name + ".png"))) << name;
  }

  void click_in_panel(int x, int y) {
    const test::WindowGeometry g = desktop_.geometry(panel_);
    desktop_.click(g.x + x, g.y + y);
  }

  // Whether code box `box` comes to carry the focus ring; the picture is kept when it does not.
  bool wait_for_focus(const std::vector<Band>& boxes, std::size_t box) {
    const Picture seen = desktop_.wait_for_picture(
        panel_, [&](const Picture& p) { return test::focused_box(p, boxes, scale_factor_) == box; },
        in(kStepBound));
    if (test::focused_box(seen, boxes, scale_factor_) == box) return true;
    ADD_FAILURE() << "the focus never reached code box " << box;
    snapshot(seen, "pairing-focus-stuck");
    return false;
  }

  // The pairing screen: a click into the first code box, the demo code typed, Pair pressed. Returns the
  // picture of the screen that follows.
  Picture pair_with_demo_code() {
    const Picture pairing = desktop_.wait_for_picture(
        panel_, [](const Picture& p) { return test::find_box_row(p, 6, 20).size() == 6; }, in(kStartBound));
    const std::vector<Band> boxes = test::find_box_row(pairing, 6, 20);
    EXPECT_EQ(boxes.size(), 6u) << "no row of six code boxes on the first screen";
    if (boxes.size() != 6) return {};
    // A click into the first box, seen to land before any key is typed: the page already rings that box on
    // its own, and WebKit delivers key presses apart from pointer events, so a click still on its way could
    // take the focus back after the first digit moved it on. A click into the second box first shows when the
    // pointer's events have been handled.
    for (std::size_t box : {std::size_t{1}, std::size_t{0}}) {
      click_in_panel(boxes[box].centre_x(), boxes[box].centre_y());
      if (!wait_for_focus(boxes, box)) return {};
    }
    // One digit at a time, each once the box it goes to has the focus, as a person types while watching the
    // boxes (the page moves the focus on after each digit).
    const std::string code = "123456";
    for (std::size_t i = 0; i < code.size(); ++i) {
      if (!wait_for_focus(boxes, i)) return {};
      desktop_.type(code.substr(i, 1));
    }
    // The Pair button turns from disabled to the dark primary button once six digits are in.
    const Picture typed = desktop_.wait_for_picture(
        panel_, [](const Picture& p) { return test::find_dark_band(p, kPanelWidth / 2).has_value(); },
        in(kStepBound));
    const auto pair_button = test::find_dark_band(typed, kPanelWidth / 2);
    EXPECT_TRUE(pair_button.has_value()) << "the Pair button never became enabled";
    if (!pair_button) {
      snapshot(typed, "pairing-not-enabled");
      return {};
    }
    snapshot(typed, "pairing");
    click_in_panel(pair_button->centre_x(), pair_button->centre_y());
    // The onboarding screen follows: its own picture, once no code box is left.
    Picture next = desktop_.wait_for_picture(
        panel_, [](const Picture& p) { return drawn(p) && test::find_box_row(p, 6, 20).empty(); },
        in(kStepBound));
    EXPECT_TRUE(test::find_box_row(next, 6, 20).empty()) << "the pairing screen stayed";
    return next;
  }

  // The onboarding screen's Continue, once the checklist allows it. Returns the main panel's picture.
  Picture continue_past_onboarding() {
    const Picture ready = desktop_.wait_for_picture(
        panel_, [](const Picture& p) { return test::find_dark_band(p, kPanelWidth / 2).has_value(); },
        in(kStepBound));
    const auto button = test::find_dark_band(ready, kPanelWidth / 2);
    EXPECT_TRUE(button.has_value()) << "the onboarding screen's Continue never became enabled";
    if (!button) return {};
    snapshot(ready, "onboarding");
    click_in_panel(button->centre_x(), button->centre_y());
    // The main panel: the Continue button is gone and the checklist's title with it. The button alone is no
    // sign: pressed, it turns grey with a spinner while the checklist is still up.
    return desktop_.wait_for_picture(
        panel_,
        [&](const Picture& p) {
          return !test::find_dark_band(p, kPanelWidth / 2).has_value() &&
                 !test::same_rows(p, ready, 0, kHeaderRows);
        },
        in(kStepBound));
  }

  // A newcomer's start: the worker started, paired with the demo code and past the checklist; the id of the
  // first demo pick's hold once the backend has it, or empty.
  std::string pair_and_wait_for_the_first_hold() {
    start_worker();
    if (HasFatalFailure()) return {};
    wait_mapped(true);
    if (pair_with_demo_code().empty() || continue_past_onboarding().empty()) return {};
    return wait_for_open_hold("demo-pick-1");
  }

  // Approves every open hold, as the person does on their phone.
  void approve_open_holds() {
    for (const Json& hold : control_get("/control/v1/holds")) {
      if (hold.value("status", "") == "open") {
        control_post("/control/v1/decide",
                     Json{{"hold_id", hold.value("hold_id", "")}, {"status", "approved"}});
      }
    }
  }

  // The receipt the backend holds for `pick_id`, if any.
  std::optional<Json> receipt_of(const std::string& pick_id) {
    for (const Json& receipt : control_get("/control/v1/receipts")) {
      if (receipt.value("pick_id", "") == pick_id) return receipt;
    }
    return std::nullopt;
  }

  // The needs-you rows' answer boxes on the panel, top to bottom: the white boxes on its cards.
  static std::vector<Band> answer_boxes(const Picture& p) {
    return test::find_white_boxes(p, kCardMinHeight, kAnswerBoxMinWidth);
  }

  // The outlined buttons on the panel's cards, top to bottom ("Got it", a row's hand-off button).
  static std::vector<Band> outlined_buttons(const Picture& p) {
    return test::find_outlined_buttons(p, kCardMinHeight, kButtonMinWidth);
  }

  // The outlined button under a row's answer box (its hand-off button), if the picture shows one.
  static std::optional<Band> button_under(const Picture& p, const Band& answer) {
    for (const Band& button : outlined_buttons(p)) {
      if (button.top > answer.bottom) return button;
    }
    return std::nullopt;
  }

  Json control_get(const std::string& path) {
    HttpRequest request;
    request.method = "GET";
    request.url = backend_url_ + path;
    auto reply = http_->perform(request);
    if (!reply || reply->status != 200) return Json::array();
    auto doc = Json::parse(reply->body, nullptr, false);
    return doc.is_discarded() ? Json::array() : doc;
  }

  bool control_post(const std::string& path, const Json& body) {
    HttpRequest request;
    request.method = "POST";
    request.url = backend_url_ + path;
    const std::string text = body.dump();
    request.body = text;
    request.headers.emplace_back("content-type", "application/json");
    auto reply = http_->perform(request);
    return reply && reply->status == 200;
  }

  // Before the desktop: it opens the display this names.
  std::optional<OwnScreen> own_screen_;
  int scale_factor_ = 1;  // the window's (GDK_SCALE), which the pictures are drawn at
  test::ScopedEnv no_proxy_{"no_proxy", "127.0.0.1,localhost,::1"};
  test::ScopedEnv no_proxy_upper_{"NO_PROXY", "127.0.0.1,localhost,::1"};
  test::TempDataDir temp_;
  RealClock clock_;
  std::shared_ptr<const HttpClient> http_ = std::make_shared<HttpClient>(Timings{});
  XDesktop desktop_;
  childproc::ChildProcess backend_;
  childproc::UniqueFd backend_out_;
  std::string backend_url_;
  childproc::ChildProcess worker_;
  Window panel_ = 0;
};

TEST_F(RealWindowTest, PanelMapsOnceAtItsFirstScreensHeightAndFollowsThePageHeight) {
  start_worker();
  // Created hidden; shown once, when the page has measured its first screen, already frameless, off the task
  // bar and 360 wide.
  wait_mapped(true);
  const auto* history = desktop_.history(panel_);
  ASSERT_NE(history, nullptr);
  ASSERT_FALSE(history->events.empty());
  EXPECT_EQ(history->events.front(), CreateNotify) << "the window was mapped at creation";
  EXPECT_EQ(std::count(history->events.begin(), history->events.end(), MapNotify), 1);
  EXPECT_EQ(desktop_.motif_decorations(panel_), 0L);
  const auto state = desktop_.atom_list_property(panel_, "_NET_WM_STATE");
  EXPECT_NE(std::find(state.begin(), state.end(), "_NET_WM_STATE_SKIP_TASKBAR"), state.end());

  // The first screen is pairing; the window takes the page's height, within the panel's bounds.
  const Picture pairing = desktop_.wait_for_picture(
      panel_, [](const Picture& p) { return test::find_box_row(p, 6, 20).size() == 6; }, in(kStartBound));
  ASSERT_EQ(test::find_box_row(pairing, 6, 20).size(), 6u);
  expect_height_in_range("pairing");
  const int pairing_height = desktop_.geometry(panel_).height;
  // From its map to that first whole picture the window has one size: it opens at the screen's height and
  // the page's first state changes nothing of it.
  {
    const auto* seen = desktop_.history(panel_);
    ASSERT_NE(seen, nullptr);
    std::vector<std::pair<int, int>> sizes;
    const auto map = std::find(seen->events.begin(), seen->events.end(), MapNotify);
    for (auto g = seen->geometries.begin() + (map - seen->events.begin()); g != seen->geometries.end(); ++g) {
      if (sizes.empty() || sizes.back() != std::pair{g->width, g->height})
        sizes.emplace_back(g->width, g->height);
    }
    EXPECT_EQ(sizes, (std::vector<std::pair<int, int>>{{kPanelWidth, pairing_height}}))
        << "the sizes from the map to the first picture";
  }
  // A first start has no saved place: the panel is put inside the work area, which is no off-screen panel.
  {
    std::ifstream log_file(temp_.data_dir() / "logs" / "worker.log");
    const std::string log_text{std::istreambuf_iterator<char>(log_file), {}};
    ASSERT_FALSE(log_text.empty()) << "no worker log under " << temp_.data_dir();
    EXPECT_EQ(log_text.find("off-screen"), std::string::npos) << log_text;
  }

  const Picture onboarding = pair_with_demo_code();
  ASSERT_FALSE(onboarding.empty());
  // The checklist screen is a page of another height: the window follows it.
  ASSERT_TRUE(
      desktop_.pump_until([&] { return desktop_.geometry(panel_).height != pairing_height; }, in(kStepBound)))
      << "the window kept the pairing screen's height " << pairing_height;
  expect_height_in_range("onboarding");
  const Picture main = continue_past_onboarding();
  ASSERT_FALSE(main.empty());
  expect_height_in_range("main panel");
}

// A small or scaled screen cuts the panel to its height: every screen the newcomer meets stays whole on it,
// and the controls a person presses there (the code boxes, Pair, Continue) are within reach.
struct ScreenCase {
  const char* name;
  const char* screen;
  const char* gdk_scale;
  int height;  // the screen's, physical pixels
  // Whether the test goes on past the first screen to the main panel.
  bool walk;
};

class SmallScreenTest : public RealWindowTest, public ::testing::WithParamInterface<ScreenCase> {
 protected:
  SmallScreenTest() : RealWindowTest(GetParam().screen) { scale_factor_ = std::stoi(GetParam().gdk_scale); }

  void expect_whole_on_screen(const char* screen) {
    const test::WindowGeometry g = desktop_.geometry(panel_);
    EXPECT_GE(g.y, 0) << screen;
    EXPECT_LE(g.y + g.height, GetParam().height) << screen << ": the window reaches " << g.y + g.height;
  }

  test::ScopedEnv scale_{"GDK_SCALE", GetParam().gdk_scale};
};

TEST_P(SmallScreenTest, ThePanelStaysOnScreenAndItsControlsWithinReach) {
  ASSERT_TRUE(own_screen_ && own_screen_->started()) << "no X server of the test's own";
  start_worker();
  wait_mapped(true);
  const Picture pairing = desktop_.wait_for_picture(
      panel_, [](const Picture& p) { return test::find_box_row(p, 6, 20).size() == 6; }, in(kStartBound));
  expect_whole_on_screen("pairing");
  snapshot(pairing, std::string("small-screen-") + GetParam().name);
  if (!GetParam().walk) return;
  ASSERT_FALSE(pair_with_demo_code().empty());
  expect_whole_on_screen("onboarding");
  const Picture main = continue_past_onboarding();
  ASSERT_FALSE(main.empty());
  expect_whole_on_screen("main panel");
  snapshot(main, std::string("small-screen-") + GetParam().name + "-main");
  // The wheel over the tab list scrolls the panel's page inside the window down to its last block, the resume
  // kit, whose row (a card of its own) comes to rest whole above the window's bottom edge. Turned again while
  // the picture does not show it yet, as a person does while the page still grows (the held card, the kit's
  // row arriving) or the worker's first needs-you row moves the tabs and puts the list back at its top. Not
  // only at a settled picture: with a held form's countdown repainting each second, a slow look may not see
  // the same picture twice for a long while.
  const test::WindowGeometry g = desktop_.geometry(panel_);
  const auto last_card_whole_at_the_bottom = [&](const Picture& p) {
    const std::vector<Band> cards = find_cards(p, kCardMinHeight * scale_factor_);
    return !cards.empty() && cards.back().top > p.height * 2 / 3 && cards.back().bottom < p.height - 1;
  };
  const XDesktop::Deadline scrolled = in(kStepBound);
  Picture end;
  // For a failure's message: a panel that stopped painting (the countdown still) is another fault than a page
  // that does not scroll (the countdown ticking on).
  int turns = 0;
  Picture turned_to;
  auto last_change = std::chrono::steady_clock::now();
  do {
    desktop_.scroll_down(g.x + g.width / 2, g.y + g.height * 3 / 4, 60);
    end = desktop_.wait_for_picture(panel_, last_card_whole_at_the_bottom,
                                    std::min(scrolled, std::chrono::steady_clock::now() + kTurnAgainAfter));
    ++turns;
    if (!(end == turned_to)) last_change = std::chrono::steady_clock::now();
    turned_to = end;
  } while (!last_card_whole_at_the_bottom(end) && std::chrono::steady_clock::now() < scrolled);
  snapshot(end, std::string("small-screen-") + GetParam().name + "-end");
  const auto still =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - last_change);
  EXPECT_TRUE(last_card_whole_at_the_bottom(end))
      << "the resume kit's row never came whole into view after " << turns
      << " turns of the wheel; the panel's picture last changed " << still.count() << " s before the end";
  expect_whole_on_screen("scrolled to the end");
}

INSTANTIATE_TEST_SUITE_P(Screens, SmallScreenTest,
                         ::testing::Values(ScreenCase{"netbook", "1024x600x24", "1", 600, true},
                                           ScreenCase{"scale_2", "1280x1024x24", "2", 1024, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Under a window manager (which reparents the panel into a frame of its own and answers its moves) the panel
// starts as it does without one: shown, drawn, and not a line of GTK's own complaints on the way.
TEST_F(RealWindowTest, UnderAWindowManagerThePanelStartsWithoutAGtkComplaint) {
  childproc::ChildProcess window_manager = start_window_manager();
  if (HasFailure()) return;
  // And a panel with a notification area, as older desktops have: with no StatusNotifierItem host on the
  // bus, the worker's tray icon is embedded there.
  childproc::SpawnSpec panel;
  panel.program = "/usr/bin/tint2";
  auto panel_started = childproc::spawn_child(panel);
  ASSERT_TRUE(panel_started.has_value()) << "tint2 is not installed (scripts/packages.txt)";
  childproc::ChildProcess notification_area = std::move(*panel_started);
  ASSERT_TRUE(desktop_.pump_until([&] { return desktop_.notification_area_running(); }, in(kStepBound)))
      << "the panel's notification area never took the tray";

  const fs::path errors = temp_.data_dir() / "worker-stderr.txt";
  start_worker(/*open_umask=*/false, errors);
  const Picture pairing = desktop_.wait_for_picture(
      panel_, [](const Picture& p) { return test::find_box_row(p, 6, 20).size() == 6; }, in(kStartBound));
  ASSERT_EQ(test::find_box_row(pairing, 6, 20).size(), 6u) << "the panel never showed its first screen";
  stop(worker_, /*expect_clean_exit=*/true);

  std::ifstream file(errors);
  const std::string text{std::istreambuf_iterator<char>(file), {}};
  for (const char* complaint : {"Gdk-CRITICAL", "Gtk-CRITICAL", "Gdk-WARNING", "Gtk-WARNING"})
    EXPECT_EQ(text.find(complaint), std::string::npos) << text;
}

// A tap on the header (a press and release with no motion, as a touchpad gives) moves nothing: the panel does
// not follow the pointer afterwards. A press held and moved past the drag threshold moves the panel with the
// pointer, and the panel stays where it was let go.
TEST_F(RealWindowTest, ATapOnTheHeaderLeavesThePanelWhereItIsAndADragMovesIt) {
  childproc::ChildProcess window_manager = start_window_manager();
  if (HasFailure()) return;
  // Framed by the window manager, the panel maps inside its frame: its first picture is the sign it shows.
  start_worker();
  const Picture pairing = desktop_.wait_for_picture(
      panel_, [](const Picture& p) { return test::find_box_row(p, 6, 20).size() == 6; }, in(kStartBound));
  const std::vector<Band> boxes = test::find_box_row(pairing, 6, 20);
  ASSERT_EQ(boxes.size(), 6u) << "the panel never showed its first screen";
  // The pairing screen's header row, right of its title: a drag region with nothing on it.
  constexpr int kHeaderX = 320;
  constexpr int kHeaderY = 44;

  const test::WindowGeometry start = desktop_.geometry(panel_);
  desktop_.move_pointer(start.x + kHeaderX, start.y + kHeaderY);
  desktop_.press_primary();
  desktop_.release_primary();
  // The pointer goes on with no button held and clicks a code box, twice: a panel stuck to the pointer
  // follows it. (The page's ask for a move may reach the window manager only after the first click has
  // landed.)
  for (std::size_t box : {std::size_t{1}, std::size_t{2}}) {
    desktop_.move_pointer(start.x + kHeaderX - 60 * static_cast<int>(box), start.y + kHeaderY + 150);
    ASSERT_EQ(click_box_unless_moved(boxes, box, start), start)
        << "the panel followed the pointer after a tap";
  }

  // A drag of the header towards the screen's wider side, in small steps past the threshold.
  const test::WindowGeometry at = desktop_.geometry(panel_);
  const test::WindowGeometry screen = desktop_.screen();
  const int dx = at.x + at.width / 2 < screen.width / 2 ? 150 : -150;
  const int dy = at.y + at.height / 2 < screen.height / 2 ? 60 : -60;
  const int from_x = at.x + kHeaderX;
  const int from_y = at.y + kHeaderY;
  desktop_.move_pointer(from_x, from_y);
  desktop_.press_primary();
  for (int step = 1; step <= 10; ++step)
    desktop_.move_pointer(from_x + dx * step / 10, from_y + dy * step / 10);
  // The window manager takes the move once the worker asks, which may come after the pointer's last step: the
  // pointer keeps moving a pixel to and fro, as a hand holding it does, until the panel has caught up.
  const test::WindowGeometry target{at.x + dx, at.y + dy, at.width, at.height};
  const XDesktop::Deadline bound = in(kStepBound);
  bool followed = false;
  while (!followed && std::chrono::steady_clock::now() < bound) {
    desktop_.move_pointer(from_x + dx + 1, from_y + dy);
    desktop_.move_pointer(from_x + dx, from_y + dy);
    followed = desktop_.pump_until([&] { return desktop_.geometry(panel_) == target; },
                                   std::min(bound, std::chrono::steady_clock::now() + kTurnAgainAfter));
  }
  desktop_.release_primary();
  ASSERT_TRUE(followed) << "the panel did not follow a drag of its header: " << desktop_.geometry(panel_);
  // Let go, it stays: the pointer moves on and clicks a code box, and the panel is where it was dropped.
  desktop_.move_pointer(from_x + dx + 40, from_y + dy + 100);
  EXPECT_EQ(click_box_unless_moved(boxes, 3, target), target)
      << "the panel followed the pointer after a drag";
}

TEST_F(RealWindowTest, ClosingHidesThePanelAndTheWorkerRunsOn) {
  start_worker();
  wait_mapped(true);
  desktop_.wait_for_picture(panel_, drawn, in(kStartBound));
  desktop_.request_close(panel_);
  wait_mapped(false);
  EXPECT_FALSE(worker_.try_wait().has_value()) << "closing the panel ended the worker";
}

TEST_F(RealWindowTest, DemoCodeTypedIntoTheBoxesPairsAndTheScreenChanges) {
  start_worker();
  wait_mapped(true);
  const Picture next = pair_with_demo_code();
  ASSERT_FALSE(next.empty());
  // Paired for the backend too: the code is spent, so the demo's first pick is pulled by this worker. The
  // onboarding screen's checklist follows, its Continue enabled once checked.
  const Picture main = continue_past_onboarding();
  ASSERT_FALSE(main.empty());
}

// Started under umask 000: whatever the worker, its engine and its web view made for the pick is private.
TEST_F(RealWindowTest, DemoPickGoesFromPullToReceiptWithThePanelFollowing) {
  start_worker(/*open_umask=*/true);
  wait_mapped(true);
  const Picture onboarding = pair_with_demo_code();
  ASSERT_FALSE(onboarding.empty());
  const Picture main = continue_past_onboarding();
  ASSERT_FALSE(main.empty());
  snapshot(main, "main-panel");
  // A pairing shows the lock-code card at the top of the main panel until the person dismisses it.
  ASSERT_FALSE(find_cards(main, kCardMinHeight).empty()) << "no lock-code card on the main panel";

  // Pulled on pairing and filled by the stand-in engine, then held for the person on the backend.
  std::string hold_id;
  ASSERT_TRUE(desktop_.pump_until(
      [&] {
        for (const Json& hold : control_get("/control/v1/holds")) {
          if (hold.value("status", "") == "open") hold_id = hold.value("hold_id", "");
        }
        return !hold_id.empty();
      },
      in(kRoadBound)))
      << "no hold opened on the backend";

  // The held card comes in under the lock-code card, and its countdown ticks: the card keeps changing with
  // nothing else happening on the backend.
  const Picture held = desktop_.wait_for_picture(
      panel_, [](const Picture& p) { return find_cards(p, kCardMinHeight).size() == 2; }, in(kStepBound));
  const std::vector<Band> cards = find_cards(held, kCardMinHeight);
  ASSERT_EQ(cards.size(), 2u) << "no held card on the panel";
  snapshot(held, "held");
  const Band card = cards[1];
  const Picture ticked = desktop_.wait_for_picture(
      panel_,
      [&](const Picture& p) {
        const auto now = find_cards(p, kCardMinHeight);
        return now.size() == 2 && !test::same_rows(p, held, card.top, card.bottom + 1);
      },
      in(kStepBound));
  EXPECT_FALSE(test::same_rows(ticked, held, card.top, card.bottom + 1))
      << "the held card's countdown did not move";
  EXPECT_EQ(control_get("/control/v1/receipts").size(), 0u) << "submitted before the approval";

  // The person approves on their phone; the worker submits and files the receipt.
  ASSERT_TRUE(control_post("/control/v1/decide", Json{{"hold_id", hold_id}, {"status", "approved"}}));
  Json receipts;
  ASSERT_TRUE(desktop_.pump_until(
      [&] {
        receipts = control_get("/control/v1/receipts");
        return !receipts.empty();
      },
      in(kRoadBound)))
      << "no receipt reached the backend";
  ASSERT_EQ(receipts.size(), 1u);
  EXPECT_EQ(receipts[0].value("pick_id", ""), "demo-pick-1") << receipts.dump();

  // The held card goes and the lock-code card is on top again (the next demo pick waits for the account's
  // pace, minutes away).
  const Picture after = desktop_.wait_for_picture(
      panel_, [](const Picture& p) { return find_cards(p, kCardMinHeight).size() == 1; }, in(kStepBound));
  snapshot(after, "receipt");
  const std::vector<Band> left = find_cards(after, kCardMinHeight);
  ASSERT_EQ(left.size(), 1u) << "the held card stayed after the receipt";
  EXPECT_EQ(left[0].bottom - left[0].top, cards[0].bottom - cards[0].top) << "the lock-code card changed";
  expect_height_in_range("after the receipt");

  // As `find <data folder> -perm /077` would: nothing there is open to group or others.
  std::vector<std::string> open_to_others;
  const fs::path sorvin = temp_.data_dir().parent_path();
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(sorvin, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::file_status st = it->symlink_status(ec);
    if (ec || fs::is_symlink(st)) continue;
    if ((st.permissions() & (fs::perms::group_all | fs::perms::others_all)) != fs::perms::none) {
      open_to_others.push_back(it->path().string());
    }
  }
  EXPECT_TRUE(open_to_others.empty())
      << "open to group or others: " << ::testing::PrintToString(open_to_others);
}

// A tray host is on the bus before the worker starts, so its icon is a StatusNotifierItem registered there.
TEST_F(RealWindowTest, ClosedPanelComesBackWithTheTrayIconsActivation) {
  test::TrayHost host;
  ASSERT_TRUE(host.ready(30s)) << "the test tray host could not take its bus name";
  start_worker();
  wait_mapped(true);
  const auto item = host.wait_for_item(kStartBound);
  ASSERT_TRUE(item.has_value()) << "no tray item registered with the host";
  desktop_.wait_for_picture(panel_, drawn, in(kStartBound));

  desktop_.request_close(panel_);
  wait_mapped(false);
  ASSERT_TRUE(host.activate(*item));
  wait_mapped(true);
  // The same window, as it was: 360 wide, with the page drawn.
  expect_height_in_range("shown again");
  EXPECT_FALSE(desktop_.wait_for_picture(panel_, drawn, in(kStepBound)).empty());
}

TEST_F(RealWindowTest, TrayPauseKeepsTheDemoPickFromBeingFilledUntilResumed) {
  test::TrayHost host;
  ASSERT_TRUE(host.ready(30s)) << "the test tray host could not take its bus name";
  start_worker();
  wait_mapped(true);
  const auto item = host.wait_for_item(kStartBound);
  ASSERT_TRUE(item.has_value()) << "no tray item registered with the host";
  // Paused from the tray before pairing, so no pull can come first whatever the machine's speed.
  ASSERT_TRUE(host.click_menu_entry(*item, "Pause")) << "no Pause entry in the tray's menu";
  const Picture onboarding = pair_with_demo_code();
  ASSERT_FALSE(onboarding.empty());
  const Picture paused = continue_past_onboarding();
  ASSERT_FALSE(paused.empty());
  snapshot(paused, "paused");
  // Unpaused, the worker would have pulled on pairing and the engine filled at once.
  EXPECT_TRUE(control_get("/control/v1/holds").empty()) << "filled while paused";

  // Resumed from the tray: the header's pause pill changes (the tray's action pushes the state), and the pick
  // is pulled, filled and held.
  ASSERT_TRUE(host.click_menu_entry(*item, "Resume")) << "no Resume entry in the tray's menu";
  const Picture resumed = desktop_.wait_for_picture(
      panel_, [&](const Picture& p) { return !test::same_rows(p, paused, 0, kHeaderRows); }, in(kStepBound));
  EXPECT_FALSE(test::same_rows(resumed, paused, 0, kHeaderRows)) << "the header did not change on Resume";
  EXPECT_TRUE(desktop_.pump_until([&] { return !control_get("/control/v1/holds").empty(); }, in(kRoadBound)))
      << "no hold opened after the resume";
}

// A worker built for the stand-in backend keeps its credentials under a service of its own. Here the keyring
// also holds a real install's entries, and the demo's own device token, which this fresh backend has never
// issued: the demo refuses it and unpairs, deleting its own entries, and the real install's are all still
// there.
TEST_F(RealWindowTest, ADemoRunThatRefusesItsTokenLeavesARealInstallsCredentialsAlone) {
  ASSERT_NE(kWorkerService, kInstalledWorkerService) << "this build is for the stand-in backend";
  LibsecretStore keyring;
  const std::vector<std::pair<std::string, std::string>> real = {
      {std::string(kDeviceTokenAccount), "sdt_real_install"},
      {std::string(kUserSessionAccount), "rt_real_install"},
      {std::string(kLockboxKeyAccount), R"({"device_id":"real-device","sk":"00"})"},
  };
  for (const auto& [account, value] : real) {
    ASSERT_TRUE(keyring.write(kInstalledWorkerService, account, value).has_value()) << account;
  }
  const std::string real_portal = fmt::format("{}{}", kInstalledWorkerService, kPortalServiceSuffix);
  ASSERT_TRUE(
      keyring.write(real_portal, "jobs.example.com", R"({"username":"u","password":"p"})").has_value());
  // Kept with this backend's address, as a pairing with it would keep it: the worker sends it there.
  ASSERT_TRUE(keyring
                  .write(kWorkerService, kDeviceTokenAccount,
                         issued_credential_value(backend_url_, "sdt_never_issued").view())
                  .has_value());

  start_worker();
  // The refusal unpairs: the demo's token leaves the keyring, and the pairing screen shows.
  ASSERT_TRUE(desktop_.pump_until(
      [&] {
        auto token = keyring.read(kWorkerService, kDeviceTokenAccount);
        return token.has_value() && !token->has_value();
      },
      in(kRoadBound)))
      << "the refused demo token was never deleted";
  const Picture pairing = desktop_.wait_for_picture(
      panel_, [](const Picture& p) { return test::find_box_row(p, 6, 20).size() == 6; }, in(kStepBound));
  EXPECT_EQ(test::find_box_row(pairing, 6, 20).size(), 6u) << "the pairing screen did not show";

  for (const auto& [account, value] : real) {
    auto kept = keyring.read(kInstalledWorkerService, account);
    ASSERT_TRUE(kept.has_value()) << account;
    ASSERT_TRUE(kept->has_value()) << "the demo deleted the real install's " << account;
    EXPECT_EQ((*kept)->view(), value) << account;
  }
  auto portal = keyring.read(real_portal, "jobs.example.com");
  ASSERT_TRUE(portal.has_value() && portal->has_value()) << "the demo deleted a real job-site password";
}

// The run command keeps the backend's account under .run/: stopped and started again (the worker and the
// backend, as a second `scripts/run.sh`), the worker is still paired and works on new picks at once.
TEST_F(RealWindowTest, ASecondRunFindsThePairing) {
  const std::string state = (temp_.path() / "fake-backend.json").string();
  stop(backend_, false);
  start_backend({"--state", state});
  const std::string hold_id = pair_and_wait_for_the_first_hold();
  ASSERT_FALSE(hold_id.empty()) << "no hold opened in the first run";
  ASSERT_TRUE(control_post("/control/v1/decide", Json{{"hold_id", hold_id}, {"status", "approved"}}));
  ASSERT_TRUE(
      desktop_.pump_until([&] { return !control_get("/control/v1/receipts").empty(); }, in(kRoadBound)))
      << "no receipt in the first run";
  stop(worker_, true);
  stop(backend_, false);

  // At the same address, as the run command's backend always is: the pairing is kept with the address that
  // issued it.
  start_backend({"--state", state}, backend_url_.substr(backend_url_.rfind(':') + 1));
  start_worker();
  wait_mapped(true);
  // The next pick the first run pulled (or a new one) is filled and held: the stored pairing still works.
  ASSERT_TRUE(control_post("/control/v1/picks", Json{{"pick_id", "after-restart"}, {"company", "Umbrella"}}));
  EXPECT_FALSE(wait_for_open_hold("").empty()) << "the second run did not work on the next pick";
  const Picture main = desktop_.wait_for_picture(
      panel_, [](const Picture& p) { return drawn(p) && test::find_box_row(p, 6, 20).empty(); },
      in(kStepBound));
  snapshot(main, "second-run");
  EXPECT_TRUE(test::find_box_row(main, 6, 20).empty()) << "the second run asked to pair again";
  EXPECT_EQ(control_get("/control/v1/receipts").size(), 1u) << "the first run's receipt was forgotten";
}

// The README's demo past the first pick, as a newcomer walks it: the first held card seen and approved, the
// two questions the demo parks answered and handed off in the needs-you tab by clicks and typing, each ending
// in a receipt. The run's settings choose a quick pace on this computer (the account's pace does not replace
// a pace chosen here), so the next picks follow within seconds instead of minutes.
TEST_F(RealWindowTest, DemoWalkAnswersOneQuestionAndHandsTheOtherOff) {
  std::ofstream(temp_.data_dir() / "config.json")
      << R"({"api_base":")" << backend_url_ << R"(","pace_per_hour":3600,"pace_chosen_here":true})";
  test::ScopedEnv scenario{"STANDIN_ENGINE_SCENARIO", DEMO_SCENARIO};
  // The first pick is held and its card shows under the lock-code card until the person approves it.
  const std::string first_hold = pair_and_wait_for_the_first_hold();
  ASSERT_FALSE(first_hold.empty()) << "the first demo pick was never held";
  // The held card: the card under the lock-code card, with no answer box (a question's row has one).
  auto held_card = [](const Picture& p) {
    const auto cards = find_cards(p, kCardMinHeight);
    if (cards.size() < 2) return false;
    for (const Band& box : answer_boxes(p)) {
      if (box.top > cards[1].top && box.bottom < cards[1].bottom) return false;
    }
    return true;
  };
  const Picture held = desktop_.wait_for_picture(panel_, held_card, in(kStepBound));
  ASSERT_TRUE(held_card(held)) << "no held card on the panel";
  snapshot(held, "walk-held");
  ASSERT_TRUE(control_post("/control/v1/decide", Json{{"hold_id", first_hold}, {"status", "approved"}}));

  // The person approves the other plain picks on their phone as they are held; the second and third stop at
  // the demo's question and wait in the needs-you tab.
  ASSERT_TRUE(desktop_.pump_until(
      [&] {
        approve_open_holds();
        return receipt_of("demo-pick-1") && receipt_of("demo-pick-4") && receipt_of("demo-pick-5");
      },
      in(kRoadBound)))
      << "the plain demo picks did not all end in receipts: " << control_get("/control/v1/receipts").dump();

  // The lock code put away ("Got it", the outlined button of the top card), once the last held card has gone
  // and the first question's row is the card under it, so that both questions fit the panel.
  const Picture with_code = desktop_.wait_for_picture(
      panel_,
      [](const Picture& p) {
        const auto cards = find_cards(p, kCardMinHeight);
        const auto boxes = answer_boxes(p);
        const auto buttons = outlined_buttons(p);
        return cards.size() >= 2 && !boxes.empty() && boxes[0].top > cards[1].top &&
               boxes[0].bottom < cards[1].bottom && !buttons.empty() && buttons[0].bottom < cards[0].bottom;
      },
      in(kStepBound));
  snapshot(with_code, "walk-lock-code");
  const auto got_it = outlined_buttons(with_code);
  ASSERT_FALSE(got_it.empty()) << "no Got it button on the lock-code card";
  click_in_panel(got_it[0].centre_x(), got_it[0].centre_y());
  // The questions: two rows, each with its answer box and its hand-off button under it, none above them.
  auto two_rows = [](const Picture& p) {
    const auto boxes = answer_boxes(p);
    const auto buttons = outlined_buttons(p);
    return boxes.size() == 2 && buttons.size() == 2 && buttons[0].top > boxes[0].bottom;
  };
  const Picture questions = desktop_.wait_for_picture(panel_, two_rows, in(kStepBound));
  snapshot(questions, "walk-needs-you");
  ASSERT_TRUE(two_rows(questions)) << "the two demo questions are not rows of the needs-you tab";
  const auto boxes = answer_boxes(questions);

  // The first answered: clicked into, typed, Enter. Its row goes, and the pick is filled again with the
  // answer and held for approval like the first.
  click_in_panel(boxes[0].centre_x(), boxes[0].centre_y());
  desktop_.type("yes");
  desktop_.press_key("Return");
  const std::string answered_hold = wait_for_open_hold("demo-pick-2");
  ASSERT_FALSE(answered_hold.empty()) << "the answered pick was never held";
  ASSERT_TRUE(control_post("/control/v1/decide", Json{{"hold_id", answered_hold}, {"status", "approved"}}));
  ASSERT_TRUE(desktop_.pump_until([&] { return receipt_of("demo-pick-2").has_value(); }, in(kRoadBound)))
      << "no receipt for the answered pick";
  EXPECT_EQ(receipt_of("demo-pick-2")->value("outcome", ""), "submitted_confirmed");

  // The other handed off: "I'll do it myself" under its answer box. The pick comes back as a hand-off: filled
  // and left open for the person, its receipt says so, and its row no longer asks the question.
  // Once the answered pick's held card has gone, the question's row is the top card again.
  const Picture before_handoff = desktop_.wait_for_picture(
      panel_,
      [](const Picture& p) {
        const auto cards = find_cards(p, kCardMinHeight);
        const auto boxes = answer_boxes(p);
        return boxes.size() == 1 && !cards.empty() && boxes[0].bottom < cards[0].bottom &&
               button_under(p, boxes[0]).has_value();
      },
      in(kStepBound));
  const auto last = answer_boxes(before_handoff);
  ASSERT_EQ(last.size(), 1u) << "the answered row stayed";
  const auto hand_off = button_under(before_handoff, last[0]);
  ASSERT_TRUE(hand_off.has_value()) << "no hand-off button under the question";
  snapshot(before_handoff, "walk-one-question");
  click_in_panel(hand_off->centre_x(), hand_off->centre_y());
  ASSERT_TRUE(desktop_.pump_until([&] { return receipt_of("demo-pick-3").has_value(); }, in(kRoadBound)))
      << "the handed-off pick never came back as a hand-off";
  EXPECT_EQ(receipt_of("demo-pick-3")->value("outcome", ""), "handed_off");
  // Filled, the row says the job is ready on this computer, with "Show it" (an outlined button) in place of
  // the question and its answer box.
  auto ready_row = [](const Picture& p) {
    return answer_boxes(p).empty() && outlined_buttons(p).size() == 1;
  };
  const Picture handed_off = desktop_.wait_for_picture(panel_, ready_row, in(kStepBound));
  snapshot(handed_off, "walk-handed-off");
  EXPECT_TRUE(ready_row(handed_off)) << "the handed-off row does not show the job ready on this computer";
  EXPECT_EQ(control_get("/control/v1/receipts").size(), 5u) << "every demo pick ends in one receipt";
}

}  // namespace
}  // namespace sorvin
