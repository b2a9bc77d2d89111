// Helper threads a test can wait for: a starter for the credential store's helper threads that keeps every
// thread it starts, so a test joins them before it ends (a late answer's log line never outlives the test's
// log capture). Also a starter that never starts a thread.
#pragma once

#include <mutex>
#include <thread>
#include <vector>

#include "keychain/keychain.hpp"

namespace sorvin::test {

class TrackedHelpers {
 public:
  TrackedHelpers() = default;
  TrackedHelpers(const TrackedHelpers&) = delete;
  TrackedHelpers& operator=(const TrackedHelpers&) = delete;
  ~TrackedHelpers() { join_all(); }

  // Starts named threads and keeps them. The object must outlive every Keychain copy that uses the starter.
  HelperStarter starter();
  // Joins every thread started so far (release a hanging store first).
  void join_all();
  // How many threads were started in all.
  int started() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::thread> threads_;
  int started_ = 0;
};

// A starter that fails as if the system had no thread left.
HelperStarter failing_starter();

}  // namespace sorvin::test
