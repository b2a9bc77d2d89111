/*
 * Swaps the process's logger for one that appends to a mutex-guarded store, and swaps the old one
 * back when the capture ends. The queries work on copies of the store, so logging can go on while
 * a test examines them. Text searches use the formatted line, while the level and target filters
 * compare the raw fields.
 */
#include "support/log_capture.hpp"

#include <fmt/format.h>

#include <mutex>
#include <utility>

#include "crashlog/file_logger.hpp"

namespace sorvin::test {

struct LogCaptureStore {
  std::mutex mu;
  std::vector<LogRecord> records;
};

namespace {

std::string as_line(const LogRecord& r) {
  return fmt::format("{} {}: {}", level_name(r.level), r.target, r.message);
}

// The store is shared, so a record written as the capture ends still has somewhere to go.
class CaptureLogger final : public log::Logger {
 public:
  CaptureLogger(log::Level max, std::shared_ptr<LogCaptureStore> store)
      : max_(max), store_(std::move(store)) {}
  bool enabled(log::Level level, std::string_view) const override {
    // Off is ruled out by name, so a record given that level is dropped whatever the maximum is.
    return level != log::Level::Off && level <= max_;
  }
  void write(log::Level level, std::string_view target, std::string_view message) override {
    // Filters here too, so a caller that did not ask enabled() first cannot get a record past the
    // maximum level.
    if (!enabled(level, target)) return;
    std::lock_guard lock(store_->mu);
    store_->records.push_back(LogRecord{level, std::string(target), std::string(message)});
  }
  void flush() override {}

 private:
  log::Level max_;
  std::shared_ptr<LogCaptureStore> store_;
};

}  // namespace

LogCapture::LogCapture(log::Level max_level) : store_(std::make_shared<LogCaptureStore>()) {
  previous_ = log::replace_for_tests(std::make_unique<CaptureLogger>(max_level, store_));
}

LogCapture::~LogCapture() {
  // replace_for_tests waits for threads still inside the capture logger before handing it back.
  auto mine = log::replace_for_tests(std::move(previous_));
  mine.reset();
}

std::vector<LogRecord> LogCapture::records() const {
  std::lock_guard lock(store_->mu);
  return store_->records;
}

std::vector<std::string> LogCapture::lines() const {
  std::vector<std::string> out;
  for (const auto& r : records()) out.push_back(as_line(r));
  return out;
}

bool LogCapture::contains(std::string_view text) const {
  return count(text) > 0;
}

int LogCapture::count(std::string_view text) const {
  int n = 0;
  for (const auto& line : lines()) {
    // Counts lines, not occurrences: a line holding the text twice adds 1. An empty text matches
    // each line.
    if (line.find(text) != std::string::npos) ++n;
  }
  return n;
}

std::vector<LogRecord> LogCapture::records_at(log::Level level, std::string_view target) const {
  std::vector<LogRecord> out;
  for (auto& r : records()) {
    // Moves out of the temporary copy that records() returned; the store keeps its records.
    if (r.level == level && r.target == target) out.push_back(std::move(r));
  }
  return out;
}

std::vector<std::string> LogCapture::messages_at(log::Level level, std::string_view target) const {
  std::vector<std::string> out;
  for (auto& r : records_at(level, target)) out.push_back(std::move(r.message));
  return out;
}

void LogCapture::clear() {
  std::lock_guard lock(store_->mu);
  store_->records.clear();
}

::testing::AssertionResult LogCapture::never_contains(std::string_view secret) const {
  if (secret.empty()) return ::testing::AssertionFailure() << "an empty secret cannot be checked";
  // A single copy serves the whole check, so the reported index fits the record even while other
  // threads log.
  const auto all = records();
  for (std::size_t i = 0; i < all.size(); ++i) {
    const auto line = as_line(all[i]);
    if (line.find(secret) != std::string::npos) {
      return ::testing::AssertionFailure() << "log line " << i << " (" << level_name(all[i].level) << " "
                                           << all[i].target << ") holds the secret";
    }
  }
  return ::testing::AssertionSuccess();
}

}  // namespace sorvin::test
