#include "common/file_io.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "common/file_aside.hpp"
#include "common/log_target.hpp"
#include "common/report.hpp"

namespace sorvin {
namespace {

std::string os_text(int code) {
  return std::system_category().message(code);
}

IoError read_error(const std::filesystem::path& path, int code) {
  return IoError{code, fmt::format("could not read {}: {}", path.string(), os_text(code))};
}

IoError write_error(const std::filesystem::path& path, int code) {
  return IoError{code, fmt::format("could not write {}: {}", path.string(), os_text(code))};
}

IoError create_error(const std::filesystem::path& path, int code) {
  return IoError{code, fmt::format("could not create {}: {}", path.string(), os_text(code))};
}

IoError refusal(const std::filesystem::path& path, int code, std::string_view why) {
  return IoError{code, fmt::format("refused {}: {}", path.string(), why)};
}

IoError link_refusal(const std::filesystem::path& path) {
  return refusal(path, ELOOP, "it is a symbolic link");
}

IoError not_regular_refusal(const std::filesystem::path& path) {
  return refusal(path, EINVAL, "it is not a regular file");
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  void release() { fd_ = -1; }
  // Closes now so the caller sees the error (a failed close can mean lost data).
  int close() {
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

// Per path: a lock so two writers of one file in this process never share its temp file, and whether the
// move-aside check has run for it yet.
struct PathState {
  std::mutex mu;
  bool checked = false;
};

std::mutex g_paths_mu;
std::unordered_map<std::string, std::unique_ptr<PathState>>& path_states() {
  static auto* states = new std::unordered_map<std::string, std::unique_ptr<PathState>>();
  return *states;
}

PathState& state_for(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path key = std::filesystem::absolute(path, ec);
  if (ec) key = path;
  std::lock_guard lock(g_paths_mu);
  auto& slot = path_states()[key.lexically_normal().string()];
  if (!slot) slot = std::make_unique<PathState>();
  return *slot;
}

bool ends_with_json(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  return name.size() > 5 && name.ends_with(".json");
}

// rename() that fails with EEXIST instead of replacing what is there (checked first on a file system that
// cannot do that in one step). Returns 0 or the errno value.
int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  struct stat st {};
  if (::lstat(to.c_str(), &st) == 0) return EEXIST;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

// Puts something at the first free "<name>.<tag>-<unix time>", then "...-2", "-3", ...: `place` tries one
// name and returns 0 or the errno value, EEXIST (or ENOTEMPTY, a folder there) meaning the name is taken.
std::expected<std::filesystem::path, int> place_aside(
    const std::filesystem::path& path, std::string_view tag,
    const std::function<int(const std::filesystem::path&)>& place) {
  const auto now = static_cast<long long>(std::time(nullptr));
  for (int n = 1; n < 10000; ++n) {
    std::filesystem::path aside = path;
    aside += n == 1 ? fmt::format(".{}-{}", tag, now) : fmt::format(".{}-{}-{}", tag, now, n);
    const int code = place(aside);
    if (code == 0) return aside;
    if (code != EEXIST && code != ENOTEMPTY) return std::unexpected(code);
  }
  return std::unexpected(EEXIST);
}

std::expected<void, IoError> as_void(const std::expected<std::filesystem::path, IoError>& moved) {
  if (!moved) return std::unexpected(moved.error());
  return {};
}

// An existing file its reader refuses is kept for a person to look at, not overwritten.
std::expected<void, IoError> move_aside_if_broken(const std::filesystem::path& path,
                                                  const ReaderCheck& readable) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(write_error(path, errno));
  }
  // The rename replaces the link, not what it leads to; kept and said, as a link a reader finds is.
  if (S_ISLNK(st.st_mode)) return move_file_aside(path, "was a symbolic link");
  if (!S_ISREG(st.st_mode)) return {};  // the rename below reports what is in the way
  auto text = read_file(path);
  if (text) {
    if (readable ? readable(*text) : parse_json(*text).has_value()) return {};
  }
  return move_file_aside(path, readable ? "was refused by its reader" : "did not hold valid JSON");
}

void sync_folder(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);  // best effort: the rename is already visible
  ::close(fd);
}

// Writes `bytes` to "<name>.<pid>.tmp" beside `path` and flushes it to disk; returns the temporary file.
std::expected<std::filesystem::path, IoError> write_temp(const std::filesystem::path& path,
                                                         std::string_view bytes) {
  const std::filesystem::path folder =
      path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  std::filesystem::path tmp = folder / path.filename();
  tmp += fmt::format(".{}.tmp", static_cast<long>(::getpid()));

  auto opened = create_private_file(tmp, O_WRONLY);
  if (!opened) return std::unexpected(write_error(path, opened.error().code));
  Fd fd(*opened);

  auto abandon = [&](int code) -> std::expected<std::filesystem::path, IoError> {
    ::unlink(tmp.c_str());
    return std::unexpected(write_error(path, code));
  };

  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd.get(), p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon(errno);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return abandon(errno);
  if (fd.close() != 0) return abandon(errno);
  return tmp;
}

std::mutex& write_fault_lock() {
  static std::mutex m;
  return m;
}
WriteFault& write_fault() {
  static WriteFault fault;
  return fault;
}

std::expected<void, IoError> write_and_rename(const std::filesystem::path& path, std::string_view bytes) {
  {
    std::lock_guard lock(write_fault_lock());
    if (const int code = write_fault() ? write_fault()(path, bytes) : 0; code != 0)
      return std::unexpected(write_error(path, code));
  }
  auto tmp = write_temp(path, bytes);
  if (!tmp) return std::unexpected(tmp.error());
  if (::rename(tmp->c_str(), path.c_str()) != 0) {
    const int code = errno;
    ::unlink(tmp->c_str());
    return std::unexpected(write_error(path, code));
  }
  sync_folder(path.has_parent_path() ? path.parent_path() : std::filesystem::path("."));
  return {};
}

}  // namespace

