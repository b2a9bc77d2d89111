// The per-user data directory and the start-up sweeps of what has grown old in it.
#pragma once

#include <filesystem>

#include "common/time.hpp"

namespace sorvin {

// $XDG_DATA_HOME when it is an absolute path, else $HOME/.local/share, else the current directory (also when
// the chosen folder is not valid UTF-8), then "Sorvin" / "worker". Never fails and touches no file; the
// folder may not exist. Read from the environment on every call.
std::filesystem::path data_dir();

// Creates the data directory with its "resumes" and "shots" folders; logs the first failure.
void ensure_data_dirs();

// The sweeps measure age as `now` minus the last-modified time: strictly more than the limit is old, a time
// after `now` never is. Links are removed as links and never followed out of the data directory.
// Removes snapshot folders older than a day (never "last-parked" itself).
void sweep_old_shots(SysTime now);
// Removes retained parked-run snapshot folders older than seven days.
void sweep_last_parked(SysTime now);
// Empties failures.jsonl when it is older than seven days.
void clear_old_failure_log(SysTime now);

}  // namespace sorvin
