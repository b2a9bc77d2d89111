/*
 * Files accepted tasks by name under one mutex and starts a thread only for names chosen
 * beforehand. Both name sets are read at spawn time, so set them before the code under test
 * spawns.
 */
#include "support/recording_spawner.hpp"

#include <stdexcept>
#include <utility>

namespace sorvin::test {

RecordingSpawner::~RecordingSpawner() {
  join_running();
}

bool RecordingSpawner::spawn(std::string name, Task task) {
  std::lock_guard lock(mu_);
  if (refused_.count(name) != 0) return false;
  tasks_.emplace_back(name, task);
  if (run_now_.count(name) != 0) {
    running_.emplace_back(
        [name, task](std::stop_token stop) { run_in_failure_boundary(name, [&] { task(stop); }); });
  }
  return true;
}

void RecordingSpawner::run_names(std::set<std::string> names) {
  std::lock_guard lock(mu_);
  run_now_ = std::move(names);
}

void RecordingSpawner::refuse_names(std::set<std::string> names) {
  std::lock_guard lock(mu_);
  refused_ = std::move(names);
}

std::vector<std::string> RecordingSpawner::names() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& t : tasks_) out.push_back(t.first);
  return out;
}

std::function<void()> RecordingSpawner::take(const std::string& name) {
  std::lock_guard lock(mu_);
  // Searches from the newest entry: with tasks a, b, a recorded, asking for "a" gives the third.
  for (auto it = tasks_.rbegin(); it != tasks_.rend(); ++it) {
    if (it->first == name) {
      return [task = it->second] { task(std::stop_token{}); };
    }
  }
  throw std::logic_error("no task named " + name);
}

void RecordingSpawner::join_running() {
  std::vector<std::jthread> threads;
  {
    // Moves the threads out under the lock and joins them without it, so a running task that calls
    // `spawn` cannot deadlock.
    std::lock_guard lock(mu_);
    threads.swap(running_);
  }
  threads.clear();  // requests stop and joins
}

}  // namespace sorvin::test
