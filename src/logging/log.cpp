#include "logging/log.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "common/report.hpp"
#include "common/utf8.hpp"
#include "logging/log_line.hpp"
#include "logging/redact.hpp"

namespace sorvin::log {

std::atomic<int> detail::max_level{static_cast<int>(Level::Warn)};

namespace {

// A logger is never destroyed while a thread is still inside it: each call counts itself as a user of the
// slot it found and then checks that the slot is still the installed one; a replacement installs the new slot
// and then waits for the old one's users to leave. Either the replacement sees a call's count, or the call
// sees the new slot and backs off, so no lock is taken on the way in. Slots and the state are never freed,
// so threads that still log while the process exits find them intact.
struct Slot {
  explicit Slot(std::unique_ptr<Logger> l) : logger(std::move(l)) {}
  std::unique_ptr<Logger> logger;
  std::atomic<int> users{0};
};

struct State {
  std::mutex mu;  // serialises installs and replacements
  std::atomic<Slot*> slot{nullptr};
  std::vector<std::unique_ptr<Slot>> slots;  // every slot ever installed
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
    while (Slot* slot = s.slot.load()) {
      slot->users.fetch_add(1);
      if (s.slot.load() == slot) {
        slot_ = slot;
        break;
      }
      slot->users.fetch_sub(1, std::memory_order_release);
    }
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

// Must hold the state's mutex.
void set_slot_locked(State& s, std::unique_ptr<Logger> logger) {
  s.current.store(logger.get(), std::memory_order_release);
  detail::max_level.store(static_cast<int>(logger ? logger->max_level() : Level::Warn),
                          std::memory_order_relaxed);
  Slot* slot = nullptr;
  if (logger) {
    s.slots.push_back(std::make_unique<Slot>(std::move(logger)));
    slot = s.slots.back().get();
  }
  s.slot.store(slot);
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

// The common toolkit's reports become log records of their level.
void forward_report(ReportLevel level, std::string_view target, std::string_view message) {
  const Level as = level == ReportLevel::info   ? Level::Info
                   : level == ReportLevel::warn ? Level::Warn
                                                : Level::Error;
  if (enabled(as, target)) write(as, target, message);
}

}  // namespace

bool install(std::unique_ptr<Logger> logger) {
  State& s = state();
  std::lock_guard lock(s.mu);
  if (s.slot.load() != nullptr) return false;  // the refused logger is dropped here
  if (!logger) return false;
  set_slot_locked(s, std::move(logger));
  set_report_sink(&forward_report);
  return true;
}

Logger* installed() {
  return state().current.load(std::memory_order_acquire);
}

std::unique_ptr<Logger> replace_for_tests(std::unique_ptr<Logger> logger) {
  State& s = state();
  Slot* old = nullptr;
  {
    std::lock_guard lock(s.mu);
    old = s.slot.load();
    set_slot_locked(s, std::move(logger));
  }
  set_report_sink(&forward_report);
  if (old == nullptr) return nullptr;
  while (old->users.load() > 0) std::this_thread::yield();
  return std::move(old->logger);
}

bool enabled(Level level, std::string_view target) {
  // A level nobody logs at costs one load.
  if (!detail::may_pass(level)) return false;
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
