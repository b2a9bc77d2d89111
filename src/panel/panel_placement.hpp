// Keeps the panel window usable and where the person put it: a close hides it, a move is saved to the
// settings once the panel comes to rest, a change of display scale resizes it to its fixed logical width and
// asks the page to measure itself again, and whenever the program shows or resizes it, it is pulled back
// inside the work area of its monitor.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "common/clock.hpp"
#include "common/threads.hpp"
#include "common/timings.hpp"
#include "shell/shell.hpp"
#include "state/position_save.hpp"

namespace sorvin {

// The panel's fixed width, logical pixels.
inline constexpr std::uint32_t kPanelWidth = 360;
// The gap kept between the panel and each edge of its monitor's work area, physical pixels.
inline constexpr std::int32_t kPanelMargin = 8;

// Stores `position` as the saved panel position in the shared state's settings and writes the settings file,
// under the shared state's lock. Contract: it waits for that lock only until `stop` is requested (then it
// returns without writing); once it holds the lock it completes the write whatever `stop` says.
using StorePanelPosition = std::function<void(shell::PhysicalPosition position, std::stop_token stop)>;

// Moves `panel` inside the work area of its monitor, `kPanelMargin` from each edge; a panel larger than the
// work area goes to the area's top-left corner plus the margin. Logs when it moves it. Failures of the window
// queries leave the panel where it is.
void keep_panel_on_screen(shell::Window& panel);

// The tallest the panel may be, logical pixels: its monitor's work area less the margin above and below, at
// the window's scale (at least 1); none when the monitor or the scale cannot be read.
std::optional<std::uint32_t> panel_room(shell::Window& panel);

// `height` (logical pixels) cut to the panel's room, when that can be read: the page scrolls inside the rest.
std::uint32_t fit_panel_height(shell::Window& panel, std::uint32_t height);

// Sizes the panel to kPanelWidth by `height` logical pixels cut to its room (a failure is ignored), then
// keeps it on screen. Returns the height it was given.
std::uint32_t size_panel(shell::Window& panel, std::uint32_t height);

// The body of the pending position save: waits until `deadline` (500 ms after the move), then stores the
// position. `stop` cancels it during the wait, or while `store` waits for the lock.
void save_panel_position_later(Clock& clock, SteadyTime deadline, const StorePanelPosition& store,
                               shell::PhysicalPosition position, std::stop_token stop);

// The body of the short scale-change thread: waits until `deadline`, then logs the factor and the window's
// outer size (0x0 when it cannot be read).
void log_scale_change(Clock& clock, SteadyTime deadline, shell::Window& window, double scale_factor,
                      std::stop_token stop);

// The window-event handler. `clock` and `spawner` must outlive the tasks it starts; `panel_height` (logical
// pixels, changed by the panel's height command) must outlive this.
class PanelPlacement {
 public:
  PanelPlacement(shell::Shell& shell, Spawner& spawner, Clock& clock, const Timings& timings,
                 StorePanelPosition store, const std::atomic<std::uint32_t>& panel_height,
                 std::shared_ptr<PositionSave> position_save = nullptr);
  // Cancels a save still waiting.
  ~PanelPlacement();
  PanelPlacement(const PanelPlacement&) = delete;
  PanelPlacement& operator=(const PanelPlacement&) = delete;

  // Runs on the event-loop thread for every window's events.
  void on_main_window_event(const std::shared_ptr<shell::Window>& window, shell::WindowEvent& event);

 private:
  void on_moved(shell::PhysicalPosition position);
  void on_scale_changed(const std::shared_ptr<shell::Window>& window, double scale_factor);

  shell::Shell& shell_;
  Spawner& spawner_;
  Clock& clock_;
  const Timings timings_;
  const StorePanelPosition store_;
  const std::atomic<std::uint32_t>& panel_height_;

  // The one save that may be waiting.
  const std::shared_ptr<PositionSave> position_save_;
};

class App;

// The window-event handler wired to this App: the position store, the panel height and the pending save.
std::unique_ptr<PanelPlacement> make_panel_placement(App& app, shell::Shell& shell, Spawner& spawner,
                                                     Clock& clock, const Timings& timings);

}  // namespace sorvin
