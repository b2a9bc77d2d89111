// App: the one handle every command and background task holds, built once at start-up and never replaced.
// It owns the shared state and the other shared cells, each behind its own lock:
//
//   state         AppState (the one state lock; see app_state.hpp for its rules)
//   pool          the engine slot pool; while the state lock is held it may only be try-locked
//   awake         the keep-awake record
//   position_save the pending delayed save of the panel position
//   update_offer  the update found by the start-up check
//   panel_height  the panel's logical height, read and written without a lock
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>

#include "app/app_state.hpp"
#include "app/panel_placement.hpp"
#include "app/state_records.hpp"
#include "awake/keep_awake.hpp"
#include "common/clock.hpp"
#include "common/guarded.hpp"
#include "common/threads.hpp"
#include "common/timings.hpp"
#include "shell/shell.hpp"

namespace sorvin {

class Keychain;
struct SharedSidecarPool;  // the engine slot pool and its lock, defined with the pool (sidecar/pool.hpp)

using PoolCell = SharedSidecarPool;
using UpdateOfferCell = Guarded<std::optional<PendingUpdate>>;

// The panel's height bounds, logical pixels; it starts at the largest.
inline constexpr std::uint32_t kPanelMinHeight = 200;
inline constexpr std::uint32_t kPanelMaxHeight = 640;

class App {
 public:
  // `pool` is the initial pool start-up built (sharing the state's `free_slot`); `awake` the keep-awake cell
  // with `wanted` already set from the settings.
  App(AppState state, std::shared_ptr<PoolCell> pool, std::shared_ptr<KeepAwakeCell> awake);
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  const std::shared_ptr<SharedState> state;
  const std::shared_ptr<PoolCell> pool;
  const std::shared_ptr<KeepAwakeCell> awake;  // alias: keep_awake
  const std::shared_ptr<PositionSave> position_save = std::make_shared<PositionSave>();
  const std::shared_ptr<UpdateOfferCell> update_offer =  // alias: update
      std::make_shared<UpdateOfferCell>(std::nullopt);
  std::atomic<std::uint32_t> panel_height{kPanelMaxHeight};

  // How many times the panel state was pushed (a seam for tests of the commands and tasks that push).
  std::atomic<std::uint64_t> state_pushes{0};
};

// Pushes the whole panel state to the panel. Every command and task calls this after it changed the state
// and released the lock (it takes the lock itself to build the snapshot).
void push_state(App& app);

// Stores the panel's measured height clamped to kPanelMinHeight..kPanelMaxHeight; returns what was stored.
std::uint32_t store_panel_height(App& app, std::uint32_t height);

// Saves `position` as the panel position in the state's settings and writes config.json, under the state
// lock; gives up waiting for the lock once `stop` is requested (then writes nothing).
void store_panel_position(App& app, shell::PhysicalPosition position, std::stop_token stop);

// The window-event handler wired to this App: the position store, the panel height and the pending save.
std::unique_ptr<PanelPlacement> make_panel_placement(App& app, shell::Shell& shell, Spawner& spawner,
                                                     Clock& clock, const Timings& timings);

// The start-up task that renews the stored user session: takes one copy of the client from the state.
void refresh_session_at_startup(App& app, const Keychain& keychain, std::stop_token stop = {});

}  // namespace sorvin
