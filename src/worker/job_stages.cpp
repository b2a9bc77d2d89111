#include "worker/job_stages.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/decisions.hpp"
#include "api/holds.hpp"
#include "common/text.hpp"
#include "common/uuid.hpp"
#include "hold_cache/held_picks.hpp"
#include "logging/log.hpp"
#include "sidecar/protocol.hpp"
#include "state/app.hpp"
#include "worker/activity.hpp"
#include "worker/approved_submit.hpp"
#include "worker/hold_decisions.hpp"
#include "worker/hold_open.hpp"
#include "worker/park.hpp"
#include "worker/receipt.hpp"
#include "worker/relays.hpp"

namespace sorvin {

namespace {

constexpr std::string_view kApproved = "approved";

// The edits stamp runs this far ahead of the server's clock, so the panel still shows the edit once the
// engine's page has settled.
constexpr std::chrono::seconds kEditedLead{4};

// The engine's abandon of a held form, with the reason the engine records.
HeldFormCommand abandon_with(App& app, const HeldPick& held, std::string_view reason) {
  return [&app, engine_hold_id = held.engine_hold_id,
          reason = std::string(reason)](EngineChannel& engine) -> std::expected<void, std::string> {
    auto answer = engine_abandon(engine, app.clock, app.timings, engine_hold_id, reason);
    if (!answer) return std::unexpected(std::move(answer.error().message));
    return {};
  };
}

// The request's `edits` member: one text per label, the later edit winning; keys in byte order.
Json edits_by_label(const std::vector<EditRelay>& edits) {
  std::map<std::string, std::string> by_label;
  for (const auto& e : edits) by_label[e.label] = e.value;
  Json object = Json::object();
  for (auto& [label, value] : by_label) object[label] = std::move(value);
  return object;
}

// What the engine reports for the relayed edits, in relay order; misses are logged.
std::vector<AppliedEdit> applied_edits(const std::vector<EditRelay>& edits, const RunOutcome& answer,
                                       std::string_view hold_id) {
  std::vector<AppliedEdit> applied;
  for (const auto& e : edits) {
    auto result = std::find_if(answer.edits.begin(), answer.edits.end(),
                               [&](const EditApplyResult& r) { return r.label == e.label; });
    if (result == answer.edits.end()) {
      log::warn(kWorkerLogTarget, "no result came back for edit label {} on hold {}", e.label, hold_id);
    } else if (!result->ok) {
      log::warn(kWorkerLogTarget, "the sidecar could not apply the edit to {}: {}", result->label,
                result->detail);
    } else {
      applied.push_back(AppliedEdit{e.edit_id, result->after_text()});
    }
  }
  return applied;
}

void set_applying_edits(App& app, std::string_view pick_id, bool applying) {
  auto state = app.state->lock();
  if (auto it = state->held_picks.find(std::string(pick_id)); it != state->held_picks.end()) {
    it->second.applying_edits = applying;
  }
}

// A Workday edit that cannot reach the form that would go out: the held form lacks it, so it is never sent
// as it is. It is closed in the engine and the pick parked with the edited field as its question, so the
// person sees the edit was not applied and answers it again. The park is kept before the hold leaves, so a
// crash between the two still ends in the park.
void workday_edit_not_applied(App& app, const RelayedEdits& relay, const HeldPick& held) {
  ParkInfo info;
  info.park_reason = std::string(kNeedsAnswerPark);
  info.blocked_reason = std::string(kWorkdayEditNotApplied);
  if (!relay.edits.empty()) {
    info.field_label = relay.edits.back().label;
    info.question_text = relay.edits.back().label;
  }
  if (auto parked = park_pick_kept(info, *app.state, held.pick, app.clock); !parked) {
    log::warn(kWorkerLogTarget, "could not park {} after its edit: {}", held.pick.job.company,
              parked.error());
  }
  auto state = app.state->lock();
  // The park took the pick out of the held ones when it was accepted; the engine's form is closed either way.
  if (!close_hold(*state, relay.pick_id, HoldCloseReason::Refill, app.clock.utc_now())) {
    state->hold_closes.push_back(HoldClose{held, HoldCloseReason::Refill});
  }
  drop_queued_edits(*state, relay.hold_id);
}

// Workday keeps an edited answer on its own side: the edit is saved with the backend and the form filled
// again from the saved answer, in place of editing the open page. An edit is reported applied only when that
// new fill can happen; otherwise the held form is parked (workday_edit_not_applied).
void save_workday_edits(App& app, const RelayedEdits& relay, const HeldPick& held) {
  // The saved answer comes with a refill of the hold, which the backend counts; the form's own refill then
  // counts once more. Without a refill left for both, the edit can never reach the form.
  if (held.refill_count + 2 > kRefillsAllowed) {
    log::warn(
        kWorkerLogTarget,
        "no refill left to fill hold {} again with the saved edit; the edit is not applied and the pick "
        "is parked",
        relay.hold_id);
    workday_edit_not_applied(app, relay, held);
    return;
  }
  std::vector<AppliedEdit> values;
  for (const auto& e : relay.edits) values.push_back(AppliedEdit{e.edit_id, e.value});
  const BackendClient client = copy_backend_client(*app.state);
  if (auto saved = post_edits_applied(client, relay.hold_id, values); !saved) {
    // Nothing changed: the hold stays as it was, and a later decision relays the edit again.
    log::warn(kWorkerLogTarget, "saving a Workday edit failed for hold {}: {}", relay.hold_id,
              saved.error().code());
    return;
  }
  note_saved_workday_edits(relay.hold_id, relay.edits);

  PullPick pick = held.pick;
  HoldRefillRequest request{relay.hold_id, uuid_v4(), std::nullopt, std::string()};
  auto reply = post_hold_refill(client, request);
  if (!reply) {
    log::warn(kWorkerLogTarget, "could not fetch the saved answer for hold {}: {}; the pick is parked",
              relay.hold_id, reply.error().code());
    workday_edit_not_applied(app, relay, held);
    return;
  }
  if (reply->pull_item) {
    pick = std::move(*reply->pull_item);
    // The saved answer's pick is the one a crash before the new fill must find.
    remember_held_pick(relay.hold_id, pick);
  }
  if (reply->refill_count >= kRefillsAllowed) {
    log::warn(kWorkerLogTarget, "the fetch of hold {} used its last refill; the pick is parked",
              relay.hold_id);
    workday_edit_not_applied(app, relay, held);
    return;
  }

  auto state = app.state->lock();
  const SysTime now = app.clock.utc_now();
  std::optional<HeldPick> closed = close_hold(*state, relay.pick_id, HoldCloseReason::Refill, now);
  if (!closed) return;
  push_log_row(*state, pick_phrase("Updating your answer, filling again", closed->pick.job.company),
               LogMark::asked, now);
  drop_queued_edits(*state, relay.hold_id);
  // The fetch was a refill the backend counted.
  const std::int64_t count = std::max(closed->refill_count, reply->refill_count);
  if (!refill_queued(*state, relay.hold_id))
    state->refills.push_back(RefillItem{std::move(pick), relay.hold_id, count, false});
  log::info(kWorkerLogTarget, "a Workday edit was saved; the hold is closing to be filled again");
}

}  // namespace

void clear_activity(AppState& state) {
  state.phase = state.paired() ? kPhaseIdle : kPhaseUnpaired;
  state.activity_company.reset();
  state.handoff_filling = false;
  state.current_label.reset();
}

bool closed_hold_stage(App& app) {
  HoldClose entry;
  {
    auto state = app.state->lock();
    if (state->hold_closes.empty()) return false;
    entry = state->hold_closes.front();
  }
  const HeldPick& held = entry.held;
  bool receipt_filed = false;
  if (held.code_expires_at) {
    close_waiting_wall(app, held);
    // Its form was submitted: whatever closed the wait, the receipt is filed as after any submit, with what
    // the submit said (or, without it, the receipt kept when the submit was sent).
    if (held.wall_outcome) {
      file_receipt_or_pend(app, held, *held.wall_outcome);
      receipt_filed = true;
    } else if (auto key = submit_trace_of(held.pick.pick_id)) {
      release_submit_trace(*key);
    }
  } else if (!held.engine_closed) {
    close_held_form(app, held, abandon_with(app, held, hold_abandon_reason(entry.reason)),
                    "abandon could not reach its sidecar");
  }
  remove_snapshot_dir(held.pick.pick_id);

  auto state = app.state->lock();
  // Closes of the same pick queued meanwhile are done with this one.
  std::erase_if(state->hold_closes,
                [&](const HoldClose& c) { return c.held.pick.pick_id == held.pick.pick_id; });
  if (entry.reason != HoldCloseReason::Refill && !receipt_filed) ++state->finished_count;
  return true;
}

bool relayed_code_stage(App& app) {
  RelayedCode code;
  {
    auto state = app.state->lock();
    if (state->wall_codes.empty()) return false;
    code = std::move(state->wall_codes.front());
    state->wall_codes.pop_front();
  }
  enter_wall_code(app, code);
  return true;
}

bool reviewer_edits_stage(App& app) {
  std::optional<TakenEdits> taken = take_queued_edits(*app.state->lock());
  if (!taken) return false;
  if (!taken->held) return true;
  const RelayedEdits& relay = taken->relay;
  const HeldPick& held = *taken->held;
  if (held.code_expires_at) {
    // The form went out with its approval and waits on a code: its page is past editing, and filling it
    // again from a saved answer would send it twice.
    log::info(kWorkerLogTarget, "reviewer edits for {} came after its submit; dropped",
              held.pick.job.company);
    return true;
  }
  if (ascii_iequal(held.pick.job.ats, "workday")) {
    save_workday_edits(app, relay, held);
    return true;
  }

  EngineCommand command = EngineCommand::named("edits");
  command.hold_id = held.engine_hold_id;
  command.edits = edits_by_label(relay.edits);
  const std::expected<RunOutcome, std::string> answer =
      held_request(app, held, std::move(command), app.timings.engine_edits_budget);
  if (!answer) {
    // The page is still held; a later decision relays the edits again.
    log::warn(kWorkerLogTarget, "applying reviewer edits failed for hold {}: {}", relay.hold_id,
              answer.error());
    set_applying_edits(app, relay.pick_id, false);
    return true;
  }

  const std::vector<AppliedEdit> applied = applied_edits(relay.edits, *answer, relay.hold_id);
  if (applied.empty()) {
    set_applying_edits(app, relay.pick_id, false);
    return true;
  }
  bool reported = false;
  if (auto posted = post_edits_applied(copy_backend_client(*app.state), relay.hold_id, applied); !posted) {
    log::warn(kWorkerLogTarget, "edits-applied POST failed for hold {}: {}", relay.hold_id,
              posted.error().code());
  } else {
    reported = true;
    log::info(kWorkerLogTarget, "applied {} reviewer edit(s) on hold {}", applied.size(), relay.hold_id);
  }

  auto state = app.state->lock();
  auto it = state->held_picks.find(relay.pick_id);
  if (it == state->held_picks.end()) return true;
  HeldPick& now_held = it->second;
  now_held.applying_edits = false;
  now_held.edited_until = saturating_add(server_now(*state, app.clock), kEditedLead);
  // Only edits the backend knows about count as applied; the others may be relayed and applied again.
  if (reported) {
    for (const auto& a : applied) now_held.applied_edit_ids.insert(a.edit_id);
  }
  return true;
}

bool decision_poll_stage(App& app) {
  std::optional<BackendClient> client;
  std::vector<std::string> hold_ids;
  {
    auto state = app.state->lock();
    if (state->held_picks.empty()) return false;
    client.emplace(state->client);
    for (const auto& [pick_id, held] : state->held_picks) hold_ids.push_back(held.hold_id);
  }
  // Failures are the hold decision loop's to report; this poll only looks.
  auto reply = post_hold_decision(*client, hold_ids, 0);
  if (!reply) return false;

  std::optional<std::string> approved;
  bool closed = false;
  {
    auto state = app.state->lock();
    // Whatever this poll is told is acted on here, as the long poll would: a backend may report a decision
    // once, and the long poll then never hears it. A decision both polls see closes once, since only the
    // first finds the pick still held.
    const std::size_t held_before = state->held_picks.size();
    apply_decision_reply(*state, *reply, app.clock);
    closed = state->held_picks.size() < held_before;
    for (const Decision& d : reply->decisions) {
      if (d.status != kApproved || (d.edits && !d.edits->edits.empty())) continue;
      // The submit of a form that waits on a code has gone out already: the same approval, seen again
      // while the code is awaited, must not send it a second time.
      auto it = state->held_picks.find(d.pick_id);
      if (it == state->held_picks.end() || it->second.code_expires_at) continue;
      approved = d.pick_id;
      break;
    }
  }
  forget_left_holds(*app.state);
  if (!approved) return closed;
  if (auto finished = submit_approved(app, *approved); !finished) {
    log::warn(kWorkerLogTarget, "finishing {} failed: {}", *approved, finished.error());
    clear_activity(*app.state->lock());
  }
  return true;
}

bool expired_hold_stage(App& app) {
  HeldPick held;
  {
    auto state = app.state->lock();
    const SysTime now = server_now(*state, app.clock);
    auto expired = std::find_if(state->held_picks.begin(), state->held_picks.end(), [&](const auto& entry) {
      const HeldPick& h = entry.second;
      return !h.code_expires_at && !h.engine_closed && h.expires_at <= now;
    });
    if (expired == state->held_picks.end()) return false;
    held = expired->second;
  }
  close_held_form(app, held, abandon_with(app, held, hold_abandon_reason(HoldCloseReason::TimedOut)),
                  "could not close the expired engine hold");

  auto state = app.state->lock();
  if (auto it = state->held_picks.find(held.pick.pick_id); it != state->held_picks.end()) {
    it->second.engine_closed = true;
    log::info(kWorkerLogTarget, "engine window closed for {}; waiting on the server's decision",
              held.pick.job.company);
  }
  return true;
}

}  // namespace sorvin
