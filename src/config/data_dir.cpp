#include "config/data_dir.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/file_aside.hpp"
#include "common/file_io.hpp"
#include "common/folder_trust.hpp"
#include "common/utf8.hpp"
#include "config/log_target.hpp"
#include "logging/log.hpp"

namespace sorvin {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kExcludedShotsEntry = "last-parked";
constexpr std::chrono::seconds kShotsAgeLimit{86400};
constexpr std::chrono::seconds kParkedAgeLimit{604800};
constexpr std::chrono::seconds kFailureLogAgeLimit{604800};
constexpr int kFailureLogAgeDays = 7;

std::optional<std::string_view> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string_view(value);
}

// The Linux counterpart of the per-user application-data folder: $XDG_DATA_HOME when it is an absolute
// path, else ~/.local/share; none when neither is known.
std::optional<std::string> user_data_folder() {
  if (auto xdg = env("XDG_DATA_HOME"); xdg && !xdg->empty() && xdg->front() == '/') return std::string(*xdg);
  if (auto home = env("HOME"); home && !home->empty()) return std::string(*home) + "/.local/share";
  return std::nullopt;
}

SysTime modified_time(const struct stat& st) {
  return SysTime{std::chrono::seconds{st.st_mtim.tv_sec} + std::chrono::nanoseconds{st.st_mtim.tv_nsec}};
}

// Old means strictly older than the limit; a time after `now` has no age.
bool is_old(SysTime modified, SysTime now, std::chrono::seconds limit) {
  return modified < now && now - modified > limit;
}

// A real folder, not a link to one: a sweep never follows a link out of the data directory.
bool is_real_directory(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() == fs::file_type::directory;
}

// Removes the old folders of `dir` (and old links, as links); plain files stay. Returns how many went.
int sweep_folder(const fs::path& dir, std::chrono::seconds limit, std::optional<std::string_view> excluded,
                 SysTime now) {
  if (!is_real_directory(dir)) return 0;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return 0;
  int removed = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& entry = it->path();
    const std::string name = entry.filename().string();
    if (excluded && name == *excluded) continue;
    struct stat st {};
    if (::lstat(entry.c_str(), &st) != 0) continue;
    if (!is_old(modified_time(st), now, limit)) continue;
    std::error_code remove_ec;
    if (S_ISDIR(st.st_mode)) {
      // remove_all never follows links: those inside go as links, their targets stay.
      fs::remove_all(entry, remove_ec);
    } else if (S_ISLNK(st.st_mode)) {
      fs::remove(entry, remove_ec);  // the link itself
    } else {
      continue;  // a plain file is not a snapshot folder
    }
    if (!remove_ec) ++removed;
  }
  return removed;  // a listing error part-way ended the loop; what went so far still counts
}

// The folders whose contents are written by the engine or the web view, which keep their own modes.
bool holds_files_of_their_own(std::string_view name) {
  return name.starts_with("browser-profile-") || name == "ms-playwright" || name == "pycache" ||
         name == "webview";
}

// The folders the worker keeps in its data directory, its engines' and its web view's included: another
// user's folder, or a link, where one belongs would take what the worker writes there.
bool is_folder_of_ours(std::string_view name) {
  if (name == "logs" || name == "resumes" || name == "shots" || name == "ms-playwright" ||
      name == "pycache" || name == "webview") {
    return true;
  }
  constexpr std::string_view kProfile = "browser-profile-";
  if (!name.starts_with(kProfile) || name.size() == kProfile.size()) return false;
  return name.substr(kProfile.size()).find_first_not_of("0123456789") == std::string_view::npos;
}

// Moves aside a link or another user's folder where a folder of ours belongs in the data directory, and says
// so. False when one could not be moved.
bool set_aside_foreign_folders(const fs::path& root) {
  std::vector<fs::path> ours;
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    if (is_folder_of_ours(it->path().filename().string())) ours.push_back(it->path());
  }
  bool cleared = true;
  for (const fs::path& folder : ours) {
    if (auto aside = set_aside_if_not_own(folder)) {
      log::warn(kConfigLogTarget, "{}", aside->said);
      cleared = cleared && aside->moved;
    }
  }
  return cleared;
}

