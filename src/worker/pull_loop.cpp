#include "worker/pull_loop.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>

#include "api/client.hpp"
#include "api/errors.hpp"
#include "api/picks.hpp"
#include "common/path_id.hpp"
#include "config/config.hpp"
#include "config/notices.hpp"
#include "hold_cache/held_picks.hpp"
#include "logging/log.hpp"
#include "state/app.hpp"
#include "worker/ack_loop.hpp"
#include "worker/device_token.hpp"
#include "worker/hold_decisions.hpp"
#include "worker/loop_runner.hpp"
#include "worker/park.hpp"
#include "worker/reachability.hpp"
#include "worker/receipt.hpp"
#include "worker/submitted_picks.hpp"

namespace sorvin {
namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;

long long whole_ms_since(SteadyTime then, SteadyTime now) {
  return now < then ? 0 : duration_cast<milliseconds>(now - then).count();
}

void end_server_trouble(AppState& state) {
  state.pull_trouble_since.reset();
  state.pull_trouble_since_at.reset();
}

// The server answered again: the run of server-side failures is over and its notices become a record.
void resolve_server_trouble(AppState& state, SysTime now) {
  std::optional<SysTime> began = std::exchange(state.pull_trouble_since_at, std::nullopt);
  state.pull_trouble_since.reset();
  if (!began) return;
  bool changed = false;
  for (Notice& notice : state.notices) {
    if (notice.kind != NoticeKind::server_hiccup || notice.resolved_at) continue;
    notice.title =
        fmt::format("Sorvin's server had a moment from {} to {}.", clock_text(*began), clock_text(now));
    notice.detail = "Jobs picked up again on their own.";
    notice.resolved_at = now;
    changed = true;
  }
  if (changed) persist_notices(state.notices, now);
}

void classify_failure(App& app, AppState& state, const ApiError& error) {
  const std::string code(error.code());
  if (error.is_unreachable()) {
    state.offline = true;
    end_server_trouble(state);
    mark_unreachable(state, app.clock);
    return;
  }
  const std::optional<std::uint16_t> status = error.status();
  if (error.as_coded() && code == codes::kRateLimit) {
    end_server_trouble(state);
    log::debug(kWorkerLogTarget, "pull lease busy");
    return;
  }
  if (error.as_coded() && status && *status < 500 && code != codes::kInternal) {
    state.error_code = code;
    end_server_trouble(state);
    return;
  }
  // Server side: a 5xx, E_INTERNAL or a reply that broke the contract.
  state.error_code = code;
  const SteadyTime now = app.clock.steady_now();
  if (!state.pull_trouble_since) state.pull_trouble_since = now;
  if (!state.pull_trouble_since_at) state.pull_trouble_since_at = app.clock.utc_now();
  if (now - *state.pull_trouble_since >= kServerTroubleNoticeAfter) {
    raise_notice(state.notices, app.clock.utc_now(), NoticeKind::server_hiccup, NoticeSeverity::info,
                 "Sorvin's server is having a moment",
                 std::string("Jobs pick up again on their own. Nothing you need to do."), std::nullopt,
                 std::nullopt);
  }
  log::warn(kWorkerLogTarget,
            "pull failed ({}); an assignment from it is never acked and goes back to the queue when its "
            "lease runs out",
            code);
}

// Whether the state still holds the pairing (the device token) a pull was sent with.
bool still_paired_as(const AppState& state, const BackendClient& asked) {
  return state.paired() && same_device_token(state.client, asked);
}

void log_dropped_reply() {
  log::info(kWorkerLogTarget,
            "a pull's reply came after the pairing that asked for it ended; its picks are dropped for the "
            "backend to hand out again");
}

bool reply_still_wanted(App& app, const BackendClient& asked) {
  if (still_paired_as(*app.state->lock(), asked)) return true;
  log_dropped_reply();
  return false;
}

bool handoff(const PullPick& pick) {
  return pick.mode == kPickModeHandoff;
}

// The reply's picks on the record of submitted picks (what a fill could send a second time), by pick id.
using SubmittedBefore = std::map<std::string, SubmittedPick, std::less<>>;

SubmittedBefore submitted_before(const std::vector<PullPick>& picks) {
  SubmittedBefore out;
  if (picks.empty()) return out;
  const SubmittedBefore all = load_submitted_picks();
  for (const PullPick& pick : picks) {
    if (auto earlier = all.find(pick.pick_id); earlier != all.end())
      out.emplace(pick.pick_id, earlier->second);
  }
  return out;
}

// Admission of one pulled pick; true when it was queued.
bool admit(AppState& state, PullPick& pick, bool full, const TextSet& submitted, const TextSet& parked,
           const SubmittedBefore& done, SteadyTime now) {
  if (!is_plain_path_id(pick.pick_id)) {
    log::warn(kWorkerLogTarget, "a pulled pick was refused: its id is not a plain id");
    return false;
  }
  // Offered again after its receipt was filed (a fault of the backend, or a lease that ran out as the
  // receipt landed): it is acknowledged, never filled a second time. A hand-off never submits by itself, so
  // the person's "Open it here" is never refused for it.
  if (auto earlier = done.find(pick.pick_id); earlier != done.end() && !handoff(pick)) {
    if (first_offer_again(pick.pick_id)) {
      log::warn(kWorkerLogTarget,
                "{} was offered again, but this computer applied already (receipt {}); acknowledged, not "
                "filled again",
                pick.job.company, earlier->second.receipt_id.value_or("none: handed off or parked"));
    }
    return false;
  }
  if (full && !handoff(pick)) return false;
  // Until its receipt is filed the backend does not know the form was sent, and may offer the pick again
  // (after a restart too): a submitted form is never filled twice.
  if (submitted.contains(pick.pick_id)) {
    log::debug(kWorkerLogTarget, "{} was submitted already; its receipt waits to be filed", pick.job.company);
    return false;
  }
  // Nor is a pick whose park waits to be sent (the fill that met it ended, or the worker stopped mid-fill).
  if (parked.contains(pick.pick_id)) {
    log::debug(kWorkerLogTarget, "{} waits for its kept park to be sent", pick.job.company);
    return false;
  }
  const auto& queue = state.pick_queue;
  if (std::any_of(queue.begin(), queue.end(),
                  [&](const QueuedPick& e) { return e.pick.pick_id == pick.pick_id; })) {
    return false;
  }
  if (state.held_picks.contains(pick.pick_id)) return false;
  if (handoff(pick)) {
    const auto& slots = state.handoff_slots;
    if (std::any_of(slots.begin(), slots.end(),
                    [&](const HandoffSlot& s) { return s.pick_id == pick.pick_id; })) {
      return false;
    }
    if (state.handoff_opened.contains(pick.pick_id)) return false;
  }
  state.auto_mode = pick.auto_mode;
  state.pick_queue.push_back(QueuedPick{std::move(pick), now, false});
  return true;
}

// What a pull asks for, read from the state under its lock and sent without it.
struct PullAsk {
  BackendClient client;
  std::uint32_t capacity = 0;
  bool full = false;
  std::optional<std::string> account;
};

// Nothing when there is nothing to pull for (unpaired or paused).
std::optional<PullAsk> read_pull_ask(App& app) {
  StateGuard state = app.state->lock();
  std::optional<std::string> account = state->config.account_id;
  if (!state->paired() || state->paused) return std::nullopt;
  const std::size_t in_flight = state->held_picks.size() + state->pick_queue.size() + state->refills.size();
  const std::size_t cap = clamped_max_holds(state->config.max_holds);
  const bool full = in_flight >= cap;
  const std::uint32_t capacity = full ? 0 : static_cast<std::uint32_t>(cap - in_flight);
  return PullAsk{state->client, capacity, full, std::move(account)};
}

void on_pull_failed(App& app, const ApiError& error, std::stop_token stop) {
  if (error.device_token_refused()) {
    on_device_token_rejected(app, refused_by::kPull, stop);
    return;
  }
  StateGuard state = app.state->lock();
  classify_failure(app, *state, error);
}

// Every pick of the reply but those settled already (submitted, parked or applied for before).
void keep_reply_on_disk(const PullResponse& reply, const TextSet& submitted, const TextSet& parked,
                        const SubmittedBefore& done, const std::optional<std::string>& account) {
  TextSet settled = submitted;
  settled.insert(parked.begin(), parked.end());
  for (const auto& [pick_id, earlier] : done) settled.insert(pick_id);
  keep_pulled_picks(reply.picks, settled, account);
}

void note_server_answered(App& app, AppState& state, const PullResponse& reply, SysTime utc) {
  state.offline = false;
  state.error_code.reset();
  mark_reachable(state, app.clock);
  resolve_server_trouble(state, utc);
  state.pulled_once = true;
  note_server_now(state, reply.server_now, app.clock);
}

// The resume renditions come with each pick; the first pick's are kept when they changed.
void keep_resume_kit(AppState& state, const PullResponse& reply) {
  if (reply.picks.empty()) return;
  const auto& renditions = reply.picks.front().resume_renditions;
  if (renditions == state.resume_kit) return;
  state.resume_kit = renditions;
  save_resume_kit(state.resume_kit);
}

// True when a hand-off was queued.
bool admit_reply(AppState& state, PullResponse& reply, bool full, const TextSet& submitted,
                 const TextSet& parked, const SubmittedBefore& done, SteadyTime now) {
  bool handoff_queued = false;
  for (PullPick& pick : reply.picks) {
    const bool is_handoff = handoff(pick);
    if (admit(state, pick, full, submitted, parked, done, now) && is_handoff) handoff_queued = true;
  }
  return handoff_queued;
}

void wake_for_handoff(AppState& state, SteadyTime started, SteadyTime now, std::uint32_t max_wait,
                      std::uint32_t capacity) {
  state.handoff_wake->notify();
  const std::optional<SteadyTime> asked = std::exchange(state.handoff_asked_at, std::nullopt);
  std::string line = fmt::format("hand-off pulled: the pull took {} ms (wait {} s, capacity {})",
                                 whole_ms_since(started, now), max_wait, capacity);
  if (asked && now >= *asked && now - *asked < kHandoffRecency) {
    line += fmt::format(", {} ms after the panel asked", whole_ms_since(*asked, now));
  }
  log::info(kWorkerLogTarget, "{}", line);
}

// A pick applied for already is the backend's to forget: acknowledged so it is not leased out again
// (hand-offs hold no lease). A failed acknowledgement is sent again when the pick is offered again.
void ack_applied_before(const BackendClient& client, const PullResponse& reply, const SubmittedBefore& done) {
  std::vector<std::string> again;
  for (const auto& [pick_id, earlier] : done) {
    const auto offered = std::find_if(reply.picks.begin(), reply.picks.end(),
                                      [&](const PullPick& p) { return p.pick_id == pick_id; });
    if (offered != reply.picks.end() && !handoff(*offered)) again.push_back(pick_id);
  }
  if (again.empty()) return;
  if (auto acked = post_ack(client, again); !acked) {
    log::warn(kWorkerLogTarget, "ack failed: {}", acked.error().code());
  }
}

}  // namespace

