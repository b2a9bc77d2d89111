// The per-user data directory and the start-up sweeps of what has grown old in it.
#pragma once

#include <filesystem>

#include "common/time.hpp"

namespace sorvin {

// $XDG_DATA_HOME when it is an absolute path, else $HOME/.local/share, else the current directory (also when
// the chosen folder is not valid UTF-8), then "Sorvin" / "worker". Never fails and touches no file; the
// folder may not exist. Read from the environment on every call.
std::filesystem::path data_dir();

// Creates the data directory with its "resumes" and "shots" folders, each private to its user (0700 whatever
// the umask); logs the first failure. Then narrows what an earlier version left open (narrow_data_dir).
void ensure_data_dirs();

// Clears the group and other bits of the data directory and of what the worker keeps in it, logging how many
// entries changed (nothing when none did). The folders the engine and the panel's web view fill with their
// own files (the browser profiles, ms-playwright, pycache, webview) are narrowed themselves, which is what
// keeps their contents private, but what they hold keeps the modes its writer gave it. Links are neither
// changed nor followed.
void narrow_data_dir();

// The sweeps measure age as `now` minus the last-modified time: strictly more than the limit is old, a time
// after `now` never is. Links are removed as links and never followed out of the data directory.
// Removes snapshot folders older than a day (never "last-parked" itself).
void sweep_old_shots(SysTime now);
// Removes retained parked-run snapshot folders older than seven days.
void sweep_last_parked(SysTime now);
// Empties failures.jsonl when it is older than seven days.
void clear_old_failure_log(SysTime now);

}  // namespace sorvin
