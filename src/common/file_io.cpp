#include "common/file_io.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "common/report.hpp"

namespace sorvin {
namespace {

constexpr std::string_view kLogTarget = "sorvin_worker_lib::common";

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

// An existing file its reader refuses is kept for a person to look at, not overwritten.
std::expected<void, IoError> move_aside_if_broken(const std::filesystem::path& path,
                                                  const ReaderCheck& readable) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(write_error(path, errno));
  }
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

std::expected<void, IoError> write_and_rename(const std::filesystem::path& path, std::string_view bytes) {
  const std::filesystem::path folder =
      path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  std::filesystem::path tmp = folder / path.filename();
  tmp += fmt::format(".{}.tmp", static_cast<long>(::getpid()));

  auto opened = open_private_file(tmp, O_TRUNC | O_WRONLY | O_CLOEXEC);
  if (!opened) return std::unexpected(write_error(path, opened.error().code));
  Fd fd(*opened);

  auto abandon = [&](int code) -> std::expected<void, IoError> {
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
  if (::rename(tmp.c_str(), path.c_str()) != 0) return abandon(errno);
  sync_folder(folder);
  return {};
}

}  // namespace

std::expected<std::string, IoError> read_file(const std::filesystem::path& path, std::size_t max_bytes) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(read_error(path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(read_error(path, errno));
  if (S_ISDIR(st.st_mode)) return std::unexpected(read_error(path, EISDIR));
  auto too_large = [&] {
    return IoError{EFBIG, fmt::format("could not read {}: larger than {} bytes", path.string(), max_bytes)};
  };
  if (st.st_size > 0 && static_cast<std::uint64_t>(st.st_size) > max_bytes)
    return std::unexpected(too_large());

  std::string out;
  if (st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[64 * 1024];
  while (true) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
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

std::expected<void, IoError> move_file_aside(const std::filesystem::path& path, std::string_view why) {
  std::filesystem::path aside = path;
  aside += fmt::format(".bad-{}", static_cast<long long>(std::time(nullptr)));
  if (::rename(path.c_str(), aside.c_str()) != 0) {
    const int code = errno;
    return std::unexpected(
        IoError{code, fmt::format("could not move aside {}: {}", path.string(), os_text(code))});
  }
  // Kept beside the files that replace it, so it is as private as they are.
  narrow_to_owner(aside, false);
  report(ReportLevel::warn, kLogTarget,
         fmt::format("{} {}; moved it aside to {}", path.string(), why, aside.string()));
  return {};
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

std::expected<void, IoError> write_json_file(const std::filesystem::path& path, const Json& value,
                                             int indent, const ReaderCheck& readable) {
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
  Fd fd(::open(path.c_str(), flags | O_CREAT, kPrivateFileMode));
  if (fd.get() < 0) return std::unexpected(write_error(path, errno));
  if (auto made = make_open_file_private(fd.get(), path); !made) return std::unexpected(made.error());
  const int out = fd.get();
  fd.release();
  return out;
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
