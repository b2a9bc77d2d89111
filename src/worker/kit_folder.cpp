#include "worker/kit_folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <tuple>

#include "common/lock_check.hpp"
#include "common/text.hpp"
#include "kit_files/kit_files.hpp"

namespace sorvin {
namespace {

// Past this many remembered files the memory starts over (a kit holds a handful).
constexpr std::size_t kMaxRememberedHashes = 4096;

using FileKey = std::tuple<std::uint64_t, std::uint64_t, std::int64_t, std::int64_t, std::int64_t>;

FileKey key_of(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
          static_cast<std::int64_t>(st.st_size), static_cast<std::int64_t>(st.st_mtim.tv_sec),
          static_cast<std::int64_t>(st.st_mtim.tv_nsec)};
}

std::mutex g_hashes_mu;
std::map<FileKey, std::string>& remembered_hashes() {
  static auto* hashes = new std::map<FileKey, std::string>();
  return *hashes;
}

struct Dir {
  DIR* dir;
  explicit Dir(const std::filesystem::path& path) : dir(::opendir(path.c_str())) {}
  ~Dir() {
    if (dir) ::closedir(dir);
  }
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;
};

struct Fd {
  int fd;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

bool is_kit_file(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The SHA-256 of a kit file, from memory when it has not changed since it was hashed.
std::optional<std::string> kit_file_sha256(const std::filesystem::path& path) {
  // Non-blocking, so a pipe swapped in after the check above cannot stall the lookup.
  Fd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (in.fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(in.fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const FileKey key = key_of(st);
  {
    std::lock_guard lock(g_hashes_mu);
    auto& hashes = remembered_hashes();
    if (auto it = hashes.find(key); it != hashes.end()) return it->second;
  }
  auto sha = sha256_of_fd(in.fd);
  if (!sha) return std::nullopt;
  // A file written while it was read is remembered under its new time and re-read next time.
  struct stat after {};
  if (::fstat(in.fd, &after) == 0 && key_of(after) == key) {
    std::lock_guard lock(g_hashes_mu);
    auto& hashes = remembered_hashes();
    if (hashes.size() >= kMaxRememberedHashes) hashes.clear();
    hashes.emplace(key, *sha);
  }
  return sha;
}

// Calls `visit` with each kit file's path in listing order until it returns true. False when the folder
// cannot be listed, the listing fails part way, or nothing was accepted.
bool for_each_kit_file(const std::function<bool(const std::filesystem::path&)>& visit) {
  const std::filesystem::path kit = resume_kit_dir();
  Dir dir(kit);
  if (!dir.dir) return false;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.dir);
    if (!entry) return false;
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::filesystem::path path = kit / name;
    if (is_kit_file(path) && visit(path)) return true;
  }
}

}  // namespace

std::optional<std::filesystem::path> find_kit_file_by_sha256(std::string_view sha256) {
  lock_check::assert_not_holding_state("looking up kit files");
  std::optional<std::filesystem::path> found;
  for_each_kit_file([&](const std::filesystem::path& path) {
    const auto sha = kit_file_sha256(path);
    if (!sha || *sha != sha256) return false;
    found = path;
    return true;
  });
  return found;
}

KitFiles kit_files_by_sha256() {
  return look_at_kit_folder().files;
}

bool kit_folder_has_file() {
  return for_each_kit_file([](const std::filesystem::path&) { return true; });
}

KitFolderLook look_at_kit_folder() {
  lock_check::assert_not_holding_state("looking up kit files");
  KitFolderLook look;
  for_each_kit_file([&](const std::filesystem::path& path) {
    look.has_file = true;
    if (auto sha = kit_file_sha256(path)) look.files.try_emplace(std::move(*sha), path);
    return false;
  });
  return look;
}

std::optional<std::string> lowercase_extension(std::optional<std::string_view> extension) {
  if (!extension) return std::nullopt;
  std::string out(*extension);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

}  // namespace sorvin
