// The signal the background loops sleep on while they have nothing to do. Each release of the state lock
// compares a few marks of the state (the paired flag, the gates, how many picks, holds, slots and requests
// are waiting) with those of the last release and moves the generation on when one differs, so a loop that
// found nothing to do sleeps until something it could act on appears, and readers of the state wake nobody.
//
// A second count, the shown generation, moves on at every release of a guard that could change the state (a
// `read()` guard's release does not) and at each touch: whatever the panel shows may differ then. The
// panel's push sleeps on it while nothing it shows changes by itself.
//
// A loop reads `generation()` under the state lock while it sees it has nothing to do, releases the lock and
// waits past that generation: a change made after its look has already moved the generation on, so no
// change is missed.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>

#include "common/clock.hpp"

namespace sorvin {

struct AppState;

struct WorkMarks {
  bool paired = false;
  bool paused = false;
  bool offline = false;
  bool shutting_down = false;
  std::size_t queued = 0;
  std::size_t held = 0;
  std::size_t handoff_slots = 0;
  std::size_t hold_closes = 0;
  std::size_t refills = 0;
  std::size_t codes = 0;
  std::size_t edits = 0;
  // What the tray shows besides the counts above: a fill or a hand-off fill running, an error shown, the
  // resume breaker.
  bool filling = false;
  bool handoff_filling = false;
  bool error_shown = false;
  bool resume_breaker = false;
  friend bool operator==(const WorkMarks&, const WorkMarks&) = default;
};

WorkMarks work_marks(const AppState& state);

class StateChanges {
 public:
  // Called with the state lock held, as it is released.
  void note(const WorkMarks& marks);
  // Moves the generation on without a change of the marks: something a loop looks at besides the state
  // changed (the panel was shown or hidden). Called from any thread, without the state lock.
  void touch();
  // Moves the shown generation alone on: something the panel shows besides the state changed (the disk).
  // Called from any thread, without the state lock.
  void touch_shown();
  // Read with the state lock held.
  std::uint64_t generation() const;
  std::uint64_t shown_generation() const;
  // Waits until the generation has moved past `seen`, `deadline` passes or `stop` is requested; true when
  // it moved.
  bool wait_past(Clock& clock, std::uint64_t seen, SteadyTime deadline, std::stop_token stop);
  // The same for the shown generation.
  bool wait_shown_past(Clock& clock, std::uint64_t seen, SteadyTime deadline, std::stop_token stop);

 private:
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  // Its own, so the many releases that move only the shown generation wake none of the idle loops.
  std::condition_variable_any shown_cv_;
  std::uint64_t generation_ = 0;
  std::uint64_t shown_generation_ = 0;
  std::optional<WorkMarks> last_;
};

// No deadline: the wait ends on a change or a stop only.
inline constexpr SteadyTime kNoDeadline = SteadyTime::max();

}  // namespace sorvin
