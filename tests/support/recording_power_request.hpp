// A power request that records which thread began and ended each hold, so tests can check that exactly one
// keep-awake request stands when it should and that every request is ended by the thread that made it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "awake/power_request.hpp"

namespace sorvin::test {

class RecordingPowerRequest final : public PowerRequest {
 public:
  struct Event {
    enum class Kind { Begin, End };
    Kind kind;
    int hold;  // 1, 2, ... in order of beginning
    std::thread::id thread;
  };

  std::unique_ptr<PowerHold> begin_system_required() override;
  bool unavailable() const override { return unavailable_.load(); }
  // Each hold begun counts as the system's yes.
  bool granted() const override { return begun() > 0; }
  // From now on the system is said to have refused keep-awake (holds are still recorded).
  void set_unavailable() { unavailable_.store(true); }

  std::vector<Event> events() const;
  int active() const;  // holds begun and not yet ended
  int begun() const;
  // Wait (in real time) until `active()` equals `n` / `begun()` reaches `n`.
  bool wait_active(int n, std::chrono::milliseconds timeout = std::chrono::seconds{5}) const;
  bool wait_begun(int n, std::chrono::milliseconds timeout = std::chrono::seconds{5}) const;

 private:
  class Hold;
  void ended(int hold);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Event> events_;
  int active_ = 0;
  int begun_ = 0;
  std::atomic<bool> unavailable_{false};
};

}  // namespace sorvin::test