namespace {

// Reads the rest of the open file `fd` (`st` its fstat); more than `max_bytes` fails.
std::expected<std::string, IoError> read_open_file(int fd, const struct stat& st,
                                                   const std::filesystem::path& path, std::size_t max_bytes) {
  auto too_large = [&] {
    return IoError{EFBIG, fmt::format("could not read {}: larger than {} bytes", path.string(), max_bytes)};
  };
  if (st.st_size > 0 && static_cast<std::uint64_t>(st.st_size) > max_bytes)
    return std::unexpected(too_large());

  std::string out;
  if (st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[64 * 1024];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(read_error(path, errno));
    }
    if (n == 0) break;
    // The file may grow while we read it; the cap holds for what we actually read.
    if (static_cast<std::size_t>(n) > max_bytes - out.size()) return std::unexpected(too_large());
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// Moves aside what the person's own entry should be at `path` and says why it could not be used; returns the
// sentence and whether it moved.
MovedAside move_aside_saying(const std::filesystem::path& path, std::string_view why) {
  auto moved = rename_aside(path);
  return MovedAside{
      moved ? fmt::format("{} could not be used ({}); moved it aside to {}", path.string(), why,
                          moved->string())
            : fmt::format("{} could not be used ({}); {}", path.string(), why, moved.error().message),
      moved.has_value()};
}

// Moves aside a file its reader cannot use, and says so under `log_target`.
void set_aside_unusable(const std::filesystem::path& path, std::string_view log_target,
                        std::string_view why) {
  report(ReportLevel::warn, log_target, move_aside_saying(path, why).said);
}

}  // namespace

std::expected<std::string, IoError> read_file(const std::filesystem::path& path, std::size_t max_bytes) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(read_error(path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(read_error(path, errno));
  if (S_ISDIR(st.st_mode)) return std::unexpected(read_error(path, EISDIR));
  return read_open_file(fd.get(), st, path, max_bytes);
}

std::expected<std::string, IoError> read_file_if_own(const std::filesystem::path& path,
                                                     std::size_t max_bytes) {
  // Never through a link, and what is judged is what is read: the opened file itself. O_NONBLOCK: a pipe in
  // the file's place is refused below instead of waiting for a writer.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(errno == ELOOP ? link_refusal(path) : read_error(path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(read_error(path, errno));
  if (S_ISDIR(st.st_mode)) return std::unexpected(read_error(path, EISDIR));
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(
        IoError{EINVAL, fmt::format("could not read {}: not a regular file", path.string())});
  }
  if (auto why = why_not_own(st)) return std::unexpected(refusal(path, EPERM, *why));
  return read_open_file(fd.get(), st, path, max_bytes);
}

std::expected<std::string, IoError> read_file_if_own_or_aside(const std::filesystem::path& path,
                                                              std::string_view log_target) {
  auto text = read_file_if_own(path);
  if (!text && (text.error().code == EPERM || text.error().code == ELOOP)) {
    set_aside_unusable(path, log_target, text.error().message);
  }
  return text;
}

std::optional<MovedAside> set_aside_if_not_own(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  if (S_ISLNK(st.st_mode)) return move_aside_saying(path, "it is a symbolic link");
  if (st.st_uid != ::geteuid()) return move_aside_saying(path, why_not_own(st).value_or(""));
  return std::nullopt;
}

std::expected<std::filesystem::path, IoError> rename_aside(const std::filesystem::path& path) {
  // "<name>.bad-<unix time>", with "-2", "-3", ... when an earlier copy of the same second holds that name:
  // a copy kept for a person is never replaced by the next one.
  auto moved = place_aside(
      path, "bad", [&](const std::filesystem::path& aside) { return rename_no_replace(path, aside); });
  if (!moved) {
    return std::unexpected(IoError{
        moved.error(), fmt::format("could not move aside {}: {}", path.string(), os_text(moved.error()))});
  }
  // Kept beside the files that replace it, so it is as private as they are.
  narrow_to_owner(*moved, false);
  return *moved;
}

std::expected<std::filesystem::path, IoError> move_file_aside_to(const std::filesystem::path& path,
                                                                 std::string_view why) {
  auto moved = rename_aside(path);
  if (moved) {
    report(ReportLevel::warn, kCommonLogTarget,
           fmt::format("{} {}; moved it aside to {}", path.string(), why, moved->string()));
  }
  return moved;
}

std::expected<void, IoError> move_file_aside(const std::filesystem::path& path, std::string_view why) {
  return as_void(move_file_aside_to(path, why));
}

std::optional<std::string> read_or_set_aside(const std::filesystem::path& path, std::string_view log_target,
                                             std::string_view what, const ReaderCheck& usable) {
  auto text = read_file_if_own(path);
  std::string why;
  if (!text) {
    if (text.error().code == ENOENT || text.error().code == ENOTDIR) return std::nullopt;  // none there
    why = text.error().message;
  } else if (!usable(*text)) {
    why = fmt::format("it does not read as {}", what);
  } else {
    return std::move(*text);
  }
  set_aside_unusable(path, log_target, why);
  return std::nullopt;
}

std::expected<std::filesystem::path, IoError> write_aside_file(const std::filesystem::path& path,
                                                               std::string_view tag, std::string_view bytes) {
  std::filesystem::path base = path;
  base += fmt::format(".{}", tag);  // a temporary name of its own, beside the file's
  auto written = write_temp(base, bytes);
  if (!written) return std::unexpected(written.error());
  const std::filesystem::path& tmp = *written;
  auto placed = place_aside(
      path, tag, [&](const std::filesystem::path& aside) { return rename_no_replace(tmp, aside); });
  if (!placed) {
    ::unlink(tmp.c_str());
    return std::unexpected(write_error(path, placed.error()));
  }
  sync_folder(placed->parent_path().empty() ? std::filesystem::path(".") : placed->parent_path());
  return *placed;
}

std::expected<std::optional<std::string>, IoError> read_own_file(const std::filesystem::path& path) {
  auto text = read_file_if_own(path);
  if (!text) {
    // No file there (ENOTDIR: a parent is not a folder, so nothing of ours can be under it).
    if (text.error().code == ENOENT || text.error().code == ENOTDIR) return std::optional<std::string>{};
    return std::unexpected(text.error());
  }
  return std::optional<std::string>(std::move(*text));
}

std::expected<void, IoError> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                                               const ReaderCheck& readable) {
  if (path.empty() || !path.has_filename()) return std::unexpected(write_error(path, EINVAL));
  PathState& state = state_for(path);
  std::lock_guard lock(state.mu);
  if (!state.checked && (readable || ends_with_json(path))) {
    if (auto moved = move_aside_if_broken(path, readable); !moved) return std::unexpected(moved.error());
  }
  state.checked = true;
  return write_and_rename(path, bytes);
}

