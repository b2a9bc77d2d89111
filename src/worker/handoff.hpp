// Hand-offs: picks the person finishes themselves. The hand-off task fills them, one at a time, in an engine
// slot of their own (the reserved last slot when the pool keeps one) and the engine leaves the form open in
// its browser window. From then on the worker only watches: the sweep gives the slot up when the window was
// closed, the engine is gone, or the hand-off has been open for four hours.
//
// Locks: the sweep never waits for the pool lock while it holds the state lock; it only try-locks the pool
// there and leaves the look for the next sweep when an engine is starting. No lock is held across an engine
// command, the crash notice, a fill or a wait.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "api/picks.hpp"
#include "sidecar/pool.hpp"

namespace sorvin {

class App;

// A hand-off open this long is released whatever its window does.
inline constexpr std::chrono::seconds kHandoffCeiling{14400};
// At most one window question per hand-off this often, however many sweeps run.
inline constexpr std::chrono::seconds kHandoffStatusSpacing{10};

inline constexpr std::string_view kReleasedAtCeiling = "4h ceiling";
inline constexpr std::string_view kReleasedBrowserClosed = "browser closed";

// One look over the open hand-offs. First (state lock, then a try-lock of the pool) it releases those past
// the ceiling, whose slot is gone or has no engine, or whose engine has exited; a sweep that released any
// ends there. Otherwise it asks the engines of hand-offs with a hold id whether their window is still open
// and releases those that answer a plain `"open": false`.
void handoff_sweep(App& app, std::stop_token stop = {});

// Takes the pick's hand-off out of the open list, remembers when it was released and ends the slot's engine
// (raising the engine-crash notice when it had died). A pick without an open hand-off: nothing happens.
void release_handoff_slot(App& app, std::string_view pick_id, std::string_view reason);

// The fill the hand-off task runs for one pick (the fill run, without refill information).
using HandoffFillRun = std::function<std::expected<void, std::string>(App&, PullPick)>;

// One pass of the hand-off task: the sweep, then, unless paused, unpaired or offline, the first hand-off
// pick of the queue is filled when the pool has room for it, or logged once as waiting.
void handoff_pass(App& app, const HandoffFillRun& fill, std::stop_token stop = {});

// The long-running task: a pass after every `handoff_pass_wait` or wake-up; ends at the first pass after
// shutdown began.
void handoff_wait_task(App& app, HandoffFillRun fill, std::stop_token stop);

}  // namespace sorvin
