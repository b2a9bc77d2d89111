// The account's settings kept on the backend: `pull_config` fetches them and applies pause, auto mode, the
// pace profile, the quiet hours and the hold windows, then brings back the holds that expired while this
// computer was away. `in_quiet_hours` tells whether a moment lies inside the account's quiet window, in the
// window's own IANA time zone (daylight saving included).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api/queue_state.hpp"
#include "common/time.hpp"
#include "state/app_state.hpp"

namespace sorvin {

class App;

// The pace of a profile name ("slow" 6, "human" 12, "brisk" 20 per hour; exact, case-sensitive).
std::optional<std::uint32_t> pace_for_profile(std::string_view profile);

// A time of day "HH:MM:SS.fraction", "HH:MM:SS" or "HH:MM" (the hour may have one digit; minutes and
// seconds two; a fraction of 1 to 9 digits), as the time since midnight; none for any other text.
std::optional<std::chrono::nanoseconds> parse_time_of_day(std::string_view text);

// Whether the backend's clock now (server_now) lies inside the stored quiet window. No window or a missing
// end: false. An unreadable time: true (no new fills until the account fixes it). start == end: false. The
// zone is looked up by exact IANA name; absent or unknown means UTC. The caller holds the state lock.
bool in_quiet_hours(const AppState& state, const Clock& clock);
// The same for a window on its own, at the backend's time `at`.
bool in_quiet_window(const std::optional<QuietHours>& window, SysTime at);

// Fetches and applies the settings (no request while unpaired); failures are logged, nothing is returned.
// Takes the state lock briefly, never across the request or the recoveries, which run one after the other.
void pull_config(App& app);

}  // namespace sorvin
