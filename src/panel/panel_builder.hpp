// The panel state builder: a pure read of the locked AppState at one instant. It changes nothing, calls no
// backend, engine or disk (what it needs of the disk comes in a PanelDisk, looked at before the lock is
// taken) and copies every text it keeps, so the lock is released before the snapshot is written.
//
// All times are compared on the backend's clock: the given `server_now` (state/server_clock.hpp).
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "common/time.hpp"
#include "panel/panel_state.hpp"
#include "panel/relative_time.hpp"
#include "state/app_state.hpp"

namespace sorvin {

// What the builder needs of the disk: the resume kit folder and the person's own Chrome.
struct PanelDisk {
  bool kit_has_file = false;                       // the kit folder holds at least one file
  std::set<std::string, std::less<>> kit_sha256s;  // the SHA-256 of each kit file that could be read
  bool chrome_found = false;                       // Google Chrome is installed on this computer
};

// Looks at the disk as the builder needs it. Reads files (hashes are remembered per file, so only new or
// changed files are read): never call it with the state lock held. Chrome is looked for only when
// `chrome_matters`: only the sign-in nudge depends on it, and not once the person has seen the nudge.
PanelDisk look_at_panel_disk(bool chrome_matters = true);

// The snapshot of `state` at `server_now` (the backend's clock). Never fails, never throws.
PanelState build_panel_state(const AppState& state, SysTime server_now, const PanelDisk& disk);
// The same snapshot built into `out`, every member set, reusing its storage: rows and texts keep the room
// they had, so building into the last push's snapshot makes almost no allocation under the lock.
void build_panel_state(const AppState& state, SysTime server_now, const PanelDisk& disk, PanelState& out);

// The worker counts as busy while a fill or an action on a held form runs, a hand-off fill runs, any form
// is held, or a hand-off window is open (an update is then not installed, and its restart waits).
bool worker_busy(const AppState& state);

// The full Unicode upper-case mapping of the first character alone ("ß" gives "SS"); "" for "". A first
// character that is not valid UTF-8 gives U+FFFD.
std::string capitalize_first(std::string_view text);

// "Greenhouse", "Ashby", "Lever" for their exact keys; "" for ""; any other key with its first character
// upper-cased and the rest unchanged.
std::string ats_display_name(std::string_view key);

// Whole seconds left until `deadline` at `now`, rounded toward zero (negative once passed).
std::int64_t seconds_left(SysTime deadline, SysTime now);

// "MM:SS" of the seconds left floored at zero; minutes are not bounded ("130:00").
std::string countdown_text(std::int64_t seconds);

// What the person reads about a pick handed off to them.
std::string activity_text(const AppState& state, std::string_view pick_id);

}  // namespace sorvin
