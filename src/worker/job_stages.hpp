// The stages of a job pass that look after held forms: closed holds, relayed codes, reviewer edits, the
// decision poll and expired engine holds. Each stage does at most one thing; it answers true when it did
// something, so the pass ends there, and false when it found nothing to do, so the pass goes on. None of them
// holds the shared-state lock or the pool lock across an engine or backend call, or both locks at once.
#pragma once

#include "app/app_state.hpp"

namespace sorvin {

class App;

// Resets the current-job display after a failed fill or finish: the phase back to idle (unpaired when the
// device is not paired any more), no company, no hand-off, no title. The status line and the progress keep
// their values. The caller holds the shared-state lock.
void clear_activity(AppState& state);

// Closes the first closed hold in the engine and forgets it with its duplicates.
bool closed_hold_stage(App& app);
// Carries the first relayed code to its held form.
bool relayed_code_stage(App& app);
// Carries the first batch of reviewer edits to its held form.
bool reviewer_edits_stage(App& app);
// Polls the decisions of the held forms once and finishes an approval or closes a skip.
bool decision_poll_stage(App& app);
// Closes the engine window of the first held form whose time has run out.
bool expired_hold_stage(App& app);

}  // namespace sorvin
