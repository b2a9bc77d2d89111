// Holds that expired while this computer was off or offline come back as refills: the pick is found (in
// held_picks.json, else from the backend's refill state), the person is told with a notice, and a refill
// entry is appended for the job loop.
#pragma once

#include <cstdint>
#include <string_view>

namespace sorvin {

class App;

// Never fails; every way out is logged. Holds still held here, refills already waiting and holds refilled
// twice are left alone. Takes the state lock briefly, never across the file read or the request.
void recover_expired_hold(App& app, std::string_view hold_id, std::string_view pick_id,
                          std::uint64_t refill_count);

}  // namespace sorvin
