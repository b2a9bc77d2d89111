/*
 * Turns a form the engine has filled into a hold at the backend, and looks after the engine slot
 * that keeps the form open. open_hold goes one of two ways, first hold or refill; each posts to
 * the backend, and a refusal gives the form up and frees its slot. On success the reply's clock is
 * taken, the snapshot goes up if it can, the engine's window is set to the expiry, and the pick is
 * written to disk before it enters `held_picks`. The slot helpers tie each action to a pick id,
 * because a slot may pass to another pick while a caller waits. The pool lock and the state lock
 * are taken briefly and are not held across a request to the backend or engine.
 */
#include "worker/hold_open.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <system_error>
#include <utility>

#include "api/errors.hpp"
#include "api/holds.hpp"
#include "api/storage.hpp"
#include "common/uuid.hpp"
#include "hold_cache/held_picks.hpp"
#include "logging/log.hpp"
#include "sidecar/pool.hpp"
#include "state/app.hpp"
#include "worker/activity.hpp"
#include "worker/engine_failure.hpp"
#include "worker/hold_decisions.hpp"
#include "worker/park.hpp"
#include "worker/relays.hpp"
#include "worker/shots.hpp"

namespace sorvin {

SysTime hold_expiry(std::string_view expires_at, SysTime now) {
  // The hold replies may join date and time with a space.
  if (auto parsed = parse_rfc3339_spaced(expires_at)) return *parsed;
  // An expiry that cannot be parsed still gives the hold an end, counted from the caller's `now`.
  return now + kHoldExpiryFallback;
}

// Whole seconds, rounded down, so the engine's window never outlasts the expiry: 90.9 s left gives
// 90. An expiry already reached gives 0 instead of a negative window.
std::int64_t engine_window_seconds(SysTime expiry, SysTime now) {
  if (expiry <= now) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(expiry - now).count();
}

void wipe_portal_login(std::optional<EnginePortalLogin> login) {
  if (!login) return;
  login->password.clear();
  login.reset();
}

// Does nothing when the pick id yields no folder. The error_code form of remove_all reports a
// failure without throwing, and a folder that is already gone is not worth a warning.
void remove_snapshot_dir(std::string_view pick_id) {
  const auto folder = shots_dir(pick_id);
  if (!folder) return;
  std::error_code ec;
  std::filesystem::remove_all(*folder, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    log::warn(kWorkerLogTarget, "could not remove the snapshot directory: {}", ec.message());
  }
}

// Checks the slot twice: before the loan, so as not to wait for an engine that already serves
// another pick, and after it, because the slot may have changed hands during the wait. The first
// check also refuses slot numbers too large for the cast.
std::optional<SidecarLoan> loan_for_pick(App& app, std::uint64_t slot, std::string_view pick_id) {
  if (!slot_serves_pick(app, slot, pick_id)) return std::nullopt;
  std::optional<SidecarLoan> loan = loan_sidecar(app.pool, static_cast<unsigned>(slot));
  // A loan dropped here returns its engine by itself.
  if (!loan || !slot_serves_pick(app, slot, pick_id)) return std::nullopt;
  return loan;
}

// Sends one command to the engine that holds this pick's form. A missing loan, a failed request
// and an unreadable outcome all come back as plain error text.
std::expected<RunOutcome, std::string> held_request(App& app, const HeldPick& held, EngineCommand command,
                                                    std::chrono::milliseconds budget,
                                                    const ProgressObserver& progress) {
  auto loan = loan_for_pick(app, held.slot, held.pick.pick_id);
  if (!loan) return std::unexpected(fmt::format("sidecar slot {} is gone", held.slot));
  auto answer = engine_request(loan->sidecar(), app.clock, std::move(command), budget, progress);
  // Given back before the answer is looked at, so the engine is not kept on loan while the outcome
  // is read or an error returned.
  give_back(std::move(*loan));
  if (!answer) return std::unexpected(std::move(answer.error().message));
  auto outcome = read_run_outcome(*answer);
  if (!outcome) return std::unexpected(std::move(outcome.error().message));
  return std::move(*outcome);
}

// Frees the slot only while it still carries this pick; a slot already passed on keeps its new
// pick. The free-slot state is refreshed either way, under the same lock.
void release_slot_pick(App& app, std::uint64_t slot, std::string_view pick_id) {
  // The range check must come before the cast: with a 32-bit unsigned, slot 4294967296 would
  // become 0 and slot 0 would be checked in its place.
  if (!app.pool || slot > std::numeric_limits<unsigned>::max()) return;
  PoolGuard lock = lock_pool(*app.pool);
  SidecarPool& pool = app.pool->pool;
  const auto index = static_cast<unsigned>(slot);
  if (index < pool.slots.size() && pool.slots[index].pick == pick_id) pool.slots[index].pick.reset();
  refresh_free_slot(pool);
}

// The answer holds only for the moment of the lock. Code that changes the slot afterwards has to
// compare the pick again under its own lock, as release_slot_pick and kill_slot_if_serving do.
bool slot_serves_pick(App& app, std::uint64_t slot, std::string_view pick_id) {
  if (!app.pool || slot > std::numeric_limits<unsigned>::max()) return false;
  PoolGuard lock = lock_pool(*app.pool);
  const auto& slots = app.pool->pool.slots;
  return slot < slots.size() && slots[slot].pick == pick_id;
}

// Compares and kills under one hold of the pool lock, so the slot cannot pass to another pick in
// between. True means the slot was serving the pick, whether or not kill_slot reported a crash.
bool kill_slot_if_serving(App& app, std::uint64_t slot, std::string_view pick_id) {
  if (!app.pool || slot > std::numeric_limits<unsigned>::max()) return false;
  const auto index = static_cast<unsigned>(slot);
  bool crashed = false;
  {
    PoolGuard lock = lock_pool(*app.pool);
    auto& slots = app.pool->pool.slots;
    if (index >= slots.size() || slots[index].pick != pick_id) return false;
    crashed = kill_slot(app.pool->pool, index);
  }
  // Told after the pool lock is let go, so the shared state is not touched from under it.
  if (crashed) notice_engine_crash(*app.state, app.clock);
  return true;
}

// Runs `close` on the engine that holds the form. Closed means the command succeeded and the slot
// was released; NotServing means another pick, or none, has the slot and nothing was done to it;
// Failed means the command failed or no loan came, and the engine was killed if it still served
// the pick.
HeldFormClose close_held_form(App& app, const HeldPick& held, const HeldFormCommand& close,
                              std::string_view warning) {
  const std::string& pick_id = held.pick.pick_id;
  auto moved_on = [&] {
    log::info(kWorkerLogTarget, "slot {} no longer serves {}; its engine is left alone", held.slot, pick_id);
    return HeldFormClose::NotServing;
  };
  if (!slot_serves_pick(app, held.slot, pick_id)) return moved_on();
  std::string why;
  if (auto loan = loan_for_pick(app, held.slot, pick_id)) {
    auto closed = close(loan->sidecar());
    // The engine goes back before the slot is released, so the next fill does not find a free slot
    // whose engine is still on loan.
    give_back(std::move(*loan));
    if (closed) {
      release_slot_pick(app, held.slot, pick_id);
      return HeldFormClose::Closed;
    }
    why = std::move(closed.error());
  } else {
    // The wait for the loan may have outlasted the pick.
    if (!slot_serves_pick(app, held.slot, pick_id)) return moved_on();
    why = fmt::format("sidecar slot {} is gone", held.slot);
  }
  log::warn(kWorkerLogTarget, "{}: {}", warning, why);
  // The pick is compared once more inside, so an engine that has moved on since the failure is
  // spared.
  kill_slot_if_serving(app, held.slot, pick_id);
  return HeldFormClose::Failed;
}

namespace {

// Tells the engine how long to keep the form open; a failure is only logged.
void align_engine_window(App& app, std::uint64_t slot, const PullPick& pick,
                         const std::string& engine_hold_id, std::int64_t seconds,
                         std::string_view failure_text) {
  // Without a loan the window stays as it was, and opening the hold goes on.
  auto loan = loan_for_pick(app, slot, pick.pick_id);
  if (!loan) return;
  if (auto r = engine_heartbeat(loan->sidecar(), app.clock, app.timings, engine_hold_id, seconds); !r) {
    log::warn(kWorkerLogTarget, "{}: {}", failure_text, r.error().message);
  }
  give_back(std::move(*loan));
}

// Gives the form up in the engine and frees the slot for the next fill.
void give_up_form(App& app, std::uint64_t slot, const PullPick& pick, const std::string& engine_hold_id,
                  std::string reason) {
  if (auto loan = loan_for_pick(app, slot, pick.pick_id)) {
    // The answer is dropped on purpose: the form is given up whatever the engine says.
    [[maybe_unused]] auto dropped =
        engine_abandon(loan->sidecar(), app.clock, app.timings, engine_hold_id, std::move(reason));
    give_back(std::move(*loan));
  }
  // Runs even when there was no loan or the abandon failed, or the slot would stay tied to a pick
  // nobody is filling.
  release_slot_pick(app, slot, pick.pick_id);
}

// Nothing means the caller skips the upload; the hold stands without its picture.
std::optional<std::string> snapshot_bytes(std::string_view pick_id, const std::string& snapshot_path) {
  const auto folder = shots_dir(pick_id);
  auto bytes = folder ? read_snapshot_file(*folder, snapshot_path)
                      : std::expected<std::string, std::string>(
                            std::unexpected(std::string("the pick id names no snapshot folder")));
  if (!bytes) {
    log::warn(kWorkerLogTarget, "snapshot unreadable: {}", bytes.error());
    return std::nullopt;
  }
  return std::move(*bytes);
}

// Takes the reply's clock as soon as the reply is in, so the time the uploads take after it is counted.
void note_reply_clock(App& app, std::string_view reply_server_now) {
  note_server_now(*app.state->lock(), reply_server_now, app.clock);
}

// The backend's clock, on which its `expires_at` was set: a wall clock that stepped since must neither
// shorten the engine's window nor lengthen it.
SysTime backend_now(App& app) {
  return server_now(*app.state->lock(), app.clock);
}

// Writes the held pick down before the fill lets go of what kept its pick on disk (its park, or the refill's
// earlier hold): while the file cannot be written the fill waits, a pass period at a time. False when the
// shutdown began first.
bool keep_held_pick(App& app, const std::string& hold_id, const PullPick& pick) {
  bool logged = false;
  // Checked before the shutdown flag, so a write that succeeds counts even while the process is
  // stopping.
  while (!remember_held_pick(hold_id, pick)) {
    if (!std::exchange(logged, true)) {
      log::warn(kWorkerLogTarget, "{} is held, and waits until its hold can be kept on disk",
                pick.job.company);
    }
    // The lock lives only for this condition and is gone before the sleep.
    if (app.state->lock()->shutting_down) return false;
    app.clock.sleep_for(app.timings.job_pass_wait, {});
  }
  if (logged) log::info(kWorkerLogTarget, "the hold of {} is kept now", pick.job.company);
  return true;
}

HeldPick new_held_pick(PullPick pick, std::string hold_id, const RunOutcome& outcome,
                       std::string engine_hold_id, std::int64_t refill_count, std::uint64_t slot,
                       SysTime expiry) {
  HeldPick held;
  held.pick = std::move(pick);
  held.hold_id = std::move(hold_id);
  held.fields = outcome.fields;
  held.engine_hold_id = std::move(engine_hold_id);
  held.resume_filename = outcome.resume.filename;
  held.resume_format = outcome.resume.format;
  held.refill_count = refill_count;
  held.slot = slot;
  held.expires_at = expiry;
  return held;
}

// The form is given up first in every case. A spent hold budget puts the pick back at the front of
// the queue and counts as success; other refusals return an error.
std::expected<void, std::string> refuse_first_hold(App& app, const ApiError& error, const PullPick& pick,
                                                   std::uint64_t slot, const std::string& engine_hold_id) {
  give_up_form(app, slot, pick, engine_hold_id, "the server refused the hold");
  const std::string code(error.code());
  const auto* coded = error.as_coded();
  if (coded != nullptr && coded->code == codes::kHoldBudget) {
    auto state = app.state->lock();
    state->pick_queue.push_front(QueuedPick{pick, app.clock.steady_now(), true});
    return {};
  }
  // A refused device token says nothing against the pick, so no engine error is parked for it.
  if (coded == nullptr || coded->code != codes::kDeviceTokenInvalid) {
    park_engine_error(*app.state, pick, fmt::format("the server refused the hold ({})", code), app.clock);
  }
  return std::unexpected(fmt::format("hold-open refused: {}", code));
}

std::expected<void, std::string> refuse_refill(App& app, const ApiError& error, const RefillItem& refill,
                                               const PullPick& pick, std::uint64_t slot,
                                               const std::string& engine_hold_id) {
  give_up_form(app, slot, pick, engine_hold_id, "the refill was refused");
  remove_snapshot_dir(pick.pick_id);
  const std::string code(error.code());
  const auto* coded = error.as_coded();
  // These codes mean the hold can no longer be refilled, so its pick also leaves the disk. After
  // another refusal, such as a failed connection, the disk entry stays although the queued refill
  // is dropped below.
  const bool moved_on =
      coded != nullptr && (coded->code == codes::kHoldNotOpen || coded->code == codes::kHoldNotFound ||
                           coded->code == codes::kRefillExhausted);
  // Off the disk before the lock is taken: the refill it kept the pick for never comes.
  if (moved_on) forget_held_pick(refill.hold_id);
  auto state = app.state->lock();
  std::erase_if(state->refills, [&](const RefillItem& r) { return r.hold_id == refill.hold_id; });
  // Counted for both kinds of refusal, before the error return.
  state->finished_count += 1;
  if (!moved_on) return std::unexpected(fmt::format("refill refused: {}", code));
  log::info(kWorkerLogTarget, "the server had already moved {} on ({}); not refilling", pick.job.company,
            code);
  const char* phrase = refill.expired_offline ? "Your computer was offline when this expired" : "Timed out";
  push_log_row(*state, pick_phrase(phrase, pick.job.company), LogMark::asked, app.clock.utc_now());
  return {};
}

std::expected<void, std::string> open_first_hold(App& app, const BackendClient& client, RunOutcome outcome,
                                                 std::string engine_hold_id, const PullPick& pick,
                                                 std::uint64_t slot) {
  auto reply = post_hold_open(client, HoldOpenRequest::from_outcome(pick.pick_id, outcome));
  if (!reply) return refuse_first_hold(app, reply.error(), pick, slot, engine_hold_id);
  note_reply_clock(app, reply->server_now);

  if (outcome.snapshot_path) {
    if (auto bytes = snapshot_bytes(pick.pick_id, *outcome.snapshot_path)) {
      // The backend has already accepted the hold, so a failed upload is logged and does not undo
      // it.
      if (auto up = upload_snapshot(client, reply->upload_url, std::move(*bytes)); !up) {
        log::warn(kWorkerLogTarget, "snapshot upload failed: {}", up.error().message);
      }
    }
  }

  // Read after the upload, so the time it took comes off the window: with an expiry of 10:30:00
  // and the upload done at 10:00:20, the engine is given 1780 s.
  const SysTime held_at = backend_now(app);
  const SysTime expiry = hold_expiry(reply->expires_at, held_at);
  align_engine_window(app, slot, pick, engine_hold_id, engine_window_seconds(expiry, held_at),
                      "could not align the engine hold window");

  // Must be called without the state lock, which keep_held_pick takes itself between its tries.
  if (!keep_held_pick(app, reply->hold_id, pick)) return std::unexpected(std::string(kStoppedBeforeHoldKept));
  auto state = app.state->lock();
  // The activity row uses this computer's clock, unlike the expiry, which is on the backend's.
  const SysTime now = app.clock.utc_now();
  state->held_picks.insert_or_assign(
      pick.pick_id, new_held_pick(pick, reply->hold_id, outcome, std::move(engine_hold_id), 0, slot, expiry));
  push_log_row(*state, pick_phrase("Held for you", pick.job.company), LogMark::asked, now);
  return {};
}

// Renames the slot's pick in one step under the lock, so the slot is never free in between for
// another fill to take.
void hand_slot_over(App& app, std::uint64_t slot, std::string_view from, const std::string& to) {
  if (!app.pool || slot > std::numeric_limits<unsigned>::max()) return;
  PoolGuard lock = lock_pool(*app.pool);
  auto& slots = app.pool->pool.slots;
  const auto index = static_cast<unsigned>(slot);
  if (index < slots.size() && slots[index].pick == from) slots[index].pick = to;
}

std::expected<void, std::string> open_refill(App& app, const BackendClient& client, RunOutcome outcome,
                                             std::string engine_hold_id, const RefillItem& refill,
                                             const PullPick& pick, std::uint64_t slot) {
  HoldRefillRequest request{refill.hold_id, uuid_v4(), outcome.fields, outcome.snapshot_sha256.value_or("")};
  auto reply = post_hold_refill(client, request);
  if (!reply) return refuse_refill(app, reply.error(), refill, pick, slot, engine_hold_id);
  note_reply_clock(app, reply->server_now);

  if (outcome.snapshot_path) {
    // The upload address for a refill takes a request of its own. Each miss from here on only
    // costs the new picture, not the hold.
    auto target = post_snapshot_url(client, refill.hold_id);
    if (!target) {
      log::warn(kWorkerLogTarget, "no fresh snapshot URL: {}", target.error().code());
    } else if (auto url = snapshot_upload_url(*target)) {
      if (auto bytes = snapshot_bytes(pick.pick_id, *outcome.snapshot_path)) {
        if (auto up = upload_snapshot(client, *url, std::move(*bytes)); !up) {
          log::warn(kWorkerLogTarget, "refill snapshot upload failed: {}", up.error().message);
        }
      }
    }
  }

  const SysTime held_at = backend_now(app);
  const SysTime expiry = hold_expiry(reply->expires_at, held_at);
  align_engine_window(app, slot, pick, engine_hold_id, engine_window_seconds(expiry, held_at),
                      "could not align the refilled hold window");

  // The backend's copy of the pick, if it sent one, replaces ours from here on. The steps above
  // had to use the old id, since the slot and the snapshot folder still went by it.
  PullPick kept = reply->pull_item ? *reply->pull_item : pick;
  // Every later step finds the form's slot by the held pick's id: a pick handed back under another id takes
  // the slot over, or the slot would stay taken with nothing able to free it.
  if (kept.pick_id != pick.pick_id) hand_slot_over(app, slot, pick.pick_id, kept.pick_id);
  // The new hold is on disk before the earlier one leaves it.
  if (!keep_held_pick(app, reply->hold_id, kept)) return std::unexpected(std::string(kStoppedBeforeHoldKept));
  // When the backend kept the same hold id, forgetting it would delete the entry just written.
  if (reply->hold_id != refill.hold_id) forget_held_pick(refill.hold_id);
  auto state = app.state->lock();
  const SysTime now = app.clock.utc_now();
  // The refill leaves the queue under the same lock that adds the held pick, so other threads see
  // it either queued or held.
  std::erase_if(state->refills, [&](const RefillItem& r) { return r.hold_id == refill.hold_id; });
  std::string row = pick_phrase("Held for you again", kept.job.company);
  // Copied first, because `kept` is moved from in the same call that uses the key.
  const std::string key = kept.pick_id;
  state->held_picks.insert_or_assign(
      key, new_held_pick(std::move(kept), reply->hold_id, outcome, std::move(engine_hold_id),
                         reply->refill_count, slot, expiry));
  push_log_row(*state, std::move(row), LogMark::asked, now);
  return {};
}

}  // namespace

// Success does not prove that a hold exists: a spent hold budget and a refill the server had
// already moved on from also return it. The client is a copy, so the requests run without the
// state lock.
std::expected<void, std::string> open_hold(App& app, RunOutcome outcome, std::string engine_hold_id,
                                           std::optional<RefillItem> refill, const PullPick& pick,
                                           std::uint64_t slot) {
  const BackendClient client = copy_backend_client(*app.state);
  if (refill)
    return open_refill(app, client, std::move(outcome), std::move(engine_hold_id), *refill, pick, slot);
  return open_first_hold(app, client, std::move(outcome), std::move(engine_hold_id), pick, slot);
}

}  // namespace sorvin
