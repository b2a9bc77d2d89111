// Holds that expired while this computer was off or offline come back as refills: the pick is found (in
// held_picks.json, else from the backend's refill state), the person is told with a notice, and a refill
// entry is appended for the job loop.
#pragma once

#include <cstdint>
#include <string_view>

#include "state/state_records.hpp"

namespace sorvin {

class App;

// The holds held_picks.json lists that no held form of this run holds (a quit or a crash ended the run that
// opened them) are held again, with no form behind them (see form_lost), so the decision poll asks about
// them like any held form and each ends as its decision says: closed, refilled when it expired, parked when
// it is approved (its page died with the old engine). A hold whose pick has a kept receipt (its submit may
// have gone out) or a kept park is settled by that, and only leaves the file. Run once at start-up, before
// any loop starts: the first pull counts these holds, and the first decision poll asks about them.
void adopt_earlier_holds(App& app);

// Whether the held pick was adopted from an earlier run: no engine holds its form (its slot is none of the
// pool's).
bool form_lost(const HeldPick& held);

// Whether the pick is settled here whatever its hold says: its submit went out (submit_went_out) or its park
// is kept. Reads the kept files.
bool pick_settled_here(std::string_view pick_id);

// Never fails; every way out is logged. Holds still held here, refills already waiting, holds refilled twice
// and holds of picks settled here (pick_settled_here) are left alone. Takes the state lock briefly, never
// across the file read or the request.
void recover_expired_hold(App& app, std::string_view hold_id, std::string_view pick_id,
                          std::uint64_t refill_count);

}  // namespace sorvin
