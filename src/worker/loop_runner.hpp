// The loop runner of the worker's background tasks: one thread per loop (started through the Spawner), whose
// body alternates a wait and a pass. The pass is a plain function that tests call directly; the runner only
// adds the waits and the end rule.
//
//   run_loop(state, {.wait = every(clock, timings.ack_period), .pass = [&](std::stop_token) { ack_cycle(..);
//   }},
//            stop);
//
// A loop ends only as its own rule says: `LoopEnd::never` loops run until the process exits, `at_shutdown`
// loops (the job loop, the hand-off task) end at the start of the first pass after `shutting_down` was set.
// The stop token ends any loop at its next wait; it exists for tests and teardown, and the program never
// requests it while it runs.
//
// Locks: the runner takes the state lock only briefly, to read `shutting_down`; it never holds it across a
// wait or a pass.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

#include "common/clock.hpp"
#include "common/threads.hpp"
#include "state/app_state.hpp"

namespace sorvin {

enum class LoopEnd { never, at_shutdown };

// What one background loop does. `wait` runs before every pass (before the first too unless
// `first_pass_at_once`) and returns false when it was ended by the stop token.
struct LoopPlan {
  std::function<bool(std::stop_token)> wait;
  std::function<void(std::stop_token)> pass;
  bool first_pass_at_once = false;
  LoopEnd end = LoopEnd::never;
};

// Runs the plan on the calling thread until its end rule or `stop` ends it. `state` is read for
// `shutting_down` only when the plan ends at shutdown.
void run_loop(SharedState& state, const LoopPlan& plan, std::stop_token stop);

// A plain period: the wait sleeps `period` on `clock` (end of one pass to the start of the next).
std::function<bool(std::stop_token)> every(Clock& clock, std::chrono::nanoseconds period);

// Waits up to `d` for one signal of `signal`; true when the signal ended the wait (its permit is consumed),
// false when the time ran out or `stop` was requested. A signal given while nobody waited ends the next wait
// at once; several such signals count once.
inline bool wait_or_wake(Clock& clock, std::chrono::nanoseconds d, WakeSignal& signal,
                         std::stop_token stop = {}) {
  return signal.wait_for(clock, d, std::move(stop));
}

// Whether a loop has nothing to do, judged under the state lock: none when it has work; otherwise the time
// until which it may sleep unless the state changes (kNoDeadline: until it changes).
using IdleTest = std::function<std::optional<SteadyTime>(const AppState& state)>;

// Sleeps while `idle` says there is nothing to do, until the state changes (state/state_changes.hpp), the
// time it gave passes or `stop` is requested; returns at once when there is work. False when stopped.
bool sleep_while_idle(SharedState& state, Clock& clock, const IdleTest& idle, std::stop_token stop);

// `wait`, after a sleep while idle: a loop with work keeps its own period.
std::function<bool(std::stop_token)> unless_idle(SharedState& state, Clock& clock, IdleTest idle,
                                                 std::function<bool(std::stop_token)> wait);

// A period that `signal` cuts short.
std::function<bool(std::stop_token)> every_or_wake(Clock& clock, std::chrono::nanoseconds period,
                                                   std::shared_ptr<WakeSignal> signal);

}  // namespace sorvin
