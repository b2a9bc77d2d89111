#include "kit_files/kit_files.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "common/utf8.hpp"
#include "config/data_dir.hpp"

namespace sorvin {

namespace {

constexpr std::size_t kChunkBytes = 64 * 1024;

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

IoError os_error(int code, std::string_view what, const std::filesystem::path& path) {
  return IoError{code, std::string(what) + " " + path.string() + ": " + std::strerror(code)};
}

// Only regular files are read: a pipe or a device could block or never end.
bool is_regular(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

// read(2) that retries after a signal; -1 on failure.
ssize_t read_some(int fd, char* buf, std::size_t n) {
  for (;;) {
    const ssize_t got = ::read(fd, buf, n);
    if (got >= 0 || errno != EINTR) return got;
  }
}

bool write_all(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    const ssize_t put = ::write(fd, data, n);
    if (put < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += put;
    n -= static_cast<std::size_t>(put);
  }
  return true;
}

// SHA-256 fed piece by piece.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
    ok_ = ctx_ && EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) == 1;
  }
  void update(const char* data, std::size_t n) { ok_ = ok_ && EVP_DigestUpdate(ctx_.get(), data, n) == 1; }
  // 64 lower-case hex characters; nothing when the crypto library failed.
  std::optional<std::string> hex() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (!ok_ || EVP_DigestFinal_ex(ctx_.get(), digest.data(), &length) != 1) return std::nullopt;
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
      out.push_back(kHex[digest[i] >> 4]);
      out.push_back(kHex[digest[i] & 0x0F]);
    }
    return out;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
  bool ok_ = false;
};

// Placements run one at a time in this process, so two never pick the same free name; the exclusive link
// below keeps other processes from being overwritten too.
std::mutex& placement_lock() {
  static std::mutex mu;
  return mu;
}

// A complete copy of the source that no one can see yet: an unnamed file in the kit folder where the file
// system offers one, else a private staging file beside the kit folder. It gets its name only when whole.
class StagedCopy {
 public:
  StagedCopy() = default;
  StagedCopy(const StagedCopy&) = delete;
  StagedCopy& operator=(const StagedCopy&) = delete;
  ~StagedCopy() {
    if (!staging_path_.empty()) ::unlink(staging_path_.c_str());
  }

  // Copies all of `in` while hashing it. A read failure is the picked file's; any other is reported as is.
  static std::expected<std::unique_ptr<StagedCopy>, IoError> make(int in, const std::filesystem::path& kit) {
    auto staged = std::make_unique<StagedCopy>();
    staged->fd_ =
        std::make_unique<Fd>(::open(kit.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, kPrivateFileMode));
    if (staged->fd_->fd < 0 || ::access("/proc/self/fd", F_OK) != 0) {
      std::string pattern = (kit.parent_path() / ".resume-placing-XXXXXX").string();
      staged->fd_ = std::make_unique<Fd>(::mkostemp(pattern.data(), O_CLOEXEC));
      if (staged->fd_->fd < 0) return std::unexpected(os_error(errno, "could not create", pattern));
      staged->staging_path_ = pattern;
    }
    // A resume is the person's own: the kit file is private whatever the umask (the name keeps this mode).
    if (auto made = make_open_file_private(staged->fd_->fd, kit); !made) return std::unexpected(made.error());
    Sha256 hash;
    std::vector<char> buf(kChunkBytes);
    std::uint64_t total = 0;
    for (;;) {
      const ssize_t got = read_some(in, buf.data(), buf.size());
      if (got < 0) return std::unexpected(IoError{errno, std::string(kUnreadablePickedFile)});
      if (got == 0) break;
      // Counted as it is read: the file may grow after it was picked.
      total += static_cast<std::uint64_t>(got);
      if (total > kMaxResumeFileBytes)
        return std::unexpected(IoError{EFBIG, std::string(kResumeFileTooLarge)});
      hash.update(buf.data(), static_cast<std::size_t>(got));
      if (!write_all(staged->fd_->fd, buf.data(), static_cast<std::size_t>(got))) {
        return std::unexpected(os_error(errno, "could not write", kit));
      }
    }
    if (::fsync(staged->fd_->fd) != 0) return std::unexpected(os_error(errno, "could not write", kit));
    auto sha = hash.hex();
    if (!sha) return std::unexpected(IoError{0, std::string(kUnreadablePickedFile)});
    staged->sha256_ = std::move(*sha);
    return staged;
  }

  const std::string& sha256() const { return sha256_; }

  // Gives the copy the name `target`, never replacing anything there (EEXIST then).
  std::expected<void, IoError> link_as(const std::filesystem::path& target) const {
    int rc = 0;
    if (staging_path_.empty()) {
      const std::string self = "/proc/self/fd/" + std::to_string(fd_->fd);
      rc = ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW);
    } else {
      rc = ::link(staging_path_.c_str(), target.c_str());
    }
    if (rc != 0) return std::unexpected(os_error(errno, "could not create", target));
    return {};
  }

 private:
  std::unique_ptr<Fd> fd_;
  std::filesystem::path staging_path_;
  std::string sha256_;
};

// The room " (n)" takes at most, and the least of a stem kept before it.
constexpr std::size_t kNumberRoom = sizeof(" (4294967295)") - 1;
constexpr std::size_t kMinStemBytes = 4;

// `stem` cut at a character boundary so that it and `suffix` fit in `max_bytes`, then `suffix`.
std::string fit_name(std::string_view stem, std::string_view suffix, std::size_t max_bytes) {
  const std::size_t room = max_bytes > suffix.size() ? max_bytes - suffix.size() : 0;
  std::string out(utf8_prefix(stem, room));
  out += suffix;
  return out;
}

