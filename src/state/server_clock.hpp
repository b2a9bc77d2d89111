// The backend's clock, carried between its replies. Every comparison with a time the backend set (a hold's
// expiry, a snooze, quiet hours) reads `server_now`; nothing else adds up its own.
#pragma once

#include <string_view>

#include "common/clock.hpp"
#include "common/time.hpp"

namespace sorvin {

struct AppState;

// The `server_now` of the backend's last reply that carried a readable one, and the boot clock when it was
// read. The time since is counted on the boot clock: a step of the wall clock (a correction at boot, a person
// setting it) does not move it, and a suspend still counts, as it does on the backend.
struct ServerReading {
  SysTime server_now;
  BootTime boot_at;
};

// The backend's clock now: its last reading plus the boot time since; before any reading, our UTC clock.
// Saturates at the clock's ends (the reading comes from the backend). Read under the state lock.
SysTime server_now(const AppState& state, const Clock& clock);

// Takes a reply's `server_now` as the state's reading when it is an RFC 3339 time; any other text changes
// nothing. Under the state lock, as the reply is handled.
void note_server_now(AppState& state, std::string_view server_now, const Clock& clock);

}  // namespace sorvin
