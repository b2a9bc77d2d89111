/*
 * Shifts times by a duration, clamping at the range's ends instead of overflowing; the server time
 * is the local one shifted by the stored offset.
 */
#include "panel/relative_time.hpp"

#include <fmt/format.h>

#include "state/app_state.hpp"

namespace sorvin {

SysTime saturating_add(SysTime t, std::chrono::nanoseconds d) {
  SysTime::rep sum = 0;
  if (__builtin_add_overflow(t.time_since_epoch().count(),
                             std::chrono::duration_cast<SysTime::duration>(d).count(), &sum)) {
    // A sum can only overflow in the direction of `d`'s sign.
    return d.count() > 0 ? SysTime::max() : SysTime::min();
  }
  return SysTime{SysTime::duration{sum}};
}

SysTime server_now(const AppState& state, SysTime utc_now) {
  return saturating_add(utc_now, state.server_clock_offset);
}

}  // namespace sorvin
