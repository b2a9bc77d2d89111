// Collects what the state-lock checker reports while it lives, instead of aborting, and restores the previous
// handler on destruction. One at a time.
#pragma once

#include <string>
#include <vector>

#include "common/lock_check.hpp"

namespace sorvin::test {

class LockViolations {
 public:
  LockViolations();
  ~LockViolations();
  LockViolations(const LockViolations&) = delete;
  LockViolations& operator=(const LockViolations&) = delete;

  // The reports since the last call (or since construction), oldest first.
  std::vector<std::string> taken();

 private:
  lock_check::ViolationHandler previous_ = nullptr;
};

}  // namespace sorvin::test
