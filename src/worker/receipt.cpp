#include "worker/receipt.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>

#include "api/client.hpp"
#include "api/errors.hpp"
#include "api/holds.hpp"
#include "api/receipts.hpp"
#include "api/storage.hpp"
#include "common/file_io.hpp"
#include "common/path_id.hpp"
#include "common/utf8.hpp"
#include "common/uuid.hpp"
#include "config/data_dir.hpp"
#include "hold_cache/held_picks.hpp"
#include "logging/log.hpp"
#include "state/app.hpp"
#include "worker/ack_loop.hpp"
#include "worker/activity.hpp"
#include "worker/hold_open.hpp"
#include "worker/kept_list.hpp"
#include "worker/park.hpp"
#include "worker/pick_waits.hpp"
#include "worker/relays.hpp"
#include "worker/shots.hpp"
#include "worker/submitted_picks.hpp"

namespace sorvin {

namespace {

struct LabelEntry {
  std::string_view code;
  std::string_view label;
};

constexpr std::array<LabelEntry, 15> kOutcomeLabels{{
    {"click_noop", "The form did not take it"},
    {"revert_detected", "The form did not take it"},
    {"posting_gone", "Posting closed"},
    {"posting_redirected_embedded", "Posting closed"},
    {"code_blocked", "Paused for code"},
    {"hold_expired", "Timed out"},
    {"hold_abandoned", "Skipped by you"},
    {"submitted_unknown", "Sent, no confirmation shown"},
    {"bounced_validation", "The form refused it"},
    {"validator_rejected_after_repair", "The form refused it"},
    {"gate_failed_pre_click", "Skipped, not guessed"},
    {"challenge_blocked_post_click", "Blocked by a challenge"},
    {"submit_rejected_spam", "The employer's site refused the submission"},
    {"submit_rejected_validation", "The employer's site refused the submission"},
    {"submit_rejected_captcha_score", "The employer's site refused the submission"},
}};

// The outcomes that say nothing left this computer: the hold ran out or was given up, a gate stopped the
// form before the click, a code blocked it, the posting was gone.
constexpr std::array<std::string_view, 6> kNothingWentOut{
    "hold_expired", "hold_abandoned", "gate_failed_pre_click",
    "code_blocked", "posting_gone",   "posting_redirected_embedded"};

bool is_confirmed(std::string_view outcome) {
  return outcome == "submitted_confirmed" || outcome == "submitted_confirmed_after_code" ||
         outcome == "submitted_confirmed_after_repair";
}

// --- pending_receipts.json ---

KeptList& kept_receipts() {
  static KeptList list("pending_receipts.json", "kept receipts");
  return list;
}
// The keys being sent right now (or whose submit is running), guarded by the list's lock.
std::set<std::string>& keys_in_flight() {
  static std::set<std::string> keys;
  return keys;
}
// Pick id -> the key of its submit trace, guarded by the list's lock.
std::map<std::string, std::string>& submit_traces() {
  static std::map<std::string, std::string> traces;
  return traces;
}
// The picks whose submit went out in this run (its trace kept, or a kept receipt filed), by the file's path
// (a data directory each), guarded by the list's lock: an expired hold of one is never filled again, even
// once its kept receipt has left the file.
std::map<std::filesystem::path, std::set<std::string>>& sent_picks() {
  static std::map<std::filesystem::path, std::set<std::string>> picks;
  return picks;
}
void note_sent(const std::string& pick_id) {
  KeptList& list = kept_receipts();
  std::lock_guard lock(list.mutex());
  sent_picks()[list.path()].insert(pick_id);
}
// One retry pass at a time.
std::mutex& retry_pass_lock() {
  static std::mutex m;
  return m;
}

// Receipts of forms that went out whose body could not be written down yet (a full disk), by the file's path,
// guarded by the list's lock. Each is sent only once it is kept: under a traced submit's key the file still
// holds the trace's body, and a key is never sent with one body while another is kept for it.
std::map<std::filesystem::path, std::vector<PendingReceipt>>& unkept_receipts() {
  static std::map<std::filesystem::path, std::vector<PendingReceipt>> receipts;
  return receipts;
}
// The kept receipts held back for another account, so that each wait is said once.
PickWaits& receipts_of_another_account() {
  static PickWaits picks;
  return picks;
}
// The picks whose submit waits for its trace to be kept, so that the wait is logged once.
PickWaits& submits_waiting() {
  static PickWaits picks;
  return picks;
}

// Writes the receipt down before it is sent and marks its key as being sent; false when the file could not
// be written. The key is marked either way: whatever the file holds under it is not sent meanwhile.
bool keep_receipt_locked(const PendingReceipt& receipt) {
  KeptList& list = kept_receipts();
  auto entries = list.load_locked();
  const std::string key = kept_key(receipt.body);
  std::erase_if(entries, [&](const KeptEntry& p) { return kept_key(p.body) == key; });
  entries.push_back(receipt);
  keys_in_flight().insert(key);
  return list.save_locked(entries);
}
bool keep_receipt(const PendingReceipt& receipt) {
  std::lock_guard lock(kept_receipts().mutex());
  return keep_receipt_locked(receipt);
}

// The receipts that waited to be kept and now are (their keys stay marked as being sent): the retry pass
// sends them.
std::vector<PendingReceipt> keep_waiting_receipts() {
  KeptList& list = kept_receipts();
  std::lock_guard lock(list.mutex());
  auto waiting = unkept_receipts().find(list.path());
  if (waiting == unkept_receipts().end() || waiting->second.empty()) return {};
  std::vector<PendingReceipt> kept;
  auto entries = list.load_locked();
  for (const PendingReceipt& r : waiting->second) {
    const std::string key = kept_key(r.body);
    std::erase_if(entries, [&](const KeptEntry& p) { return kept_key(p.body) == key; });
    entries.push_back(r);
  }
  if (!list.save_locked(entries)) return {};
  kept = std::move(waiting->second);
  unkept_receipts().erase(waiting);
  return kept;
}

// The send of `key` ended; `delivered` removes it from the file, and `parked_pick` every receipt of a pick
// that was parked (the person deals with it now).
void settle_receipt(const std::string& key, bool delivered, std::string_view parked_pick = {}) {
  KeptList& list = kept_receipts();
  std::lock_guard lock(list.mutex());
  keys_in_flight().erase(key);
  if (!delivered) return;
  std::erase_if(submit_traces(), [&](const auto& entry) { return entry.second == key; });
  auto entries = list.load_locked();
  const auto before = entries.size();
  std::erase_if(entries, [&](const KeptEntry& p) {
    return kept_key(p.body) == key || (!parked_pick.empty() && p.pick.pick_id == parked_pick &&
                                       !keys_in_flight().contains(kept_key(p.body)));
  });
  if (entries.size() != before) list.save_locked(entries);
}

// --- one send ---

struct Delivery {
  enum class Kind { Filed, Parked, Failed };
  Kind kind = Kind::Failed;
  std::optional<ReceiptResponse> reply;  // Filed
  std::string error;                     // Failed: "receipt refused: <code>"; Parked: the park's error
  bool park_ok = false;
  bool refused = false;  // Failed: the backend refused it (counted), not an outage
  std::string code;      // Failed: the failure's code
};

// Sends the body once (with the pipeline's retries) and counts a refusal; the third parks the pick.
Delivery deliver(App& app, const PendingReceipt& receipt) {
  const BackendClient client = copy_backend_client(*app.state);
  auto reply = send_with_retry<ReceiptResponse>(client, "worker-receipt", receipt.body, true);
  const PullPick& pick = receipt.pick;
  if (reply) {
    forget_receipt_refusals(*app.state->lock(), pick.pick_id);
    note_sent(pick.pick_id);
    return Delivery{Delivery::Kind::Filed, std::move(*reply), {}, false, false, {}};
  }
  const ApiError& error = reply.error();
  const std::string code(error.code());
  if (!is_receipt_refusal(error))
    return Delivery{Delivery::Kind::Failed, {}, "receipt refused: " + code, false, false, code};

  std::uint32_t count = 0;
  {
    auto state = app.state->lock();
    count = ++state->receipt_refusals[pick.pick_id];
    if (count >= kReceiptRefusalsToPark) state->receipt_refusals.erase(pick.pick_id);
  }
  if (count < kReceiptRefusalsToPark)
    return Delivery{Delivery::Kind::Failed, {}, "receipt refused: " + code, false, true, code};

  const auto* coded = error.as_coded();
  const std::string message =
      coded != nullptr && coded->message ? *coded->message : std::string("(no server message)");
  log::warn(kWorkerLogTarget, "receipt for {} refused {} times ({}: {}); parking engine_error",
            pick.job.company, kReceiptRefusalsToPark, code, message);
  {
    auto state = app.state->lock();
    raise_notice(state->notices, app.clock.utc_now(), NoticeKind::failed_receipt, NoticeSeverity::needs_you,
                 "Receipt didn't go through",
                 fmt::format("{} refused the receipt {} times. It's parked so you can look.",
                             pick.job.company, kReceiptRefusalsToPark),
                 NoticeLink{pick.pick_id}, std::nullopt);
  }
  ParkInfo info;
  info.park_reason = std::string(kEngineErrorPark);
  info.blocked_reason = fmt::format("{}: {}", code, message);
  auto parked = park_pick(info, *app.state, pick, app.clock);
  Delivery out{Delivery::Kind::Parked, {}, {}, parked.has_value(), true, code};
  if (!parked) out.error = std::move(parked.error());
  return out;
}

// Whether filling the receipt's pick again could make a second application: the engine was asked to submit
// its form, and the outcome sent does not say that nothing went out.
bool could_apply_twice(const PendingReceipt& receipt) {
  if (!receipt.submit_asked) return false;
  const auto outcome = receipt.body.find("outcome");
  if (outcome == receipt.body.end() || !outcome->is_string()) return true;
  const auto& code = outcome->get_ref<const std::string&>();
  return std::find(kNothingWentOut.begin(), kNothingWentOut.end(), code) == kNothingWentOut.end();
}

// Such a pick goes on the record of submitted picks, which must hold it before its receipt leaves the kept
// receipts: a backend that offers it again later finds it never filled twice. Any other pick is filled
// again when it is offered again; true, as nothing had to be written.
bool record_submitted(App& app, const PendingReceipt& receipt, std::optional<std::string> receipt_id) {
  if (!could_apply_twice(receipt)) return true;
  const SysTime now = app.clock.utc_now();
  const PullPick& pick = receipt.pick;
  return remember_submitted_pick(
      SubmittedPick{pick.pick_id, pick.job.company, std::move(receipt_id), unix_seconds(now)}, now);
}

void remove_pick_shots(std::string_view pick_id) {
  remove_snapshot_dir(pick_id);
  if (!is_plain_path_id(pick_id)) return;
  std::error_code ec;
  std::filesystem::remove_all(last_parked_root() / std::string(pick_id), ec);
}

}  // namespace

std::string_view outcome_label(std::string_view code) {
  for (const auto& entry : kOutcomeLabels) {
    if (entry.code == code) return entry.label;
  }
  return "Not submitted";
}

std::string engine_outcome(const RunOutcome& outcome) {
  return outcome.engine_outcome().value_or("error");
}

std::optional<std::string> engine_skip_reason(const RunOutcome& outcome) {
  if (outcome.engine_outcome() != "gate_failed_pre_click") return std::nullopt;
  auto it = outcome.engine.find("skip_reason");
  if (it == outcome.engine.end() || !it->is_string()) return std::nullopt;
  const std::string& reason = it->get_ref<const std::string&>();
  if (trim_unicode_white_space(reason).empty()) return std::nullopt;
  return reason;
}

void forget_receipt_refusals(AppState& state, std::string_view pick_id) {
  state.receipt_refusals.erase(std::string(pick_id));
}

ReceiptRow receipt_row(const RunOutcome& outcome, std::string_view company,
                       const std::optional<std::string>& post_click_wall) {
  if (post_click_wall) {
    const bool code = *post_click_wall == kPostClickEmailCodeWall;
    return {pick_phrase(code ? "Paused for code" : "Needs a human check", company), LogMark::code};
  }
  const std::string code = engine_outcome(outcome);
  if (is_confirmed(code)) return {pick_phrase("Receipt", company), LogMark::receipt};
  const LogMark mark = code == "submitted_unknown" ? LogMark::receipt : LogMark::skipped;
  if (auto reason = engine_skip_reason(outcome)) {
    return {fmt::format("Skipped: {} · {}", *reason, company), mark};
  }
  return {pick_phrase(outcome_label(code), company), mark};
}

std::filesystem::path pending_receipts_path() {
  return kept_receipts().path();
}

std::vector<PendingReceipt> load_pending_receipts() {
  return kept_receipts().load();
}

std::optional<SubmitTrace> keep_submit_trace(App& app, const PullPick& pick,
                                             const std::optional<std::string>& hold_id) {
  const Json report = Json{{"outcome", std::string(kSubmittedUnknown)}};
  SubmitTrace trace{uuid_v4()};
  auto body =
      receipt_body(report, pick.pick_id, hold_id, std::nullopt, std::nullopt, trace.key, app.clock.utc_now());
  const std::optional<std::string> account = app.state->lock()->config.account_id;
  KeptList& list = kept_receipts();
  std::lock_guard lock(list.mutex());
  // An object always makes a body.
  if (!keep_receipt_locked(PendingReceipt{pick, std::move(*body), account})) {
    keys_in_flight().erase(trace.key);
    if (submits_waiting().begin(pick.pick_id)) {
      log::warn(kWorkerLogTarget, "{} waits to be submitted: its receipt cannot be kept on disk",
                pick.job.company);
    }
    return std::nullopt;
  }
  if (submits_waiting().end(pick.pick_id))
    log::info(kWorkerLogTarget, "{} is submitted now that its receipt is kept", pick.job.company);
  sent_picks()[list.path()].insert(pick.pick_id);
  submit_traces()[pick.pick_id] = trace.key;
  return trace;
}

std::optional<std::string> submit_trace_of(std::string_view pick_id) {
  std::lock_guard lock(kept_receipts().mutex());
  auto it = submit_traces().find(std::string(pick_id));
  if (it == submit_traces().end()) return std::nullopt;
  return it->second;
}

void release_submit_trace(std::string_view key) {
  settle_receipt(std::string(key), false);
}

void drop_submit_trace(std::string_view key) {
  settle_receipt(std::string(key), true);
}

void trace_gives_way_to_park(std::string_view key, bool park_taken_or_kept) {
  if (park_taken_or_kept) {
    drop_submit_trace(key);
  } else {
    release_submit_trace(key);
  }
}

bool submit_went_out(std::string_view pick_id) {
  if (submitted_pick(pick_id)) return true;
  KeptList& list = kept_receipts();
  std::lock_guard lock(list.mutex());
  if (sent_picks()[list.path()].contains(std::string(pick_id))) return true;
  if (list.picks_set_aside().contains(std::string(pick_id))) return true;
  const auto kept = list.load_locked();
  return std::any_of(kept.begin(), kept.end(), [&](const KeptEntry& e) { return e.pick.pick_id == pick_id; });
}

TextSet picks_with_kept_receipts() {
  TextSet out;
  for (const PendingReceipt& kept : load_pending_receipts()) out.insert(kept.pick.pick_id);
  out.merge(kept_receipts().picks_set_aside());
  return out;
}

namespace {

// Why a receipt did not go through: each is said as what it is.
struct ReceiptFailure {
  enum class Why { refused, backend, disk };
  Why why = Why::refused;
  std::string text;
  std::string code;  // backend: the failure's code
};

std::unexpected<ReceiptFailure> receipt_failure(ReceiptFailure::Why why, std::string text,
                                                std::string code = {}) {
  return std::unexpected(ReceiptFailure{why, std::move(text), std::move(code)});
}

std::expected<void, ReceiptFailure> file_receipt_as(App& app, const PullPick& pick,
                                                    const RunOutcome& reported,
                                                    const std::optional<std::string>& hold_id,
                                                    const std::optional<std::string>& post_click_wall,
                                                    const std::optional<std::string>& submit_key,
                                                    bool submit_asked) {
  // The click went out whatever the engine's report looks like: a report that is not an object still gets
  // a receipt, with what is known (sent, nothing confirmed), so it is kept and filed like any other.
  std::optional<RunOutcome> known;
  if (!reported.engine.is_object()) {
    log::warn(kWorkerLogTarget, "{}: {}; filing the receipt as {}", pick.job.company, kReceiptNotAnObject,
              kSubmittedUnknown);
    known = reported;
    known->engine = Json{{"outcome", std::string(kSubmittedUnknown)}};
  }
  const RunOutcome& outcome = known ? *known : reported;
  // The receipt of a traced submit carries the trace's key and takes its place.
  auto body = receipt_body(outcome.engine, pick.pick_id, hold_id, outcome.withdraw_url, post_click_wall,
                           submit_key.value_or(uuid_v4()), app.clock.utc_now());
  if (!body) return receipt_failure(ReceiptFailure::Why::refused, std::move(body.error()));

  const PendingReceipt receipt{pick, std::move(*body), app.state->lock()->config.account_id, submit_asked};
  const std::string key = kept_key(receipt.body);
  note_sent(pick.pick_id);
  if (!keep_receipt(receipt)) {
    // Sent only once kept (retry_pending_receipts): a kill meanwhile leaves what the file holds, the trace of
    // the submit with this key, for the next start to send.
    std::lock_guard lock(kept_receipts().mutex());
    unkept_receipts()[kept_receipts().path()].push_back(receipt);
    return receipt_failure(ReceiptFailure::Why::disk, "the receipt waits until it can be kept on disk");
  }
  Delivery sent = deliver(app, receipt);
  // The pick leaves the other kept files before its receipt leaves its own; while it cannot, the receipt
  // stays and is sent again, unchanged, so no start finds the pick with nothing to say it was settled.
  const bool cleared =
      sent.kind != Delivery::Kind::Filed ||
      (record_submitted(app, receipt, sent.reply->receipt_id) && forget_settled_pick(pick.pick_id));
  const bool parked = sent.kind == Delivery::Kind::Parked && sent.park_ok;
  // A form parked after its receipt was refused may have gone out all the same: the record keeps it from
  // being filled again if the person sends the pick back (the park, taken or kept, says the rest).
  if (parked) (void)record_submitted(app, receipt, std::nullopt);
  const bool delivered = (sent.kind == Delivery::Kind::Filed && cleared) || parked;
  settle_receipt(key, delivered, parked ? std::string_view(pick.pick_id) : std::string_view());
  if (sent.kind == Delivery::Kind::Parked) {
    if (sent.park_ok) return {};
    return receipt_failure(ReceiptFailure::Why::refused, std::move(sent.error));
  }
  if (sent.kind == Delivery::Kind::Failed) {
    return receipt_failure(sent.refused ? ReceiptFailure::Why::refused : ReceiptFailure::Why::backend,
                           std::move(sent.error), std::move(sent.code));
  }

  const ReceiptResponse& reply = *sent.reply;
  if (reply.upload_url && outcome.snapshot_path) {
    const auto folder = shots_dir(pick.pick_id);
    auto bytes = folder ? read_snapshot_file(*folder, *outcome.snapshot_path)
                        : std::expected<std::string, std::string>(std::unexpected(std::string()));
    if (bytes) {
      const BackendClient client = copy_backend_client(*app.state);
      if (auto up = upload_snapshot(client, *reply.upload_url, std::move(*bytes)); !up) {
        log::warn(kWorkerLogTarget, "receipt snapshot upload failed: {}", up.error().message);
      }
    }
  }
  remove_pick_shots(pick.pick_id);

  const std::string code = engine_outcome(outcome);
  if (reply.replayed) {
    log::info(kWorkerLogTarget,
              "receipt for {} was filed already: the backend answered with its earlier receipt {} "
              "(replayed), outcome {}",
              pick.job.company, reply.receipt_id, code);
  } else {
    log::info(kWorkerLogTarget, "receipt {} for {}, outcome {}, resume attached={}, skip_reason={}",
              reply.receipt_id, pick.job.company, code, outcome.resume.attached,
              engine_skip_reason(outcome).value_or("none"));
  }

  ReceiptRow row = receipt_row(outcome, pick.job.company, post_click_wall);
  auto state = app.state->lock();
  const SysTime now = app.clock.utc_now();
  const auto engine_code = outcome.engine_outcome();
  if (pick.mode == kPickModeHandoff &&
      (engine_code == "posting_gone" || engine_code == "posting_redirected_embedded")) {
    raise_notice(state->notices, now, NoticeKind::posting_closed, NoticeSeverity::info,
                 "That posting is closed. Nothing to do.",
                 fmt::format("{} at {}", pick.job.title, pick.job.company), NoticeLink{pick.pick_id},
                 std::nullopt);
  }
  state->finished_count += 1;
  push_log_row(*state, std::move(row.text), row.mark, now);
  return {};
}

}  // namespace

std::expected<void, std::string> file_receipt(App& app, const PullPick& pick, const RunOutcome& reported,
                                              const std::optional<std::string>& hold_id,
                                              const std::optional<std::string>& post_click_wall,
                                              const std::optional<std::string>& submit_key) {
  // In auto mode every submit has its trace: a receipt with neither a hold nor a trace is a fill's own.
  auto filed =
      file_receipt_as(app, pick, reported, hold_id, post_click_wall, submit_key, submit_key || hold_id);
  if (!filed) return std::unexpected(std::move(filed.error().text));
  return {};
}

std::optional<std::string> post_click_wall_of(const RunOutcome& outcome) {
  if (outcome.park && (outcome.park->park_reason == kPostClickCaptcha ||
                       outcome.park->park_reason == kPostClickEmailCodeWall)) {
    return outcome.park->park_reason;
  }
  return std::nullopt;
}

void file_receipt_or_pend(App& app, const HeldPick& held, const RunOutcome& outcome) {
  auto filed = file_receipt_as(app, held.pick, outcome, held.hold_id, post_click_wall_of(outcome),
                               submit_trace_of(held.pick.pick_id), true);
  if (filed) return;
  const ReceiptFailure& failure = filed.error();
  const std::string& company = held.pick.job.company;
  // Only a refusal is one; a receipt held back by the disk or the backend is sent once they let it.
  switch (failure.why) {
    case ReceiptFailure::Why::refused:
      log::error(kWorkerLogTarget, "{} was submitted but its receipt was refused: {}", company, failure.text);
      break;
    case ReceiptFailure::Why::backend:
      log::warn(kWorkerLogTarget,
                "{} was submitted; its receipt waits for the backend ({}) and is sent again", company,
                failure.code);
      break;
    case ReceiptFailure::Why::disk:
      log::warn(kWorkerLogTarget,
                "{} was submitted; its receipt waits for the disk: it is sent once it is kept", company);
      break;
  }
  auto state = app.state->lock();
  state->finished_count += 1;
  if (failure.why == ReceiptFailure::Why::refused) state->error_code = std::string(kReceiptRefusedCode);
  push_log_row(*state, pick_phrase("Sent, receipt pending", held.pick.job.company), LogMark::receipt,
               app.clock.utc_now());
}

void retry_pending_receipts(App& app) {
  std::unique_lock pass(retry_pass_lock(), std::try_to_lock);
  if (!pass.owns_lock()) return;
  {
    auto state = app.state->lock();
    const SteadyTime now = app.clock.steady_now();
    if (now < state->next_receipt_retry) return;
    state->next_receipt_retry = now + app.timings.pending_receipt_retry;
  }
  const std::optional<std::string> account = app.state->lock()->config.account_id;
  std::vector<PendingReceipt> list;
  {
    std::lock_guard lock(kept_receipts().mutex());
    list = kept_receipts().load_locked();
    std::erase_if(list, [](const PendingReceipt& p) { return keys_in_flight().contains(kept_key(p.body)); });
    // A receipt goes only to the account that pulled its pick: under another pairing it waits (it records
    // what happened, so it stays).
    std::erase_if(list, [&](const PendingReceipt& p) {
      return waits_for_its_account(p, account, receipts_of_another_account(), "the kept receipt for");
    });
    for (const auto& p : list) keys_in_flight().insert(kept_key(p.body));
  }
  std::vector<PendingReceipt> now_kept = keep_waiting_receipts();
  list.insert(list.end(), std::make_move_iterator(now_kept.begin()), std::make_move_iterator(now_kept.end()));
  // A park kept in place of a receipt (a lost page, a refused receipt) is written before the receipt leaves
  // its file: a kill between leaves both, and the park is what the person must see.
  const TextSet parked = picks_parked_for_good();
  for (const auto& receipt : list) {
    const std::string key = kept_key(receipt.body);
    if (parked.contains(receipt.pick.pick_id)) {
      log::info(kWorkerLogTarget, "the kept receipt for {} gives way to its kept park",
                receipt.pick.job.company);
      settle_receipt(key, true);
      continue;
    }
    Delivery sent = deliver(app, receipt);
    switch (sent.kind) {
      case Delivery::Kind::Filed:
        remove_pick_shots(receipt.pick.pick_id);
        if (sent.reply->replayed) {
          log::info(kWorkerLogTarget,
                    "kept receipt for {} was filed already: the backend answered with its earlier receipt {} "
                    "(replayed)",
                    receipt.pick.job.company, sent.reply->receipt_id);
        } else {
          log::info(kWorkerLogTarget, "kept receipt {} for {} was filed", sent.reply->receipt_id,
                    receipt.pick.job.company);
        }
        // The hold an earlier run left with it ends here, before the receipt leaves its file: a start that
        // finds neither never asks about a hold whose form went out. Until it can, the receipt stays kept.
        settle_receipt(key, record_submitted(app, receipt, sent.reply->receipt_id) &&
                                forget_settled_pick(receipt.pick.pick_id));
        break;
      case Delivery::Kind::Parked:
        if (sent.park_ok) (void)record_submitted(app, receipt, std::nullopt);
        if (!sent.park_ok) {
          log::warn(kWorkerLogTarget, "kept receipt for {} could not be parked: {}", receipt.pick.job.company,
                    sent.error);
        }
        settle_receipt(key, sent.park_ok, sent.park_ok ? std::string_view(receipt.pick.pick_id) : "");
        break;
      case Delivery::Kind::Failed:
        log::warn(kWorkerLogTarget, "kept receipt for {} still not filed: {}", receipt.pick.job.company,
                  sent.error);
        settle_receipt(key, false);
        break;
    }
  }
  retry_kept_parks(*app.state, app.clock);
}

}  // namespace sorvin
