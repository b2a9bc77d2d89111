/*
 * Hands queued answers to checks in order under one mutex, with a condition variable holding back
 * the hanging ones. `released_` is never reset, so after one `release` later hanging steps answer
 * at once.
 */
#include "support/scripted_unlock_check.hpp"

namespace sorvin::test {

ScriptedUnlockCheck::~ScriptedUnlockCheck() {
  release();
}

VerifyResult ScriptedUnlockCheck::check(std::string_view message) {
  std::unique_lock lock(mu_);
  messages_.emplace_back(message);
  if (steps_.empty()) return std::unexpected(std::string(kDialogUnavailable));
  // Taken off the queue before the wait, which unlocks the mutex and lets other calls change
  // `steps_`.
  Step step = std::move(steps_.front());
  steps_.pop_front();
  if (step.hang) cv_.wait(lock, [&] { return released_; });
  return step.result;
}

void ScriptedUnlockCheck::answer(VerifyResult result) {
  std::lock_guard lock(mu_);
  steps_.push_back({std::move(result), false});
}

void ScriptedUnlockCheck::answer_after_release(VerifyResult result) {
  std::lock_guard lock(mu_);
  steps_.push_back({std::move(result), true});
}

void ScriptedUnlockCheck::release() {
  {
    std::lock_guard lock(mu_);
    released_ = true;
  }
  cv_.notify_all();
}

std::vector<std::string> ScriptedUnlockCheck::messages() const {
  std::lock_guard lock(mu_);
  return messages_;
}

}  // namespace sorvin::test
