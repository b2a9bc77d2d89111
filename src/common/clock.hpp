// Injected time: every wait in the program goes through a Clock so tests can run in milliseconds.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stop_token>
#include <vector>

#include "common/time.hpp"

namespace sorvin {

using SteadyTime = std::chrono::steady_clock::time_point;
using Millis = std::chrono::milliseconds;

// Time since boot (Linux `CLOCK_BOOTTIME`): no step of the wall clock moves it, and unlike the steady clock
// it counts the time the computer was suspended. Read through `Clock::boot_now`.
struct BootClock {
  using rep = std::int64_t;
  using period = std::nano;
  using duration = std::chrono::nanoseconds;
  using time_point = std::chrono::time_point<BootClock>;
  static constexpr bool is_steady = true;
};
using BootTime = BootClock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual SteadyTime steady_now() const = 0;
  virtual SysTime utc_now() const = 0;
  virtual BootTime boot_now() const = 0;
  // Sleeps until `deadline` or until `stop` is requested; false when stopped early.
  virtual bool sleep_until(SteadyTime deadline, std::stop_token stop) = 0;
  bool sleep_for(std::chrono::nanoseconds d, std::stop_token stop) {
    return sleep_until(steady_now() + d, stop);
  }
  // Waits on `cv` (with `lock` held) until `pred` holds, `deadline` passes or `stop` is requested; returns
  // pred(). A fake clock wakes such waits when it is advanced.
  virtual bool wait_until(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
                          SteadyTime deadline, std::stop_token stop, const std::function<bool()>& pred) = 0;
};

class RealClock final : public Clock {
 public:
  SteadyTime steady_now() const override;
  SysTime utc_now() const override;
  BootTime boot_now() const override;
  bool sleep_until(SteadyTime deadline, std::stop_token stop) override;
  bool wait_until(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock, SteadyTime deadline,
                  std::stop_token stop, const std::function<bool()>& pred) override;
};

// The process's real clock.
Clock& real_clock();

// A clock that moves only when a test advances it; nothing here ever looks at the real time except to bound
// how long a blocked thread waits before it re-checks.
//
// - `advance(d)` moves the steady, boot and wall time forward together by `d` (a negative `d` is ignored:
//   steady time never goes back). `set_utc` moves the wall time only, as a step of the system clock does.
// - `sleep_until` blocks in real time until the fake steady time reaches the deadline (true) or `stop` is
//   requested (false). A deadline already reached returns true at once.
// - `wait_until` waits on the caller's `cv` under the caller's `lock` until `pred` holds, the fake deadline
//   is reached or `stop` is requested, and returns pred(). Notifies of `cv` by the caller's own code wake it
//   as usual; `advance` notifies every registered waiter's `cv` too. Waiters also re-check in short real-time
//   slices, so a wake-up that slips between their check and their wait costs at most one slice.
// - A thread counts as a sleeper while it is blocked in `sleep_until` or `wait_until` (not when it returns
//   at once). `wait_for_sleepers(n)` lets a test park a loop in its wait before it advances the clock.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(SysTime utc_start = SysTime{std::chrono::seconds{1'800'000'000}});
  SteadyTime steady_now() const override;
  SysTime utc_now() const override;
  BootTime boot_now() const override;
  bool sleep_until(SteadyTime deadline, std::stop_token stop) override;
  bool wait_until(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock, SteadyTime deadline,
                  std::stop_token stop, const std::function<bool()>& pred) override;

  void advance(std::chrono::nanoseconds d);
  void set_utc(SysTime t);  // moves the wall clock only
  // Blocks (in real time, up to `timeout`) until at least `n` threads sleep or wait on this clock.
  bool wait_for_sleepers(int n, std::chrono::milliseconds timeout = std::chrono::seconds{10});
  int sleepers() const;
  // How many blocked sleeps and waits have ended so far (each wake-up of a waiting thread counts once).
  int wakes() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable_any changed_;
  std::chrono::nanoseconds offset_{0};
  SysTime utc_;
  int sleepers_ = 0;
  int wakes_ = 0;
  SteadyTime base_;
  // Condition variables of threads blocked in wait_until; notified under mu_ so none is used after its
  // waiter has left.
  std::vector<std::condition_variable_any*> waiters_;
};

}  // namespace sorvin