PullCycle pull_once(App& app, PullLoop& loop, std::stop_token stop) {
  const std::optional<PullAsk> ask = read_pull_ask(app);
  if (!ask) return PullCycle{PullWait::idle, {}};
  const std::uint32_t max_wait = loop.woken ? 0 : kPullLongPollSeconds;
  loop.woken = false;
  const SteadyTime started = app.clock.steady_now();
  // The kept receipts and parks as the request leaves: one filed while the pull waits leaves its file, but
  // the backend may have chosen the reply's picks before it took it, so the reply can still offer that pick.
  TextSet submitted = picks_with_kept_receipts();
  TextSet parked = picks_with_kept_parks();

  auto reply = post_pull(ask->client, max_wait, ask->capacity);
  if (!reply) {
    on_pull_failed(app, reply.error(), stop);
    return PullCycle{PullWait::failure, started};
  }

  // The picks were handed to the pairing that asked: one ended (or replaced) meanwhile gets none of them, and
  // none is acknowledged, so the backend leases them out again.
  if (!reply_still_wanted(app, ask->client)) return PullCycle{PullWait::spacing, started};

  const SubmittedBefore done = submitted_before(reply->picks);
  // What the backend handed over is on disk before anything acts on it.
  keep_reply_on_disk(*reply, submitted, parked, done, ask->account);
  // Hashing a new kit file takes a while: it is done before the lock, for the transfers decided under it.
  const KitFiles kit_files = look_up_kit_files(loop.steps);
  // And as the reply came (a form submitted meanwhile); read from disk before the lock too.
  submitted.merge(picks_with_kept_receipts());
  parked.merge(picks_with_kept_parks());
  StateGuard state = app.state->lock();
  if (!still_paired_as(*state, ask->client)) {
    // It ended while the picks were being kept: they leave the file again.
    state.unlock();
    log_dropped_reply();
    keep_queue_in_step(app);
    return PullCycle{PullWait::spacing, started};
  }
  const SysTime utc = app.clock.utc_now();
  const SteadyTime now = app.clock.steady_now();
  note_server_answered(app, *state, *reply, utc);
  keep_resume_kit(*state, *reply);
  start_resume_transfers(app, *state, loop.steps, kit_files);
  if (admit_reply(*state, *reply, ask->full, submitted, parked, done, now)) {
    wake_for_handoff(*state, started, now, max_wait, ask->capacity);
  }
  start_pull_tasks(app, *state, loop.steps, loop.paths, *reply, loop.last_prune_at);
  state.unlock();
  // A kept pick the queue did not take in leaves the file again.
  if (!reply->picks.empty()) keep_queue_in_step(app);
  ack_applied_before(ask->client, *reply, done);
  return PullCycle{ask->full ? PullWait::full : PullWait::spacing, started};
}

