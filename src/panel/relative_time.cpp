#include "panel/relative_time.hpp"

#include <fmt/format.h>

#include "state/app_state.hpp"

namespace sorvin {

SysTime server_now(const AppState& state, SysTime utc_now) {
  return utc_now + std::chrono::duration_cast<SysTime::duration>(state.server_clock_offset);
}

}  // namespace sorvin
