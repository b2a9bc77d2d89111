#include "worker/handoff.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "logging/log.hpp"
#include "sidecar/protocol.hpp"
#include "state/app.hpp"
#include "worker/engine_failure.hpp"
#include "worker/loop_runner.hpp"
#include "worker/reachability.hpp"

namespace sorvin {
namespace {

bool past_ceiling(const HandoffSlot& h, SteadyTime now) {
  return h.opened_at <= now && now - h.opened_at >= kHandoffCeiling;
}

// A stored slot index is acted on only while that slot still serves the hand-off's pick; another job may
// have the slot by now.
bool serves(const SidecarPool& pool, const HandoffSlot& h) {
  return h.slot < pool.slots.size() && pool.slots[h.slot].pick == h.pick_id;
}

// With the pool lock held: ends the slot's engine when the slot is still the hand-off's. True when that
// engine had already died.
bool kill_handoff_engine(SidecarPool& pool, const HandoffSlot& h) {
  if (!serves(pool, h)) return false;
  return kill_slot(pool, static_cast<unsigned>(h.slot));
}

// With the pool lock held: whether the hand-off is over as far as its slot can tell.
bool slot_gone(SidecarPool& pool, const HandoffSlot& h) {
  if (h.slot >= pool.slots.size()) return true;
  SidecarSlot& slot = pool.slots[h.slot];
  if (slot.in_use) return false;
  if (!slot.sidecar) return true;
  return slot.sidecar->try_wait().has_value();  // an unreadable status counts as exited
}

struct StatusCheck {
  std::string pick_id;
  std::uint64_t slot = 0;
  std::string hold_id;
};

// Only a plain boolean false means closed; anything else keeps the hand-off.
bool says_open(const Json& result) {
  if (!result.is_object()) return true;
  auto open = result.find("open");
  return open == result.end() || !open->is_boolean() || open->get<bool>();
}

// Releases what the slots say is over. True when the sweep released anything (or could not look).
bool release_finished(App& app, SteadyTime now) {
  std::vector<HandoffSlot> released;
  {
    auto state = app.state->lock();
    if (state->handoff_slots.empty()) return true;
    if (!app.pool) return true;  // no engines to look at
    std::unique_lock<std::timed_mutex> pool_lock(app.pool->mutex, std::try_to_lock);
    if (!pool_lock.owns_lock()) return true;  // an engine is starting; the next sweep looks
    std::vector<HandoffSlot> kept;
    for (HandoffSlot& h : state->handoff_slots) {
      const bool over = past_ceiling(h, now) || slot_gone(app.pool->pool, h);
      (over ? released : kept).push_back(std::move(h));
    }
    state->handoff_slots = std::move(kept);
    for (const HandoffSlot& h : released) state->handoff_checked_at.erase(h.pick_id);
  }
  if (released.empty()) return false;
  std::size_t crashed = 0;
  {
    PoolGuard pool_lock = lock_pool(*app.pool);
    for (const HandoffSlot& h : released) {
      const std::string_view reason = past_ceiling(h, now) ? kReleasedAtCeiling : kReleasedBrowserClosed;
      log::info(kWorkerLogTarget, "handoff slot {} for {} released ({})", h.slot, h.company, reason);
      if (kill_handoff_engine(app.pool->pool, h)) ++crashed;
    }
  }
  for (std::size_t i = 0; i < crashed; ++i) notice_engine_crash(*app.state, app.clock);
  return true;
}

std::vector<StatusCheck> plan_checks(App& app) {
  std::vector<StatusCheck> checks;
  auto state = app.state->lock();
  const SteadyTime now = app.clock.steady_now();
  for (const HandoffSlot& h : state->handoff_slots) {
    if (!h.hold_id) continue;
    auto last = state->handoff_checked_at.find(h.pick_id);
    if (last != state->handoff_checked_at.end() &&
        (last->second > now || now - last->second < kHandoffStatusSpacing))
      continue;
    state->handoff_checked_at[h.pick_id] = now;
    checks.push_back(StatusCheck{h.pick_id, h.slot, *h.hold_id});
  }
  return checks;
}

void ask_window(App& app, const StatusCheck& check, std::stop_token stop) {
  if (check.slot >= kMaxEngineSlots) return;
  auto loan = loan_sidecar(app.pool, static_cast<unsigned>(check.slot), stop);
  if (!loan) return;
  EngineCommand command = EngineCommand::named("handoff_status");
  command.hold_id = check.hold_id;
  auto result = engine_request(loan->sidecar(), app.clock, std::move(command),
                               app.timings.engine_handoff_status_budget);
  give_back(std::move(*loan));
  if (!result) {
    log::debug(kWorkerLogTarget, "handoff_status for {} failed: {}", check.pick_id, result.error().message);
    return;
  }
  if (!says_open(*result)) release_handoff_slot(app, check.pick_id, kReleasedBrowserClosed);
}

}  // namespace

void handoff_sweep(App& app, std::stop_token stop) {
  if (release_finished(app, app.clock.steady_now())) return;
  for (const StatusCheck& check : plan_checks(app)) ask_window(app, check, stop);
}

void release_handoff_slot(App& app, std::string_view pick_id, std::string_view reason) {
  std::optional<HandoffSlot> removed;
  {
    auto state = app.state->lock();
    auto& open = state->handoff_slots;
    auto it =
        std::find_if(open.begin(), open.end(), [&](const HandoffSlot& h) { return h.pick_id == pick_id; });
    state->handoff_checked_at.erase(std::string(pick_id));
    if (it == open.end()) return;
    removed = std::move(*it);
    open.erase(it);
    state->handoff_opened[std::string(pick_id)] = app.clock.steady_now();
  }
  log::info(kWorkerLogTarget, "handoff slot {} for {} released ({})", removed->slot, removed->company,
            reason);
  if (!app.pool) return;
  bool crashed = false;
  {
    PoolGuard pool_lock = lock_pool(*app.pool);
    crashed = kill_handoff_engine(app.pool->pool, *removed);
  }
  if (crashed) notice_engine_crash(*app.state, app.clock);
}

void handoff_pass(App& app, const HandoffFillRun& fill, std::stop_token stop) {
  handoff_sweep(app, stop);
  std::optional<PullPick> next;
  {
    auto state = app.state->lock();
    if (state->paused || !state->paired() || state->offline) return;
    // A restart for an update would close the window; the update goes first.
    if (state->update_busy) return;
    for (const QueuedPick& queued : state->pick_queue) {
      if (queued.pick.mode == kPickModeHandoff) {
        next = queued.pick;
        break;
      }
    }
  }
  if (!next) return;
  bool room = false;
  if (app.pool) {
    PoolGuard pool_lock = lock_pool(*app.pool);
    room = choose_slot(app.pool->pool, true).has_value();
  }
  if (!room) {
    bool first = false;
    std::size_t holds = 0;
    std::size_t handoffs = 0;
    {
      auto state = app.state->lock();
      first = state->handoff_waiting_logged.insert(next->pick_id).second;
      holds = state->held_picks.size();
      handoffs = state->handoff_slots.size();
    }
    if (first) {
      log::info(kWorkerLogTarget, "hand-off for {} waiting: holds={} handoffs={}", next->job.company, holds,
                handoffs);
    }
    return;
  }
  {
    auto state = app.state->lock();
    state->handoff_waiting_logged.erase(next->pick_id);
  }
  auto filled = fill(app, std::move(*next));
  if (!filled) {
    log::warn(kWorkerLogTarget, "hold failed: {}", filled.error());
    auto state = app.state->lock();
    state->handoff_fill.reset();
  }
}

void handoff_wait_task(App& app, HandoffFillRun fill, std::stop_token stop) {
  std::shared_ptr<WakeSignal> wake;
  {
    auto state = app.state->lock();
    wake = state->handoff_wake;
  }
  // No slot to look after and no hand-off pick to open: sleep until the state changes.
  auto idle = [](const AppState& s) -> std::optional<SteadyTime> {
    if (!s.handoff_slots.empty()) return std::nullopt;
    if (s.paused || !s.paired() || s.offline) return kNoDeadline;
    for (const QueuedPick& queued : s.pick_queue) {
      if (queued.pick.mode == kPickModeHandoff) return std::nullopt;
    }
    return kNoDeadline;
  };
  run_loop(
      *app.state,
      LoopPlan{.wait = unless_idle(*app.state, app.clock, idle,
                                   every_or_wake(app.clock, app.timings.handoff_pass_wait, std::move(wake))),
               .pass = [&app, &fill](std::stop_token s) { handoff_pass(app, fill, std::move(s)); },
               .end = LoopEnd::at_shutdown},
      std::move(stop));
}

}  // namespace sorvin
