/*
 * Splits placement into geometry that runs at once and work that waits. Window events reach
 * PanelPlacement, which handles a close or a change of scale directly and leaves the delayed save
 * and the delayed log line to spawned tasks. Each move cancels the save pending in the shared
 * PositionSave before installing its own, so a run of quick moves normally ends in one store call.
 * The free functions keep no state: window, clock and deadline come in as arguments.
 */
#include "panel/panel_placement.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "logging/log.hpp"
#include "state/app.hpp"

namespace sorvin {

namespace {

// Saturates at the 32-bit limits, where a bare cast would wrap to an unrelated coordinate.
std::int32_t to_i32(std::int64_t v) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(),
                                                            std::numeric_limits<std::int32_t>::max()));
}

// One axis: as far as it must go to stay inside [start + margin, start + extent - size - margin], the low end
// winning when the panel does not fit. Computed wide so no edge value overflows.
std::int32_t clamp_axis(std::int32_t pos, std::int32_t start, std::uint32_t extent, std::uint32_t size) {
  // With start 0, extent 1920 and size 360, high is 1552, so a position of 1700 becomes 1552. The
  // start may be negative, hence the signed 64-bit sum.
  const std::int64_t high = std::int64_t{start} + extent - size - kPanelMargin;
  const std::int64_t low = std::int64_t{start} + kPanelMargin;
  // The max comes last so that low wins: size 2000 in extent 1920 gives high -88 and low 8, hence
  // 8. std::clamp would be undefined with its bounds crossed like this.
  return to_i32(std::max(low, std::min<std::int64_t>(pos, high)));
}

}  // namespace

void keep_panel_on_screen(shell::Window& panel) {
  auto monitor = panel.current_monitor();
  // Two separate cases: the query failed, or it succeeded and named no monitor.
  if (!monitor || !monitor->has_value()) return;
  const shell::PhysicalRect area = (*monitor)->work_area;
  auto position = panel.outer_position();
  auto size = panel.outer_size();
  if (!position || !size) return;

  const std::int32_t x = clamp_axis(position->x, area.x, area.width, size->width);
  const std::int32_t y = clamp_axis(position->y, area.y, area.height, size->height);
  if (x == position->x && y == position->y) return;
  log::info(kLogRoot, "panel was off-screen at ({}, {}); moved to ({}, {})", position->x, position->y, x, y);
  (void)panel.set_position({x, y});
}

void save_panel_position_later(Clock& clock, SteadyTime deadline, const StorePanelPosition& store,
                               shell::PhysicalPosition position, std::stop_token stop) {
  // The second check catches a stop that arrives just as the wait ends.
  if (!clock.sleep_until(deadline, stop) || stop.stop_requested()) return;
  store(position, stop);
}

void log_scale_change(Clock& clock, SteadyTime deadline, shell::Window& window, double scale_factor,
                      std::stop_token stop) {
  if (!clock.sleep_until(deadline, stop)) return;
  const shell::PhysicalSize outer = window.outer_size().value_or(shell::PhysicalSize{0, 0});
  log::info(kLogRoot, "scale_changed: factor={} outer={}x{}", scale_factor, outer.width, outer.height);
}

// A null `position_save` is replaced by a new one, so the other methods lock position_save_
// without checking it.
PanelPlacement::PanelPlacement(shell::Shell& shell, Spawner& spawner, Clock& clock, const Timings& timings,
                               StorePanelPosition store, const std::atomic<std::uint32_t>& panel_height,
                               std::shared_ptr<PositionSave> position_save)
    : shell_(shell),
      spawner_(spawner),
      clock_(clock),
      timings_(timings),
      store_(std::move(store)),
      panel_height_(panel_height),
      position_save_(position_save ? std::move(position_save) : std::make_shared<PositionSave>()) {}

// Only requests the stop and does not wait: the task holds its own copies of the store and stop
// source and never touches this object.
PanelPlacement::~PanelPlacement() {
  std::lock_guard lock(position_save_->mu);
  if (position_save_->pending) position_save_->pending->request_stop();
}

