// The outage state every backend loop keeps current: since when the backend cannot be reached, the notice
// that tells the person once an outage has lasted a minute, and its rewrite into a record when the backend
// answers again. Also the clock times those notices show.
//
// mark_unreachable and mark_reachable run entirely under the caller's state lock (they take the state
// itself) and may rewrite notices.json.
#pragma once

#include <chrono>
#include <string>

#include "common/clock.hpp"
#include "common/time.hpp"
#include "logging/worker_log_target.hpp"
#include "state/app_state.hpp"

namespace sorvin {

// An outage is announced on the first unreachable report at least this long after it began.
inline constexpr std::chrono::seconds kOutageNoticeAfter{60};

// A report that the backend could not be reached: starts the outage (logged) and, on a report a minute or
// more into it, raises the "offline" notice once and remembers it. Nothing once the shutdown began (its
// requests are cut short on purpose).
void mark_unreachable(AppState& state, const Clock& clock);

// A report that the backend answered: ends the outage (logged with its length) and turns its notice, if one
// was raised, into a resolved record of the outage.
void mark_reachable(AppState& state, const Clock& clock);

// The local clock time of `t` as the system's zone gives it (the TZ variable, else the system's setting),
// written "%-I:%M %p", e.g. "9:05 PM".
std::string clock_text(SysTime t);

}  // namespace sorvin
