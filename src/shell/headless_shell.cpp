/*
 * Runs the shell's interface without a display: windows, monitors and trays are plain values in
 * memory, and setters change those values where a window system would act. The shell and its
 * windows meet in one Core, which owns the windows, while each window points back weakly and
 * answers with an error once the Core has gone. The Core's mutex guards the windows' geometry and
 * the event handler, and is released before a handler is called. Moves, posted tasks, exits and
 * restarts go through the Core's event loop, which run() drives; an exit or restart the loop does
 * not accept is carried out directly.
 */
#include "shell/headless_shell.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <utility>

#include "logging/log.hpp"
#include "shell/event_loop.hpp"
#include "shell/log_target.hpp"
#include "shell/menu_model.hpp"
#include "shell/process.hpp"

namespace sorvin::shell {

namespace {

// The edge is exclusive: x 0 and width 1920 give 1920, the first column outside. The sum is made
// in 64 bits because a position near the 32-bit limit plus a width would overflow.
std::int64_t right_of(const PhysicalRect& r) {
  return std::int64_t{r.x} + r.width;
}
std::int64_t bottom_of(const PhysicalRect& r) {
  return std::int64_t{r.y} + r.height;
}

// The shared area in pixels. For 1920x1080 at (0, 0) and 800x600 at (1800, 900), w is 1920 - 1800
// = 120 and h is 1080 - 900 = 180, which gives 21600.
std::int64_t overlap(const PhysicalRect& a, const PhysicalRect& b) {
  const std::int64_t w = std::min(right_of(a), right_of(b)) - std::max<std::int64_t>(a.x, b.x);
  const std::int64_t h = std::min(bottom_of(a), bottom_of(b)) - std::max<std::int64_t>(a.y, b.y);
  // Both sides are tested because two negative ones, from rectangles apart in both directions,
  // would multiply to a positive area.
  return (w > 0 && h > 0) ? w * h : 0;
}

// Squared distance between the two rectangles' nearest points (0 when they touch or overlap).
std::int64_t distance2(const PhysicalRect& a, const PhysicalRect& b) {
  // At most one of the two gaps is positive, depending on which side b lies; 0 wins when the spans
  // meet. A right edge at 1920 and a left edge at 2000 give dx = 80.
  const std::int64_t dx =
      std::max<std::int64_t>({0, std::int64_t{b.x} - right_of(a), std::int64_t{a.x} - right_of(b)});
  const std::int64_t dy =
      std::max<std::int64_t>({0, std::int64_t{b.y} - bottom_of(a), std::int64_t{a.y} - bottom_of(b)});
  return dx * dx + dy * dy;
}

// Centring is computed in 64 bits and may leave the 32-bit range; the result then stops at the
// nearest limit and does not wrap to the other side.
std::int32_t clamp_i32(std::int64_t v) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(),
                                                            std::numeric_limits<std::int32_t>::max()));
}

// Keeps the tray's spec without showing it. It has a mutex of its own, so changing a tray never
// waits for the shell's; id() needs no lock because the id does not change after construction.
class HeadlessTray final : public TrayIcon {
 public:
  explicit HeadlessTray(TraySpec spec) : spec_(std::move(spec)) {}
  std::string id() const override { return spec_.id; }
  ShellStatus set_icon(RgbaImage icon) override {
    // A rejected picture leaves the previous one in place.
    if (auto ok = check_tray_icon(icon); !ok) return ok;
    std::lock_guard lock(mu_);
    spec_.icon = std::move(icon);
    return {};
  }
  ShellStatus set_tooltip(std::string tooltip) override {
    std::lock_guard lock(mu_);
    spec_.tooltip = std::move(tooltip);
    return {};
  }

 private:
  std::mutex mu_;
  TraySpec spec_;
};

}  // namespace