void set_write_fault(WriteFault fault) {
  std::lock_guard lock(write_fault_lock());
  write_fault() = std::move(fault);
}

std::expected<void, IoError> write_json_file(const std::filesystem::path& path, const Json& value, int indent,
                                             const ReaderCheck& readable) {
  return write_file_atomic(path, dump_json(value, indent), readable);
}

int sweep_stale_temp_files(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return 0;
  int removed = 0;
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    if (!name.ends_with(".tmp")) continue;
    const std::string_view stem(name.data(), name.size() - 4);
    const std::size_t dot = stem.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == stem.size()) continue;
    const std::string_view digits = stem.substr(dot + 1);
    long pid = 0;
    const auto [end, err] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    if (err != std::errc{} || end != digits.data() + digits.size() || pid <= 0) continue;
    if (pid == static_cast<long>(::getpid())) continue;
    // ESRCH only: a live process (or one we may not signal) may still be writing.
    if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    struct stat st {};
    if (::lstat(entry.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlink(entry.path().c_str()) == 0) ++removed;
  }
  return removed;
}

std::expected<void, IoError> make_private_folder(const std::filesystem::path& folder) {
  // The missing folders, deepest first; the walk up stops at the first one that exists.
  std::vector<std::filesystem::path> missing;
  for (std::filesystem::path p = folder.lexically_normal(); !p.empty();) {
    if (p.filename().empty()) p = p.parent_path();  // "a/b/" names "a/b"
    if (p.empty()) break;
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return std::unexpected(create_error(p, ENOTDIR));
      break;
    }
    if (errno != ENOENT) return std::unexpected(create_error(p, errno));
    missing.push_back(p);
    if (!p.has_parent_path() || p.parent_path() == p) break;
    p = p.parent_path();
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), kPrivateFolderMode) != 0) {
      const int code = errno;
      struct stat st {};
      // Another process made it meanwhile: theirs, as any folder that already exists.
      if (code == EEXIST && ::stat(it->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      return std::unexpected(create_error(*it, code));
    }
    // The umask may have taken the owner's own bits.
    struct stat st {};
    if (::lstat(it->c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & 07777) != kPrivateFolderMode &&
        ::chmod(it->c_str(), kPrivateFolderMode) != 0) {
      return std::unexpected(create_error(*it, errno));
    }
  }
  return {};
}

