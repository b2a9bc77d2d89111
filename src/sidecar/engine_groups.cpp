#include "sidecar/engine_groups.hpp"

#include <signal.h>

#include <array>
#include <atomic>
#include <mutex>

namespace sorvin {
namespace {

// A fixed table of atomics, constant-initialized, so the emergency roads (a fatal signal, std::terminate)
// read it without a lock, an allocation or a first-use guard. The mutex orders the orderly kill against an
// owner's unregister-then-reap. Neither has a destructor that does anything, so threads that outlive static
// destruction can still drop their engines.
struct Registry {
  std::mutex mu;
  std::array<std::atomic<pid_t>, kMaxEngineGroups> groups{};
};

constinit Registry g_registry;

Registry& registry() {
  return g_registry;
}

}  // namespace

void register_engine_group(pid_t group) {
  if (group <= 0) return;
  auto& r = registry();
  std::lock_guard lock(r.mu);
  for (auto& slot : r.groups) {
    pid_t empty = 0;
    if (slot.compare_exchange_strong(empty, group)) return;
  }
}

void unregister_engine_group(pid_t group) {
  if (group <= 0) return;
  auto& r = registry();
  std::lock_guard lock(r.mu);
  for (auto& slot : r.groups) {
    pid_t expected = group;
    if (slot.compare_exchange_strong(expected, 0)) return;
  }
}

std::size_t kill_all_engine_groups() {
  auto& r = registry();
  // Held while signalling: an owner unregisters under the same lock before it reaps, so no group id here
  // can have been handed to another process.
  std::lock_guard lock(r.mu);
  std::size_t n = 0;
  for (auto& slot : r.groups) {
    if (const pid_t g = slot.load(); g > 0) {
      kill(-g, SIGKILL);
      ++n;
    }
  }
  return n;
}

void kill_engine_groups_now() noexcept {
  for (auto& slot : registry().groups) {
    if (const pid_t g = slot.load(std::memory_order_relaxed); g > 0) kill(-g, SIGKILL);
  }
}

std::size_t live_engine_groups() {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  std::size_t n = 0;
  for (auto& slot : r.groups) n += slot.load() > 0 ? 1 : 0;
  return n;
}

}  // namespace sorvin
