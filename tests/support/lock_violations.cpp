/*
 * Gathers lock-check reports in a mutex-guarded global list, because record_violation is a free
 * function with no LockViolations object to write to.
 */
#include "support/lock_violations.hpp"

#include <mutex>
#include <string_view>
#include <utility>

namespace sorvin::test {
namespace {

std::mutex recorded_mu;
std::vector<std::string> recorded;

void record_violation(std::string_view what) {
  std::lock_guard lock(recorded_mu);
  recorded.emplace_back(what);
}

}  // namespace

LockViolations::LockViolations() {
  // Drops reports left by an earlier instance before this one starts collecting.
  taken();
  previous_ = lock_check::set_violation_handler(&record_violation);
}

LockViolations::~LockViolations() {
  lock_check::set_violation_handler(previous_);
}

std::vector<std::string> LockViolations::taken() {
  std::lock_guard lock(recorded_mu);
  return std::exchange(recorded, {});
}

}  // namespace sorvin::test