std::expected<void, IoError> make_open_file_private(int fd, const std::filesystem::path& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(write_error(path, errno));
  if ((st.st_mode & 07777) == kPrivateFileMode) return {};
  if (::fchmod(fd, kPrivateFileMode) != 0) return std::unexpected(write_error(path, errno));
  return {};
}

std::expected<int, IoError> open_private_file(const std::filesystem::path& path, int flags) {
  // Never through a link; a pipe in the file's place fails at once instead of waiting for a reader; the
  // truncation waits until the file is known to be the person's own.
  const bool truncate = (flags & O_TRUNC) != 0;
  Fd fd(::open(path.c_str(), (flags & ~O_TRUNC) | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
               kPrivateFileMode));
  if (fd.get() < 0) {
    if (errno == ELOOP) return std::unexpected(link_refusal(path));
    // A pipe no one reads, a socket or a device: nothing to write a file of ours into.
    if (errno == ENXIO) return std::unexpected(not_regular_refusal(path));
    return std::unexpected(write_error(path, errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(write_error(path, errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(not_regular_refusal(path));
  if (st.st_uid != ::geteuid()) return std::unexpected(refusal(path, EPERM, why_not_own(st).value_or("")));
  const int status = ::fcntl(fd.get(), F_GETFL);
  if (status < 0 || ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0)
    return std::unexpected(write_error(path, errno));
  if (truncate && ::ftruncate(fd.get(), 0) != 0) return std::unexpected(write_error(path, errno));
  if (auto made = make_open_file_private(fd.get(), path); !made) return std::unexpected(made.error());
  const int out = fd.get();
  fd.release();
  return out;
}

std::expected<int, IoError> create_private_file(const std::filesystem::path& path, int flags) {
  // A name that keeps coming back after it was removed is someone racing the write, which then fails.
  for (int attempt = 0; attempt < 3; ++attempt) {
    Fd fd(::open(path.c_str(), flags | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kPrivateFileMode));
    if (fd.get() >= 0) {
      if (auto made = make_open_file_private(fd.get(), path); !made) {
        ::unlink(path.c_str());
        return std::unexpected(made.error());
      }
      const int out = fd.get();
      fd.release();
      return out;
    }
    if (errno != EEXIST) return std::unexpected(write_error(path, errno));
    struct stat st {};
    const bool link = ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(write_error(path, errno));
    if (link) {
      report(ReportLevel::warn, kCommonLogTarget,
             fmt::format("removed a symbolic link in the way of a write: {}", path.string()));
    }
  }
  return std::unexpected(write_error(path, EEXIST));
}

std::optional<std::string> why_not_own(const struct stat& st) {
  return ownership_refusal(st, st.st_uid == ::geteuid(), (st.st_mode & (S_IWGRP | S_IWOTH)) == 0);
}

std::optional<std::string> ownership_refusal(const struct stat& st, bool owner_passes, bool writers_pass) {
  if (!owner_passes) {
    return fmt::format("it is owned by another user (uid {})", static_cast<unsigned long>(st.st_uid));
  }
  if (!writers_pass) {
    return fmt::format("group or others can write it (mode {:04o})",
                       static_cast<unsigned>(st.st_mode & 07777));
  }
  return std::nullopt;
}

int narrow_to_owner(const std::filesystem::path& path, bool recursive) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  int changed = 0;
  if ((S_ISDIR(st.st_mode) || S_ISREG(st.st_mode)) && (st.st_mode & 077) != 0) {
    // No-follow: a link swapped in since the look above is refused, never its target changed.
    if (::fchmodat(AT_FDCWD, path.c_str(), st.st_mode & 07700, AT_SYMLINK_NOFOLLOW) == 0) ++changed;
  }
  if (!recursive || !S_ISDIR(st.st_mode)) return changed;
  std::error_code ec;
  std::filesystem::directory_iterator it(path, ec);
  for (const std::filesystem::directory_iterator end; !ec && it != end; it.increment(ec)) {
    changed += narrow_to_owner(it->path(), true);
  }
  return changed;
}

}  // namespace sorvin
