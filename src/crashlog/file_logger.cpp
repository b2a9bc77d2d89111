#include "crashlog/file_logger.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <iterator>
#include <system_error>
#include <utility>

#include "common/file_aside.hpp"
#include "common/utf8.hpp"
#include "config/data_dir.hpp"
#include "logging/redact.hpp"

namespace sorvin {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogFileName = "worker.log";

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != b[i]) return false;
  }
  return true;
}

bool is_keychain_target(std::string_view target) {
  if (!target.starts_with(kKeychainLogTarget)) return false;
  const std::string_view rest = target.substr(kKeychainLogTarget.size());
  return rest.empty() || rest.starts_with("::");
}

// Writes all of `bytes`; returns how many reached the file (all of them unless an error stopped it).
std::size_t write_all(int fd, std::string_view bytes, bool& ok) {
  std::size_t done = 0;
  ok = true;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  return done;
}

void write_to_stderr(std::string_view line) {
  bool ok = false;
  write_all(STDERR_FILENO, line, ok);  // a process without standard error simply loses the line
}

IoError os_error(int code, std::string_view what, const fs::path& path) {
  return IoError{code, fmt::format("{} {}: {}", what, path.string(), std::generic_category().message(code))};
}

// Reads at most the last `cap` bytes of a file; when it is longer, the cut first line is dropped.
std::optional<std::string> read_tail_bytes(const fs::path& file, std::size_t cap) {
  // Never through a link: the tail goes out with a crash report.
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  const bool cut = size > cap;
  off_t offset = cut ? static_cast<off_t>(size - cap) : 0;
  std::string text;
  char buf[65536];
  while (text.size() < cap) {
    const ssize_t n = ::pread(fd.get(), buf, sizeof buf, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(
                         std::min<std::uint64_t>(static_cast<std::size_t>(n), cap - text.size())));
    offset += n;
  }
  if (cut) {
    const std::size_t nl = text.find('\n');
    text.erase(0, nl == std::string::npos ? text.size() : nl + 1);
  }
  return text;
}

// The line as it is written: formatted, valid UTF-8, redacted, with its line feed.
std::string redacted_line(log::Level level, std::string_view target, std::string_view message) {
  // The message is copied once, into the line; checking and redacting work on that line in place.
  constexpr std::size_t kLineOverhead = 48;  // time stamp, level, separators, line feed
  std::string line;
  line.reserve(kLineOverhead + target.size() + message.size());
  append_log_line(line, std::chrono::system_clock::now(), level, target, message);
  if (!is_valid_utf8(line)) line = to_valid_utf8(line);
  redact_in_place(line);
  line.push_back('\n');
  return line;
}

}  // namespace

log::Level parse_log_level(std::optional<std::string_view> value) {
  if (!value) return log::Level::Info;
  static constexpr std::pair<std::string_view, log::Level> kNames[] = {
      {"off", log::Level::Off},   {"error", log::Level::Error}, {"warn", log::Level::Warn},
      {"info", log::Level::Info}, {"debug", log::Level::Debug}, {"trace", log::Level::Trace},
  };
  for (const auto& [name, level] : kNames) {
    if (ascii_iequals(*value, name)) return level;
  }
  return log::Level::Info;
}

log::Level log_level_from_env() {
  const char* value = std::getenv(kLogLevelVariable);
  return parse_log_level(value ? std::optional<std::string_view>(value) : std::nullopt);
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

int UniqueFd::release() {
  return std::exchange(fd_, -1);
}

fs::path log_file_path() {
  return data_dir() / "logs" / kLogFileName;
}

std::expected<LogFile, IoError> open_log_file() {
  return open_log_file(data_dir() / "logs");
}

std::expected<LogFile, IoError> open_log_file(const fs::path& logs_dir) {
  std::string said;
  // The log is opened before the logger exists, so what is moved aside here is said by the logger.
  const auto clear_the_way = [&](const fs::path& path) {
    auto aside = set_aside_if_not_own(path);
    if (!aside) return true;
    said += said.empty() ? aside->said : "; " + aside->said;
    return aside->moved;
  };
  if (!clear_the_way(logs_dir)) return std::unexpected(IoError{EEXIST, said});
  if (auto made = make_private_folder(logs_dir); !made) {
    return std::unexpected(os_error(made.error().code, "could not create", logs_dir));
  }
  const fs::path path = logs_dir / kLogFileName;
  if (!clear_the_way(path)) return std::unexpected(IoError{EEXIST, said});
  auto opened = open_private_file(path, O_WRONLY | O_APPEND | O_CLOEXEC);
  if (!opened) return std::unexpected(opened.error());
  UniqueFd fd(*opened);
  std::uint64_t length = 0;
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0) length = static_cast<std::uint64_t>(st.st_size);
  return LogFile{std::move(fd), length, std::move(said)};
}

