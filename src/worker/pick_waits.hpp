#pragma once
// The picks held back by a write they need (a full disk): each wait is said once when it begins and once
// when it ends, however many passes find it still waiting.
#include <mutex>
#include <set>
#include <string>

namespace sorvin {

class PickWaits {
 public:
  // True when `pick_id` was not waiting yet: the caller logs the wait.
  bool begin(const std::string& pick_id) {
    std::lock_guard lock(mu_);
    return waiting_.insert(pick_id).second;
  }
  // True when `pick_id` was waiting: the caller logs that it goes on.
  bool end(const std::string& pick_id) {
    std::lock_guard lock(mu_);
    return waiting_.erase(pick_id) > 0;
  }

 private:
  std::mutex mu_;
  std::set<std::string> waiting_;
};

}  // namespace sorvin