std::string placed_name(const std::string& stem, const std::optional<std::string>& ext, unsigned n,
                        std::size_t max_bytes) {
  std::string suffix;
  if (n > 0) suffix = " (" + std::to_string(n) + ")";
  if (ext) suffix += "." + *ext;
  return fit_name(stem, suffix, max_bytes);
}

// The longest file name the kit folder's file system takes (some take fewer bytes than the usual 255).
std::size_t name_limit(const std::filesystem::path& kit) {
  const long reported = ::pathconf(kit.c_str(), _PC_NAME_MAX);
  if (reported <= 0) return kMaxFileNameBytes;
  return std::clamp<std::size_t>(static_cast<std::size_t>(reported), 32, kMaxFileNameBytes);
}

}  // namespace

std::filesystem::path resume_kit_dir() {
  return data_dir() / "resumes";
}

std::optional<std::string> sha256_of_file(const std::filesystem::path& path) {
  Fd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (in.fd < 0 || !is_regular(in.fd)) return std::nullopt;
  return sha256_of_fd(in.fd);
}

std::optional<std::string> sha256_of_fd(int fd) {
  Sha256 hash;
  std::vector<char> buf(kChunkBytes);
  for (;;) {
    const ssize_t got = read_some(fd, buf.data(), buf.size());
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    hash.update(buf.data(), static_cast<std::size_t>(got));
  }
  return hash.hex();
}

std::expected<PlacedKitFile, IoError> copy_into_resume_kit(const std::filesystem::path& source) {
  const std::filesystem::path kit = resume_kit_dir();
  if (auto made = make_private_folder(kit); !made) return std::unexpected(made.error());

  // A name whose only full stop is its first character is its own stem, without an extension.
  const std::string name = source.filename().string();
  std::string stem = name;
  std::optional<std::string> ext;
  if (const auto dot = name.rfind('.'); dot != std::string::npos && dot != 0) {
    stem = name.substr(0, dot);
    std::string after = name.substr(dot + 1);
    if (!after.empty() && is_valid_utf8(after)) ext = std::move(after);
  }
  if (stem.empty() || !is_valid_utf8(stem)) stem = "resume";
  const std::size_t max_name = name_limit(kit);
  // An extension so long that no numbered name could keep it is cut with the stem instead.
  if (ext && ext->size() + 1 + kNumberRoom + kMinStemBytes > max_name) {
    stem += "." + *ext;
    ext.reset();
  }

  Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (in.fd < 0) return std::unexpected(IoError{errno, std::string(kUnreadablePickedFile)});
  if (!is_regular(in.fd)) return std::unexpected(IoError{EINVAL, std::string(kUnreadablePickedFile)});
  if (struct stat st{};
      ::fstat(in.fd, &st) == 0 && static_cast<std::uint64_t>(st.st_size) > kMaxResumeFileBytes) {
    return std::unexpected(IoError{EFBIG, std::string(kResumeFileTooLarge)});
  }

  std::lock_guard lock(placement_lock());
  auto staged = StagedCopy::make(in.fd, kit);
  if (!staged) return std::unexpected(std::move(staged.error()));
  const std::string& sha = (*staged)->sha256();

  std::filesystem::path chosen;
  for (unsigned n = 0;;) {
    const std::filesystem::path candidate = kit / placed_name(stem, ext, n, max_name);
    struct stat st {};
    if (::lstat(candidate.c_str(), &st) != 0) {
      auto linked = (*staged)->link_as(candidate);
      if (linked) {
        chosen = candidate;
        break;
      }
      // Another process took this name meanwhile: look at it again.
      if (linked.error().code == EEXIST) continue;
      return std::unexpected(std::move(linked.error()));
    }
    if (sha256_of_file(candidate) == sha) {
      chosen = candidate;
      break;
    }
    ++n;
  }

  std::error_code ec;
  const auto size = std::filesystem::file_size(chosen, ec);
  if (ec) {
    return std::unexpected(IoError{ec.value(), "could not read " + chosen.string() + ": " + ec.message()});
  }
  return PlacedKitFile{chosen, sha, static_cast<std::uint64_t>(size)};
}

std::string sanitize_resume_file_name(std::string_view raw) {
  std::string name = to_valid_utf8(raw);
  for (char& c : name) {
    if (c == '\0' || c == '/' || c == '\\') c = '_';
  }
  bool blank = true;
  for (std::size_t i = 0; i < name.size() && blank;) {
    if (!is_unicode_white_space(next_code_point(name, i))) blank = false;
  }
  if (blank) return std::string(kFallbackResumeFileName);

  // No control character may reach a file name (C0, DEL and C1).
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) {
    const std::size_t start = i;
    if (is_control_code_point(next_code_point(name, i))) {
      out.push_back('_');
    } else {
      out.append(name, start, i - start);
    }
  }
  if (out.size() > kMaxFileNameBytes) {
    // Cut to fit, keeping the extension (the text after the last full stop that does not start the name).
    const auto dot = out.rfind('.');
    const bool keeps_ext = dot != std::string::npos && dot != 0 && dot + 1 < out.size() &&
                           out.size() - dot + kMinStemBytes <= kMaxFileNameBytes;
    out = keeps_ext ? fit_name(std::string_view(out).substr(0, dot), std::string_view(out).substr(dot),
                               kMaxFileNameBytes)
                    : std::string(utf8_prefix(out, kMaxFileNameBytes));
  }
  if (out == "." || out == "..") return std::string(kFallbackResumeFileName);
  return out;
}

}  // namespace sorvin
