// The logging facade every module writes through: records with a level, a target and a formatted message.
// The installed logger (the file logger at start-up) redacts every line; before one is installed, records
// go to standard error, redacted too. Secrets are never passed here, at any level.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace sorvin::log {

enum class Level { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// The sink behind the facade.
class Logger {
 public:
  virtual ~Logger() = default;
  virtual bool enabled(Level level, std::string_view target) const = 0;
  // The most detailed level any target may pass; fixed for the logger's life. Calls above it are refused
  // before the logger is reached.
  virtual Level max_level() const { return Level::Trace; }
  virtual void write(Level level, std::string_view target, std::string_view message) = 0;
  virtual void flush() = 0;
};

// Installs the process-wide logger once; a second install is refused (returns false) and its logger dropped.
bool install(std::unique_ptr<Logger> logger);
Logger* installed();
// Tests only: swaps the installed logger, returning the previous one once no thread is still inside it.
std::unique_ptr<Logger> replace_for_tests(std::unique_ptr<Logger> logger);

namespace detail {
// The installed logger's max_level (warn before one is installed), so a call above it costs one load.
extern std::atomic<int> max_level;
inline bool may_pass(Level level) {
  return static_cast<int>(level) <= max_level.load(std::memory_order_relaxed);
}
}  // namespace detail

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message);
void flush();

template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (detail::may_pass(Level::Error) && enabled(Level::Error, target))
    write(Level::Error, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (detail::may_pass(Level::Warn) && enabled(Level::Warn, target))
    write(Level::Warn, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (detail::may_pass(Level::Info) && enabled(Level::Info, target))
    write(Level::Info, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (detail::may_pass(Level::Debug) && enabled(Level::Debug, target))
    write(Level::Debug, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void trace(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (detail::may_pass(Level::Trace) && enabled(Level::Trace, target))
    write(Level::Trace, target, fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace sorvin::log

namespace sorvin {
// Log targets are module paths under this root, e.g. "sorvin_worker_lib::crashlog".
inline constexpr std::string_view kLogRoot = "sorvin_worker_lib";
// The credential-store component logs under this target; its records (and those of targets below it) pass
// only at warn and error, whatever the level, so its chatter never fills the log.
inline constexpr std::string_view kKeychainLogTarget = "sorvin_worker_lib::keychain";
}  // namespace sorvin
