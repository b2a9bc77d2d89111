// Injected time: every wait in the program goes through a Clock so tests can run in milliseconds.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>

#include "common/time.hpp"

namespace sorvin {

using SteadyTime = std::chrono::steady_clock::time_point;
using Millis = std::chrono::milliseconds;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual SteadyTime steady_now() const = 0;
  virtual SysTime utc_now() const = 0;
  // Sleeps until `deadline` or until `stop` is requested; false when stopped early.
  virtual bool sleep_until(SteadyTime deadline, std::stop_token stop) = 0;
  bool sleep_for(std::chrono::nanoseconds d, std::stop_token stop) { return sleep_until(steady_now() + d, stop); }
  // Waits on `cv` (with `lock` held) until `pred` holds, `deadline` passes or `stop` is requested; returns
  // pred(). A fake clock wakes such waits when it is advanced.
  virtual bool wait_until(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
                          SteadyTime deadline, std::stop_token stop, const std::function<bool()>& pred) = 0;
};

class RealClock final : public Clock {
 public:
  SteadyTime steady_now() const override;
  SysTime utc_now() const override;
  bool sleep_until(SteadyTime deadline, std::stop_token stop) override;
  bool wait_until(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock, SteadyTime deadline,
                  std::stop_token stop, const std::function<bool()>& pred) override;
};

// The process's real clock.
Clock& real_clock();

// A clock that moves only when a test advances it. Sleepers and waiters wake as soon as the fake time
// reaches their deadline.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(SysTime utc_start = SysTime{std::chrono::seconds{1'800'000'000}});
  SteadyTime steady_now() const override;
  SysTime utc_now() const override;
  bool sleep_until(SteadyTime deadline, std::stop_token stop) override;
  bool wait_until(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock, SteadyTime deadline,
                  std::stop_token stop, const std::function<bool()>& pred) override;

  void advance(std::chrono::nanoseconds d);
  void set_utc(SysTime t);  // moves the wall clock only
  // Blocks (in real time, up to `timeout`) until at least `n` threads sleep or wait on this clock.
  bool wait_for_sleepers(int n, std::chrono::milliseconds timeout = std::chrono::seconds{10});
  int sleepers() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable_any changed_;
  std::chrono::nanoseconds offset_{0};
  SysTime utc_;
  int sleepers_ = 0;
  SteadyTime base_;
};

}  // namespace sorvin
