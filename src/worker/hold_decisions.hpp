// The person's decisions on held forms: a long poll of its own (`hold_decision_loop`) that asks the backend
// about every held pick, relays codes and edits, keeps each held pick's expiry and refill count, and closes
// holds (`close_hold`) or queues them to be filled again. The engine side of a close and the refill itself
// are the job loop's: it takes the queued `HoldClose` and `RefillItem` entries. "approved" is the job
// loop's too; this loop only pauses while an approval waits to be finished. The job loop's own quick poll
// hands its replies to the same `apply_decision_reply`, so a decision is acted on by whichever poll gets it.
//
// Everything one reply causes happens under one hold of the shared-state lock, so the job loop and the panel
// see a reply not at all or whole; only the held_picks.json rewrite follows, with the lock let go. The lock
// is never held across the poll, a sleep, the token check or a file write.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "api/decisions.hpp"
#include "api/errors.hpp"
#include "common/clock.hpp"
#include "common/timings.hpp"
#include "state/app_state.hpp"
#include "state/state_records.hpp"

namespace sorvin {

class App;

// How long the backend may hold one decision poll open.
inline constexpr std::uint32_t kDecisionMaxWaitSeconds = 25;

// The activity row of a close: nothing for Refill and Unpaired (and any byte that is no reason).
std::optional<std::pair<std::string, LogMark>> hold_close_label(HoldCloseReason reason,
                                                                std::string_view company);
// The reason text the job loop sends with the engine's abandon for a closed hold.
std::string_view hold_abandon_reason(HoldCloseReason reason);

// Takes the held pick of `pick_id` out of `held_picks`, pushes its row, queues its `HoldClose`, and returns
// it; nothing (and no change) when no pick is held under that id. The caller holds the shared-state lock;
// `now` is the row's time. But for a refill, the hold is queued in `holds_leaving` to leave held_picks.json:
// the caller calls forget_left_holds once it has let the lock go.
std::optional<HeldPick> close_hold(AppState& state, std::string_view pick_id, HoldCloseReason reason,
                                   SysTime now);

// Drops from held_picks.json the holds queued in `holds_leaving`, with the lock let go while it writes. The
// caller holds no lock.
void forget_left_holds(SharedState& state);

// Takes a refill and a closed-hold entry queued for the pick out of their lists: the pick's form may have
// been sent, and either would act on it again. The caller holds the shared-state lock.
void drop_pick_followups(AppState& state, std::string_view pick_id);

// Whether a refill of the hold is queued already. The caller holds the shared-state lock.
bool refill_queued(const AppState& state, std::string_view hold_id);

// Applies one decision reply to the state (the caller holds the lock): the server's clock, relays, expiries,
// refill counts, closes and refills. True when the loop should pause before its next poll: every decision
// was decided and a pick they name is still held.
bool apply_decision_reply(AppState& state, const DecisionResponse& reply, const Clock& clock);

// Handles a refused device token with the name of the refused call; the pass waits for it to return. The
// loop's is on_device_token_rejected.
using TokenRejectedHandler = std::function<void(std::string_view context, const ApiError& error)>;

// What follows one pass.
enum class DecisionWait {
  None,          // the next poll at once (still no sooner than hold_decision_min_gap after this one)
  Idle,          // nothing was held: hold_decision_idle
  Unpaired,      // forms are held but no device token is known yet: nothing is asked until a pairing
  Retry,         // the poll failed: hold_decision_retry
  DecidedPause,  // hold_decision_decided_pause
};

struct DecisionPass {
  DecisionWait wait = DecisionWait::None;
  std::optional<SteadyTime> poll_started;  // set when a poll was sent
};

// One pass: copies the client and the held hold ids, polls once, applies the reply. A device token the
// backend refused goes to `on_token_rejected` before the pass returns. Without a token nothing is polled.
DecisionPass hold_decision_pass(App& app, const TokenRejectedHandler& on_token_rejected);

// The pause after a pass, measured from `now`.
SteadyTime next_decision_poll(const DecisionPass& pass, SteadyTime now, const Timings& timings);

// Repeats passes on the App's clock, the first at once, for as long as the process runs (`stop` ends it at
// its next wait). The setup step starts it.
void hold_decision_loop(App& app, std::stop_token stop);
// The same with another token handler (tests).
void hold_decision_loop(App& app, const TokenRejectedHandler& on_token_rejected, std::stop_token stop);

}  // namespace sorvin