// Picks the monitor that shares the most area with the rectangle, or the nearest one when none
// overlaps. Both comparisons are strict, so the earlier monitor in the list wins a tie. The result
// is empty only when there are no monitors or none lies at a distance below the 64-bit maximum.
std::optional<Monitor> monitor_for_rect(const std::vector<Monitor>& monitors, const PhysicalRect& rect) {
  const Monitor* best = nullptr;
  std::int64_t best_overlap = 0;
  for (const auto& m : monitors) {
    const std::int64_t o = overlap(m.bounds, rect);
    if (o > best_overlap) {
      best_overlap = o;
      best = &m;
    }
  }
  if (!best) {
    std::int64_t best_distance = std::numeric_limits<std::int64_t>::max();
    for (const auto& m : monitors) {
      const std::int64_t d = distance2(m.bounds, rect);
      if (d < best_distance) {
        best_distance = d;
        best = &m;
      }
    }
  }
  if (!best) return std::nullopt;
  return *best;
}

// Scales each side and rounds to the nearest pixel, halves upwards: 333 at scale 1.5 is 499.5 and
// becomes 500.
PhysicalSize to_physical(LogicalSize size, double scale) {
  auto scaled = [scale](std::uint32_t v) {
    const double p = std::round(static_cast<double>(v) * scale);
    // Written as a negation so that NaN, for which every comparison is false, also ends as 0 along
    // with negative values.
    if (!(p >= 0)) return std::uint32_t{0};
    // Converting a double beyond the target's range is undefined in C++, so large results stop at
    // the maximum before the cast.
    return p >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())
               ? std::numeric_limits<std::uint32_t>::max()
               : static_cast<std::uint32_t>(p);
  };
  return PhysicalSize{scaled(size.width), scaled(size.height)};
}

class HeadlessWindow;

// State shared by the shell and its windows. The resource directory and the two process functions
// are set in the shell's constructor and read without the mutex; the loop is also called without
// it.
struct HeadlessShell::Core {
  mutable std::mutex mu;
  std::vector<Monitor> monitors;
  std::vector<std::shared_ptr<HeadlessWindow>> windows;
  WindowEventHandler window_handler;
  CommandHandler command_handler;
  std::optional<std::filesystem::path> resource_dir;
  std::function<void()> relaunch;
  std::function<void(int)> exit_process;
  std::vector<std::shared_ptr<TrayIcon>> trays;
  EventLoop loop;
};

// Must be held by a shared_ptr, as the Core does: set_position takes a weak pointer to the window
// for its queued event.
class HeadlessWindow final : public Window, public std::enable_shared_from_this<HeadlessWindow> {
 public:
  HeadlessWindow(std::weak_ptr<HeadlessShell::Core> core, std::string label, LogicalSize size,
                 PhysicalPosition position)
      : core_(std::move(core)), label_(std::move(label)), size_(size), position_(position) {}

  std::string label() const override { return label_; }

  // Nothing is ever on screen without a display: the window never counts as visible, so nothing that
  // serves a visible panel (the needs-you refresh) runs for it.
  ShellStatus show() override {
    // Changes nothing, but still reports an error once the Core has gone.
    return with_state([] {});
  }
  ShellStatus hide() override {
    return with_state([&] { focused_ = false; });
  }
  ShellStatus set_focus() override {
    return with_state([&] { focused_ = true; });
  }
  ShellResult<bool> is_visible() const override {
    auto core = core_.lock();
    if (!core) return std::unexpected(gone());
    return false;
  }

  ShellStatus set_position(PhysicalPosition position) override {
    auto core = core_.lock();
    if (!core) return std::unexpected(gone());
    {
      std::lock_guard lock(core->mu);
      // An unchanged position sends no event, so a handler that sets the position it was just told
      // does not start an endless round of moves.
      if (position_ == position) return {};
      position_ = position;
    }
    // As a window system would, report the move through the loop (the loop may have ended: nothing to tell).
    std::weak_ptr<HeadlessWindow> self = weak_from_this();
    (void)core->loop.post([weak_core = core_, self, position] {
      // The task holds only weak pointers: the Core owns the loop, and a strong one waiting in its
      // queue would keep the Core alive through itself.
      auto c = weak_core.lock();
      auto w = self.lock();
      if (!c || !w) return;
      WindowEventHandler handler;
      {
        std::lock_guard lock(c->mu);
        // Copied under the lock and called after it is released, because the handler may call
        // window methods that lock the same mutex, which is not recursive.
        handler = c->window_handler;
      }
      if (!handler) return;
      // Carries the position of the call that queued it; two moves made before the loop gets to
      // them give two events, each with its own position.
      WindowEvent event{Moved{position}};
      handler(w, event);
    });
    return {};
  }

