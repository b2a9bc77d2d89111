/*
 * Alternates waits and passes on the calling thread, and builds the wait functions such loops use.
 * A wait that returns false ends the loop before another pass. The built functions refer to the
 * clock, and some to the state, without owning them, so those must outlive the loop.
 */
#include "worker/loop_runner.hpp"

#include <utility>

namespace sorvin {

void run_loop(SharedState& state, const LoopPlan& plan, std::stop_token stop) {
  bool first = true;
  while (!stop.stop_requested()) {
    if (!(first && plan.first_pass_at_once)) {
      if (!plan.wait(stop)) return;
    }
    first = false;
    // Read after the wait, so a shutdown that began during the sleep prevents the pass.
    if (plan.end == LoopEnd::at_shutdown && state.lock()->shutting_down) return;
    plan.pass(stop);
  }
}

std::function<bool(std::stop_token)> every(Clock& clock, std::chrono::nanoseconds period) {
  return [&clock, period](std::stop_token stop) { return clock.sleep_for(period, std::move(stop)); };
}

bool sleep_while_idle(SharedState& state, Clock& clock, const IdleTest& idle, std::stop_token stop) {
  std::shared_ptr<StateChanges> changes;
  std::uint64_t seen = 0;
  SteadyTime until{};
  {
    StateGuard s = state.lock();
    const std::optional<SteadyTime> idle_until = idle(*s);
    if (!idle_until) return !stop.stop_requested();
    until = *idle_until;
    changes = s->changes;
    // Taken under the same lock as the idle test: a change made after the unlock moves the
    // generation past this value and ends the wait, so it is not missed.
    seen = changes->generation();
  }
  changes->wait_past(clock, seen, until, stop);
  return !stop.stop_requested();
}

std::function<bool(std::stop_token)> unless_idle(SharedState& state, Clock& clock, IdleTest idle,
                                                 std::function<bool(std::stop_token)> wait) {
  return [&state, &clock, idle = std::move(idle), wait = std::move(wait)](std::stop_token stop) {
    return sleep_while_idle(state, clock, idle, stop) && wait(stop);
  };
}

std::function<bool(std::stop_token)> every_or_wake(Clock& clock, std::chrono::nanoseconds period,
                                                   std::shared_ptr<WakeSignal> signal) {
  return [&clock, period, signal = std::move(signal)](std::stop_token stop) {
    // The result is ignored because a signal and a timeout both lead to a pass.
    wait_or_wake(clock, period, *signal, stop);
    return !stop.stop_requested();
  };
}

}  // namespace sorvin
