/*
 * Works an X display the way a person at the screen does: it watches windows come and go, looks at
 * pixels, and fakes mouse and key input through XTest. handle() turns events from the root into a
 * history per top-level window, and pump_until() is the loop that feeds it, so histories advance
 * only while a wait is running. capture() copies a window's area off the screen,
 * wait_for_picture() repeats that until a settled image is accepted or time runs out, and the
 * find_ functions locate buttons, cards and boxes in a picture by colour.
 */
#include "real_window/x_desktop.hpp"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <poll.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <string_view>

namespace sorvin::test {
namespace {

using namespace std::chrono_literals;

// Pictures are taken this often while waiting for one to change: a person looking at the screen.
constexpr auto kLookEvery = 100ms;

// PNG stores integers most significant byte first whatever the host's order: 300 becomes 00 00 01
// 2c.
void put_u32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}

void put_chunk(std::string& out, std::string_view type, const std::string& data) {
  // The length counts the data alone, while the checksum covers type and data, which is why the
  // two are joined in body.
  put_u32(out, static_cast<std::uint32_t>(data.size()));
  std::string body(type);
  body += data;
  out += body;
  put_u32(out, static_cast<std::uint32_t>(
                   crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
}

bool light_fill(const Rgb& p) {
  // White is left out so that a white box inside a tinted card is not taken for the card's fill.
  // All three channels must pass 250: (251, 251, 251) is white, (250, 251, 251) is not.
  const bool white = p.r > 250 && p.g > 250 && p.b > 250;
  return !white && p.luminance() > 200;
}

// A window grown but not yet repainted shows black rows (there is no compositor); no screen of the panel
// has a whole black row.
bool complete(const Picture& picture) {
  for (int y = 0; y < picture.height; ++y) {
    bool black = true;
    for (int x = 0; x < picture.width && black; ++x) black = picture.at(x, y) == Rgb{};
    if (black) return false;
  }
  return true;
}

// Windows of other clients come and go between two requests about them; such a request failing is expected.
int ignore_x_error(Display*, XErrorEvent*) {
  // Returning at all is what matters: Xlib's default handler would exit the process. Callers see
  // the failure through the request's own result instead.
  return 0;
}

}  // namespace

bool Picture::save_png(const std::filesystem::path& path) const {
  std::string raw;
  // A filter byte plus three bytes a pixel for each row: a 2 by 2 picture takes 2 * (1 + 6) = 14
  // bytes.
  raw.reserve(static_cast<std::size_t>(height) * (1 + 3 * static_cast<std::size_t>(width)));
  for (int y = 0; y < height; ++y) {
    raw.push_back('\0');  // no filter
    for (int x = 0; x < width; ++x) {
      const Rgb& p = at(x, y);
      raw.push_back(static_cast<char>(p.r));
      raw.push_back(static_cast<char>(p.g));
      raw.push_back(static_cast<char>(p.b));
    }
  }
  // compressBound gives the worst case, so the buffer is large enough; compress then overwrites
  // packed_size with the length used.
  uLongf packed_size = compressBound(static_cast<uLong>(raw.size()));
  std::string packed(packed_size, '\0');
  if (compress(reinterpret_cast<Bytef*>(packed.data()), &packed_size,
               reinterpret_cast<const Bytef*>(raw.data()), static_cast<uLong>(raw.size())) != Z_OK) {
    return false;
  }
  packed.resize(packed_size);
  std::string png("\x89PNG\r\n\x1a\n", 8);
  std::string header;
  put_u32(header, static_cast<std::uint32_t>(width));
  put_u32(header, static_cast<std::uint32_t>(height));
  // The explicit length keeps the zero bytes, at which a plain C string would end.
  header += std::string("\x08\x02\x00\x00\x00", 5);  // 8 bits, RGB, deflate, no filter, no interlace
  put_chunk(png, "IHDR", header);
  put_chunk(png, "IDAT", packed);
  put_chunk(png, "IEND", {});
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(png.data(), static_cast<std::streamsize>(png.size()));
  return static_cast<bool>(file);
}

bool same_rows(const Picture& a, const Picture& b, int top, int bottom) {
  // bottom is exclusive, and the heights may differ as long as both pictures reach it. At width
  // 100, top 2 and bottom 5 compare pixels 200 to 499.
  if (a.width != b.width || a.height < bottom || b.height < bottom) return false;
  const auto from = static_cast<std::ptrdiff_t>(top) * a.width;
  const auto to = static_cast<std::ptrdiff_t>(bottom) * a.width;
  return std::equal(a.pixels.begin() + from, a.pixels.begin() + to, b.pixels.begin() + from);
}

// Picks the widest band of consecutive rows that each hold a long enough dark run; between equally
// wide bands the lower one wins through the >= in close_band.
std::optional<Band> find_dark_band(const Picture& picture, int min_width) {
  std::optional<Band> found;
  std::optional<Band> current;
  auto close_band = [&] {
    if (current && (!found || current->right - current->left >= found->right - found->left)) found = current;
    current.reset();
  };
  for (int y = 0; y < picture.height; ++y) {
    // The longest run of dark pixels on this row.
    int best_left = 0, best_len = 0, run_left = 0, run_len = 0;
    for (int x = 0; x < picture.width; ++x) {
      // A filled button's dark grey, not the black of a part not drawn yet.
      const int luminance = picture.at(x, y).luminance();
      if (luminance >= 25 && luminance < 90) {
        if (run_len == 0) run_left = x;
        if (++run_len > best_len) {
          best_len = run_len;
          best_left = run_left;
        }
      } else {
        run_len = 0;
      }
    }
    // A button sits inside the panel, with a margin on both sides.
    if (best_len >= min_width && best_left > 0 && best_left + best_len < picture.width) {
      if (!current) current = Band{y, y, best_left, best_left + best_len - 1};
      current->bottom = y;
      current->left = std::min(current->left, best_left);
      current->right = std::max(current->right, best_left + best_len - 1);
    } else {
      close_band();
    }
  }
  // A band that reaches the last row has no row after it to close it.
  close_band();
  return found;
}

// Takes the first row from the top with exactly count runs of light fill of at least min_width,
// and returns them left to right; empty when no row fits. count has to be at least 1, since the
// first box is used to measure the height.
std::vector<Band> find_box_row(const Picture& picture, int count, int min_width) {
  for (int y = 0; y < picture.height; ++y) {
    std::vector<Band> boxes;
    int run_left = -1;
    // Goes one step past the last column, so that a run reaching the right edge is closed too. A
    // run from 10 to 49 closes at x = 50 with width 40.
    for (int x = 0; x <= picture.width; ++x) {
      const bool fill = x < picture.width && light_fill(picture.at(x, y));
      if (fill && run_left < 0) run_left = x;
      if (!fill && run_left >= 0) {
        if (x - run_left >= min_width) boxes.push_back(Band{y, y, run_left, x - 1});
        run_left = -1;
      }
    }
    if (static_cast<int>(boxes.size()) != count) continue;
    // The boxes' height: as far down as the first box's centre column keeps its fill.
    const int column = boxes.front().centre_x();
    int bottom = y;
    while (bottom + 1 < picture.height && light_fill(picture.at(column, bottom + 1))) ++bottom;
    for (Band& box : boxes) box.bottom = bottom;
    return boxes;
  }
  return {};
}

std::vector<Band> find_cards(const Picture& picture, int min_height) {
  constexpr int kPadding = 8;  // a card's fill beside its text, narrower than its real padding
  // The outermost stretches of fill at least kPadding wide on one row: a row of a card when they are half
  // the panel apart.
  auto card_row = [&](int y, int& left, int& right) {
    // Only the outer ends matter, so text or white boxes between them do not break the row. In a
    // width of 300, stretches at 10 to 19 and 280 to 289 give 289 - 10 = 279, above the 150
    // needed.
    left = -1;
    right = -1;
    int run_left = -1;
    for (int x = 0; x <= picture.width; ++x) {
      const bool fill = x < picture.width && light_fill(picture.at(x, y));
      if (fill && run_left < 0) run_left = x;
      if (!fill && run_left >= 0) {
        if (x - run_left >= kPadding) {
          if (left < 0) left = run_left;
          right = x - 1;
        }
        run_left = -1;
      }
    }
    return left >= 0 && right - left >= picture.width / 2;
  };
  std::vector<Band> cards;
  std::optional<Band> current;
  auto close_card = [&] {
    // Both edges are inclusive, hence the + 1: rows 10 to 49 make 40.
    if (current && current->bottom - current->top + 1 >= min_height) cards.push_back(*current);
    current.reset();
  };
  for (int y = 0; y < picture.height; ++y) {
    int left = 0, right = 0;
    if (!card_row(y, left, right)) {
      close_card();
      continue;
    }
    if (!current) current = Band{y, y, left, right};
    current->bottom = y;
    current->left = std::min(current->left, left);
    current->right = std::max(current->right, right);
  }
  close_card();
  return cards;
}

namespace {

// The longest run of pixels `pick` takes on row `y` between `left` and `right` (inclusive).
struct Run {
  int left = 0;
  int length = 0;
};
// Length 0 means no pixel was taken; of equally long runs the leftmost is kept.
Run longest_run(const Picture& picture, int y, int left, int right,
                const std::function<bool(const Rgb&)>& pick) {
  Run best;
  Run current;
  for (int x = left; x <= right; ++x) {
    if (!pick(picture.at(x, y))) {
      current.length = 0;
      continue;
    }
    if (current.length++ == 0) current.left = x;
    if (current.length > best.length) best = current;
  }
  return best;
}

}  // namespace

std::vector<Band> find_white_boxes(const Picture& picture, int card_min_height, int min_width) {
  // A line of text across a box splits its white rows: bands this close, one over the other, are one box.
  constexpr int kTextLine = 18;
  auto white = [](const Rgb& p) { return p.r > 250 && p.g > 250 && p.b > 250; };
  std::vector<Band> boxes;
  for (const Band& card : find_cards(picture, card_min_height)) {
    // Merging looks back no further than this, so a box at the foot of one card is not joined to
    // one at the head of the next.
    const std::size_t first_of_card = boxes.size();
    std::optional<Band> box;
    auto close_box = [&] {
      if (!box) return;
      Band* last = boxes.size() > first_of_card ? &boxes.back() : nullptr;
      // With the last box ending on row 40, a band starting at 58 joins it and one starting at 59
      // is a new box. Their columns have to overlap as well.
      if (last != nullptr && box->top - last->bottom <= kTextLine && box->left <= last->right &&
          last->left <= box->right) {
        last->bottom = box->bottom;
        last->left = std::min(last->left, box->left);
        last->right = std::max(last->right, box->right);
      } else {
        boxes.push_back(*box);
      }
      box.reset();
    };
    for (int y = card.top; y <= card.bottom; ++y) {
      // The longest run of white strictly inside the card's fill on this row.
      const Run run = longest_run(picture, y, card.left + 1, card.right - 1, white);
      // The scan ends at card.right - 1, and a run that gets there is turned down: with a card up
      // to 289, a run of 89 from 200 gives 289, which is not below it.
      const bool inside = run.length >= min_width && run.left + run.length < card.right;
      // The sides come from the band's first row; the rows after it only move the bottom.
      if (inside && !box) box = Band{y, y, run.left, run.left + run.length - 1};
      if (inside) box->bottom = y;
      if (!inside) close_box();
    }
    close_box();
  }
  return boxes;
}

std::vector<Band> find_outlined_buttons(const Picture& picture, int card_min_height, int min_width) {
  // A button this tall at most: a top border line pairs with the next line below it within this reach.
  constexpr int kButtonReach = 48;
  auto dark = [](const Rgb& p) { return p.luminance() < 120; };
  std::vector<Band> buttons;
  for (const Band& card : find_cards(picture, card_min_height)) {
    std::vector<Band> lines;  // border lines: runs of rows whose longest dark run is at least min_width
    for (int y = card.top; y <= card.bottom; ++y) {
      const Run run = longest_run(picture, y, card.left, card.right, dark);
      if (run.length < min_width) continue;
      // Adjacent rows are one thick line, which keeps the sides of its first row.
      if (!lines.empty() && lines.back().bottom == y - 1) {
        lines.back().bottom = y;
      } else {
        lines.push_back(Band{y, y, run.left, run.left + run.length - 1});
      }
    }
    // A top line and the bottom line under it make a button.
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
      const Band& top = lines[i];
      const Band& bottom = lines[i + 1];
      // A top line ending on row 100 pairs with one starting on 148 but not on 149. A line left
      // without a partner is passed over, and the next one is tried as a top.
      if (bottom.top - top.bottom > kButtonReach || bottom.left > top.right || top.left > bottom.right)
        continue;
      buttons.push_back(
          Band{top.top, bottom.bottom, std::min(top.left, bottom.left), std::max(top.right, bottom.right)});
      // Skips the bottom line just used, so it cannot serve as the next button's top: four lines
      // can give the pairs 0-1 and 2-3.
      ++i;
    }
  }
  return buttons;
}

// Counts bluish pixels in each box grown by the ring's reach and clipped to the picture, and takes
// the box with the most; on a tie the earlier box stays.
std::optional<std::size_t> focused_box(const Picture& picture, const std::vector<Band>& boxes, int scale) {
  const int kRing = 4 * scale;  // the ring's reach outside the box's fill
  std::optional<std::size_t> focused;
  int best = 0;
  for (std::size_t i = 0; i < boxes.size(); ++i) {
    const Band& box = boxes[i];
    int blue = 0;
    for (int y = std::max(0, box.top - kRing); y <= std::min(picture.height - 1, box.bottom + kRing); ++y) {
      for (int x = std::max(0, box.left - kRing); x <= std::min(picture.width - 1, box.right + kRing); ++x) {
        const Rgb& p = picture.at(x, y);
        // Blue has to beat red by more than 40, so greys and white, with equal channels, never
        // count. The sum is an int and cannot wrap at 255.
        if (p.b > p.r + 40) ++blue;
      }
    }
    if (blue > best) {
      best = blue;
      focused = i;
    }
  }
  // A ring is a line around the whole box, not a few stray pixels of text.
  return best >= 40 * scale ? focused : std::nullopt;
}

XDesktop::XDesktop() {
  display_ = XOpenDisplay(nullptr);
  if (display_ == nullptr) return;
  XSetErrorHandler(ignore_x_error);
  root_ = DefaultRootWindow(display_);
  // Reports top-level windows from now on, so those that exist already get no history. The sync
  // makes sure the server has the selection before the constructor returns, so a program started
  // afterwards is not missed.
  XSelectInput(display_, root_, SubstructureNotifyMask);
  XSync(display_, False);
}

XDesktop::~XDesktop() {
  if (display_ != nullptr) XCloseDisplay(display_);
}

void XDesktop::handle(const XEvent& event) {
  Window window = 0;
  switch (event.type) {
    case CreateNotify:
      if (event.xcreatewindow.parent != root_) return;
      window = event.xcreatewindow.window;
      break;
    case MapNotify:
      window = event.xmap.window;
      break;
    case UnmapNotify:
      window = event.xunmap.window;
      break;
    case ConfigureNotify:
      window = event.xconfigure.window;
      break;
    case DestroyNotify:
      std::erase_if(windows_, [&](const History& h) { return h.window == event.xdestroywindow.window; });
      return;
    default:
      return;
  }
  auto it =
      std::find_if(windows_.begin(), windows_.end(), [&](const History& h) { return h.window == window; });
  if (it == windows_.end()) {
    // An unknown window was there before the watch began or was created under another parent.
    if (event.type != CreateNotify) return;
    windows_.push_back(History{window, {}, {}, false, {}});
    it = windows_.end() - 1;
    it->geometry = WindowGeometry{event.xcreatewindow.x, event.xcreatewindow.y, event.xcreatewindow.width,
                                  event.xcreatewindow.height};
  }
  it->events.push_back(event.type);
  if (event.type == MapNotify) it->mapped = true;
  if (event.type == UnmapNotify) it->mapped = false;
  if (event.type == ConfigureNotify) {
    it->geometry = WindowGeometry{event.xconfigure.x, event.xconfigure.y, event.xconfigure.width,
                                  event.xconfigure.height};
  }
  // Pushed once for each recorded event, so geometries[i] is the window's geometry after
  // events[i].
  it->geometries.push_back(it->geometry);
}

bool XDesktop::pump_until(const std::function<bool()>& done, Deadline deadline) {
  for (;;) {
    // XPending also flushes queued requests before it answers 0. Events are handled before done()
    // looks, and done() is asked once even when the deadline has already passed.
    while (XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      handle(event);
    }
    if (done()) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    // Woken by the next event; the bound only lets a condition that no X event signals be looked at again.
    pollfd fd{ConnectionNumber(display_), POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    ::poll(&fd, 1, static_cast<int>(std::min<std::chrono::milliseconds>(left, kLookEvery).count()));
  }
}

std::string XDesktop::title_of(Window window) {
  char* name = nullptr;
  std::string title;
  if (XFetchName(display_, window, &name) != 0 && name != nullptr) {
    title = name;
    XFree(name);
  }
  return title;
}

std::optional<Window> XDesktop::wait_for_window(const std::string& title, Deadline deadline) {
  std::optional<Window> found;
  pump_until(
      [&] {
        // Titles are read afresh on each pass, since a program may set one after creating the
        // window and no event for that is selected here. The oldest window comes first, and it
        // need not be mapped.
        for (const History& h : windows_) {
          if (title_of(h.window) == title) {
            found = h.window;
            return true;
          }
        }
        return false;
      },
      deadline);
  return found;
}

const XDesktop::History* XDesktop::history(Window window) const {
  auto it =
      std::find_if(windows_.begin(), windows_.end(), [&](const History& h) { return h.window == window; });
  // Points into windows_, which handle() grows and erases from, so use it before events are pumped
  // again.
  return it == windows_.end() ? nullptr : &*it;
}

WindowGeometry XDesktop::geometry(Window window) {
  XWindowAttributes attributes{};
  if (XGetWindowAttributes(display_, window, &attributes) == 0) return {};
  int x = 0, y = 0;
  Window child = 0;
  // The attributes place the window relative to its parent, which may be a window manager's frame:
  // at (4, 24) in a frame at (100, 100) it is at (104, 124) on the root.
  XTranslateCoordinates(display_, window, root_, 0, 0, &x, &y, &child);
  return WindowGeometry{x, y, attributes.width, attributes.height};
}

bool XDesktop::viewable(Window window) {
  XWindowAttributes attributes{};
  return XGetWindowAttributes(display_, window, &attributes) != 0 && attributes.map_state == IsViewable;
}

bool XDesktop::notification_area_running() {
  // The tray manager of screen 0 owns this selection while it runs, so an owner means there is a
  // notification area.
  return XGetSelectionOwner(display_, XInternAtom(display_, "_NET_SYSTEM_TRAY_S0", False)) != None;
}

bool XDesktop::window_manager_running() {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  // A missing property still returns Success, with a count of 0, so the count decides.
  const bool found =
      XGetWindowProperty(display_, root_, XInternAtom(display_, "_NET_SUPPORTING_WM_CHECK", False), 0, 1,
                         False, XA_WINDOW, &type, &format, &count, &after, &data) == Success &&
      count == 1;
  if (data != nullptr) XFree(data);
  return found;
}

std::vector<std::string> XDesktop::atom_list_property(Window window, const char* property) {
  std::vector<std::string> names;
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display_, window, XInternAtom(display_, property, False), 0, 1024, False, XA_ATOM,
                         &type, &format, &count, &after, &data) != Success) {
    return names;
  }
  if (type == XA_ATOM && format == 32) {
    // Xlib hands over 32-bit items as an array of long, also where long is 64 bits wide, so Atom
    // is the right element type.
    const auto* atoms = reinterpret_cast<const Atom*>(data);
    for (unsigned long i = 0; i < count; ++i) {
      char* name = XGetAtomName(display_, atoms[i]);
      if (name != nullptr) {
        names.emplace_back(name);
        XFree(name);
      }
    }
  }
  if (data != nullptr) XFree(data);
  return names;
}

