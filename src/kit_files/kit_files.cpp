#include "kit_files/kit_files.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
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

// Copies `source` into a file created new at `target`. EEXIST is reported as such so the caller can look
// again; a copy that fails after the target was created removes it.
std::expected<void, IoError> copy_to_new_file(const std::filesystem::path& source,
                                              const std::filesystem::path& target) {
  Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.fd < 0) return std::unexpected(os_error(errno, "could not open", source));
  Fd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (out.fd < 0) return std::unexpected(os_error(errno, "could not create", target));
  std::vector<char> buf(kChunkBytes);
  for (;;) {
    const ssize_t got = read_some(in.fd, buf.data(), buf.size());
    if (got == 0) break;
    if (got < 0 || !write_all(out.fd, buf.data(), static_cast<std::size_t>(got))) {
      const int code = errno;
      ::unlink(target.c_str());
      return std::unexpected(
          os_error(code, got < 0 ? "could not read" : "could not write", got < 0 ? source : target));
    }
  }
  if (::close(out.fd) != 0) {
    const int code = errno;
    out.fd = -1;
    ::unlink(target.c_str());
    return std::unexpected(os_error(code, "could not write", target));
  }
  out.fd = -1;
  return {};
}

std::string placed_name(const std::string& stem, const std::optional<std::string>& ext, unsigned n) {
  std::string out = stem;
  if (n > 0) out += " (" + std::to_string(n) + ")";
  if (ext) out += "." + *ext;
  return out;
}

}  // namespace

std::filesystem::path resume_kit_dir() {
  return data_dir() / "resumes";
}

std::optional<std::string> sha256_of_file(const std::filesystem::path& path) {
  Fd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.fd < 0) return std::nullopt;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
  std::vector<char> buf(kChunkBytes);
  for (;;) {
    const ssize_t got = read_some(in.fd, buf.data(), buf.size());
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    if (EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(got)) != 1) return std::nullopt;
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &length) != 1) return std::nullopt;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0F]);
  }
  return out;
}

std::expected<PlacedKitFile, IoError> copy_into_resume_kit(const std::filesystem::path& source) {
  const std::filesystem::path kit = resume_kit_dir();
  std::error_code ec;
  std::filesystem::create_directories(kit, ec);
  if (ec)
    return std::unexpected(IoError{ec.value(), "could not create " + kit.string() + ": " + ec.message()});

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

  const auto sha = sha256_of_file(source);
  if (!sha) return std::unexpected(IoError{0, std::string(kUnreadablePickedFile)});

  std::filesystem::path chosen;
  for (unsigned n = 0;;) {
    const std::filesystem::path candidate = kit / placed_name(stem, ext, n);
    struct stat st {};
    if (::lstat(candidate.c_str(), &st) != 0) {
      auto copied = copy_to_new_file(source, candidate);
      if (copied) {
        chosen = candidate;
        break;
      }
      // Another placement took this name meanwhile: look at it again.
      if (copied.error().code == EEXIST) continue;
      return std::unexpected(std::move(copied.error()));
    }
    if (sha256_of_file(candidate) == sha) {
      chosen = candidate;
      break;
    }
    ++n;
  }

  const auto size = std::filesystem::file_size(chosen, ec);
  if (ec) {
    return std::unexpected(IoError{ec.value(), "could not read " + chosen.string() + ": " + ec.message()});
  }
  return PlacedKitFile{chosen, *sha, static_cast<std::uint64_t>(size)};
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
  if (out == "." || out == "..") return std::string(kFallbackResumeFileName);
  return out;
}

}  // namespace sorvin
