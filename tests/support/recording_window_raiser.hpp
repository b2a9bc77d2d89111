// A WindowRaiser double: records each process id it was asked to raise and answers as told.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "shell/window_raise.hpp"

namespace sorvin::test {

class RecordingWindowRaiser final : public shell::WindowRaiser {
 public:
  bool raise_process_window(std::uint32_t pid) override {
    std::lock_guard lock(mu_);
    asked_.push_back(pid);
    return answer_;
  }
  void answer(bool raised) {
    std::lock_guard lock(mu_);
    answer_ = raised;
  }
  std::vector<std::uint32_t> asked() const {
    std::lock_guard lock(mu_);
    return asked_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::uint32_t> asked_;
  bool answer_ = true;
};

}  // namespace sorvin::test