std::optional<long> XDesktop::motif_decorations(Window window) {
  const Atom hints_atom = XInternAtom(display_, "_MOTIF_WM_HINTS", False);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display_, window, hints_atom, 0, 5, False, hints_atom, &type, &format, &count,
                         &after, &data) != Success) {
    return std::nullopt;
  }
  std::optional<long> decorations;
  // flags, functions, decorations, input mode, status; bit 1 of flags says the decorations are set.
  if (data != nullptr && format == 32 && count >= 3) {
    const auto* fields = reinterpret_cast<const long*>(data);
    // Flags 2 with decorations 0 returns 0, a request for no frame; with the bit clear the result
    // is empty, so the two can be told apart.
    if ((fields[0] & 2) != 0) decorations = fields[2];
  }
  if (data != nullptr) XFree(data);
  return decorations;
}

// Anything lying over the window is in the picture too. The result is empty when the window is
// gone, is not viewable or reaches outside the screen, where XGetImage fails.
Picture XDesktop::capture(Window window) {
  Picture picture;
  const WindowGeometry g = geometry(window);
  if (g.width <= 0 || g.height <= 0 || !viewable(window)) return picture;
  // From the root, as the screen shows it.
  XImage* image = XGetImage(display_, root_, g.x, g.y, static_cast<unsigned>(g.width),
                            static_cast<unsigned>(g.height), AllPlanes, ZPixmap);
  if (image == nullptr) return picture;
  picture.width = g.width;
  picture.height = g.height;
  picture.pixels.reserve(static_cast<std::size_t>(g.width) * g.height);
  for (int y = 0; y < g.height; ++y) {
    for (int x = 0; x < g.width; ++x) {
      // Expects red in bits 16 to 23, green in 8 to 15 and blue in 0 to 7: 0x3366cc gives 0x33,
      // 0x66, 0xcc.
      const unsigned long p = XGetPixel(image, x, y);
      picture.pixels.push_back(Rgb{static_cast<std::uint8_t>((p >> 16) & 0xff),
                                   static_cast<std::uint8_t>((p >> 8) & 0xff),
                                   static_cast<std::uint8_t>(p & 0xff)});
    }
  }
  XDestroyImage(image);
  return picture;
}

