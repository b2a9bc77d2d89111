#include "crashlog/log.hpp"

#include <atomic>
#include <cstdio>
#include <mutex>

namespace sorvin::log {
namespace {

std::mutex g_install_mu;
std::unique_ptr<Logger> g_owner;
std::atomic<Logger*> g_logger{nullptr};

}  // namespace

bool install(std::unique_ptr<Logger> logger) {
  std::lock_guard lock(g_install_mu);
  if (g_owner) return false;
  g_owner = std::move(logger);
  g_logger.store(g_owner.get(), std::memory_order_release);
  return true;
}

Logger* installed() { return g_logger.load(std::memory_order_acquire); }

std::unique_ptr<Logger> replace_for_tests(std::unique_ptr<Logger> logger) {
  std::lock_guard lock(g_install_mu);
  auto old = std::move(g_owner);
  g_owner = std::move(logger);
  g_logger.store(g_owner.get(), std::memory_order_release);
  return old;
}

bool enabled(Level level, std::string_view target) {
  if (Logger* l = installed()) return l->enabled(level, target);
  return level <= Level::Warn;
}

void write(Level level, std::string_view target, std::string_view message) {
  if (Logger* l = installed()) {
    l->write(level, target, message);
    return;
  }
  // No logger yet: nothing secret is logged, but the file logger's redaction is not here yet either, so keep
  // early lines to their level and target.
  std::fprintf(stderr, "[early] %d %.*s: %.*s\n", static_cast<int>(level), static_cast<int>(target.size()),
               target.data(), static_cast<int>(message.size()), message.data());
}

void flush() {
  if (Logger* l = installed()) l->flush();
}

}  // namespace sorvin::log
