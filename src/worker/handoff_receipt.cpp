/*
 * Turns a finished hand-off fill into lasting records: a backend receipt, a local note of the
 * submitted pick, and a slot entry that keeps the window watched. The order is fixed: the receipt
 * request runs first, then the window is logged, and the slot entry comes last because it takes
 * the hold id out of the outcome. A failed receipt raises a notice but does not end the run. The
 * engine's window data is read leniently, since it only feeds a log line.
 */
#include "worker/handoff_receipt.hpp"

#include <limits>

#include "api/receipts.hpp"
#include "logging/log.hpp"
#include "logging/worker_log_target.hpp"
#include "worker/submitted_picks.hpp"

namespace sorvin {

namespace {

std::string text_member(const Json& window, const char* name) {
  auto it = window.find(name);
  if (it == window.end() || !it->is_string()) return "unknown";
  return it->get<std::string>();
}

std::int64_t size_member(const Json& window, const char* name) {
  auto it = window.find(name);
  if (it == window.end()) return 0;
  // The unsigned test must come first, because the JSON library also counts unsigned values as
  // integers. Read as signed, 9223372036854775808 would turn negative; here it gives 0.
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    return v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? 0
               : static_cast<std::int64_t>(v);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return 0;
}

}  // namespace

std::optional<HandoffWindow> handoff_window_of(const RunOutcome& outcome) {
  const Json* value = nullptr;
  // A null here counts as absent, so the engine object is tried next. A null found there still
  // counts as a window and yields the defaults, "unknown" and 0x0.
  if (outcome.handoff_window && !outcome.handoff_window->is_null()) {
    value = &*outcome.handoff_window;
  } else if (outcome.engine.is_object()) {
    if (auto it = outcome.engine.find("handoff_window"); it != outcome.engine.end()) value = &*it;
  }
  if (value == nullptr) return std::nullopt;
  HandoffWindow out;
  if (!value->is_object()) return out;
  out.state = text_member(*value, "state");
  out.method = text_member(*value, "method");
  out.width = size_member(*value, "width");
  out.height = size_member(*value, "height");
  return out;
}

void file_handoff_receipt(RunOutcome outcome, SharedState& state, const PullPick& pick, unsigned slot,
                          const Clock& clock) {
  const BackendClient client = copy_backend_client(state);
  auto reply = post_handoff_receipt(client, pick.pick_id, outcome.hold_id);
  if (reply) {
    log::info(kWorkerLogTarget, "hand-off recorded: pick={}, ok={}, replayed={}", pick.pick_id, reply->ok,
              reply->replayed);
    // The person finishes it: offered again, it is never filled here.
    const SysTime now = clock.utc_now();
    (void)remember_submitted_pick(
        SubmittedPick{pick.pick_id, pick.job.company, std::nullopt, unix_seconds(now)}, now);
  } else {
    const std::string why = fmt::format("handoff receipt refused: {}", reply.error().code());
    log::warn(kWorkerLogTarget, "handoff receipt for {} failed: {}", pick.job.company, why);
    // This guard ends with the branch, so the lock is free again before it is taken for the slot
    // entry.
    auto guard = state.lock();
    raise_notice(guard->notices, clock.utc_now(), NoticeKind::failed_handoff_receipt,
                 NoticeSeverity::needs_you, std::string(kHandoffReceiptNoticeTitle),
                 std::string(kHandoffReceiptNoticeDetail), NoticeLink{pick.pick_id}, std::nullopt);
  }

  if (auto window = handoff_window_of(outcome)) {
    log::info(kWorkerLogTarget, "handoff_window for {}: state={} method={} {}x{}", pick.job.company,
              window->state, window->method, window->width, window->height);
  }

  // The hold id is moved out here, after its last other use. The open time is stamped now, so the
  // time spent on the receipt request does not count toward the hand-off ceiling.
  auto guard = state.lock();
  guard->handoff_slots.push_back(HandoffSlot{pick.pick_id, pick.job.company, pick.job.title,
                                             std::move(outcome.hold_id), clock.steady_now(), slot});
}

}  // namespace sorvin