// A record file the worker reads (a ".json" file directly in the data directory) that group or others can
// write: its reader refuses it, which narrowing it first would hide.
bool record_file_open_to_writes(const fs::path& entry) {
  struct stat st {};
  return entry.extension() == ".json" && ::lstat(entry.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

std::string os_text(int code) {
  return std::system_category().message(code);
}

// The process holding a lock on `fd`'s whole file: its id, 0 when it cannot be told, none when no one holds
// it.
std::optional<pid_t> lock_holder(int fd) {
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  if (::fcntl(fd, F_GETLK, &probe) != 0) return pid_t{0};
  if (probe.l_type == F_UNLCK) return std::nullopt;
  return probe.l_pid > 0 ? probe.l_pid : 0;
}

std::string_view directory_plural(int count) {
  return count == 1 ? "y" : "ies";
}

// Why the folder at `path`, when it is a link (the person's data folder moved elsewhere and linked back), is
// not safe where it lies: every folder above the one it leads to must be the person's or the system's, and
// closed to others' writes unless sticky (as the shared temporary folder is); otherwise another user could
// put a folder of their own in its place. A folder of the person's that their own private group can write
// (Debian's umask 002) is safe too. (The folder itself is judged by why_not_own_folder.) Nullopt when `path`
// is no link or lies safely.
std::optional<std::string> why_unsafe_where_it_lies(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return std::nullopt;
  std::error_code ec;
  const fs::path target = fs::canonical(path, ec);
  if (ec) return std::nullopt;  // leads nowhere: nothing can be made there, which the claim then finds
  for (fs::path up = target.parent_path();; up = up.parent_path()) {
    struct stat above {};
    std::string why;
    if (::stat(up.c_str(), &above) != 0) {
      why = fmt::format("cannot be looked at ({})", os_text(errno));
    } else if ((above.st_mode & S_ISVTX) == 0 || (above.st_uid != 0 && above.st_uid != own_uid())) {
      why = why_not_private_folder(above, true).value_or("");
    }
    if (!why.empty()) {
      return fmt::format("leads to {}; the folder it lies in, {}, {}", target.string(), up.string(), why);
    }
    if (up == up.parent_path()) return std::nullopt;
  }
}

// Looks at the folder `path` opens to (through a link of the person's: the folder it leads to), so the folder
// judged is the folder narrowed. Refuses one of another user. The person's own is made private: any such
// folder with `even_if_open` (one the worker made that an earlier version left open), else one only they
// and their own private group could write (made at Debian's umask 002); one others or a shared group could
// write is refused, as what is in it may not be theirs. Refused too when it cannot be made private. Nullopt
// when it passes or cannot be opened (its first use reports that).
std::optional<std::string> why_not_own_folder(const fs::path& path, bool even_if_open) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> why;
  struct stat st {};
  if (::fstat(fd, &st) == 0) {
    if (st.st_uid != own_uid() || !even_if_open) why = why_not_private_folder(st, false);
    if (!why && (st.st_mode & 077) != 0 && ::fchmod(fd, st.st_mode & 07700) != 0) {
      why = fmt::format("it could not be made private ({})", os_text(errno));
    }
  }
  ::close(fd);
  return why;
}

}  // namespace

fs::path data_dir() {
  fs::path base = ".";
  if (auto folder = user_data_folder(); folder && is_valid_utf8(*folder)) base = *folder;
  return base / "Sorvin" / "worker";
}

