#include "worker/job_loop.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include "config/config.hpp"
#include "hold_cache/held_picks.hpp"
#include "logging/log.hpp"
#include "sidecar/pool.hpp"
#include "state/app.hpp"
#include "worker/expired_holds.hpp"
#include "worker/fill_run.hpp"
#include "worker/handoff.hpp"
#include "worker/hold_decisions.hpp"
#include "worker/job_stages.hpp"
#include "worker/kit_folder.hpp"
#include "worker/loop_runner.hpp"
#include "worker/receipt.hpp"
#include "worker/relays.hpp"
#include "worker/server_settings.hpp"

namespace sorvin {
namespace {

// Whether an ordinary pick could take a slot right now. Only a question: nothing is claimed, and another
// task may take the slot before the fill run's own claim.
bool normal_slot_free(App& app) {
  if (!app.pool) return false;
  PoolGuard pool = lock_pool(*app.pool);
  return choose_slot(app.pool->pool, false).has_value();
}

// The refill count as the person reads it: the refill about to be made.
std::uint64_t refill_number(const RefillItem& item) {
  return static_cast<std::uint64_t>(item.refill_count) + 1u;
}

// The first refill, when a slot is free for it. True when it ran (the pass ends there).
bool refill_stage(App& app, const JobStages& stages) {
  const bool slot_free = normal_slot_free(app);
  RefillItem item;
  {
    StateGuard state = app.state->lock();
    if (state->refills.empty()) return false;
    // The entry stays in the list: the fill run's hold opening or a park takes it out.
    item = state->refills.front();
    if (!slot_free) {
      if (state->refill_wait_logged.insert(item.hold_id).second) {
        log::info(kWorkerLogTarget, "refill for {} waiting for a free browser (refill {} of {})",
                  item.pick.job.company, refill_number(item), kRefillsAllowed);
      }
      return false;
    }
    state->refill_wait_logged.erase(item.hold_id);
  }
  // Whichever road brought the hold back, a form that went out (or a pick parked) is never filled again.
  if (pick_settled_here(item.pick.pick_id)) {
    log::info(kWorkerLogTarget, "{} was sent or parked already; hold {} is not filled again",
              item.pick.job.company, item.hold_id);
    forget_held_pick(item.hold_id);
    StateGuard state = app.state->lock();
    std::erase_if(state->refills, [&](const RefillItem& r) { return r.hold_id == item.hold_id; });
    return true;
  }
  log::info(kWorkerLogTarget, "refilling {} (refill {} of {})", item.pick.job.company, refill_number(item),
            kRefillsAllowed);
  PullPick pick = item.pick;
  auto filled = stages.fill(app, std::move(pick), std::move(item));
  if (!filled) {
    log::warn(kWorkerLogTarget, "refill failed: {}", filled.error());
    clear_activity(*app.state->lock());
  }
  return true;
}

// Sets a tripped breaker back once a resume file is on disk again.
void breaker_reset(App& app) {
  std::uint32_t streak = 0;
  {
    StateGuard state = app.state->lock();
    streak = state->resume_missing_streak;
  }
  // The folder is listed only while the breaker is tripped: this runs on every pass.
  if (streak < kResumeMissingTrip || !kit_folder_has_file()) return;
  reset_resume_breaker(*app.state->lock());
}

// Whether the queued pick may start now: always outside quiet hours; inside them only when the hold window
// of its tracking system (else the "other" window) keeps no state in the browser.
bool may_start_now(App& app, const AppState& state, const PullPick& pick) {
  if (!in_quiet_hours(state, app.clock)) return true;
  auto window = state.ats_hold_windows.find(pick.job.ats);
  if (window == state.ats_hold_windows.end()) window = state.ats_hold_windows.find(std::string(kOtherAtsKey));
  return window != state.ats_hold_windows.end() && window->second.stateless;
}

JobPassEnd new_fill_stage(App& app, const JobStages& stages) {
  PullPick pick;
  std::uint32_t streak = 0;
  {
    StateGuard state = app.state->lock();
    // A restart for an update would end the fill; the update goes first.
    if (state->update_busy) return JobPassEnd::updating;
    if (app.clock.steady_now() < state->next_fill_at) return JobPassEnd::pace;
    // Held forms and refills each keep a form of the account's budget; a new fill would open one more.
    const std::size_t holding = state->held_picks.size() + state->refills.size();
    if (holding >= clamped_max_holds(state->config.max_holds)) return JobPassEnd::hold_budget;
    const QueuedPick* chosen = nullptr;
    for (const QueuedPick& queued : state->pick_queue) {
      if (queued.pick.mode == kPickModeHandoff) continue;  // the hand-off task starts those
      if (may_start_now(app, *state, queued.pick)) {
        chosen = &queued;
        break;
      }
    }
    if (chosen == nullptr) return JobPassEnd::nothing_to_pick;
    // The pick stays queued; the fill run takes it off.
    pick = chosen->pick;
    streak = state->resume_missing_streak;
  }

  if (streak >= kResumeMissingTrip) {
    if (!pick_resume_file(pick.resume_renditions).any()) return JobPassEnd::breaker;
    reset_resume_breaker(*app.state->lock());
  }

  if (!normal_slot_free(app)) return JobPassEnd::no_free_slot;

  {
    StateGuard state = app.state->lock();
    if (state->update_busy) return JobPassEnd::updating;
    state->next_fill_at =
        app.clock.steady_now() + std::chrono::seconds{pace_interval_seconds(state->config.pace_per_hour)};
  }
  auto filled = stages.fill(app, std::move(pick), std::nullopt);
  if (!filled) {
    log::warn(kWorkerLogTarget, "hold failed: {}", filled.error());
    clear_activity(*app.state->lock());
  }
  return JobPassEnd::new_fill;
}

}  // namespace

JobStages JobStages::real() {
  JobStages s;
  s.closed_hold = closed_hold_stage;
  s.handoff_sweep = [](App& app, std::stop_token stop) { sorvin::handoff_sweep(app, std::move(stop)); };
  s.retry_receipts = retry_pending_receipts;
  s.relayed_code = relayed_code_stage;
  s.reviewer_edits = reviewer_edits_stage;
  s.decision_poll = decision_poll_stage;
  s.expired_hold = expired_hold_stage;
  s.fill = fill_run;
  return s;
}

std::uint32_t pace_interval_seconds(std::uint32_t pace_per_hour) {
  return 3600u / std::max<std::uint32_t>(pace_per_hour, 1u);
}

JobPassEnd job_pass(App& app, const JobStages& stages, std::stop_token stop) {
  // Holds closed under the lock elsewhere (an unpair) leave held_picks.json here.
  forget_left_holds(*app.state);
  if (stages.closed_hold(app)) return JobPassEnd::closed_hold;
  stages.handoff_sweep(app, std::move(stop));
  {
    StateGuard state = app.state->lock();
    if (state->paused || !state->paired() || state->offline) return JobPassEnd::gated;
  }
  // Receipts of submitted forms and parks that could not be sent yet; paced by itself, never ends the pass.
  stages.retry_receipts(app);
  if (stages.relayed_code(app)) return JobPassEnd::relayed_code;
  if (stages.reviewer_edits(app)) return JobPassEnd::reviewer_edits;
  if (stages.decision_poll(app)) return JobPassEnd::decision_poll;
  if (stages.expired_hold(app)) return JobPassEnd::expired_hold;
  if (refill_stage(app, stages)) return JobPassEnd::refill;
  breaker_reset(app);
  return new_fill_stage(app, stages);
}

JobPassEnd job_pass(App& app, std::stop_token stop) {
  return job_pass(app, JobStages::real(), std::move(stop));
}

void job_loop(App& app, std::stop_token stop) {
  job_loop(app, JobStages::real(), std::move(stop));
}

namespace {

// Nothing for a pass to do: no hold to close, no hand-off to look after, and either a gate shut or nothing
// queued, held or asked for. Kept receipts are still sent again at their own pace.
std::optional<SteadyTime> job_loop_idle(const AppState& s) {
  if (!s.hold_closes.empty() || !s.handoff_slots.empty() || !s.holds_leaving.empty()) return std::nullopt;
  if (s.paused || !s.paired() || s.offline) return kNoDeadline;
  if (!s.pick_queue.empty() || !s.held_picks.empty() || !s.refills.empty() || !s.wall_codes.empty() ||
      !s.pending_edits.empty()) {
    return std::nullopt;
  }
  return s.next_receipt_retry;
}

}  // namespace

void job_loop(App& app, JobStages stages, std::stop_token stop) {
  run_loop(*app.state,
           LoopPlan{.wait = unless_idle(*app.state, app.clock, job_loop_idle,
                                        every(app.clock, app.timings.job_pass_wait)),
                    .pass = [&app, &stages](std::stop_token s) { job_pass(app, stages, std::move(s)); },
                    .end = LoopEnd::at_shutdown},
           std::move(stop));
}

}  // namespace sorvin
