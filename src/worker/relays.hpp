// What the phone sends for a held form, taken out of a hold decision and queued for the job loop: a code for
// an e-mail-code wall (`AppState::wall_codes`) and reviewer edits (`AppState::pending_edits`), at most one
// entry per hold in each list. Both run with the shared-state lock held by the caller (the poll that got the
// decision), never wait and never fail; the job loop carries the entries to the engine.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "api/decisions.hpp"
#include "logging/worker_log_target.hpp"
#include "state/app_state.hpp"

namespace sorvin {

// Queues the decision's code when its held form waits on one (replacing a code of the same hold not taken
// yet), unless the page refused that very code last; a form not waiting has it discarded with a warning. The
// code itself is never logged.
void relay_wall_code(AppState& state, const Decision& decision);

// Queues the decision's edits not applied yet for a held form not busy applying edits, replacing what was
// queued for the same hold; when every edit is applied already, the hold's queued batch is removed.
void relay_edits(AppState& state, const Decision& decision);

// Copies of `edits` whose id is neither in the form's `applied_edit_ids` nor among the Workday edits saved
// for its hold, in their order.
std::vector<EditRelay> edits_not_applied(const std::vector<EditRelay>& edits, const HeldPick& held);
// A Workday edit saved with the backend (reported applied) is in every form filled again for that hold from
// then on: it is never relayed to the hold again.
void note_saved_workday_edits(std::string_view hold_id, const std::vector<EditRelay>& edits);

// Removes every queued batch of `hold_id`, keeping the others in order.
void drop_queued_edits(AppState& state, std::string_view hold_id);

// The first queued batch of edits, taken out of the queue, with a copy of its form while that is still held.
struct TakenEdits {
  RelayedEdits relay;
  std::optional<HeldPick> held;
};

// Takes the first queued batch; none when the queue is empty. A form whose open page the engine is to edit
// (not waiting on a code, not Workday) is marked as being edited in the same lock hold, so a poll in between
// never queues the same edits again.
std::optional<TakenEdits> take_queued_edits(AppState& state);

}  // namespace sorvin
