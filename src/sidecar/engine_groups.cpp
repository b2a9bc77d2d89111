#include "sidecar/engine_groups.hpp"

#include <signal.h>

#include <algorithm>
#include <mutex>
#include <vector>

namespace sorvin {
namespace {

struct Registry {
  std::mutex mu;
  std::vector<pid_t> groups;
};

Registry& registry() {
  // Never destroyed: engines may be dropped by threads that outlive static destruction.
  static Registry* instance = new Registry;
  return *instance;
}

}  // namespace

void register_engine_group(pid_t group) {
  if (group <= 0) return;
  auto& r = registry();
  std::lock_guard lock(r.mu);
  r.groups.push_back(group);
}

void unregister_engine_group(pid_t group) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  if (auto it = std::find(r.groups.begin(), r.groups.end(), group); it != r.groups.end()) r.groups.erase(it);
}

std::size_t kill_all_engine_groups() {
  auto& r = registry();
  // Held while signalling: an owner unregisters under the same lock before it reaps, so no group id here
  // can have been handed to another process.
  std::lock_guard lock(r.mu);
  for (pid_t g : r.groups) kill(-g, SIGKILL);
  return r.groups.size();
}

std::size_t live_engine_groups() {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  return r.groups.size();
}

}  // namespace sorvin
