// An unlock check that tests script: a queue of answers, each given to one check in turn; a check with no
// scripted answer fails as if no dialog could be shown, so nothing is ever revealed by default. It records
// every message it was asked with, and can hang a check until released (for the deadline).
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "portal/unlock.hpp"

namespace sorvin::test {

class ScriptedUnlockCheck final : public UnlockCheck {
 public:
  ~ScriptedUnlockCheck() override;

  VerifyResult check(std::string_view message) override;

  // The next check answers this.
  void answer(VerifyResult result);
  // The next check blocks until `release`, then answers `result`.
  void answer_after_release(VerifyResult result);
  void release();

  std::vector<std::string> messages() const;

 private:
  struct Step {
    VerifyResult result;
    bool hang = false;
  };
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Step> steps_;
  std::vector<std::string> messages_;
  bool released_ = false;
};

}  // namespace sorvin::test
