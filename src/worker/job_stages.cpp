#include "worker/job_stages.hpp"

#include "app/app.hpp"

namespace sorvin {

void clear_activity(AppState& state) {
  state.phase = state.paired() ? kPhaseIdle : kPhaseUnpaired;
  state.activity_company.reset();
  state.handoff_filling = false;
  state.current_label.reset();
}

// Not built yet: every stage finds nothing to do.
bool closed_hold_stage(App&) { return false; }
bool relayed_code_stage(App&) { return false; }
bool reviewer_edits_stage(App&) { return false; }
bool decision_poll_stage(App&) { return false; }
bool expired_hold_stage(App&) { return false; }

}  // namespace sorvin
