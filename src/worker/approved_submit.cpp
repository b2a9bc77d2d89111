#include "worker/approved_submit.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "api/holds.hpp"
#include "hold_cache/held_picks.hpp"
#include "logging/log.hpp"
#include "sidecar/pool.hpp"
#include "state/app.hpp"
#include "worker/activity.hpp"
#include "worker/expired_holds.hpp"
#include "worker/hold_decisions.hpp"
#include "worker/hold_open.hpp"
#include "worker/park.hpp"
#include "worker/receipt.hpp"
#include "worker/relays.hpp"

namespace sorvin {

namespace {

// The current-job display while the engine works on a held form.
void show_held_work(App& app, std::string_view company, std::string_view status) {
  auto state = app.state->lock();
  state->phase = kPhaseHeldWork;
  state->current_label = std::string(company);
  state->activity_company = std::string(company);
  state->status_line = std::string(status);
  state->fill_progress = 0.0f;
}

void clear_held_work(AppState& state) {
  if (state.phase == kPhaseHeldWork) state.phase = state.paired() ? kPhaseIdle : kPhaseUnpaired;
  state.current_label.reset();
  state.activity_company.reset();
  state.status_line.clear();
  state.handoff_filling = false;
  state.handoff_label.clear();
}

// The pick's form has left the worker after its submit: its held entry goes, and so do a refill or a
// closed-hold entry queued for it meanwhile (either would act on a form that may already be sent). The
// caller holds the shared-state lock.
void drop_submitted_pick(AppState& state, std::string_view pick_id) {
  state.held_picks.erase(std::string(pick_id));
  drop_pick_followups(state, pick_id);
}

void forget_submitted(App& app, const HeldPick& held) {
  drop_submitted_pick(*app.state->lock(), held.pick.pick_id);
  forget_held_pick(held.hold_id);
}

std::expected<void, std::string> page_lost(App& app, const HeldPick& held, const std::string& why) {
  log::error(kWorkerLogTarget, "submit lost its browser: {}", why);
  kill_slot_if_serving(app, held.slot, held.pick.pick_id);
  // The click may have happened: whatever the park answers, the form is never filled again from here.
  drop_pick_followups(*app.state->lock(), held.pick.pick_id);
  if (app.state->lock()->shutting_down) {
    // The shutdown ended the engine mid-submit: the kept receipt says "sent, not known" after the next
    // start.
    forget_submitted(app, held);
    if (auto key = submit_trace_of(held.pick.pick_id)) release_submit_trace(*key);
    return std::unexpected(why);
  }
  ParkInfo info;
  info.park_reason = std::string(kEngineErrorPark);
  info.blocked_reason = std::string(kApprovedPageLost);
  // Kept until the backend takes it; the kept park replaces the submit's kept receipt.
  auto parked = park_pick_kept(info, *app.state, held.pick, app.clock);
  const bool on_record = parked || picks_with_kept_parks().contains(held.pick.pick_id);
  if (auto key = submit_trace_of(held.pick.pick_id)) trace_gives_way_to_park(*key, on_record);
  // A refused park still lets the pick go: its slot is gone, and kept held, the approval the backend goes on
  // reporting would bring it back to this point on every pass. Neither taken nor kept (a full disk), its hold
  // stays on disk for the next start.
  if (!parked && on_record) forget_submitted(app, held);
  if (!parked && !on_record) drop_submitted_pick(*app.state->lock(), held.pick.pick_id);
  return parked;
}

}  // namespace

std::optional<EngineLlm> engine_llm_of(const BackendClient& client) {
  const SecretString* token = client.device_token();
  if (token == nullptr || !client.anon_key()) return std::nullopt;
  return EngineLlm{client.base_url(), *client.anon_key(), token->clone()};
}

std::expected<Json, EngineRequestError> abandon_wall(EngineChannel& engine, Clock& clock,
                                                     const Timings& timings, std::string engine_hold_id) {
  EngineCommand command = EngineCommand::named("wall_abandon");
  command.hold_id = std::move(engine_hold_id);
  return engine_request(engine, clock, std::move(command), timings.engine_wall_abandon_budget);
}

std::expected<void, std::string> submit_approved(App& app, std::string_view pick_id) {
  HeldPick held;
  {
    auto state = app.state->lock();
    auto it = state->held_picks.find(std::string(pick_id));
    if (it == state->held_picks.end()) return {};
    held = it->second;
  }
  const std::string& company = held.pick.job.company;
  if (form_lost(held)) {
    // Held by an earlier run whose engine ended with it: there is no page left to submit. The person sees
    // it parked and can apply from there.
    log::warn(kWorkerLogTarget, "{} was approved, but its page ended with an earlier run", company);
    return page_lost(app, held, "the held page ended with an earlier run");
  }
  // The click may go out from here on: its receipt is kept first (see keep_submit_trace), and every receipt
  // of this form carries the same key. Until it can be kept, the approved form waits; the approval seen on a
  // later pass brings it back here.
  if (!keep_submit_trace(app, held.pick, held.hold_id)) return {};
  show_held_work(app, company, "you approved it, submitting");

  EngineCommand submit = EngineCommand::named("submit");
  submit.hold_id = held.engine_hold_id;
  submit.llm = engine_llm_of(copy_backend_client(*app.state));
  // Progress never waits for the lock: a line that finds it taken is skipped.
  const ProgressObserver progress = [&app](std::uint32_t step, std::uint32_t of, const std::string& label) {
    if (auto state = app.state->try_lock())
      (*state)->status_line = fmt::format("step {} of {}, {}", step, of, label);
  };
  auto outcome = held_request(app, held, std::move(submit), app.timings.engine_submit_budget, progress);
  clear_held_work(*app.state->lock());

  if (!outcome) return page_lost(app, held, outcome.error());

  if (!outcome->code_wall_open) {
    release_slot_pick(app, held.slot, held.pick.pick_id);
    forget_submitted(app, held);
    file_receipt_or_pend(app, held, *outcome);
    return {};
  }

  auto reply = post_code_wall(copy_backend_client(*app.state), CodeWallRequest{held.hold_id});
  if (!reply) {
    log::warn(kWorkerLogTarget,
              "{} hit a code wall but the server would not take it ({}); falling back to the E66 park",
              company, reply.error().code());
    close_wall_browser(app, held, *outcome);
    return {};
  }
  const auto deadline = parse_rfc3339(reply->code_expires_at);
  if (!deadline) {
    log::warn(kWorkerLogTarget, "code-wall deadline was not RFC 3339; falling back to the E66 park");
    close_wall_browser(app, held, *outcome);
    return {};
  }

  {
    auto state = app.state->lock();
    const SysTime now = app.clock.utc_now();
    note_server_now(*state, reply->server_now, app.clock);
    auto it = state->held_picks.find(held.pick.pick_id);
    if (it != state->held_picks.end()) {
      it->second.code_expires_at = *deadline;
      it->second.engine_closed = true;
      it->second.wall_outcome = std::make_shared<const RunOutcome>(*outcome);
      // A refill or close queued while the submit ran would act on a form that is already sent.
      drop_pick_followups(*state, held.pick.pick_id);
      clear_held_work(*state);
      push_log_row(*state, pick_phrase("Waiting for your code", company), LogMark::code, now);
      log::info(kWorkerLogTarget, "{} is holding a code wall open, waiting on the phone", company);
      return {};
    }
  }
  // The hold closed while the wall was reported: nobody will wait on this page, so close it and file the
  // receipt with what the submit said rather than leave the sent form without one.
  close_wall_browser(app, held, *outcome);
  return {};
}

void enter_wall_code(App& app, const RelayedCode& code) {
  HeldPick held;
  {
    auto state = app.state->lock();
    auto it = state->held_picks.find(code.pick_id);
    if (it == state->held_picks.end() || !it->second.code_expires_at) return;
    held = it->second;
  }
  const std::string& company = held.pick.job.company;
  show_held_work(app, company, "entering the code you sent");

  EngineCommand command = EngineCommand::named("wall_code");
  command.hold_id = held.engine_hold_id;
  command.code = code.code;
  auto outcome = held_request(app, held, std::move(command), app.timings.engine_wall_code_budget);
  clear_held_work(*app.state->lock());

  if (outcome && outcome->code_retry) {
    auto state = app.state->lock();
    if (auto it = state->held_picks.find(code.pick_id); it != state->held_picks.end())
      it->second.refused_code = code.code;
    push_log_row(*state, pick_phrase("That code did not work", company), LogMark::asked, app.clock.utc_now());
    log::info(kWorkerLogTarget, "{}: the page refused that code; still waiting", company);
    return;
  }
  if (outcome) {
    release_slot_pick(app, held.slot, held.pick.pick_id);
    forget_submitted(app, held);
    file_receipt_or_pend(app, held, *outcome);
    return;
  }

  log::error(kWorkerLogTarget, "the code could not be entered: {}", outcome.error());
  kill_slot_if_serving(app, held.slot, held.pick.pick_id);
  forget_submitted(app, held);
  if (held.wall_outcome) {
    file_receipt_or_pend(app, held, *held.wall_outcome);
  } else {
    // The receipt kept when the submit was sent says what is known: sent, not confirmed.
    log::error(kWorkerLogTarget, "no engine result was kept for this wall; its kept receipt will be filed");
    if (auto key = submit_trace_of(held.pick.pick_id)) release_submit_trace(*key);
  }
}

void close_wall_browser(App& app, const HeldPick& held, const RunOutcome& outcome) {
  if (auto loan = loan_for_pick(app, held.slot, held.pick.pick_id)) {
    if (auto closed = abandon_wall(loan->sidecar(), app.clock, app.timings, held.engine_hold_id); !closed) {
      log::warn(kWorkerLogTarget, "the held code-wall browser could not be closed: {}",
                closed.error().message);
    }
    give_back(std::move(*loan));
  }
  release_slot_pick(app, held.slot, held.pick.pick_id);
  forget_submitted(app, held);
  file_receipt_or_pend(app, held, outcome);
}

bool close_waiting_wall(App& app, const HeldPick& held) {
  auto close = [&](EngineChannel& engine) -> std::expected<void, std::string> {
    if (auto closed = abandon_wall(engine, app.clock, app.timings, held.engine_hold_id); !closed) {
      return std::unexpected(std::move(closed.error().message));
    }
    return {};
  };
  return close_held_form(app, held, close, "the held code-wall browser could not be closed") ==
         HeldFormClose::Closed;
}

}  // namespace sorvin
