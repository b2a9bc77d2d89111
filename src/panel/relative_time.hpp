// The panel's relative-age texts and the server's clock as the panel reads it.
#pragma once

#include <string>

#include "common/time.hpp"

namespace sorvin {

struct AppState;

// "just now" (under a minute, or in the future), "{n}m ago", "{n}h ago", "yesterday", "{n}d ago"; whole
// seconds from `then` to `now`, rounded toward zero. Defined with the builder's other time texts
// (panel_builder.cpp), whose differences saturate instead of overflowing.
std::string relative_time_text(SysTime now, SysTime then);

// The backend's current time: our UTC clock plus the state's server clock offset, saturating at the clock's
// ends (the offset comes from the backend). Read under the state lock.
SysTime server_now(const AppState& state, SysTime utc_now);

// `t + d`, saturating at the clock's ends instead of overflowing.
SysTime saturating_add(SysTime t, std::chrono::nanoseconds d);

}  // namespace sorvin
