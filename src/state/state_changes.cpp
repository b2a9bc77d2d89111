/*
 * Keeps two counts under one mutex, each with its own condition variable. A sleeper passes in the
 * count it last saw; writers raise the count and notify while holding the mutex, so no change
 * slips between a sleeper's test and its sleep.
 */
#include "state/state_changes.hpp"

#include "state/app_state.hpp"

namespace sorvin {

WorkMarks work_marks(const AppState& s) {
  // Filled by position, so the order must match the fields of WorkMarks; two swapped sizes would
  // still compile.
  return WorkMarks{s.paired(),
                   s.paused,
                   s.offline,
                   s.shutting_down,
                   s.pick_queue.size(),
                   s.held_picks.size(),
                   s.handoff_slots.size(),
                   s.hold_closes.size(),
                   s.refills.size(),
                   s.wall_codes.size(),
                   s.pending_edits.size(),
                   s.phase >= kPhaseFilling,
                   s.handoff_fill.has_value(),
                   s.error_code.has_value() || s.engine_unavailable,
                   s.resume_missing_streak >= 2};
}

void StateChanges::note(const WorkMarks& marks) {
  std::lock_guard lock(mu_);
  // Raised ahead of the early returns, so equal marks still move it.
  ++shown_generation_;
  shown_cv_.notify_all();
  // The first release only records: whoever looked at the state before it saw these marks already.
  if (!last_) {
    last_ = marks;
    return;
  }
  // Sizes are compared, not contents: a queue going from 2 picks to 3 moves the generation, one
  // pick swapped for another does not.
  if (*last_ == marks) return;
  last_ = marks;
  ++generation_;
  cv_.notify_all();
}

void StateChanges::touch() {
  std::lock_guard lock(mu_);
  // The recorded marks stay as they are, so the next release still compares with the last one.
  ++generation_;
  ++shown_generation_;
  cv_.notify_all();
  shown_cv_.notify_all();
}

void StateChanges::touch_shown() {
  std::lock_guard lock(mu_);
  ++shown_generation_;
  shown_cv_.notify_all();
}

std::uint64_t StateChanges::generation() const {
  std::lock_guard lock(mu_);
  return generation_;
}

std::uint64_t StateChanges::shown_generation() const {
  std::lock_guard lock(mu_);
  return shown_generation_;
}

bool StateChanges::wait_shown_past(Clock& clock, std::uint64_t seen, SteadyTime deadline,
                                   std::stop_token stop) {
  std::unique_lock lock(mu_);
  return clock.wait_until(shown_cv_, lock, deadline, std::move(stop),
                          [&] { return shown_generation_ != seen; });
}

bool StateChanges::wait_past(Clock& clock, std::uint64_t seen, SteadyTime deadline, std::stop_token stop) {
  std::unique_lock lock(mu_);
  // Tests for a difference, so a caller that saw 4 and arrives at 6 needs no further notify.
  return clock.wait_until(cv_, lock, deadline, std::move(stop), [&] { return generation_ != seen; });
}

}  // namespace sorvin