Picture XDesktop::wait_for_picture(Window window, const std::function<bool(const Picture&)>& accept,
                                   Deadline deadline) {
  // Starts empty, so at least two captures are needed before one can be accepted.
  Picture last;
  for (;;) {
    Picture now = capture(window);
    // Only a settled screen counts (the same twice in a row), as a person waits for a repaint to finish.
    const bool settled = !now.empty() && now == last && complete(now);
    last = std::move(now);
    if (settled && accept(last)) return last;
    // On timeout the last picture is returned whether or not accept would take it, so callers have
    // to check it again.
    if (std::chrono::steady_clock::now() >= deadline) return last;
    // A repaint sends no X event to another client; look again shortly, handling what arrived meanwhile.
    pump_until([] { return false; }, std::min(deadline, std::chrono::steady_clock::now() + kLookEvery));
  }
}

void XDesktop::click(int root_x, int root_y) {
  // Screen -1 means the one the pointer is on. The sync below waits for the server to process the
  // input, not for the program to react.
  XTestFakeMotionEvent(display_, -1, root_x, root_y, CurrentTime);
  XTestFakeButtonEvent(display_, 1, True, CurrentTime);
  XTestFakeButtonEvent(display_, 1, False, CurrentTime);
  XSync(display_, False);
}

void XDesktop::move_pointer(int root_x, int root_y) {
  XTestFakeMotionEvent(display_, -1, root_x, root_y, CurrentTime);
  XSync(display_, False);
}

