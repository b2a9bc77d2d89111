#include "crashlog/log.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <shared_mutex>

#include "common/utf8.hpp"
#include "crashlog/file_logger.hpp"
#include "crashlog/redact.hpp"

namespace sorvin::log {
namespace {

// Callers hold the lock shared for the whole call into the logger, so a logger is never destroyed while a
// thread is still inside it: a replacement waits for those calls to finish. The state is never freed, so
// threads that still log while the process exits find it intact.
struct State {
  std::shared_mutex mu;
  std::unique_ptr<Logger> logger;
  std::atomic<Logger*> current{nullptr};
};

State& state() {
  static State* s = new State;
  return *s;
}

// Before a logger is installed, warnings and errors still reach standard error, redacted like any line.
void early_write(Level level, std::string_view target, std::string_view message) {
  try {
    std::string line =
        redact_text(to_valid_utf8(format_log_line(std::chrono::system_clock::now(), level, target, message)));
    line.push_back('\n');
    std::size_t done = 0;
    while (done < line.size()) {
      const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
  } catch (...) {
  }
}

}  // namespace

bool install(std::unique_ptr<Logger> logger) {
  State& s = state();
  std::unique_lock lock(s.mu);
  if (s.logger) return false;  // the refused logger is dropped here
  s.logger = std::move(logger);
  s.current.store(s.logger.get(), std::memory_order_release);
  return true;
}

Logger* installed() {
  return state().current.load(std::memory_order_acquire);
}

std::unique_ptr<Logger> replace_for_tests(std::unique_ptr<Logger> logger) {
  State& s = state();
  std::unique_lock lock(s.mu);  // waits until no thread is inside the old logger
  auto old = std::move(s.logger);
  s.logger = std::move(logger);
  s.current.store(s.logger.get(), std::memory_order_release);
  return old;
}

bool enabled(Level level, std::string_view target) {
  State& s = state();
  std::shared_lock lock(s.mu);
  if (s.logger) return s.logger->enabled(level, target);
  return level != Level::Off && level <= Level::Warn;
}

void write(Level level, std::string_view target, std::string_view message) {
  State& s = state();
  std::shared_lock lock(s.mu);
  if (s.logger) {
    s.logger->write(level, target, message);
    return;
  }
  lock.unlock();
  early_write(level, target, message);
}

void flush() {
  State& s = state();
  std::shared_lock lock(s.mu);
  if (s.logger) s.logger->flush();
}

}  // namespace sorvin::log
