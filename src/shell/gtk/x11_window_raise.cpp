/*
 * Finds a window for a given process id and asks the window manager to bring it to the front. One
 * call opens a display connection, interns the atoms, collects the window ids, turns each id into
 * a plain TopLevelWindow record and leaves the choice to find_browser_window, which sees only
 * those records. A window can vanish between two requests, so a failed property read counts as an
 * absent property and does not end the search. Nothing is kept between calls but the display's
 * name.
 */
#include "shell/gtk/x11_window_raise.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <memory>

namespace sorvin::shell {
namespace {

struct DisplayCloser {
  void operator()(Display* d) const { XCloseDisplay(d); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

struct XFreeDeleter {
  void operator()(void* p) const {
    if (p != nullptr) XFree(p);
  }
};

// The 32-bit items of a window's property (held as longs by Xlib); empty when absent or of another type.
std::vector<unsigned long> long_items(Display* d, Window w, Atom property, Atom type) {
  Atom actual_type = None;
  int actual_format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* raw = nullptr;
  // The length counts 32-bit units, so at most 4096 items are read; a longer list is cut there
  // without an error.
  const int status = XGetWindowProperty(d, w, property, 0, 4096, False, type, &actual_type, &actual_format,
                                        &count, &after, &raw);
  std::unique_ptr<unsigned char, XFreeDeleter> data(raw);
  // Only format 32 may be read as longs: Xlib hands out items of format 8 or 16 as chars or
  // shorts, and the cast below would run past their end.
  if (status != Success || actual_type != type || actual_format != 32 || raw == nullptr) return {};
  const auto* items = reinterpret_cast<const unsigned long*>(raw);
  return std::vector<unsigned long>(items, items + count);
}

// Tries _NET_WM_NAME first and falls back to WM_NAME, which XFetchName reads, for windows that set
// only the older property. An empty UTF-8 name falls through to it as well.
bool has_title(Display* d, Window w, Atom net_wm_name, Atom utf8_string) {
  Atom actual_type = None;
  int actual_format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* raw = nullptr;
  const int status = XGetWindowProperty(d, w, net_wm_name, 0, 1024, False, utf8_string, &actual_type,
                                        &actual_format, &count, &after, &raw);
  std::unique_ptr<unsigned char, XFreeDeleter> data(raw);
  if (status == Success && actual_type == utf8_string && count > 0) return true;
  char* name = nullptr;
  const bool fetched = XFetchName(d, w, &name) != 0;
  std::unique_ptr<char, XFreeDeleter> held(name);
  return fetched && name != nullptr && name[0] != '\0';
}

// Interned once per call and shared by every describe, since looking up an atom can cost a round
// trip to the server.
struct Atoms {
  Atom client_list_stacking, client_list, wm_pid, net_wm_name, utf8_string, wm_state, net_wm_state,
      net_wm_state_hidden, active_window;
  explicit Atoms(Display* d)
      : client_list_stacking(XInternAtom(d, "_NET_CLIENT_LIST_STACKING", False)),
        client_list(XInternAtom(d, "_NET_CLIENT_LIST", False)),
        wm_pid(XInternAtom(d, "_NET_WM_PID", False)),
        net_wm_name(XInternAtom(d, "_NET_WM_NAME", False)),
        utf8_string(XInternAtom(d, "UTF8_STRING", False)),
        wm_state(XInternAtom(d, "WM_STATE", False)),
        net_wm_state(XInternAtom(d, "_NET_WM_STATE", False)),
        net_wm_state_hidden(XInternAtom(d, "_NET_WM_STATE_HIDDEN", False)),
        active_window(XInternAtom(d, "_NET_ACTIVE_WINDOW", False)) {}
};

// The managed top-level windows, top of the stacking order first; without a window manager's lists, the
// root's children.
std::vector<Window> top_level_order(Display* d, Window root, const Atoms& a) {
  std::vector<unsigned long> ids = long_items(d, root, a.client_list_stacking, XA_WINDOW);
  if (!ids.empty()) {
    std::reverse(ids.begin(), ids.end());  // listed bottom to top
    return {ids.begin(), ids.end()};
  }
  // EWMH keeps this list in the order the windows were first mapped, not stacked, so it is not
  // reversed.
  ids = long_items(d, root, a.client_list, XA_WINDOW);
  if (!ids.empty()) return {ids.begin(), ids.end()};
  Window root_out = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (XQueryTree(d, root, &root_out, &parent, &children, &count) == 0) return {};
  std::unique_ptr<Window, XFreeDeleter> held(children);
  std::vector<Window> out(children, children + count);
  std::reverse(out.begin(), out.end());  // listed bottom to top
  return out;
}

TopLevelWindow describe(Display* d, Window w, const Atoms& a) {
  TopLevelWindow t;
  t.id = w;
  // Where a long has 64 bits it can hold more than a pid's 32; such a value is ignored, not cut
  // down to some other process's id.
  if (auto pid = long_items(d, w, a.wm_pid, XA_CARDINAL); !pid.empty() && pid[0] <= 0xffffffffUL)
    t.pid = static_cast<std::uint32_t>(pid[0]);
  Window owner = 0;
  t.owned = XGetTransientForHint(d, w, &owner) != 0 && owner != 0;
  t.titled = has_title(d, w, a.net_wm_name, a.utf8_string);
  const auto wm_state = long_items(d, w, a.wm_state, a.wm_state);
  const auto net_state = long_items(d, w, a.net_wm_state, XA_ATOM);
  // Either sign is enough: ICCCM's WM_STATE or the EWMH hidden state.
  t.minimised = (!wm_state.empty() && wm_state[0] == IconicState) ||
                std::find(net_state.begin(), net_state.end(), a.net_wm_state_hidden) != net_state.end();
  XWindowAttributes attrs{};
  const bool viewable = XGetWindowAttributes(d, w, &attrs) != 0 && attrs.map_state == IsViewable;
  // A minimised window is usually unmapped and so not viewable; counting it as visible keeps it
  // apart from windows that are simply not shown.
  t.visible = viewable || t.minimised;
  return t;
}

}  // namespace

X11WindowRaiser::X11WindowRaiser(std::optional<std::string> display_name)
    : display_name_(std::move(display_name)) {}

bool X11WindowRaiser::raise_process_window(std::uint32_t pid) {
  DisplayPtr display(XOpenDisplay(display_name_ ? display_name_->c_str() : nullptr));
  if (!display) return false;
  Display* d = display.get();
  const Window root = DefaultRootWindow(d);
  const Atoms atoms(d);
  std::vector<TopLevelWindow> windows;
  for (Window w : top_level_order(d, root, atoms)) windows.push_back(describe(d, w, atoms));
  const auto chosen = find_browser_window(windows, pid);
  if (!chosen) return false;
  const auto target = static_cast<Window>(chosen->id);
  // Mapping an iconic window asks the window manager to restore it (ICCCM); the activation then raises it.
  if (chosen->minimised) XMapWindow(d, target);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = target;
  event.xclient.message_type = atoms.active_window;
  event.xclient.format = 32;
  event.xclient.data.l[0] = 2;  // the request comes from a tool acting for the person, like a pager
  event.xclient.data.l[1] = CurrentTime;
  event.xclient.data.l[2] = 0;
  // The event goes to the root window with these masks because that is where a window manager
  // listens; the window to activate is named inside the event.
  const Status sent = XSendEvent(d, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
  XSync(d, False);
  // True means that the request was sent, not that the window manager obeyed it.
  return sent != 0;
}

}  // namespace sorvin::shell