// The button stays down until release_primary(); move_pointer() in between makes a drag.
void XDesktop::press_primary() {
  XTestFakeButtonEvent(display_, 1, True, CurrentTime);
  XSync(display_, False);
}

void XDesktop::release_primary() {
  XTestFakeButtonEvent(display_, 1, False, CurrentTime);
  XSync(display_, False);
}

WindowGeometry XDesktop::screen() {
  const int number = DefaultScreen(display_);
  return WindowGeometry{0, 0, DisplayWidth(display_, number), DisplayHeight(display_, number)};
}

void XDesktop::scroll_down(int root_x, int root_y, int notches) {
  XTestFakeMotionEvent(display_, -1, root_x, root_y, CurrentTime);
  XSync(display_, False);
  for (int i = 0; i < notches; ++i) {
    // Button 5 is the wheel turned down; one press and release is one notch.
    XTestFakeButtonEvent(display_, 5, True, CurrentTime);
    XTestFakeButtonEvent(display_, 5, False, CurrentTime);
    XSync(display_, False);
  }
}

void XDesktop::type(const std::string& text) {
  for (char c : text) {
    const std::array<char, 2> name{c, '\0'};
    // Letters and digits are their own keysym names, whereas a space or punctuation mark has a
    // spelled-out name and cannot be looked up this way. No Shift is pressed, so text should be
    // lower-case letters and digits.
    const KeySym sym = XStringToKeysym(name.data());
    const KeyCode code = XKeysymToKeycode(display_, sym);
    if (code == 0) continue;
    XTestFakeKeyEvent(display_, code, True, CurrentTime);
    XTestFakeKeyEvent(display_, code, False, CurrentTime);
    XSync(display_, False);
  }
}

void XDesktop::press_key(const char* keysym_name) {
  const KeyCode code = XKeysymToKeycode(display_, XStringToKeysym(keysym_name));
  if (code == 0) return;
  XTestFakeKeyEvent(display_, code, True, CurrentTime);
  XTestFakeKeyEvent(display_, code, False, CurrentTime);
  XSync(display_, False);
}

// Asks as a window manager's close button does; the program decides what to do, so the window may
// still be there on return.
void XDesktop::request_close(Window window) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  // With an empty event mask the message goes to the client that created the window.
  XSendEvent(display_, window, False, NoEventMask, &event);
  XSync(display_, False);
}

}  // namespace sorvin::test
