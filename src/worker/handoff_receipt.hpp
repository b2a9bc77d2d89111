// The hand-off receipt: after a fill left its form open for the person, the backend is told (outcome
// "handed_off"), what the engine said about the browser window is logged, and the open window is recorded in
// `handoff_slots` for the hand-off sweep to watch. The record is made whether or not the backend confirmed.
// Runs in the fill's task; the shared-state lock is taken only briefly, never across the request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "common/json.hpp"
#include "sidecar/run_outcome.hpp"
#include "state/app_state.hpp"

namespace sorvin {

inline constexpr std::string_view kHandoffReceiptNoticeTitle = "Hand-off didn't confirm";
inline constexpr std::string_view kHandoffReceiptNoticeDetail =
    "We couldn't confirm your hand-off went through. It's back in your queue to retry.";

// What the engine said about the window it left open; only logged.
struct HandoffWindow {
  std::string state = "unknown";
  std::string method = "unknown";
  std::int64_t width = 0;
  std::int64_t height = 0;
  friend bool operator==(const HandoffWindow&, const HandoffWindow&) = default;
};

// The result's `handoff_window`, else the one in its `engine` object; none when neither is there. Members of
// the wrong kind (and a value that is not an object) give their defaults; a size that is a fraction or
// beyond the signed 64-bit range gives 0.
std::optional<HandoffWindow> handoff_window_of(const RunOutcome& outcome);

// Files the receipt (a refusal, an unreachable backend or a reply without `ok` is warned about and shown as
// a notice; `ok` false is a filed receipt), logs the window, and appends the hand-off record.
void file_handoff_receipt(RunOutcome outcome, SharedState& state, const PullPick& pick, unsigned slot,
                          const Clock& clock);

}  // namespace sorvin