std::vector<std::string> log_tail() {
  return log_tail(log_file_path());
}

std::vector<std::string> log_tail(const fs::path& file) {
  std::vector<std::string> out;
  try {
    auto text = read_tail_bytes(file, kMaxLocalFileBytes);
    if (!text) return out;
    const std::string valid = to_valid_utf8(*text);
    std::deque<std::string_view> lines;
    std::string_view rest = valid;
    while (!rest.empty()) {
      const std::size_t nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
      lines.push_back(line);
      if (lines.size() > kLogTailLines) lines.pop_front();
      rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    }
    out.reserve(lines.size());
    for (std::string_view line : lines) out.push_back(redact_text(line));
  } catch (...) {
    out.clear();  // never fails: an empty list instead
  }
  return out;
}

FileLogger::FileLogger(log::Level level, std::optional<LogFile> file)
    : FileLogger(level, std::move(file), data_dir() / "logs", write_to_stderr) {}

FileLogger::FileLogger(log::Level level, std::optional<LogFile> file, fs::path logs_dir, Sink err_sink)
    : level_(level), logs_dir_(std::move(logs_dir)), err_sink_(std::move(err_sink)) {
  if (file) {
    handle_ = std::move(file->handle);
    written_ = file->length;
    if (!file->set_aside.empty()) write(log::Level::Warn, kLogRoot, file->set_aside);
  }
}

bool FileLogger::enabled(log::Level level, std::string_view target) const {
  if (level == log::Level::Off) return false;  // not a record level
  log::Level max = level_;
  if (is_keychain_target(target) && max > log::Level::Warn) max = log::Level::Warn;
  return level <= max;
}

void FileLogger::write(log::Level level, std::string_view target, std::string_view message) {
  try {
    if (!enabled(level, target)) return;
    const std::string line = redacted_line(level, target, message);
    // Standard error first and outside the mutex, so it never waits for the file or a rotation.
    try {
      err_sink_(line);
    } catch (...) {
    }
    std::lock_guard lock(mu_);
    if (poisoned_) return;
    try {
      write_file_locked(line);
    } catch (...) {
      poisoned_ = true;
    }
  } catch (...) {
    // A log call never throws into its caller; the line is lost.
  }
}

void FileLogger::write_file_locked(std::string_view line) {
  if (!handle_) return;
  bool ok = false;
  written_ += write_all(handle_.get(), line, ok);
  if (written_ > kLogRotateBytes) rotate_locked();
}

void FileLogger::rotate_locked() {
  handle_ = UniqueFd{};
  const auto numbered = [&](int n) { return logs_dir_ / fmt::format("{}.{}", kLogFileName, n); };
  std::error_code ec;
  fs::remove(numbered(kLogKeptFiles), ec);
  for (int n = kLogKeptFiles - 1; n >= 1; --n) fs::rename(numbered(n), numbered(n + 1), ec);
  fs::rename(logs_dir_ / kLogFileName, numbered(1), ec);
  // A failed reopen ends file logging for the rest of the run.
  if (auto file = open_log_file(logs_dir_)) {
    handle_ = std::move(file->handle);
    written_ = file->length;
    if (!file->set_aside.empty() && enabled(log::Level::Warn, kLogRoot)) {
      // The mutex is held: the line goes out here, not through write().
      const std::string line = redacted_line(log::Level::Warn, kLogRoot, file->set_aside);
      err_sink_(line);
      bool ok = false;
      written_ += write_all(handle_.get(), line, ok);
    }
  }
}

void FileLogger::flush() {
  // Each line was handed to the system by its own write; taking the mutex waits for a write in progress.
  std::lock_guard lock(mu_);
}

std::uint64_t FileLogger::written() const {
  std::lock_guard lock(mu_);
  return written_;
}

bool FileLogger::file_open() const {
  std::lock_guard lock(mu_);
  return static_cast<bool>(handle_);
}

}  // namespace sorvin