  ShellStatus set_size(LogicalSize size) override {
    return with_state([&] { size_ = size; });
  }

  ShellResult<PhysicalPosition> outer_position() const override {
    auto core = core_.lock();
    if (!core) return std::unexpected(gone());
    std::lock_guard lock(core->mu);
    return position_;
  }
  ShellResult<PhysicalSize> outer_size() const override {
    auto core = core_.lock();
    if (!core) return std::unexpected(gone());
    std::lock_guard lock(core->mu);
    // There is no frame to add: 400x300 on a monitor of scale 2 is 800x600.
    return to_physical(size_, scale_locked(*core));
  }
  ShellResult<std::optional<Monitor>> current_monitor() const override {
    auto core = core_.lock();
    if (!core) return std::unexpected(gone());
    std::lock_guard lock(core->mu);
    return monitor_locked(*core);
  }
  ShellResult<double> scale_factor() const override {
    auto core = core_.lock();
    if (!core) return std::unexpected(gone());
    std::lock_guard lock(core->mu);
    return scale_locked(*core);
  }

 private:
  static ShellError gone() { return ShellError{"the shell has gone"}; }

  // Runs f with the Core's mutex held, so f must not call a window method that locks it again. The
  // shared pointer is declared before the lock and so outlives it: the mutex is released before
  // the Core can be destroyed.
  template <class F>
  ShellStatus with_state(F&& f) {
    auto core = core_.lock();
    if (!core) return std::unexpected(gone());
    std::lock_guard lock(core->mu);
    f();
    return {};
  }

  // Which monitor the window is on decides its scale, and the scale its outer size: find the monitor from the
  // window's logical size at scale 1 first.
  std::optional<Monitor> monitor_locked(const HeadlessShell::Core& core) const {
    // With monitors side by side meeting at x 1920, a window 400 wide at x 1600 lies 320 on the
    // first and 80 on the second, so the first is chosen, even if its scale of 2 then makes the
    // window reach 2400.
    const PhysicalSize approx = to_physical(size_, 1.0);
    return monitor_for_rect(core.monitors,
                            PhysicalRect{position_.x, position_.y, approx.width, approx.height});
  }
  double scale_locked(const HeadlessShell::Core& core) const {
    auto m = monitor_locked(core);
    // Without monitors the scale is 1. The caller must hold the mutex.
    return m ? m->scale_factor : 1.0;
  }

  const std::weak_ptr<HeadlessShell::Core> core_;
  const std::string label_;
  // Guarded by the core's mutex.
  LogicalSize size_;
  PhysicalPosition position_;
  bool focused_ = false;
};

Monitor headless_default_monitor() {
  const PhysicalRect screen{0, 0, 1920, 1080};
  return Monitor{"headless", screen, screen, 1.0};
}

HeadlessShell::HeadlessShell() : HeadlessShell(HeadlessShellOptions{}) {}

HeadlessShell::HeadlessShell(HeadlessShellOptions options) : core_(std::make_shared<Core>()) {
  core_->monitors = std::move(options.monitors);
  core_->resource_dir = options.resource_dir;
  if (!core_->resource_dir) {
    if (auto exe = current_executable()) core_->resource_dir = exe->parent_path();
  }
  core_->relaunch = std::move(options.relaunch);
  if (!core_->relaunch) {
    // The program's path and arguments are read now, not when the restart comes. A failed start is
    // only logged, so the exit that follows a restart request still happens.
    core_->relaunch = [exe = current_executable().value_or("/proc/self/exe"), args = current_launch_args()] {
      if (auto pid = spawn_program(exe, args); !pid) {
        log::error(kShellLogTarget, "could not start the program again: {}", pid.error());
      }
    };
  }
  core_->exit_process = std::move(options.exit_process);
  if (!core_->exit_process) {
    core_->exit_process = [](int code) {
      // _exit runs no exit handlers or static destructors, so the log has to be flushed by hand
      // first.
      log::flush();
      _exit(code);
    };
  }
  for (auto& w : options.windows) {
    PhysicalPosition position{0, 0};
    if (w.position) {
      position = *w.position;
    } else if (!core_->monitors.empty()) {
      // A window without a position is centred in the first monitor's work area: 400x600 in
      // 1920x1080 at scale 1 lands at (760, 240). A window wider than the area gets a position
      // left of it, such as -40 for 2000. With no monitors it stays at (0, 0).
      const PhysicalRect& area = core_->monitors.front().work_area;
      const PhysicalSize outer = to_physical(w.size, core_->monitors.front().scale_factor);
      position = PhysicalPosition{clamp_i32(area.x + (std::int64_t{area.width} - outer.width) / 2),
                                  clamp_i32(area.y + (std::int64_t{area.height} - outer.height) / 2)};
    }
    core_->windows.push_back(std::make_shared<HeadlessWindow>(core_, std::move(w.label), w.size, position));
  }
}

