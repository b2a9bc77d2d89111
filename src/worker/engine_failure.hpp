// What the worker does when an engine fails a fill: the slot's engine is ended (and reported once when it had
// crashed on its own), and an error the engine reports itself is logged with its last standard-error lines
// and shown to the person. Each step takes one lock at a time, briefly: the pool lock for the kill and for
// the tail copy, the shared-state lock for a notice; callers hold neither.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "common/json.hpp"
#include "sidecar/pool.hpp"
#include "sidecar/run_outcome.hpp"
#include "state/app_state.hpp"

namespace sorvin {

inline constexpr std::string_view kSidecarCrashTitle = "Something crashed";
inline constexpr std::string_view kSidecarCrashDetail =
    "The engine restarted itself. Send us what happened so we can fix it.";
inline constexpr std::string_view kEngineErrorStoppedTitle = "A fill stopped early.";

// Ends the slot's engine (at its give-back when on loan) and clears its pick; when the engine had died on its
// own (a crash marker was written) raises the engine-crash notice.
void kill_slot_and_report(SharedState& state, SharedSidecarPool& pool, unsigned slot, const Clock& clock);

// The engine-crash notice; not added again while an unresolved one is younger than the duplicate window.
void notice_engine_crash(SharedState& state, const Clock& clock);

// An engine result that says the fill ended in an error: warns with stderr_tail_text (the slot's engine's
// standard-error lines, none when the slot is out of range or empty) and raises the "fill stopped early"
// notice linked to the pick.
void report_engine_error(SharedState& state, SharedSidecarPool& pool, const PullPick& pick,
                         const RunOutcome& outcome, unsigned slot, const Clock& clock);

// "engine_error for {company}: engine said {engine as compact JSON}; stderr tail: {lines joined " | ", or
// "(no stderr captured)"}".
std::string stderr_tail_text(std::string_view company, const Json& engine,
                             const std::vector<std::string>& lines);

}  // namespace sorvin
