#include "worker/hold_decisions.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "common/path_id.hpp"
#include "hold_cache/held_picks.hpp"
#include "logging/log.hpp"
#include "state/app.hpp"
#include "worker/activity.hpp"
#include "worker/device_token.hpp"
#include "worker/loop_runner.hpp"
#include "worker/relays.hpp"

namespace sorvin {

std::optional<std::pair<std::string, LogMark>> hold_close_label(HoldCloseReason reason,
                                                                std::string_view company) {
  switch (reason) {
    case HoldCloseReason::Skipped:
      return std::pair{pick_phrase("Skipped by you", company), LogMark::skipped};
    case HoldCloseReason::TimedOut:
      return std::pair{pick_phrase("Timed out", company), LogMark::asked};
    case HoldCloseReason::Closed:
      return std::pair{pick_phrase("Closed", company), LogMark::skipped};
    case HoldCloseReason::CodeWindowClosed:
      return std::pair{pick_phrase("Paused for code", company), LogMark::code};
    case HoldCloseReason::Refill:
    case HoldCloseReason::Unpaired:
      break;
  }
  return std::nullopt;
}

std::string_view hold_abandon_reason(HoldCloseReason reason) {
  switch (reason) {
    case HoldCloseReason::Skipped:
      return "the reviewer skipped it";
    case HoldCloseReason::TimedOut:
    case HoldCloseReason::Refill:
      return "the review window closed";
    case HoldCloseReason::Closed:
      return "the server closed the hold";
    case HoldCloseReason::Unpaired:
      return "this device was unpaired";
    case HoldCloseReason::CodeWindowClosed:
      return "the code window closed";
  }
  return "the server closed the hold";
}

std::optional<HeldPick> close_hold(AppState& state, std::string_view pick_id, HoldCloseReason reason,
                                   SysTime now) {
  auto it = state.held_picks.find(std::string(pick_id));
  if (it == state.held_picks.end()) return std::nullopt;
  HeldPick held = std::move(it->second);
  state.held_picks.erase(it);
  // A hold closed to be filled again keeps its pick on disk until the refill holds it anew (or the pick is
  // settled): a crash before then must not leave a refill no start can bring back. The others leave the
  // file once the lock is let go; a crash before that only has the next start ask about them once more.
  if (reason != HoldCloseReason::Refill) state.holds_leaving.push_back(held.hold_id);
  if (auto row = hold_close_label(reason, held.pick.job.company)) {
    push_log_row(state, std::move(row->first), row->second, now);
  }
  state.hold_closes.push_back(HoldClose{held, reason});
  return held;
}

void forget_left_holds(SharedState& shared) {
  std::vector<std::string> leaving;
  {
    StateGuard state = shared.lock();
    leaving = std::exchange(state->holds_leaving, {});
  }
  for (const std::string& hold_id : leaving) forget_held_pick(hold_id);
}

void drop_pick_followups(AppState& state, std::string_view pick_id) {
  std::erase_if(state.refills, [&](const RefillItem& r) { return r.pick.pick_id == pick_id; });
  std::erase_if(state.hold_closes, [&](const HoldClose& c) { return c.held.pick.pick_id == pick_id; });
}

bool refill_queued(const AppState& state, std::string_view hold_id) {
  return std::any_of(state.refills.begin(), state.refills.end(),
                     [&](const RefillItem& r) { return r.hold_id == hold_id; });
}

namespace {

// Queues the refill of an expired hold unless one is queued for the same hold already.
void queue_refill(AppState& state, const Decision& decision, SysTime now) {
  std::optional<HeldPick> held = close_hold(state, decision.pick_id, HoldCloseReason::Refill, now);
  if (!held || refill_queued(state, held->hold_id)) return;
  push_log_row(state, pick_phrase("Timed out, filling again", held->pick.job.company), LogMark::asked, now);
  state.refills.push_back(
      RefillItem{std::move(held->pick), std::move(held->hold_id), decision.refill_count, false});
}

void act_on_status(AppState& state, const Decision& d, const HeldPick& held, SysTime now) {
  namespace st = decision_status;
  if (d.status == st::kSkipped) {
    close_hold(state, d.pick_id, HoldCloseReason::Skipped, now);
  } else if (d.status == st::kParked) {
    close_hold(state, d.pick_id, HoldCloseReason::TimedOut, now);
  } else if (d.status == st::kExpired) {
    if (held.code_expires_at) {
      // The form went out with its approval and waits on a code: it is never filled again. It ends as a
      // code window that closed, with its receipt.
      close_hold(state, d.pick_id, HoldCloseReason::CodeWindowClosed, now);
    } else if (d.refill_count > 1) {
      close_hold(state, d.pick_id, HoldCloseReason::TimedOut, now);
    } else {
      queue_refill(state, d, now);
    }
  } else if (d.status == st::kClosed) {
    close_hold(state, d.pick_id,
               held.code_expires_at ? HoldCloseReason::CodeWindowClosed : HoldCloseReason::Closed, now);
  } else if (d.status == st::kAbandoned) {
    close_hold(state, d.pick_id, HoldCloseReason::Closed, now);
  }
  // "approved" and unknown statuses: the job loop's, or nothing.
}

}  // namespace

bool apply_decision_reply(AppState& state, const DecisionResponse& reply, const Clock& clock) {
  note_server_now(state, reply.server_now, clock);
  const SysTime now = clock.utc_now();

  std::vector<const Decision*> usable;
  for (const Decision& d : reply.decisions) {
    // No held pick or hold ever has such an id; the decision cannot be about this worker's forms.
    if (!is_plain_path_id(d.pick_id) || !is_plain_path_id(d.hold_id)) {
      log::warn(kWorkerLogTarget, "skipped a hold decision whose ids are not plain ids");
      continue;
    }
    usable.push_back(&d);
  }
  const bool all_decided =
      std::all_of(usable.begin(), usable.end(), [](const Decision* d) { return d->decided; });

  for (const Decision* d : usable) {
    relay_wall_code(state, *d);
    relay_edits(state, *d);
    auto it = state.held_picks.find(d->pick_id);
    if (it == state.held_picks.end()) continue;
    HeldPick& held = it->second;
    if (auto expires = parse_rfc3339(d->expires_at)) held.expires_at = *expires;
    // A hold's refills only grow. A lower count is a reply made before this form was filled again (the job
    // loop refills on its own, as after a Workday edit): taken, it would show refills the hold no longer has.
    held.refill_count = std::max(held.refill_count, d->refill_count);
    act_on_status(state, *d, held, now);
  }

  const bool one_still_held = std::any_of(
      usable.begin(), usable.end(), [&](const Decision* d) { return state.held_picks.contains(d->pick_id); });
  return one_still_held && all_decided;
}

DecisionPass hold_decision_pass(App& app, const TokenRejectedHandler& on_token_rejected) {
  Clock& clock = app.clock;
  std::optional<BackendClient> client;
  std::vector<std::string> hold_ids;
  {
    auto state = app.state->lock();
    if (state->held_picks.empty()) return DecisionPass{DecisionWait::Idle, std::nullopt};
    // The pairing is not known yet (a locked keyring, a credential store that has not answered) or there is
    // none: a poll could only be refused by the client itself, and the held forms wait for the pairing.
    if (!state->paired()) return DecisionPass{DecisionWait::Unpaired, std::nullopt};
    client.emplace(state->client);
    for (const auto& [pick_id, held] : state->held_picks) hold_ids.push_back(held.hold_id);
  }

  DecisionPass pass{DecisionWait::None, clock.steady_now()};
  auto reply = post_hold_decision(*client, hold_ids, kDecisionMaxWaitSeconds);
  if (!reply) {
    // The client logs its own failures.
    if (reply.error().device_token_refused() && on_token_rejected) {
      on_token_rejected(refused_by::kHoldDecision, reply.error());
    }
    pass.wait = DecisionWait::Retry;
    return pass;
  }
  {
    auto state = app.state->lock();
    if (apply_decision_reply(*state, *reply, clock)) pass.wait = DecisionWait::DecidedPause;
  }
  forget_left_holds(*app.state);
  return pass;
}

SteadyTime next_decision_poll(const DecisionPass& pass, SteadyTime now, const Timings& timings) {
  SteadyTime next = now;
  switch (pass.wait) {
    case DecisionWait::None:
    case DecisionWait::Unpaired:  // the first poll once the pairing is known goes at once
      break;
    case DecisionWait::Idle:
      next = now + timings.hold_decision_idle;
      break;
    case DecisionWait::Retry:
      next = now + timings.hold_decision_retry;
      break;
    case DecisionWait::DecidedPause:
      next = now + timings.hold_decision_decided_pause;
      break;
  }
  // A backend that answers at once must not make the loop spin.
  if (pass.poll_started) next = std::max(next, *pass.poll_started + timings.hold_decision_min_gap);
  return next;
}

void hold_decision_loop(App& app, const TokenRejectedHandler& on_token_rejected, std::stop_token stop) {
  SteadyTime next{};
  LoopPlan plan;
  plan.first_pass_at_once = true;
  bool nothing_to_ask = false;
  bool said_waiting = false;
  plan.pass = [&](std::stop_token) {
    const DecisionPass pass = hold_decision_pass(app, on_token_rejected);
    nothing_to_ask = pass.wait == DecisionWait::Idle || pass.wait == DecisionWait::Unpaired;
    if (pass.wait == DecisionWait::Unpaired && !said_waiting) {
      log::info(kWorkerLogTarget, "held forms wait until this computer's pairing is known");
    }
    said_waiting = pass.wait == DecisionWait::Unpaired;
    next = next_decision_poll(pass, app.clock.steady_now(), app.timings);
  };
  // With nothing held, or nothing to ask with, the loop sleeps until a hold appears and a pairing is known
  // (or the state otherwise changes).
  auto idle = [&nothing_to_ask](const AppState& s) -> std::optional<SteadyTime> {
    if (!nothing_to_ask || (s.paired() && !s.held_picks.empty())) return std::nullopt;
    return kNoDeadline;
  };
  plan.wait = [&](std::stop_token s) {
    return sleep_while_idle(*app.state, app.clock, idle, s) && app.clock.sleep_until(next, s);
  };
  run_loop(*app.state, plan, stop);
}

void hold_decision_loop(App& app, std::stop_token stop) {
  hold_decision_loop(
      app,
      [&app, stop](std::string_view context, const ApiError&) {
        on_device_token_rejected(app, context, stop);
      },
      stop);
}

}  // namespace sorvin