HeadlessShell::~HeadlessShell() = default;

// Returns the first window with this label, or null when there is none.
std::shared_ptr<Window> HeadlessShell::window(std::string_view label) const {
  std::lock_guard lock(core_->mu);
  for (const auto& w : core_->windows) {
    if (w->label() == label) return w;
  }
  return nullptr;
}

ShellResult<std::vector<Monitor>> HeadlessShell::monitors() const {
  std::lock_guard lock(core_->mu);
  return core_->monitors;
}

ShellStatus HeadlessShell::emit(std::string_view, const Json&) {
  // No webview: the event has no listener, which is not an error.
  return {};
}

ShellStatus HeadlessShell::emit_text(std::string_view, std::string) {
  return {};
}

std::optional<std::filesystem::path> HeadlessShell::resource_dir() const {
  return core_->resource_dir;
}

void HeadlessShell::set_window_event_handler(WindowEventHandler handler) {
  std::lock_guard lock(core_->mu);
  core_->window_handler = std::move(handler);
}

void HeadlessShell::set_command_handler(CommandHandler handler) {
  std::lock_guard lock(core_->mu);
  core_->command_handler = std::move(handler);
}

ShellResult<std::shared_ptr<MenuItem>> HeadlessShell::build_menu_item(std::string id, std::string text,
                                                                      bool enabled) {
  if (id.empty()) return std::unexpected(ShellError{"a menu item needs an id"});
  return make_plain_menu_item(std::move(id), std::move(text), enabled);
}

ShellResult<std::shared_ptr<Menu>> HeadlessShell::build_menu(std::vector<std::shared_ptr<MenuItem>> items) {
  for (const auto& item : items) {
    if (!item) return std::unexpected(ShellError{"a menu item is missing"});
  }
  return make_plain_menu(std::move(items));
}

// The Core keeps a reference too, so the tray lives on after the caller drops its own.
ShellResult<std::shared_ptr<TrayIcon>> HeadlessShell::build_tray(TraySpec spec) {
  if (auto ok = check_tray_icon(spec.icon); !ok) return std::unexpected(ok.error());
  auto tray = std::make_shared<HeadlessTray>(std::move(spec));
  std::lock_guard lock(core_->mu);
  core_->trays.push_back(tray);
  return tray;
}

ShellStatus HeadlessShell::post(std::function<void()> task) {
  return core_->loop.post(std::move(task));
}

// An accepted request leaves the exit to the loop. Otherwise the process function ends the program
// here; the last return is reached only when that function itself returns.
ShellStatus HeadlessShell::request_exit(int code) {
  if (core_->loop.request_exit(code)) return {};
  core_->exit_process(code);
  return {};
}

ShellStatus HeadlessShell::request_restart() {
  if (core_->loop.request_exit(kRestartExitCode)) return {};
  // The new program is started first, since exit_process may not return.
  core_->relaunch();
  core_->exit_process(0);
  return {};
}

// Passes no exit code and has no direct fallback: the loop's answer goes back to the caller.
ShellStatus HeadlessShell::request_exit_from_system() {
  return core_->loop.request_exit(std::nullopt);
}

int HeadlessShell::run(RunEventHandler handler) {
  const int code = core_->loop.run(handler);
  // The restart code stays inside the program: the new process is started after the loop has
  // ended, and the caller gets 0. An exit requested with that same code would be taken for a
  // restart too.
  if (code != kRestartExitCode) return code;
  core_->relaunch();
  return 0;
}

}  // namespace sorvin::shell
