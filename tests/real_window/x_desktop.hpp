// The virtual desktop as a person and a window manager meet it: top-level windows appearing and mapping,
// their size and properties, what they show, and real pointer and key input (the X server's test extension,
// the same input a person's devices give). Only X requests: nothing reaches into the program under test.
#pragma once

#include <X11/Xlib.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace sorvin::test {

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
  int luminance() const { return (299 * r + 587 * g + 114 * b) / 1000; }
  friend bool operator==(const Rgb&, const Rgb&) = default;
};

// A picture of a window, row by row.
struct Picture {
  int width = 0;
  int height = 0;
  std::vector<Rgb> pixels;

  const Rgb& at(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x]; }
  bool empty() const { return pixels.empty(); }
  // Writes an 8-bit RGB PNG; false when the file cannot be written.
  bool save_png(const std::filesystem::path& path) const;
  friend bool operator==(const Picture&, const Picture&) = default;
};

// Whether two pictures show the same rows [top, bottom).
bool same_rows(const Picture& a, const Picture& b, int top, int bottom);

// A filled control found on a picture: a band of rows where one kind of pixel spans most of the width.
struct Band {
  int top = 0, bottom = 0, left = 0, right = 0;  // inclusive
  int centre_x() const { return (left + right) / 2; }
  int centre_y() const { return (top + bottom) / 2; }
};

// The widest band of dark pixels (a primary button) spanning at least `min_width` pixels, lowest first when
// several match; none when there is no such band.
std::optional<Band> find_dark_band(const Picture& picture, int min_width);
// The first row of `count` boxes of light, non-white fill side by side (code boxes), each at least
// `min_width` wide; the boxes' bands, left to right.
std::vector<Band> find_box_row(const Picture& picture, int count, int min_width);

// The cards stacked on a panel, top to bottom: bands at least `min_height` rows tall where each row has
// light, non-white fill (a card's padding) both near its left and near its right, at least half the width
// apart, so text inside a card does not split it.
std::vector<Band> find_cards(const Picture& picture, int min_height);

// The white boxes and buttons inside the cards of a panel, top to bottom: the bands of rows where a run of
// white at least `min_width` wide lies inside a card's fill.
std::vector<Band> find_white_boxes(const Picture& picture, int card_min_height, int min_width);

// The outlined buttons inside the cards of a panel, top to bottom: a dark border line at least `min_width`
// wide with the next such line a button's height below it.
std::vector<Band> find_outlined_buttons(const Picture& picture, int card_min_height, int min_width);

// Which of `boxes` carries the blue focus ring (none when none does); `scale`: the window's scale factor, by
// which the ring is wider and further out.
std::optional<std::size_t> focused_box(const Picture& picture, const std::vector<Band>& boxes, int scale = 1);

struct WindowGeometry {
  int x = 0, y = 0, width = 0, height = 0;
  friend bool operator==(const WindowGeometry&, const WindowGeometry&) = default;
  friend std::ostream& operator<<(std::ostream& out, const WindowGeometry& g) {
    return out << g.width << "x" << g.height << " at " << g.x << ", " << g.y;
  }
};

class XDesktop {
 public:
  using Deadline = std::chrono::steady_clock::time_point;

  // Opens the display named by DISPLAY and starts following the root window's children.
  XDesktop();
  ~XDesktop();
  XDesktop(const XDesktop&) = delete;
  XDesktop& operator=(const XDesktop&) = delete;

  bool connected() const { return display_ != nullptr; }

  // What happened to one top-level window so far, in the order the X server reported it.
  struct History {
    Window window = 0;
    std::vector<int> events;                 // CreateNotify, MapNotify, UnmapNotify, ConfigureNotify
    std::vector<WindowGeometry> geometries;  // the window's geometry after each of `events`
    bool mapped = false;
    WindowGeometry geometry;
  };

  // Handles the X events that arrive until `done` holds or `deadline` passes (waiting on the connection, not
  // sleeping); true when `done` held.
  bool pump_until(const std::function<bool()>& done, Deadline deadline);
  // The top-level window whose title is `title`, once it exists (mapped or not).
  std::optional<Window> wait_for_window(const std::string& title, Deadline deadline);
  const History* history(Window window) const;

  WindowGeometry geometry(Window window);
  bool viewable(Window window);
  // Whether a window manager has said it runs (the root's _NET_SUPPORTING_WM_CHECK).
  bool window_manager_running();
  // Whether a notification area (an older panel's tray, which embeds status icons) owns the screen's tray.
  bool notification_area_running();
  std::vector<std::string> atom_list_property(Window window, const char* property);
  // The Motif hints' decorations field; none when the window sets no such hints.
  std::optional<long> motif_decorations(Window window);

  Picture capture(Window window);
  // Waits until the window's picture, settled (the same on two looks in a row, fully painted), satisfies
  // `accept`; the last picture taken (empty when none was).
  Picture wait_for_picture(Window window, const std::function<bool(const Picture&)>& accept,
                           Deadline deadline);

  void click(int root_x, int root_y);
  // The pointer's parts of a click, for a tap or a drag: moved with its buttons as they are, the primary
  // button pressed or released where the pointer is.
  void move_pointer(int root_x, int root_y);
  void press_primary();
  void release_primary();
  // The screen's size, physical pixels.
  WindowGeometry screen();
  // Turns the pointer's wheel `notches` steps down over that point of the screen.
  void scroll_down(int root_x, int root_y, int notches);
  // Types digits and plain keys as key presses.
  void type(const std::string& text);
  // Presses and releases one key named by its keysym ("Return", "Tab").
  void press_key(const char* keysym_name);
  // The close a window manager sends when the person closes the window.
  void request_close(Window window);

 private:
  void handle(const XEvent& event);
  std::string title_of(Window window);

  Display* display_ = nullptr;
  Window root_ = 0;
  std::vector<History> windows_;
};

}  // namespace sorvin::test
