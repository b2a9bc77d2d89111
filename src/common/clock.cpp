#include "common/clock.hpp"

#include <time.h>

#include <algorithm>

#include "common/lock_check.hpp"

namespace sorvin {

namespace {
// How long a FakeClock waiter blocks in real time before it re-checks the fake time and its predicate.
constexpr std::chrono::milliseconds kFakeWaitSlice{5};
// Fake steady time starts well past the epoch so "now minus a period" stays a sane time point.
constexpr std::chrono::hours kFakeSteadyStart{1000};
}  // namespace

SteadyTime RealClock::steady_now() const {
  return std::chrono::steady_clock::now();
}

SysTime RealClock::utc_now() const {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

BootTime RealClock::boot_now() const {
  timespec ts{};
  // Cannot fail on Linux for this clock id with a valid pointer.
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return BootTime{std::chrono::seconds{ts.tv_sec} + std::chrono::nanoseconds{ts.tv_nsec}};
}

bool RealClock::sleep_until(SteadyTime deadline, std::stop_token stop) {
  lock_check::assert_not_holding_state("sleep");
  // A private condition variable: only the stop request (through the stop token) ever wakes it.
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_until(lock, stop, deadline, [] { return false; });
  return !stop.stop_requested();
}

bool RealClock::wait_until(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
                           SteadyTime deadline, std::stop_token stop, const std::function<bool()>& pred) {
  return cv.wait_until(lock, stop, deadline, [&] { return pred(); });
}

Clock& real_clock() {
  // Never destroyed: threads may still sleep on it while the process exits.
  static RealClock* clock = new RealClock();
  return *clock;
}

FakeClock::FakeClock(SysTime utc_start) : utc_(utc_start), base_(SteadyTime{kFakeSteadyStart}) {}

SteadyTime FakeClock::steady_now() const {
  std::lock_guard lock(mu_);
  return base_ + offset_;
}

SysTime FakeClock::utc_now() const {
  std::lock_guard lock(mu_);
  return utc_;
}

BootTime FakeClock::boot_now() const {
  std::lock_guard lock(mu_);
  return BootTime{kFakeSteadyStart + offset_};
}

bool FakeClock::sleep_until(SteadyTime deadline, std::stop_token stop) {
  lock_check::assert_not_holding_state("sleep");
  std::unique_lock lock(mu_);
  auto reached = [&] { return base_ + offset_ >= deadline; };
  if (reached()) return true;
  if (stop.stop_requested()) return false;
  ++sleepers_;
  changed_.notify_all();
  // advance() notifies changed_ under mu_, so no wake-up is lost here.
  const bool ok = changed_.wait(lock, stop, reached);
  --sleepers_;
  ++wakes_;
  changed_.notify_all();
  return ok;
}

bool FakeClock::wait_until(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
                           SteadyTime deadline, std::stop_token stop, const std::function<bool()>& pred) {
  // Lock order: the caller's lock, then mu_. mu_ is never held while waiting on the caller's lock.
  auto expired = [&] {
    std::lock_guard guard(mu_);
    return base_ + offset_ >= deadline;
  };
  if (pred()) return true;
  if (stop.stop_requested() || expired()) return pred();
  // Registered for the whole wait, and unregistered even if `pred` throws, so advance() never touches a
  // condition variable whose waiter has left.
  struct Registration {
    FakeClock& clock;
    std::condition_variable_any* cv;
    Registration(FakeClock& c, std::condition_variable_any* v) : clock(c), cv(v) {
      std::lock_guard guard(clock.mu_);
      clock.waiters_.push_back(cv);
      ++clock.sleepers_;
      clock.changed_.notify_all();
    }
    ~Registration() {
      std::lock_guard guard(clock.mu_);
      clock.waiters_.erase(std::find(clock.waiters_.begin(), clock.waiters_.end(), cv));
      --clock.sleepers_;
      ++clock.wakes_;
      clock.changed_.notify_all();
    }
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
  };
  Registration registration(*this, &cv);
  while (!pred() && !stop.stop_requested() && !expired()) {
    cv.wait_for(lock, stop, kFakeWaitSlice, [&] { return pred(); });
  }
  return pred();
}

void FakeClock::advance(std::chrono::nanoseconds d) {
  if (d < std::chrono::nanoseconds::zero()) return;
  std::lock_guard lock(mu_);
  offset_ += d;
  utc_ += d;
  changed_.notify_all();
  // Notified while mu_ is held: a waiter unregisters under mu_ before it returns, so each pointer is live.
  for (auto* cv : waiters_) cv->notify_all();
}

void FakeClock::set_utc(SysTime t) {
  std::lock_guard lock(mu_);
  utc_ = t;
}

bool FakeClock::wait_for_sleepers(int n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return sleepers_ >= n; });
}

int FakeClock::sleepers() const {
  std::lock_guard lock(mu_);
  return sleepers_;
}

int FakeClock::wakes() const {
  std::lock_guard lock(mu_);
  return wakes_;
}

}  // namespace sorvin
