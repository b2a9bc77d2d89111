#include "worker/expired_holds.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <string>

#include "api/client.hpp"
#include "api/errors.hpp"
#include "api/holds.hpp"
#include "config/notices.hpp"
#include "hold_cache/held_picks.hpp"
#include "logging/log.hpp"
#include "logging/worker_log_target.hpp"
#include "state/app.hpp"
#include "worker/hold_decisions.hpp"
#include "worker/job_stages.hpp"
#include "worker/park.hpp"
#include "worker/reachability.hpp"
#include "worker/receipt.hpp"

namespace sorvin {
namespace {

// A hold refilled this many times is not brought back.
constexpr std::uint64_t kMaxRecoveredRefills = 2;

bool held_here(const AppState& state, std::string_view hold_id) {
  return std::any_of(state.held_picks.begin(), state.held_picks.end(),
                     [&](const auto& entry) { return entry.second.hold_id == hold_id; });
}

// The slot of a form no engine holds: never a slot of the pool.
constexpr std::uint64_t kNoSlot = std::numeric_limits<std::uint64_t>::max();

}  // namespace

bool form_lost(const HeldPick& held) {
  return held.slot == kNoSlot;
}

void adopt_earlier_holds(App& app) {
  const HeldPickCache cache = load_held_picks(held_picks_path());
  if (cache.empty()) return;
  const TextSet parked = picks_with_kept_parks();
  for (const auto& [hold_id, cached] : cache) {
    const PullPick& pick = cached.pick;
    // Asked after the cache was read: a kept receipt the retry pass filed meanwhile has left its file, but
    // this run's record of it has not.
    const bool sent = submit_went_out(pick.pick_id);
    if (sent || parked.contains(pick.pick_id)) {
      log::info(kWorkerLogTarget, "hold {} of an earlier run ends with its kept {}", hold_id,
                sent ? "receipt" : "park");
      forget_held_pick(hold_id);
      continue;
    }
    StateGuard state = app.state->lock();
    if (held_here(*state, hold_id) || state->held_picks.contains(pick.pick_id)) continue;
    HeldPick held;
    held.pick = pick;
    held.hold_id = hold_id;
    held.slot = kNoSlot;
    held.engine_closed = true;  // nothing in any engine to close or to let expire
    log::info(kWorkerLogTarget, "asking about hold {} of an earlier run ({})", hold_id, pick.job.company);
    state->held_picks.emplace(pick.pick_id, std::move(held));
  }
}

bool pick_settled_here(std::string_view pick_id) {
  return submit_went_out(pick_id) || picks_with_kept_parks().contains(std::string(pick_id));
}

void recover_expired_hold(App& app, std::string_view hold_id, std::string_view pick_id,
                          std::uint64_t refill_count) {
  {
    StateGuard state = app.state->lock();
    if (held_here(*state, hold_id) || refill_queued(*state, hold_id)) return;
  }
  if (refill_count >= kMaxRecoveredRefills) return;
  // The backend lists a hold whose time ran out before it heard of the submit (the worker was away with the
  // receipt kept), but the form went out: filling it again would apply twice.
  if (pick_settled_here(pick_id)) {
    log::info(kWorkerLogTarget,
              "hold {} of pick {} expired after its form was sent or parked; not filling it again", hold_id,
              pick_id);
    return;
  }

  std::optional<PullPick> pick;
  std::int64_t count = static_cast<std::int64_t>(refill_count);
  const HeldPickCache cache = load_held_picks(held_picks_path());
  if (auto cached = cache.find(std::string(hold_id)); cached != cache.end()) {
    pick = cached->second.pick;
  } else {
    // The fetch is a refill the backend counts, and the new fill's refill counts once more: fetch only when
    // both fit, so the form's refill is never refused for a count the fetch used up.
    if (static_cast<std::int64_t>(refill_count) + 2 > kRefillsAllowed) {
      log::info(
          kWorkerLogTarget,
          "hold {} of pick {} has no refill left for both the fetch and the new fill; not recovering it",
          hold_id, pick_id);
      return;
    }
    const BackendClient client = copy_backend_client(*app.state);
    auto reply = post_hold_refill(
        client, HoldRefillRequest{std::string(hold_id), new_idempotency_key(), std::nullopt, std::string()});
    if (!reply) {
      const std::string_view code = reply.error().code();
      if (code == codes::kRefillExhausted || code == codes::kHoldNotOpen || code == codes::kHoldNotFound) {
        log::info(kWorkerLogTarget, "the server had already moved pick {} on ({}); not recovering hold {}",
                  pick_id, code, hold_id);
      } else {
        log::warn(kWorkerLogTarget, "could not fetch refill state for pick {} (hold {}): {}", pick_id,
                  hold_id, code);
      }
      return;
    }
    if (!reply->pull_item) {
      log::warn(kWorkerLogTarget,
                "refill_hold signal for pick {} (hold {}): the server's refill state carried no pull_item; "
                "cannot recover it",
                pick_id, hold_id);
      return;
    }
    if (reply->refill_count >= kRefillsAllowed) {
      log::warn(kWorkerLogTarget, "the fetch of hold {} used its last refill; not recovering pick {}",
                hold_id, pick_id);
      return;
    }
    pick = std::move(reply->pull_item);
    // The fetch was a refill the backend counted.
    count = std::max(count, reply->refill_count);
    // Kept before the refill is queued: a crash before it holds again finds the pick here, and needs no
    // second fetch the refills left could not pay for.
    remember_held_pick(hold_id, *pick);
  }

  log::info(kWorkerLogTarget, "recovering an offline-expired hold for {} (hold {})", pick->job.company,
            hold_id);
  StateGuard state = app.state->lock();
  if (refill_queued(*state, hold_id)) return;
  raise_notice(state->notices, app.clock.utc_now(), NoticeKind::hold_expired_offline, NoticeSeverity::info,
               "Picked up where you left off",
               fmt::format("A hold on {} expired while you were away. It's back in your queue now.",
                           pick->job.company),
               NoticeLink{pick->pick_id}, std::nullopt);
  state->refills.push_back(RefillItem{std::move(*pick), std::string(hold_id), count, true});
}

}  // namespace sorvin