DataDirLock& DataDirLock::operator=(DataDirLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

DataDirLock::~DataDirLock() {
  if (fd_ >= 0) ::close(fd_);
}

DataDirClaim claim_data_dir() {
  DataDirClaim claim;
  const fs::path root = data_dir();
  const fs::path parent = root.parent_path();
  auto refuse = [&](std::string message) {
    claim.outcome = DataDirClaim::Outcome::refused;
    claim.message = std::move(message);
    return std::move(claim);
  };
  auto refuse_parent = [&](const std::string& why) {
    return refuse(fmt::format("refusing the data folder {}: the folder it is in, {}, {}", root.string(),
                              parent.string(), why));
  };
  // Before the data directory is made in it.
  if (auto lies = why_unsafe_where_it_lies(parent)) return refuse_parent(*lies);
  // A folder that cannot be made is said by ensure_data_dirs, as before there was a lock.
  if (!make_private_folder(root)) return claim;

  // Whoever can change the folder the data directory is in can put a folder of their own in its place. The
  // worker's own folders, left open by an earlier version or made by the person at their umask, are made
  // private before anything in them is trusted.
  if (auto why = why_not_own_folder(parent, true)) return refuse_parent(*why);
  if (auto lies = why_unsafe_where_it_lies(root))
    return refuse(fmt::format("refusing the data folder {}: it {}", root.string(), *lies));
  if (auto why = why_not_own_folder(root, false))
    return refuse(fmt::format("refusing the data folder {}: {}", root.string(), *why));

  const fs::path lock_path = root / kDataDirLockFile;
  DataDirLock lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kPrivateFileMode));
  if (!lock.held()) {
    claim.message = fmt::format("could not open {} ({}); a second worker on this folder would not be noticed",
                                lock_path.string(), os_text(errno));
    return claim;
  }
  // Twice: a holder that ends between the refused lock and the question who holds it leaves it free.
  for (int attempt = 0; attempt < 2; ++attempt) {
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    if (::fcntl(lock.fd(), F_SETLK, &whole) == 0) {
      claim.outcome = DataDirClaim::Outcome::held;
      claim.lock = std::move(lock);
      return claim;
    }
    if (errno != EACCES && errno != EAGAIN) {
      claim.message =
          fmt::format("could not lock {} ({}); a second worker on this folder would not be noticed",
                      lock_path.string(), os_text(errno));
      return claim;
    }
    if (auto holder = lock_holder(lock.fd())) {
      claim.outcome = DataDirClaim::Outcome::taken;
      claim.holder = *holder;
      claim.message = *holder > 0
                          ? fmt::format("another worker is running with this data folder (pid {})", *holder)
                          : std::string("another worker is running with this data folder (pid unknown)");
      return claim;
    }
  }
  claim.message = fmt::format("could not lock {}; a second worker on this folder would not be noticed",
                              lock_path.string());
  return claim;
}

void ensure_data_dirs() {
  const fs::path root = data_dir();
  const auto warn = [](const IoError& error) {
    log::warn(kLogRoot, "could not create the worker's data directory: {}",
              std::system_category().message(error.code));
  };
  if (auto made = make_private_folder(root); !made) return warn(made.error());
  // Nothing is made or written in a folder of ours until what another user or a link put in its place is
  // out of the way.
  if (!set_aside_foreign_folders(root)) return;
  for (const fs::path& dir : {root / "resumes", root / "shots"}) {
    if (auto made = make_private_folder(dir); !made) return warn(made.error());
  }
  narrow_data_dir();
}

void narrow_data_dir() {
  const fs::path root = data_dir();
  const fs::path mark = root / kNarrowedMarkFile;
  struct stat st {};
  const bool all_the_way = ::lstat(mark.c_str(), &st) != 0;
  int changed = narrow_to_owner(root, false);
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    if (record_file_open_to_writes(it->path())) continue;
    changed +=
        narrow_to_owner(it->path(), all_the_way || !holds_files_of_their_own(it->path().filename().string()));
  }
  // Once: from then on the umask keeps what the engines and the web view make private, and their folders can
  // hold many thousands of files.
  if (all_the_way && !ec) {
    if (auto made = open_private_file(mark, O_WRONLY | O_NOFOLLOW | O_CLOEXEC)) ::close(*made);
  }
  if (changed > 0) {
    log::info(kConfigLogTarget, "made {} entr{} of the data directory private to its user", changed,
              changed == 1 ? "y" : "ies");
  }
}

void sweep_old_shots(SysTime now) {
  const int count = sweep_folder(data_dir() / "shots", kShotsAgeLimit, kExcludedShotsEntry, now);
  if (count > 0) log::info(kConfigLogTarget, "swept {} snapshot director{}", count, directory_plural(count));
}

void sweep_last_parked(SysTime now) {
  const int count = sweep_folder(data_dir() / "shots" / "last-parked", kParkedAgeLimit, std::nullopt, now);
  if (count > 0) {
    log::info(kConfigLogTarget, "swept {} retained parked-run director{}", count, directory_plural(count));
  }
}

void clear_old_failure_log(SysTime now) {
  const fs::path path = data_dir() / "failures.jsonl";
  struct stat st {};
  // A link here is left alone: emptying it would change a file outside the data directory.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  if (!is_old(modified_time(st), now, kFailureLogAgeLimit)) return;
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  ::close(fd);
  log::info(kConfigLogTarget, "cleared the engine failure log; it was older than {} days",
            kFailureLogAgeDays);
}

}  // namespace sorvin
