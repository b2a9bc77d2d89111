/*
 * Takes the engine from files on disk to a running process in slot 0, in an order that matters:
 * refuse an unfit browsers folder, see to Chromium, read the pool's settings from the state, then
 * rebuild the pool and start the engine. A refused folder ends the task early; trouble with the
 * Chromium revision does not. The state lock and the pool lock are taken in turn, never one inside
 * the other. Either way out records the result in the state and pushes it to the panel.
 */
#include "app/engine_startup.hpp"

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "browser/browser_setup.hpp"
#include "browser/install_chromium.hpp"
#include "logging/log.hpp"
#include "sidecar/pool.hpp"
#include "sidecar/protocol.hpp"
#include "sidecar/text.hpp"
#include "state/app.hpp"

namespace sorvin {
namespace {

// Rebuilds the pool and brings up slot 0, all under one hold of the pool lock.
std::expected<void, std::string> start_first_engine(App& app, EngineLaunch launch, std::size_t slots,
                                                    FreeSlotFlag free_slot, Clock& clock,
                                                    const Timings& timings) {
  SharedSidecarPool& shared = *app.pool;
  // Held through the start and the ping, so nobody else who takes this lock sees the new pool
  // before slot 0 is settled. The guard is declared before `engine`, so an engine that fails its
  // ping is destroyed while the pool is still locked.
  PoolGuard lock = lock_pool(shared);
  replace_pool(shared, build_sidecar_pool(launch.python, launch.adapter, launch.engine_dir, slots,
                                          std::move(free_slot)));
  auto started = shared.start_engine(launch, 0);
  if (!started) return std::unexpected(describe(started.error()));
  std::unique_ptr<Sidecar> engine = std::move(*started);
  auto pong = engine_ping(*engine, clock, timings);
  if (!pong) {
    // An engine that does not answer is not left for the next claim to send a fill to; that claim starts a
    // fresh one.
    return std::unexpected(pong.error().message);
  }
  // Only an engine that answered gets here; on both failure paths the rebuilt pool stays in place
  // with no engine put in slot 0.
  shared.pool.slots[0].sidecar = std::move(engine);
  return {};
}

}  // namespace

void engine_startup(App& app, const EngineLocations& locations, Clock& clock, const Timings& timings) {
  EngineLaunch launch{engine_python_path(locations.resource_dir), path_text(locations.adapter_script()),
                      path_text(locations.engine_dir())};
  log::info(kLogRoot, "sidecar interpreter: {}", launch.python);
  log::info(kLogRoot, "sidecar adapter: {}", launch.adapter);
  log::info(kLogRoot, "engine directory: {}", launch.engine_dir);

  // Whatever is in a browsers folder others can change would run as the person: no engine uses it.
  if (auto refused = locations.browsers_folder_refusal()) {
    // Returning here comes before the interpreter is first run for the revision query, and leaves
    // the pool from start-up in place.
    log::error(kLogRoot, "{}; the engine does not start", refused->log_text);
    {
      // The inner block releases the state lock before push_state, which takes that lock itself.
      auto state = app.state->lock();
      state->error_code = std::string(kEngineUnavailableCode);
      state->engine_unavailable = true;
    }
    push_state(app);
    return;
  }
  // Without a revision there is nothing to compare or install, so the engine is still tried with
  // whatever browser is there.
  auto revision = query_chromium_revision(locations, launch.python, clock, timings);
  if (!revision) {
    log::warn(kLogRoot, "could not read the pinned Chromium revision: {}", revision.error());
  } else if (chromium_present(locations, *revision)) {
    log::info(kLogRoot, "chromium {} is present", *revision);
  } else {
    log::info(kLogRoot, "chromium {} is missing; first-run setup", *revision);
    show_setup(app, setup_intro_state());
    // Runs on this task and reports progress through the callback; the engine start below follows
    // whatever the outcome.
    install_chromium(locations, clock, timings,
                     [&app](std::optional<SetupState> setup) { show_setup(app, std::move(setup)); });
  }

  std::size_t slots = 0;
  FreeSlotFlag free_slot;
  {
    // Copies out what the pool needs and lets go of the state lock, because start_first_engine
    // waits for the pool lock and that must not happen with the state locked. Reading `max_holds`
    // only now also picks up a change made during a long download.
    auto state = app.state->lock();
    slots = engine_slot_count(state->config.max_holds);
    // The new pool is handed the state's own flag, as the pool it replaces was.
    free_slot = state->free_slot;
  }

  // `launch` is moved from here on; its last other use was the revision query.
  auto started = start_first_engine(app, std::move(launch), slots, std::move(free_slot), clock, timings);
  if (started) {
    log::info(kLogRoot, "engine sidecar ready");
    {
      auto state = app.state->lock();
      state->engine_unavailable = false;
    }
  } else {
    log::error(kLogRoot, "engine sidecar failed to start: {}", started.error());
    auto state = app.state->lock();
    state->error_code = std::string(kEngineUnavailableCode);
    state->engine_unavailable = true;
  }
  push_state(app);
}

}  // namespace sorvin
