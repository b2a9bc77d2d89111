// The per-user data directory and the start-up sweeps of what has grown old in it.
#pragma once

#include <filesystem>

#include "common/time.hpp"

namespace sorvin {

// $XDG_DATA_HOME (else ~/.local/share, else the current directory) / "Sorvin" / "worker". Never fails and
// touches no file; the folder may not exist.
std::filesystem::path data_dir();

// Creates the data directory with its "resumes" and "shots" folders; logs the first failure.
void ensure_data_dirs();

// Removes snapshot folders older than a day (never "last-parked" itself).
void sweep_old_shots(SysTime now);
// Removes retained parked-run snapshot folders older than seven days.
void sweep_last_parked(SysTime now);
// Empties failures.jsonl when it is older than seven days.
void clear_old_failure_log(SysTime now);

}  // namespace sorvin
