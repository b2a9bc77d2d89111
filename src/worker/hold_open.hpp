// Opening a hold: a form the engine filled and keeps open is registered with the backend for the person's
// approval (or renews a hold the backend let lapse: a refill), its snapshot is uploaded, the engine is told
// how long to keep the form open, and the held pick is recorded in the shared state, in held_picks.json
// (keyed by the hold id) and in the activity rows. When the backend refuses, the form is given up in the
// engine, the slot freed, and the pick parked, queued again or reported, by the error.
//
// Runs in the fill's task with no lock held. The shared-state lock is taken briefly (the client copy, a
// requeue, the final bookkeeping), the pool lock on its own; the engine slot is loaned only for the one
// heartbeat or abandon, and only while the slot still serves this pick.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "api/picks.hpp"
#include "common/time.hpp"
#include "sidecar/pool.hpp"
#include "sidecar/protocol.hpp"
#include "sidecar/run_outcome.hpp"
#include "state/state_records.hpp"

namespace sorvin {

class App;

// The hold's end when the backend's `expires_at` is no RFC 3339 time.
inline constexpr std::chrono::seconds kHoldExpiryFallback{1200};

// The backend's `expires_at` (RFC 3339, any offset, "T", "t" or a space between date and time) as UTC, or
// `now` plus kHoldExpiryFallback.
SysTime hold_expiry(std::string_view expires_at, SysTime now);
// Whole seconds from `now` to `expiry`, rounded toward zero, never below 0.
std::int64_t engine_window_seconds(SysTime expiry, SysTime now);

// Registers (or, with `refill`, renews) the hold of the form the engine keeps open under `engine_hold_id` in
// slot `slot`. The caller has given its loan of the slot back. Success also covers the refusals the worker
// settles itself (hold budget: the pick is queued again first; a refill the backend had already moved on);
// the error text says why the hold could not be opened.
// The error of a hold the backend opened but the worker could not keep on disk before its shutdown.
inline constexpr std::string_view kStoppedBeforeHoldKept = "the worker stopped before the hold could be kept";
std::expected<void, std::string> open_hold(App& app, RunOutcome outcome, std::string engine_hold_id,
                                           std::optional<RefillItem> refill, const PullPick& pick,
                                           std::uint64_t slot);

// The engine of `slot` for one request, only while that slot still serves `pick_id` (checked again once the
// loan is had, since the wait for it may outlast the pick); nothing otherwise. No lock may be held.
std::optional<SidecarLoan> loan_for_pick(App& app, std::uint64_t slot, std::string_view pick_id);
// One engine request on the held pick's slot (loan_for_pick), read as a run outcome; the loan is given back
// before it returns. Errors are texts for the log, "sidecar slot N is gone" when the slot has moved on.
std::expected<RunOutcome, std::string> held_request(App& app, const HeldPick& held, EngineCommand command,
                                                    std::chrono::milliseconds budget,
                                                    const ProgressObserver& progress = {});
// Clears the pick of `slot` when it is still `pick_id` and recomputes the free-slot signal (pool lock only).
void release_slot_pick(App& app, std::uint64_t slot, std::string_view pick_id);
// Whether `slot` still records `pick_id` as its pick (pool lock only).
bool slot_serves_pick(App& app, std::uint64_t slot, std::string_view pick_id);
// Ends the engine of `slot` (and raises the engine-crash notice when it had died on its own), only while the
// slot still serves `pick_id`, checked under the same hold of the pool lock; true when it was killed.
bool kill_slot_if_serving(App& app, std::uint64_t slot, std::string_view pick_id);

// How closing a held form in its engine went.
enum class HeldFormClose {
  Closed,      // the engine closed it; the slot is free for the next fill
  Failed,      // no engine, or the command failed: warned and the slot killed
  NotServing,  // the slot serves another pick, or none, by now: nothing was touched
};
// One closing command (`close`) sent to the engine that keeps `held`'s form open, only while its slot still
// serves the pick. A failure is logged at warn as "`warning`: <why>" before the slot is killed.
using HeldFormCommand = std::function<std::expected<void, std::string>(EngineChannel&)>;
HeldFormClose close_held_form(App& app, const HeldPick& held, const HeldFormCommand& close,
                              std::string_view warning);

// Destroys a job-site login; its password is wiped first.
void wipe_portal_login(std::optional<EnginePortalLogin> login);

// Deletes the pick's snapshot folder; a missing folder (or an id that names none) is not an error.
void remove_snapshot_dir(std::string_view pick_id);

}  // namespace sorvin
