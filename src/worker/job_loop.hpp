// The job loop: the long-running task that starts every ordinary fill at the person's pace and carries out,
// one at a time, what held forms need. It works in passes; a pass walks a fixed list of stages and the first
// stage that finds work does it and ends the pass, so a pass does at most one hold action, or a refill, or a
// new fill. Everything a stage starts is awaited inside the pass: at most one ordinary fill runs at a time.
//
// Order of a pass: closed holds and the hand-off sweep (even while paused, unpaired or offline); then, only
// when none of those holds, the kept receipts, relayed codes, reviewer edits, the decision poll, expired
// engine holds, the refill stage, the missing-resume breaker reset and the new-fill stage.
//
// Locks: the shared-state lock and the pool lock are each taken briefly, one at a time, never across a
// stage, a fill, a backend call or a sleep.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "api/picks.hpp"
#include "state/state_records.hpp"

namespace sorvin {

class App;

// Which stage ended a pass.
enum class JobPassEnd {
  closed_hold,  // a closed hold was worked
  gated,        // paused, unpaired or offline: nothing past the hand-off sweep
  relayed_code,
  reviewer_edits,
  decision_poll,
  expired_hold,
  refill,           // a refill ran (whatever its result)
  pace,             // the next new fill is not due yet
  hold_budget,      // held forms and refills already fill the hold budget
  nothing_to_pick,  // no queued pick may start now (hand-offs only, or quiet hours)
  breaker,          // the missing-resume breaker is tripped and the pick has no resume on this computer
  no_free_slot,     // no engine slot an ordinary pick may take
  new_fill,         // a new fill ran (whatever its result)
  updating,         // an update is being installed, or installed and waiting to restart: no new fill
};

using FillRunFn = std::function<std::expected<void, std::string>(App&, PullPick, std::optional<RefillItem>)>;

// What a pass calls; the real stages unless a test replaces one.
struct JobStages {
  std::function<bool(App&)> closed_hold;
  std::function<void(App&, std::stop_token)> handoff_sweep;
  std::function<void(App&)> retry_receipts;
  std::function<bool(App&)> relayed_code;
  std::function<bool(App&)> reviewer_edits;
  std::function<bool(App&)> decision_poll;
  std::function<bool(App&)> expired_hold;
  FillRunFn fill;

  static JobStages real();
};

// Seconds between two new fills at `pace_per_hour` (0 counts as 1): 3600 / pace in whole seconds.
std::uint32_t pace_interval_seconds(std::uint32_t pace_per_hour);

// One pass after its wait and shutdown check.
JobPassEnd job_pass(App& app, const JobStages& stages, std::stop_token stop = {});
JobPassEnd job_pass(App& app, std::stop_token stop = {});

// The task body: a pass every `job_pass_wait` (the first one too), until the first pass after
// `shutting_down` was set; a pass under way always finishes.
void job_loop(App& app, std::stop_token stop);
void job_loop(App& app, JobStages stages, std::stop_token stop);

}  // namespace sorvin
