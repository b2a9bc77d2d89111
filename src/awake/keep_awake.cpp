#include "awake/keep_awake.hpp"

#include <exception>
#include <thread>
#include <utility>

#include "common/threads.hpp"
#include "logging/log.hpp"

namespace sorvin {
namespace {

void stop_thread(KeepAwake& awake) {
  awake.running->request_stop();
  awake.running.reset();
  log::info(kAwakeLogTarget, "keep-awake off");
}

void start_thread(KeepAwake& awake) {
  std::stop_source flag;
  try {
    std::thread([token = flag.get_token(), power = awake.power, clock = awake.clock] {
      run_in_failure_boundary("keep-awake", [&] { keep_awake_thread(token, power, *clock); });
    }).detach();
  } catch (const std::exception& e) {
    // The worker runs on without keep-awake; the next change of the flags tries again.
    log::warn(kAwakeLogTarget, "keep-awake thread could not start: {}", e.what());
    return;
  }
  awake.running = std::move(flag);
  log::info(kAwakeLogTarget, "keep-awake on: {}", true);
}

}  // namespace

void apply_keep_awake(KeepAwake& awake) {
  const bool should_run = awake.wanted && awake.busy;
  if (should_run && !awake.running) {
    start_thread(awake);
  } else if (!should_run && awake.running) {
    stop_thread(awake);
  }
}

void keep_awake_thread(std::stop_token stop, std::shared_ptr<PowerRequest> power, Clock& clock) {
  std::unique_ptr<PowerHold> hold = power ? power->begin_system_required() : nullptr;
  // The stop ends the sleep, so the request is let go at once; nothing else needs a look at the flag while
  // the thread holds it, all the working day long.
  clock.sleep_until(SteadyTime::max(), stop);
  hold.reset();
}

KeepAwakeCell::KeepAwakeCell(std::shared_ptr<PowerRequest> power, Clock& clock) {
  awake_.power = std::move(power);
  awake_.clock = &clock;
}

void KeepAwakeCell::set_wanted(bool wanted) {
  std::lock_guard lock(mu_);
  awake_.wanted = wanted;
  apply_keep_awake(awake_);
}

void KeepAwakeCell::set_busy(bool busy) {
  std::lock_guard lock(mu_);
  if (awake_.busy == busy) return;
  awake_.busy = busy;
  apply_keep_awake(awake_);
}

bool KeepAwakeCell::unavailable() const {
  // `power` is fixed at creation, so it is read without the mutex.
  return awake_.power && awake_.power->unavailable();
}

bool KeepAwakeCell::granted() const {
  return awake_.power && awake_.power->granted() && !awake_.power->unavailable();
}

bool KeepAwakeCell::running() const {
  std::lock_guard lock(mu_);
  return awake_.running.has_value();
}

}  // namespace sorvin
