// The per-user data directory and the start-up sweeps of what has grown old in it.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "common/time.hpp"

namespace sorvin {

// $XDG_DATA_HOME when it is an absolute path, else $HOME/.local/share, else the current directory (also when
// the chosen folder is not valid UTF-8), then "Sorvin" / "worker". Never fails and touches no file; the
// folder may not exist. Read from the environment on every call.
std::filesystem::path data_dir();

// The file in the data directory whose lock says a worker runs with that folder.
inline constexpr std::string_view kDataDirLockFile = "worker.lock";

// The lock a worker holds on its data directory for its whole life. The kernel lets it go when the process
// ends, however it ends, so a killed worker never leaves it held.
class DataDirLock {
 public:
  DataDirLock() = default;
  explicit DataDirLock(int fd) : fd_(fd) {}
  DataDirLock(DataDirLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  DataDirLock& operator=(DataDirLock&& other) noexcept;
  DataDirLock(const DataDirLock&) = delete;
  DataDirLock& operator=(const DataDirLock&) = delete;
  ~DataDirLock();

  bool held() const { return fd_ >= 0; }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

struct DataDirClaim {
  enum class Outcome {
    held,     // this process is the data directory's worker
    unheld,   // no lock could be taken (`message` says why); the worker goes on as before there was one
    taken,    // another worker runs with the folder (`holder` is its process id, 0 when unknown)
    refused,  // the folder, or the folder it is in, is not the person's own (`message` names it and why)
  };
  Outcome outcome = Outcome::unheld;
  DataDirLock lock;
  pid_t holder = 0;
  std::string message;
};

// What a worker does first, before it writes anything: makes the data directory when it is missing (each
// folder it makes private to its user), narrows the "Sorvin" folder it is in to its user when an earlier
// version left it open, and the data directory when only the person and their own private group could write
// it (Debian's umask 002; on a second start they already are private, so nothing changes), refuses either
// when another user owns it and the data directory when others or a shared group can write it, and takes
// the lock on its kDataDirLockFile.
// Either folder reached through a link (the person's data moved elsewhere and linked back) is checked and
// narrowed where the link leads, and refused when a folder it lies in lets another user replace it.
// A second worker on the same folder finds it taken and has changed no file.
DataDirClaim claim_data_dir();

// Creates the data directory with its "resumes" and "shots" folders, each private to its user (0700 whatever
// the umask); logs the first failure. A link, or another user's folder, where a folder of the worker's, its
// engines' or its web view's belongs is moved aside first and said. Then narrows what an earlier version left
// open (narrow_data_dir).
void ensure_data_dirs();

// Clears the group and other bits of the data directory and of what the worker keeps in it, logging how many
// entries changed (nothing when none did). The first time (until kNarrowedMarkFile is there) everything below
// is narrowed, the folders the engine and the panel's web view fill with their own files included (the
// browser profiles, ms-playwright, pycache, webview); after that, those folders are narrowed themselves but
// not walked (the process's umask keeps what they get private). A record file that group or others can write
// is left as it is, for its reader to refuse: made private, it would pass for the person's own. Links are
// neither changed nor followed.
void narrow_data_dir();

// Marks that an earlier layout was narrowed all the way down.
inline constexpr std::string_view kNarrowedMarkFile = "modes-narrowed";

// The sweeps measure age as `now` minus the last-modified time: strictly more than the limit is old, a time
// after `now` never is. Links are removed as links and never followed out of the data directory.
// Removes snapshot folders older than a day (never "last-parked" itself).
void sweep_old_shots(SysTime now);
// Removes retained parked-run snapshot folders older than seven days.
void sweep_last_parked(SysTime now);
// Empties failures.jsonl when it is older than seven days.
void clear_old_failure_log(SysTime now);

}  // namespace sorvin
