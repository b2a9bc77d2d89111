// The stages of a job pass that look after held forms: closed holds, relayed codes, reviewer edits, the
// decision poll and expired engine holds. Each stage does at most one thing; it answers true when it did
// something, so the pass ends there, and false when it found nothing to do, so the pass goes on. None of them
// holds the shared-state lock or the pool lock across an engine or backend call, or both locks at once.
#pragma once

#include <cstdint>
#include <string_view>

#include "state/app_state.hpp"

namespace sorvin {

// How many refills the backend allows per hold.
inline constexpr std::int64_t kRefillsAllowed = 2;
// The blocked reason of a held Workday form parked because a reviewer edit could not reach it.
inline constexpr std::string_view kWorkdayEditNotApplied = "your edit could not be put into the held form";

class App;

// Resets the current-job display after a fill's engine phase or a failed fill or finish: the phase back to
// idle (unpaired when the device is not paired any more), no company, no hand-off, no title. The status line
// and the progress keep their values. The caller holds the shared-state lock.
void clear_activity(AppState& state);

// Closes the first closed hold in the engine (its code-wall page, else the held form unless its window was
// closed already), removes its snapshot folder and forgets it with its duplicates; every reason but a refill
// counts the pick as finished.
bool closed_hold_stage(App& app);
// Carries the first relayed code to its held form (enter_wall_code).
bool relayed_code_stage(App& app);
// Carries the first batch of reviewer edits to its held form and reports what the page took. Workday forms
// are not edited in the page: the edits are saved with the backend and the hold closed to be filled again.
bool reviewer_edits_stage(App& app);
// Polls the decisions of the held forms once (no waiting), applies the reply as the hold decision loop does
// (relays, expiries, closes, refills: apply_decision_reply), and finishes the first approval among decisions
// that bring no edits. An approval of a form that waits on a code was submitted already and is passed over.
// True when it finished an approval or closed a hold.
bool decision_poll_stage(App& app);
// Closes the engine window of the first held form whose time has run out by the server's clock; the hold
// itself stays until the server decides.
bool expired_hold_stage(App& app);

// Every engine step above acts on a held form's slot only while that slot still serves the form's pick; a
// slot handed to another pick meanwhile is left alone and the stage's own bookkeeping goes on.

}  // namespace sorvin
