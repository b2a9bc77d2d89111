// Receipts of submitted forms: after the engine clicked submit, the backend is told what happened (the
// engine's own report, completed by the worker), the final screenshot is uploaded, the pick's screenshot
// folders go, and one activity row is written. The label table turns the engine's outcome codes into the
// words the person reads.
//
// A submitted form is never submitted again, so its receipt must not be lost: every receipt body, with its
// one idempotency key, is written to pending_receipts.json before it is sent and removed only once the
// backend took it (or the pick was parked after the third refusal). `retry_pending_receipts` sends the kept
// bodies again, unchanged, on later passes of the job loop and after a restart. Refusals (4xx other than 401
// and 429) are counted per pick in memory; the third parks the pick.
//
// Runs in the submitting task with no lock held; the shared-state lock is taken only for short steps (the
// client copy, the refusal count, a notice, the final row), never across a request or file work.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/picks.hpp"
#include "common/json.hpp"
#include "sidecar/run_outcome.hpp"
#include "state/app_state.hpp"
#include "state/state_records.hpp"
#include "worker/kept_list.hpp"

namespace sorvin {

class App;

// Refusals of one pick's receipt that park it.
inline constexpr std::uint32_t kReceiptRefusalsToPark = 3;
inline constexpr std::string_view kReceiptRefusedCode = "E_RECEIPT_REFUSED";
// The outcome of a submit whose result is not known.
inline constexpr std::string_view kSubmittedUnknown = "submitted_unknown";

// The person's words for an engine outcome code; exact match, anything else "Not submitted".
std::string_view outcome_label(std::string_view code);
// The engine report's "outcome" when it is a text, else "error".
std::string engine_outcome(const RunOutcome& outcome);
// The report's "skip_reason" when the outcome is exactly "gate_failed_pre_click" and the reason is not blank.
std::optional<std::string> engine_skip_reason(const RunOutcome& outcome);
// Removes the pick's refusal count. The caller holds the shared-state lock.
void forget_receipt_refusals(AppState& state, std::string_view pick_id);

// The activity row of a filed receipt.
struct ReceiptRow {
  std::string text;
  LogMark mark = LogMark::receipt;
  friend bool operator==(const ReceiptRow&, const ReceiptRow&) = default;
};
ReceiptRow receipt_row(const RunOutcome& outcome, std::string_view company,
                       const std::optional<std::string>& post_click_wall);

// The outcome's park reason when it is a wall met past the click ("captcha" or "email_code_wall"): the
// `post_click_wall` of its receipt.
std::optional<std::string> post_click_wall_of(const RunOutcome& outcome);

// Files the receipt of a submitted form. `hold_id` is the backend's hold id (none in auto mode);
// `post_click_wall` ("email_code_wall" or "captcha") only after a wall met past the click that was not held
// open. An engine report that is not an object is filed as "submitted_unknown". The error is "receipt
// refused: <code>" (the body is kept for retry_pending_receipts), or the park's own error after the third
// refusal. A receipt with neither a hold id nor a submit key is the outcome of a fill that ended before any
// submit. The pick goes on the record of submitted picks only when the engine was asked to submit its form
// and the outcome does not say that nothing went out (a hold that ran out or was given up, a gate before
// the click, a code block, a posting gone).
std::expected<void, std::string> file_receipt(App& app, const PullPick& pick, const RunOutcome& outcome,
                                              const std::optional<std::string>& hold_id,
                                              const std::optional<std::string>& post_click_wall,
                                              const std::optional<std::string>& submit_key = std::nullopt);

// The receipt of a held pick's form (with the key of its pick's submit trace, when it has one); a failure is
// logged, counted as finished, shown as "Sent, receipt pending" and reported with the heartbeat's error code.
// The wall is the outcome's park reason when it is "captcha" or "email_code_wall".
void file_receipt_or_pend(App& app, const HeldPick& held, const RunOutcome& outcome);

// A receipt body kept until the backend takes it.
using PendingReceipt = KeptEntry;

// The trace of a submit about to be sent: before the engine is told to submit, a receipt
// "submitted_unknown" is kept with the key the real receipt will carry, so a quit or a crash during the
// submit still ends in a receipt and the pick is never filled again. While the submit runs, no retry pass
// sends it; the receipt filed with `key` replaces it.
struct SubmitTrace {
  std::string key;
};
// None when the trace could not be written (a full disk): the submit must not be sent, and waits; the first
// wait of a pick is logged.
std::optional<SubmitTrace> keep_submit_trace(App& app, const PullPick& pick,
                                             const std::optional<std::string>& hold_id);
// The submit ended without a result: the trace stays kept and later retry passes send it.
void release_submit_trace(std::string_view key);
// The pick was parked instead: its trace goes.
void drop_submit_trace(std::string_view key);
// The pick's park replaces its trace only once the park was taken or is kept; otherwise the trace stays,
// to be sent as what is known (sent, not confirmed).
void trace_gives_way_to_park(std::string_view key, bool park_taken_or_kept);
// The key of the pick's submit trace, until a receipt with it was filed or the trace dropped.
std::optional<std::string> submit_trace_of(std::string_view pick_id);

std::filesystem::path pending_receipts_path();  // data_dir() / "pending_receipts.json"
// What pending_receipts.json holds; empty when it is missing. A file that cannot be read is moved aside (and
// reads as empty) so the next write does not replace it.
std::vector<PendingReceipt> load_pending_receipts();
// The picks whose form was submitted and whose receipt is kept, not yet filed, and those a damaged receipt
// set aside still names (KeptList::picks_set_aside).
TextSet picks_with_kept_receipts();
// Whether the pick's submit went out: a kept receipt, or a submit or a filed receipt of this process.
bool submit_went_out(std::string_view pick_id);

// At most once per `pending_receipt_retry` (earlier calls return at once; the first runs): sends every kept
// receipt again, oldest first, each with its own body; an accepted one is dropped, a
// refused one counted (the third refusal parks the pick). Receipts being sent by another task right now are
// left to it. Then the kept parks are sent again (retry_kept_parks). Never fails; every outcome is logged.
void retry_pending_receipts(App& app);

}  // namespace sorvin
