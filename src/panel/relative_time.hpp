// The panel's relative-age texts.
#pragma once

#include <string>

#include "common/time.hpp"

namespace sorvin {

// "just now" (under a minute, or in the future), "{n}m ago", "{n}h ago", "yesterday", "{n}d ago"; whole
// seconds from `then` to `now`, rounded toward zero. Defined with the builder's other time texts
// (panel_builder.cpp), whose differences saturate instead of overflowing.
std::string relative_time_text(SysTime now, SysTime then);
// The first instant after `now` at which `relative_time_text(·, then)` reads differently (the latest time
// there is when that is past its end).
SysTime relative_time_changes(SysTime now, SysTime then);

}  // namespace sorvin
