#include "crashlog/log.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "common/report.hpp"
#include "common/utf8.hpp"
#include "crashlog/file_logger.hpp"
#include "crashlog/redact.hpp"

namespace sorvin::log {
namespace {

// A logger is never destroyed while a thread is still inside it: each call counts itself as a user of the
// slot it found, and a replacement waits for the old slot's users to finish (new calls already find the new
// slot, so the wait always ends). The state is never freed, so threads that still log while the process
// exits find it intact.
struct Slot {
  explicit Slot(std::unique_ptr<Logger> l) : logger(std::move(l)) {}
  std::unique_ptr<Logger> logger;
  std::atomic<int> users{0};
};

struct State {
  std::mutex mu;  // guards slot; held only to pick the slot, never during a call into a logger
  std::unique_ptr<Slot> slot;
  std::atomic<Logger*> current{nullptr};
};

State& state() {
  static State* s = new State;
  return *s;
}

// The installed logger, kept alive for this object's lifetime.
class Use {
 public:
  Use() {
    State& s = state();
    std::lock_guard lock(s.mu);
    slot_ = s.slot.get();
    if (slot_) slot_->users.fetch_add(1, std::memory_order_relaxed);
  }
  ~Use() {
    if (slot_) slot_->users.fetch_sub(1, std::memory_order_release);
  }
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;
  Logger* get() const { return slot_ ? slot_->logger.get() : nullptr; }

 private:
  Slot* slot_ = nullptr;
};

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

// The common toolkit's reports become log records of their level.
void forward_report(ReportLevel level, std::string_view target, std::string_view message) {
  const Level as = level == ReportLevel::warn ? Level::Warn : Level::Error;
  if (enabled(as, target)) write(as, target, message);
}

}  // namespace

bool install(std::unique_ptr<Logger> logger) {
  State& s = state();
  std::lock_guard lock(s.mu);
  if (s.slot) return false;  // the refused logger is dropped here
  if (!logger) return false;
  s.current.store(logger.get(), std::memory_order_release);
  s.slot = std::make_unique<Slot>(std::move(logger));
  set_report_sink(&forward_report);
  return true;
}

Logger* installed() {
  return state().current.load(std::memory_order_acquire);
}

std::unique_ptr<Logger> replace_for_tests(std::unique_ptr<Logger> logger) {
  State& s = state();
  std::unique_ptr<Slot> old;
  {
    std::lock_guard lock(s.mu);
    old = std::move(s.slot);
    s.current.store(logger.get(), std::memory_order_release);
    if (logger) s.slot = std::make_unique<Slot>(std::move(logger));
  }
  set_report_sink(&forward_report);
  if (!old) return nullptr;
  while (old->users.load(std::memory_order_acquire) > 0) std::this_thread::yield();
  return std::move(old->logger);
}

bool enabled(Level level, std::string_view target) {
  Use use;
  if (Logger* l = use.get()) return l->enabled(level, target);
  return level != Level::Off && level <= Level::Warn;
}

void write(Level level, std::string_view target, std::string_view message) {
  {
    Use use;
    if (Logger* l = use.get()) {
      l->write(level, target, message);
      return;
    }
  }
  early_write(level, target, message);
}

void flush() {
  Use use;
  if (Logger* l = use.get()) l->flush();
}

}  // namespace sorvin::log
