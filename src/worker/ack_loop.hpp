// The acknowledgement loop: every 2 s it tells the backend which queued picks (not hand-offs) have waited
// at least the idle time on this computer, marks those the backend confirmed, and drops those it says it
// no longer hands here. It never looks at pause, shutdown or the pairing.
//
// ack_cycle is the pass tests call; ack_loop the loop the setup step starts. The state lock is taken twice
// per cycle, briefly, never across the request.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string_view>

namespace sorvin {

class App;

inline constexpr const char* kAckIdleEnv = "SORVIN_ACK_IDLE_SECS";
inline constexpr std::uint64_t kDefaultAckIdleSeconds = 60;

// The idle time from the variable's text: an optional "+" then ASCII digits fitting 64 bits; anything else
// (absent included) gives 60.
std::uint64_t parse_ack_idle_seconds(std::optional<std::string_view> text);
// The same from the environment, read on every call.
std::uint64_t ack_idle_seconds();

void ack_cycle(App& app);
void ack_loop(App& app, std::stop_token stop);

}  // namespace sorvin