void PanelPlacement::on_main_window_event(const std::shared_ptr<shell::Window>& window,
                                          shell::WindowEvent& event) {
  if (!window) return;
  if (auto* close = std::get_if<shell::CloseRequested>(&event)) {
    // Any window: it lives on in the tray, and the program keeps running.
    close->prevent_close();
    (void)window->hide();
    return;
  }
  // Closes are handled above for every window; from here on, another window's move must not
  // overwrite the panel's saved position.
  if (window->label() != shell::kMainWindowLabel) return;
  if (auto* moved = std::get_if<shell::Moved>(&event)) {
    on_moved(moved->position);
  } else if (auto* scale = std::get_if<shell::ScaleFactorChanged>(&event)) {
    on_scale_changed(window, scale->scale_factor);
  }
}

void PanelPlacement::on_moved(shell::PhysicalPosition position) {
  // The wait counts from the move, not from when the task's thread gets going.
  const SteadyTime deadline = clock_.steady_now() + timings_.panel_position_save_delay;
  // Copies of a stop_source share one stop state, so stopping the copy kept in `pending` also
  // stops the task holding the other.
  std::stop_source cancel;
  {
    std::lock_guard lock(position_save_->mu);
    if (position_save_->pending) position_save_->pending->request_stop();
    position_save_->pending = cancel;
  }
  spawner_.spawn("panel-position",
                 [&clock = clock_, store = store_, position, deadline, cancel](std::stop_token own) {
                   // Stopping the spawner (shutdown) cancels it as well as a later move does.
                   std::stop_source linked = cancel;
                   // Runs at once if `own` is already stopped. It must stay in scope through the
                   // save, since its destruction ends the forwarding.
                   std::stop_callback forward(own, [linked]() mutable { linked.request_stop(); });
                   save_panel_position_later(clock, deadline, store, position, linked.get_token());
                 });
}

std::optional<std::uint32_t> panel_room(shell::Window& panel) {
  auto monitor = panel.current_monitor();
  auto scale = panel.scale_factor();
  // Written as !(x > 0) so that NaN is rejected along with zero and negatives before the division.
  if (!monitor || !monitor->has_value() || !scale || !(*scale > 0)) return std::nullopt;
  const std::int64_t physical = std::int64_t{(*monitor)->work_area.height} - 2 * kPanelMargin;
  // Truncation keeps the result within the room: a work area 1040 high leaves 1024, and at scale
  // 1.5 that gives 682.
  const auto logical = static_cast<std::int64_t>(static_cast<double>(physical) / *scale);
  return static_cast<std::uint32_t>(
      std::clamp<std::int64_t>(logical, 1, std::numeric_limits<std::uint32_t>::max()));
}

std::uint32_t fit_panel_height(shell::Window& panel, std::uint32_t height) {
  const std::optional<std::uint32_t> room = panel_room(panel);
  return room ? std::min(height, *room) : height;
}

std::uint32_t size_panel(shell::Window& panel, std::uint32_t height) {
  const std::uint32_t fitted = fit_panel_height(panel, height);
  (void)panel.set_size({kPanelWidth, fitted});
  // Must follow the resize, because it reads the window's outer size to find the furthest allowed
  // position.
  keep_panel_on_screen(panel);
  return fitted;
}

void PanelPlacement::on_scale_changed(const std::shared_ptr<shell::Window>& window, double scale_factor) {
  const std::uint32_t height = panel_height_.load(std::memory_order_relaxed);
  if (auto panel = shell::main_window(shell_)) {
    size_panel(*panel, height);
  }
  (void)shell_.emit("panel-remeasure", Json(nullptr));
  const SteadyTime deadline = clock_.steady_now() + timings_.panel_scale_log_delay;
  // The task shares ownership of the window, so the reference passed on stays valid through the
  // wait.
  spawner_.spawn("scale-log", [&clock = clock_, window, scale_factor, deadline](std::stop_token stop) {
    log_scale_change(clock, deadline, *window, scale_factor, stop);
  });
}

std::unique_ptr<PanelPlacement> make_panel_placement(App& app, shell::Shell& shell, Spawner& spawner,
                                                     Clock& clock, const Timings& timings) {
  // The store is copied into save tasks and refers to `app`, so `app` must outlive them.
  StorePanelPosition store = [&app](shell::PhysicalPosition position, std::stop_token stop) {
    store_panel_position(app, position, std::move(stop));
  };
  return std::make_unique<PanelPlacement>(shell, spawner, clock, timings, std::move(store), app.panel_height,
                                          app.position_save);
}

}  // namespace sorvin
