/*
 * Builds the start-up state and copies its client out for calls made without the lock.
 */
#include "state/app_state.hpp"

#include <utility>

#include "hold_cache/held_picks.hpp"

namespace sorvin {

// The phase reads the member `client`, since `client_in` is already moved from; this relies on
// `client` being declared before `phase`.
AppState::AppState(Config config_in, BackendClient client_in, SteadyTime now)
    : config(std::move(config_in)),
      client(std::move(client_in)),
      phase(client.device_token() != nullptr ? kPhaseIdle : kPhaseUnpaired),
      next_fill_at(now) {}

AppState load_app_state(Config config, BackendClient client, const Clock& clock) {
  // One reading, so the first fill may start at once.
  AppState state(std::move(config), std::move(client), clock.steady_now());
  state.resume_kit = load_resume_kit();
  state.notices = load_notices();
  return state;
}

BackendClient copy_backend_client(SharedState& state) {
  auto guard = state.lock();
  return guard->client;
}

}  // namespace sorvin
