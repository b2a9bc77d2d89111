/*
 * Keeps one reading in the state, both halves replaced together, and extends it by boot time:
 * 12:00:00 read at boot second 100 gives 12:00:30 at 130.
 */
#include "state/server_clock.hpp"

#include "state/app_state.hpp"

namespace sorvin {

SysTime server_now(const AppState& state, const Clock& clock) {
  if (!state.server_clock) return clock.utc_now();
  const ServerReading& at = *state.server_clock;
  return saturating_add(at.server_now, clock.boot_now() - at.boot_at);
}

void note_server_now(AppState& state, std::string_view server_now, const Clock& clock) {
  if (auto parsed = parse_rfc3339(server_now)) state.server_clock = ServerReading{*parsed, clock.boot_now()};
}

}  // namespace sorvin
