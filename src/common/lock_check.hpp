// The debug-build check behind the rule that the shared state's lock is held only for short in-memory steps:
// never across a backend request, an engine request, a sleep, or a wait for the engine pool. The state lock's
// guard counts, per thread, how many times the thread holds it; the operations that must not run under it
// call `assert_not_holding_state` first. In release builds (NDEBUG) the check compiles to nothing.
#pragma once

#include <string_view>

namespace sorvin::lock_check {

namespace detail {
inline thread_local unsigned state_holds = 0;
}  // namespace detail

// Called by the state lock's guard when the calling thread takes and releases the lock.
inline void note_state_taken() {
  ++detail::state_holds;
}
inline void note_state_released() {
  --detail::state_holds;
}

// Whether the calling thread holds the shared state's lock now.
inline bool holding_state() {
  return detail::state_holds > 0;
}

// What runs when the check fails. The default writes one line to standard error and aborts, so the fault
// shows at the call that broke the rule; tests install a recorder. Returns the previous handler.
using ViolationHandler = void (*)(std::string_view what);
ViolationHandler set_violation_handler(ViolationHandler handler);

// Reports `what` (for example "backend request") as started under the shared state's lock.
void report_violation(std::string_view what);

// One call at the start of every operation that must never run while the caller holds the state lock.
inline void assert_not_holding_state([[maybe_unused]] std::string_view what) {
#ifndef NDEBUG
  if (holding_state()) report_violation(what);
#endif
}

}  // namespace sorvin::lock_check
