/*
 * Runs each helper body on a named thread and keeps the threads in one list under a mutex, so
 * join_all can wait for them later.
 */
#include "support/tracked_helpers.hpp"

#include <utility>

#include "common/threads.hpp"

namespace sorvin::test {

HelperStarter TrackedHelpers::starter() {
  return [this](std::string name, std::move_only_function<void()> body) {
    std::lock_guard lock(mu_);
    ++started_;
    threads_.emplace_back([name = std::move(name), body = std::move(body)]() mutable {
      set_current_thread_name(name);
      body();
    });
    return true;
  };
}

void TrackedHelpers::join_all() {
  std::vector<std::thread> threads;
  {
    // The list is moved out under the lock and joined without it, so a body still running can
    // start another helper.
    std::lock_guard lock(mu_);
    threads.swap(threads_);
  }
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
}

int TrackedHelpers::started() const {
  std::lock_guard lock(mu_);
  return started_;
}

HelperStarter failing_starter() {
  return [](std::string, std::move_only_function<void()>) { return false; };
}

}  // namespace sorvin::test
