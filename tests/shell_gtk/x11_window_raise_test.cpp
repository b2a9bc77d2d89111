// The X11 window raiser on the virtual X server, with the test playing the window manager: which window of a
// process it picks from the manager's stacking list, that a minimised one is mapped again, and the
// `_NET_ACTIVE_WINDOW` request the manager receives.
#include "shell/gtk/x11_window_raise.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "shell/gtk/gtk_shell.hpp"
#include "shell/window_raise.hpp"

// Xlib's macros (None, Status, Bool) must come after every C++ header.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace sorvin::shell {
namespace {

constexpr unsigned long kBrowserPid = 4242;

TEST(FindBrowserWindow, TakesTheFirstVisibleUnownedTitledWindowOfTheProcess) {
  const std::vector<TopLevelWindow> windows = {
      {1, 7u, true, false, true, false},    // another process
      {2, 42u, false, false, true, false},  // hidden
      {3, 42u, true, true, true, false},    // a dialog
      {4, 42u, true, false, false, false},  // untitled
      {5, std::nullopt, true, false, true, false},
      {6, 42u, true, false, true, true},  // minimised counts as visible
      {7, 42u, true, false, true, false},
  };
  auto chosen = find_browser_window(windows, 42);
  ASSERT_TRUE(chosen.has_value());
  EXPECT_EQ(chosen->id, 6u);
  EXPECT_FALSE(find_browser_window(windows, 99).has_value());
  EXPECT_FALSE(find_browser_window({windows.begin(), windows.begin() + 5}, 42).has_value());
}

class X11WindowRaiserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(open_gtk_display()) << "no display (run under with-display.sh)";
    browser_ = XOpenDisplay(nullptr);
    manager_ = XOpenDisplay(nullptr);
    ASSERT_NE(browser_, nullptr);
    ASSERT_NE(manager_, nullptr);
    root_ = DefaultRootWindow(browser_);
  }
  void TearDown() override {
    if (browser_ != nullptr) XCloseDisplay(browser_);
    if (manager_ != nullptr) XCloseDisplay(manager_);
  }

  ::Window make_window(unsigned long pid, const char* title, bool mapped) {
    ::Window w = XCreateSimpleWindow(browser_, root_, 0, 0, 100, 100, 0, 0, 0);
    XChangeProperty(browser_, w, XInternAtom(browser_, "_NET_WM_PID", False), XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<unsigned char*>(&pid), 1);
    if (title != nullptr) XStoreName(browser_, w, title);
    if (mapped) XMapWindow(browser_, w);
    return w;
  }
  void set_iconic(::Window w) {
    Atom wm_state = XInternAtom(browser_, "WM_STATE", False);
    long state[2] = {IconicState, 0};
    XChangeProperty(browser_, w, wm_state, wm_state, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(state), 2);
  }
  // The manager's stacking list, bottom to top.
  void set_stacking(std::vector<::Window> bottom_to_top) {
    std::vector<long> ids(bottom_to_top.begin(), bottom_to_top.end());
    XChangeProperty(browser_, root_, XInternAtom(browser_, "_NET_CLIENT_LIST_STACKING", False), XA_WINDOW, 32,
                    PropModeReplace, reinterpret_cast<unsigned char*>(ids.data()),
                    static_cast<int>(ids.size()));
    XSync(browser_, False);
  }
  // Everything the manager received since it started managing, in order.
  std::vector<XEvent> manager_events() {
    XSync(manager_, False);
    std::vector<XEvent> out;
    while (XPending(manager_) > 0) {
      XEvent e;
      XNextEvent(manager_, &e);
      out.push_back(e);
    }
    return out;
  }

  Display* browser_ = nullptr;
  Display* manager_ = nullptr;
  ::Window root_ = 0;
};

TEST_F(X11WindowRaiserTest, TheBrowsersMainWindowIsRestoredAndActivated) {
  const ::Window main = make_window(kBrowserPid, "Apply - Acme", false);
  set_iconic(main);
  const ::Window untitled = make_window(kBrowserPid, nullptr, true);
  const ::Window dialog = make_window(kBrowserPid, "Save as", true);
  XSetTransientForHint(browser_, dialog, main);
  const ::Window other = make_window(7, "Mail", true);
  set_stacking({main, untitled, dialog, other});
  // From here on the test is the window manager: map requests and activations come to it.
  XSelectInput(manager_, DefaultRootWindow(manager_), SubstructureRedirectMask);
  XSync(manager_, False);

  X11WindowRaiser raiser;
  EXPECT_TRUE(raiser.raise_process_window(kBrowserPid));

  const Atom active = XInternAtom(manager_, "_NET_ACTIVE_WINDOW", False);
  bool map_requested = false;
  bool activated = false;
  for (const XEvent& e : manager_events()) {
    if (e.type == MapRequest && e.xmaprequest.window == main) map_requested = true;
    if (e.type == ClientMessage && e.xclient.message_type == active) {
      EXPECT_EQ(e.xclient.window, main);
      EXPECT_EQ(e.xclient.data.l[0], 2);
      EXPECT_TRUE(map_requested) << "restored before it is activated";
      activated = true;
    }
  }
  EXPECT_TRUE(activated);

  // A process with no window of its own is not raised.
  EXPECT_FALSE(raiser.raise_process_window(99));
  for (const XEvent& e : manager_events()) EXPECT_NE(e.type, ClientMessage);
}

}  // namespace
}  // namespace sorvin::shell
