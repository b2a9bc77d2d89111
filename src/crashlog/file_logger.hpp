// The process-wide logger: one redacted line per record to standard error and to logs/worker.log in the data
// directory, rotated past 5 MiB into worker.log.1 .. worker.log.3.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/file_io.hpp"
#include "logging/log.hpp"
#include "logging/log_line.hpp"

namespace sorvin {

// The environment variable that sets the maximum level: off, error, warn, info, debug or trace.
inline constexpr const char* kLogLevelVariable = "SORVIN_LOG";
inline constexpr std::uint64_t kLogRotateBytes = 5'242'880;  // rotate once the file holds more than this
inline constexpr int kLogKeptFiles = 3;                      // worker.log.1 .. worker.log.3
inline constexpr std::size_t kLogTailLines = 200;

// The level named by the variable's value, compared case-insensitively without trimming; info when unset or
// anything else.
log::Level parse_log_level(std::optional<std::string_view> value);
// parse_log_level of $SORVIN_LOG.
log::Level log_level_from_env();

// An open file descriptor, closed on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();
  int get() const { return fd_; }
  int release();
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

struct LogFile {
  UniqueFd handle;         // open for appending
  std::uint64_t length{};  // the file's size before it was opened
  // What stood in the way of the log's folder or file (a link, another user's) and was moved aside: the
  // logger's first line says it. Empty when nothing was.
  std::string set_aside;
};

// data directory / logs / worker.log; no input or output.
std::filesystem::path log_file_path();
// Creates data directory / logs and opens worker.log in it for appending. A link, or a folder or file of
// another user, where either belongs is moved aside first (LogFile::set_aside), never written through.
std::expected<LogFile, IoError> open_log_file();
// The same for worker.log in `logs_dir` (the folder is created with its parents).
std::expected<LogFile, IoError> open_log_file(const std::filesystem::path& logs_dir);

// The last 200 lines of worker.log, each redacted; an empty list when the file cannot be read. Invalid UTF-8
// is decoded lossily, so one bad byte does not empty the list.
std::vector<std::string> log_tail();
std::vector<std::string> log_tail(const std::filesystem::path& file);

class FileLogger final : public log::Logger {
 public:
  // Receives each redacted line with its line feed; standard error in production.
  using Sink = std::function<void(std::string_view)>;

  // Logs to standard error and to `file` (none: standard error only), rotating in data directory / logs.
  FileLogger(log::Level level, std::optional<LogFile> file);
  // Test seam: the folder that holds worker.log and the sink that stands for standard error.
  FileLogger(log::Level level, std::optional<LogFile> file, std::filesystem::path logs_dir, Sink err_sink);

  bool enabled(log::Level level, std::string_view target) const override;
  log::Level max_level() const override { return level_; }
  void write(log::Level level, std::string_view target, std::string_view message) override;
  void flush() override;

  log::Level level() const { return level_; }
  // For tests: bytes counted into the current file, and whether a file is open.
  std::uint64_t written() const;
  bool file_open() const;

 private:
  void write_file_locked(std::string_view line);
  void rotate_locked();

  const log::Level level_;
  const std::filesystem::path logs_dir_;
  const Sink err_sink_;

  mutable std::mutex mu_;  // guards handle_, written_ and poisoned_
  UniqueFd handle_;
  std::uint64_t written_ = 0;
  // Set when something failed while the mutex was held; file output stops for the rest of the run.
  bool poisoned_ = false;
};

}  // namespace sorvin