void pull_wait(App& app, PullLoop& loop, const PullCycle& cycle, std::stop_token stop) {
  Clock& clock = app.clock;
  switch (cycle.wait) {
    case PullWait::idle:
      // Unpaired or paused: nothing changes that but the state, so the loop sleeps until it changes.
      sleep_while_idle(
          *app.state, clock,
          [](const AppState& s) -> std::optional<SteadyTime> {
            if (s.paired() && !s.paused) return std::nullopt;
            return kNoDeadline;
          },
          stop);
      return;
    case PullWait::full: {
      auto wake = app.state->lock()->pull_wake;
      loop.woken = wait_or_wake(clock, app.timings.pull_full_wait, *wake, stop);
      return;
    }
    case PullWait::spacing: {
      const SteadyTime next = cycle.started + kMinPullSpacing;
      if (clock.steady_now() >= next) return;
      auto wake = app.state->lock()->pull_wake;
      loop.woken = wake->wait_until(clock, next, stop);
      return;
    }
    case PullWait::failure:
      for (int i = 0; i < app.timings.pull_failure_steps; ++i) {
        if (!clock.sleep_for(app.timings.pull_failure_step, stop)) return;
        StateGuard state = app.state->lock();
        if (state->retry_requested) {
          state->retry_requested = false;
          return;
        }
      }
      return;
  }
}

void pull_loop(App& app, PullLoop loop, std::stop_token stop) {
  while (!stop.stop_requested()) {
    const PullCycle cycle = pull_once(app, loop, stop);
    pull_wait(app, loop, cycle, stop);
  }
}

}  // namespace sorvin
