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
    if (plan.end == LoopEnd::at_shutdown && state.lock()->shutting_down) return;
    plan.pass(stop);
  }
}

std::function<bool(std::stop_token)> every(Clock& clock, std::chrono::nanoseconds period) {
  return [&clock, period](std::stop_token stop) { return clock.sleep_for(period, std::move(stop)); };
}

std::function<bool(std::stop_token)> every_or_wake(Clock& clock, std::chrono::nanoseconds period,
                                                   std::shared_ptr<WakeSignal> signal) {
  return [&clock, period, signal = std::move(signal)](std::stop_token stop) {
    wait_or_wake(clock, period, *signal, stop);
    return !stop.stop_requested();
  };
}

}  // namespace sorvin
