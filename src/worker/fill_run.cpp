#include "worker/fill_run.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <limits>
#include <string>

#include "common/path_id.hpp"
#include "common/text.hpp"
#include "logging/log.hpp"
#include "portal/host.hpp"
#include "portal/index.hpp"
#include "portal/portal_secret.hpp"
#include "portal/signing_in_hosts.hpp"
#include "sidecar/pool.hpp"
#include "sidecar/text.hpp"
#include "state/app.hpp"
#include "worker/ack_loop.hpp"
#include "worker/approved_submit.hpp"
#include "worker/engine_failure.hpp"
#include "worker/handoff_receipt.hpp"
#include "worker/hold_decisions.hpp"
#include "worker/hold_open.hpp"
#include "worker/job_stages.hpp"
#include "worker/kit_folder.hpp"
#include "worker/park.hpp"
#include "worker/pick_waits.hpp"
#include "worker/receipt.hpp"
#include "worker/relays.hpp"
#include "worker/shots.hpp"

namespace sorvin {

namespace {

std::atomic<std::uint64_t> g_logins_handed_out{0};
std::atomic<std::uint64_t> g_logins_wiped{0};

bool is_pdf(const std::filesystem::path& file) {
  const std::string name = file.filename().string();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;  // no full stop, or only a leading one
  return ascii_iequal(std::string_view(name).substr(dot + 1), "pdf");
}

// Whether the fill's park is on disk, for the fill to start; the first wait of a pick is logged, and the
// fill that ends it.
bool fill_park_kept(const FillParkTrace& trace, const PullPick& pick) {
  static PickWaits waits;
  if (!trace.kept()) {
    if (waits.begin(pick.pick_id)) {
      log::warn(kWorkerLogTarget, "{} waits to be filled: its park cannot be kept on disk", pick.job.company);
    }
    return false;
  }
  if (waits.end(pick.pick_id))
    log::info(kWorkerLogTarget, "{} is filled now that its park is kept", pick.job.company);
  return true;
}

// The fill's job-site sign-in: wiped when the fill lets it go, on every road.
class HeldLogin {
 public:
  HeldLogin() = default;
  explicit HeldLogin(std::optional<EnginePortalLogin> login) : login_(std::move(login)) {}
  HeldLogin(const HeldLogin&) = delete;
  HeldLogin& operator=(const HeldLogin&) = delete;
  ~HeldLogin() { release(); }

  const std::optional<EnginePortalLogin>& get() const { return login_; }
  // A copy for the command; the command's copy is wiped when the command goes.
  std::optional<EnginePortalLogin> copy() const {
    if (!login_) return std::nullopt;
    return EnginePortalLogin{login_->host, login_->username, login_->password.clone()};
  }
  void release() {
    if (!login_) return;
    wipe_portal_login(std::move(login_));
    login_.reset();
    g_logins_wiped.fetch_add(1);
  }

 private:
  std::optional<EnginePortalLogin> login_;
};

// Holds a host in the "signing in" set while the engine has its saved sign-in; counted, so two fills on the
// same site do not end each other's mark.
class SigningInMark {
 public:
  SigningInMark() = default;
  SigningInMark(const SigningInMark&) = delete;
  SigningInMark& operator=(const SigningInMark&) = delete;
  ~SigningInMark() { end(); }
  void begin(std::string host) {
    signing_in_hosts().add(host);
    host_ = std::move(host);
  }
  void end() {
    if (host_) signing_in_hosts().remove(*host_);
    host_.reset();
  }

 private:
  std::optional<std::string> host_;
};

// One engine command in the slot; the answer read as a run outcome. Errors are texts for the log.
std::expected<RunOutcome, std::string> slot_request(App& app, unsigned slot, EngineCommand command,
                                                    std::chrono::milliseconds budget,
                                                    const ProgressObserver& progress) {
  std::optional<SidecarLoan> loan = loan_sidecar(app.pool, slot);
  if (!loan) return std::unexpected(fmt::format("sidecar slot {} is gone", slot));
  auto value = engine_request(loan->sidecar(), app.clock, std::move(command), budget, progress);
  give_back(std::move(*loan));
  if (!value) return std::unexpected(value.error().message);
  auto outcome = read_run_outcome(*value);
  if (!outcome) return std::unexpected(outcome.error().message);
  return std::move(*outcome);
}

// A held form that will not be sent (its pick is parked, or no longer this worker's): the form is given up
// and the slot freed rather than kept out of use until a restart.
void close_form(App& app, unsigned slot, const PullPick& pick, const std::string& engine_hold_id,
                std::string_view reason) {
  // Only while the slot still serves the pick, before and after the wait for the loan; a slot that went to
  // another pick meanwhile is left alone (the kill below checks the same).
  std::optional<SidecarLoan> loan = loan_for_pick(app, slot, pick.pick_id);
  bool closed = false;
  if (loan) {
    auto r = engine_abandon(loan->sidecar(), app.clock, app.timings, engine_hold_id, std::string(reason));
    give_back(std::move(*loan));
    closed = r.has_value();
    if (!r) log::warn(kWorkerLogTarget, "could not close the form: {}", r.error().message);
  }
  if (closed) {
    release_slot_pick(app, slot, pick.pick_id);
  } else {
    kill_slot_if_serving(app, slot, pick.pick_id);
  }
}

// Waits while a rendition of the pick is being uploaded or downloaded, up to the resume wait.
void wait_for_resume(App& app, const PullPick& pick) {
  const SteadyTime deadline = app.clock.steady_now() + app.timings.fill_resume_wait;
  for (;;) {
    bool in_flight = false;
    {
      auto state = app.state->lock();
      in_flight =
          std::any_of(pick.resume_renditions.begin(), pick.resume_renditions.end(),
                      [&](const ResumeRendition& r) { return state->transfers_in_flight.contains(r.id); });
    }
    if (!in_flight || app.clock.steady_now() >= deadline) break;
    app.clock.sleep_until(app.clock.steady_now() + app.timings.fill_resume_check, {});
  }
}

std::expected<void, std::string> park_resume_missing(App& app, unsigned slot, const PullPick& pick) {
  std::uint32_t streak = 0;
  {
    auto state = app.state->lock();
    if (state->resume_missing_streak < std::numeric_limits<std::uint32_t>::max())
      ++state->resume_missing_streak;
    streak = state->resume_missing_streak;
  }
  if (streak == kResumeMissingTrip) {
    log::warn(
        kWorkerLogTarget,
        "resume_missing circuit breaker tripped after {} consecutive parks; pausing new job claims until a "
        "resume file appears on this device",
        streak);
    auto state = app.state->lock();
    raise_notice(state->notices, app.clock.utc_now(), NoticeKind::circuit_breaker_tripped,
                 NoticeSeverity::needs_you, "Stopped to wait for a resume",
                 "A few jobs in a row had no resume to use. Add one to keep the worker going.", std::nullopt,
                 std::nullopt);
  }
  release_slot_pick(app, slot, pick.pick_id);
  ParkInfo info;
  info.park_reason = std::string(kResumeMissingPark);
  info.blocked_reason = std::string(pick.resume_renditions.empty() ? kResumeNotOnFile : kResumeUnresolved);
  return park_pick(info, *app.state, pick, app.clock);
}

PortalLookup run_lookup(App& app, const PullPick& pick) {
  std::optional<std::string> host0;
  if (ascii_iequal(pick.job.ats, "workday")) host0 = workday_host(pick.job.url);
  try {
    // The credential store may wait on the person: the read runs on a thread of its own.
    auto task =
        std::async(std::launch::async, [keychain = app.keychain, url = pick.job.url, ats = pick.job.ats] {
          return lookup_portal_login(keychain, url, ats);
        });
    return task.get();
  } catch (...) {
    if (host0) return PortalLookup{PortalLookup::Kind::NoAnswer, *host0, std::nullopt};
    return PortalLookup{};
  }
}

// The bookkeeping at the end of the engine phase, under one hold of the lock. True when the pick is still
// this worker's: the worker is paired and the pick was still queued (the backend did not reclaim it, nor did
// an unpair empty the queue).
bool end_engine_phase(App& app, const PullPick& pick, bool hand_off,
                      const std::optional<RefillItem>& refill) {
  auto state = app.state->lock();
  const SteadyTime now = app.clock.steady_now();
  auto queued = std::find_if(state->pick_queue.begin(), state->pick_queue.end(),
                             [&](const QueuedPick& q) { return q.pick.pick_id == pick.pick_id; });
  const bool still_ours = state->paired() && queued != state->pick_queue.end();
  const bool waited_long = queued != state->pick_queue.end() && now - queued->pulled_at >= kLateHandoff;
  if (hand_off && waited_long) {
    raise_notice(state->notices, app.clock.utc_now(), NoticeKind::handoff_opened_late, NoticeSeverity::info,
                 fmt::format("Opening {} you asked for earlier.", pick.job.title),
                 fmt::format("It was waiting on this computer for a while. ({})", pick.job.company),
                 NoticeLink{pick.pick_id}, std::nullopt);
  }
  std::erase_if(state->pick_queue, [&](const QueuedPick& q) { return q.pick.pick_id == pick.pick_id; });
  state->handoff_waiting_logged.erase(pick.pick_id);
  if (hand_off) {
    state->handoff_fill.reset();
    state->handoff_opened[pick.pick_id] = now;
  } else {
    state->current_pick.reset();
    clear_activity(*state);
  }
  // Whatever the refill ends in, its hold is settled here; the server asks again when it wants another.
  if (refill) {
    std::erase_if(state->refills, [&](const RefillItem& r) { return r.hold_id == refill->hold_id; });
  }
  return still_ours;
}

std::expected<void, std::string> auto_submit(App& app, unsigned slot, const PullPick& pick,
                                             const RunOutcome& outcome, FillParkTrace* trace) {
  if (!outcome.hold_id) return file_receipt(app, pick, outcome, std::nullopt, std::nullopt);
  EngineCommand submit = EngineCommand::named("submit");
  submit.hold_id = *outcome.hold_id;
  submit.llm = engine_llm_of(copy_backend_client(*app.state));
  // The click may go out from here on: its receipt is kept first, so that neither a quit nor a crash
  // during the submit lets the pick be filled again; it takes the place of the fill's park. Until it can be
  // kept the form waits in the engine, the fill's park kept meanwhile.
  std::optional<SubmitTrace> kept = keep_submit_trace(app, pick, std::nullopt);
  while (!kept) {
    if (app.state->lock()->shutting_down) {
      park_engine_error(*app.state, pick, kPageLostBeforeSubmit, app.clock);
      if (trace != nullptr) trace->keep();
      return std::unexpected(std::string("the worker stopped before the submit's receipt could be kept"));
    }
    app.clock.sleep_for(app.timings.job_pass_wait, {});
    kept = keep_submit_trace(app, pick, std::nullopt);
  }
  const SubmitTrace sent = std::move(*kept);
  if (trace != nullptr) trace->settle();
  auto submitted = slot_request(app, slot, std::move(submit), app.timings.engine_submit_budget, {});
  // The form may have been sent from here on: nothing queued for this pick may fill it again.
  drop_pick_followups(*app.state->lock(), pick.pick_id);
  if (!submitted) {
    log::warn(kWorkerLogTarget, "the submit of {} failed: {}", pick.job.company, submitted.error());
    kill_slot_if_serving(app, slot, pick.pick_id);
    if (app.state->lock()->shutting_down) {
      // The shutdown ended the engine: whether the click went out is not known, so the kept receipt says
      // so after the next start.
      release_submit_trace(sent.key);
      return std::unexpected(submitted.error());
    }
    // The page is lost and the engine may be stuck in it: tell the backend, as an approved hold's failed
    // submit does, rather than drop the pick without a trace. The kept park replaces the kept receipt.
    const bool parked = park_engine_error(*app.state, pick, kPageLostBeforeSubmit, app.clock);
    trace_gives_way_to_park(sent.key, parked);
    return std::unexpected(submitted.error());
  }
  release_slot_pick(app, slot, pick.pick_id);
  return file_receipt(app, pick, *submitted, std::nullopt, post_click_wall_of(*submitted), sent.key);
}

}  // namespace

ResumeChoice pick_resume_file(const std::vector<ResumeRendition>& renditions) {
  ResumeChoice choice;
  for (const ResumeRendition& rendition : renditions) {
    auto file = find_kit_file_by_sha256(rendition.sha256);
    if (!file) continue;
    auto& slot = is_pdf(*file) ? choice.resume_pdf_path : choice.resume_path;
    if (!slot) slot = std::move(*file);
  }
  return choice;
}

PortalLookup lookup_portal_login(const Keychain& keychain, std::string_view url, std::string_view ats) {
  if (!ascii_iequal(ats, "workday")) return {};
  auto host = workday_host(url);
  if (!host) return {};
  const auto rows = load_portal_index();
  if (std::none_of(rows.begin(), rows.end(), [&](const PortalRow& r) { return r.host == *host; })) {
    return PortalLookup{PortalLookup::Kind::NoSecret, *host, std::nullopt};
  }
  PortalSecretRead read = read_portal_secret(keychain, *host);
  switch (read.status) {
    case PortalSecretRead::Status::Found: {
      PortalLookup found{PortalLookup::Kind::Login, *host, std::nullopt};
      found.login = EnginePortalLogin{*host, read.secret->username, read.secret->password.clone()};
      read.secret->password.clear();
      g_logins_handed_out.fetch_add(1);
      return found;
    }
    case PortalSecretRead::Status::Unavailable:
      return PortalLookup{PortalLookup::Kind::NoAnswer, *host, std::nullopt};
    case PortalSecretRead::Status::None:
      break;
  }
  return PortalLookup{PortalLookup::Kind::NoSecret, *host, std::nullopt};
}

void reset_resume_breaker(AppState& state) {
  if (state.resume_missing_streak < kResumeMissingTrip) return;
  state.resume_missing_streak = 0;
  log::info(kWorkerLogTarget,
            "resume file found on disk; resuming job claims after the resume_missing circuit breaker");
}

PortalLoginCounts portal_login_counts() {
  return {g_logins_handed_out.load(), g_logins_wiped.load()};
}

std::int64_t hold_seconds_for(const AtsHoldWindows& windows, std::string_view ats) {
  auto it = windows.find(std::string(ats));
  if (it == windows.end()) it = windows.find(std::string(kOtherAtsKey));
  if (it == windows.end() || it->second.window_seconds == 0) return kDefaultHoldSeconds;
  return static_cast<std::int64_t>(
      std::min<std::uint64_t>(it->second.window_seconds, std::numeric_limits<std::int64_t>::max()));
}

EngineCommand hold_command(const PullPick& pick, HoldCommandInputs inputs) {
  EngineCommand c = EngineCommand::named("hold");
  c.job = EngineJob{pick.job.company,    pick.job.title, pick.job.url, pick.job.ats,
                    pick.approved_texts, pick.link_bank, pick.mode};
  c.shots_dir = path_text(inputs.shots_dir);
  c.profile_dir = path_text(inputs.profile_dir);
  c.cdp_port = inputs.cdp_port;
  if (inputs.resume.resume_path) c.resume_path = path_text(*inputs.resume.resume_path);
  if (inputs.resume.resume_pdf_path) c.resume_pdf_path = path_text(*inputs.resume.resume_pdf_path);
  c.hold_seconds = inputs.hold_seconds;
  c.llm = std::move(inputs.llm);
  Json identity = Json::object();
  for (const auto& [k, v] : pick.identity) identity[k] = v;
  c.identity = std::move(identity);
  std::map<std::string, std::string> bank;
  for (const auto& [k, v] : pick.bank_by_key) bank.emplace(k, v);
  c.bank_by_key = std::move(bank);
  c.auto_mode = pick.auto_mode;
  c.portal = std::move(inputs.portal);
  return c;
}

ProgressObserver fill_progress_observer(SharedState& state, bool handoff) {
  return [&state, handoff](std::uint32_t step, std::uint32_t of, const std::string& label) {
    auto guard = state.try_lock();
    if (!guard) return;  // never slow the engine's events down for the panel
    std::string text = fmt::format("step {} of {}, {}", step, of, label);
    const float fraction = of == 0 ? 0.0f : static_cast<float>(step) / static_cast<float>(of);
    AppState& s = **guard;
    if (handoff) {
      if (!s.handoff_fill) return;
      s.handoff_fill->status = std::move(text);
      s.handoff_fill->progress = fraction;
    } else {
      s.status_line = std::move(text);
      s.fill_progress = fraction;
    }
  };
}

namespace {

// The id would name a folder outside the screenshots; such a pick is never filled.
std::expected<void, std::string> drop_pick_with_bad_id(App& app, const PullPick& pick) {
  log::warn(kWorkerLogTarget, "a pick whose id is not a plain id was dropped for {}", pick.job.company);
  std::erase_if(app.state->lock()->pick_queue,
                [&](const QueuedPick& q) { return q.pick.pick_id == pick.pick_id; });
  return std::unexpected(std::string("the pick id is not a plain id"));
}

// Nothing when no slot is free or none could be started: the pick waits for a later pass.
std::optional<unsigned> claim_fill_slot(App& app, const PullPick& pick, bool hand_off) {
  auto claim = claim_slot(*app.pool, pick.pick_id, hand_off);
  if (!claim) {
    if (claim.error().kind == ClaimError::Kind::StartFailed) {
      log::warn(kWorkerLogTarget, "no engine could be started for {}: {}", pick.job.company,
                claim.error().message);
    } else {
      log::debug(kWorkerLogTarget, "no free sidecar slot; {} waits", pick.job.company);
    }
    return std::nullopt;
  }
  if (claim->crash_marker_written) notice_engine_crash(*app.state, app.clock);
  return claim->index;
}

// A rendition still in transit is waited for once before the pick goes without one.
ResumeChoice choose_resume(App& app, const PullPick& pick) {
  ResumeChoice resume = pick_resume_file(pick.resume_renditions);
  if (resume.any()) return resume;
  if (!pick.resume_renditions.empty()) wait_for_resume(app, pick);
  return pick_resume_file(pick.resume_renditions);
}

std::expected<void, std::string> park_portal_locked(App& app, unsigned slot, const PullPick& pick) {
  release_slot_pick(app, slot, pick.pick_id);
  ParkInfo info;
  info.park_reason = std::string(kAccountWallPark);
  info.blocked_reason = std::string(kPortalLocked);
  return park_pick(info, *app.state, pick, app.clock);
}

// Shows the fill on the panel; returns the job site's hold window, read under the same hold of the lock.
std::int64_t show_fill_started(App& app, const PullPick& pick, bool hand_off) {
  auto state = app.state->lock();
  if (hand_off) {
    state->handoff_fill = HandoffFill{pick.pick_id, pick.job.title, std::string(kOpeningThePosting), 0.0f};
  } else {
    state->phase = kPhaseFilling;
    state->activity_company = pick.job.company;
    state->status_line = std::string(kOpeningThePosting);
    state->fill_progress = 0.0f;
    state->handoff_filling = false;
    state->current_label = pick.job.title;
    state->current_pick = pick.pick_id;
  }
  state->handoff_waiting_logged.erase(pick.pick_id);
  return hold_seconds_for(state->ats_hold_windows, pick.job.ats);
}

// The engine fills and holds the form; the sign-in is let go as soon as the engine has answered.
std::expected<RunOutcome, std::string> run_engine_phase(App& app, unsigned slot, const PullPick& pick,
                                                        bool hand_off, const std::filesystem::path& shots,
                                                        const ResumeChoice& resume, std::int64_t hold_seconds,
                                                        HeldLogin& login) {
  std::optional<EngineLlm> llm = engine_llm_of(copy_backend_client(*app.state));
  std::expected<RunOutcome, std::string> result =
      std::unexpected(fmt::format("sidecar slot {} is gone", slot));
  if (std::optional<SidecarLoan> loan = loan_sidecar(app.pool, slot)) {
    SigningInMark signing_in;
    if (login.get()) signing_in.begin(login.get()->host);
    HoldCommandInputs inputs{shots,
                             loan->sidecar().profile_dir(),
                             loan->sidecar().port(),
                             resume,
                             hold_seconds,
                             std::move(llm),
                             login.copy()};
    auto value = engine_request(loan->sidecar(), app.clock, hold_command(pick, std::move(inputs)),
                                app.timings.engine_hold_budget, fill_progress_observer(*app.state, hand_off));
    login.release();
    if (!value) {
      result = std::unexpected(value.error().message);
    } else if (auto outcome = read_run_outcome(*value)) {
      record_portal_status(pick.job.url, *outcome, app.clock);
      result = std::move(*outcome);
    } else {
      result = std::unexpected(outcome.error().message);
    }
    give_back(std::move(*loan));
    signing_in.end();
  }
  login.release();
  return result;
}

std::expected<void, std::string> on_engine_failed(App& app, unsigned slot, const PullPick& pick,
                                                  bool is_refill, const std::string& error) {
  log::warn(kWorkerLogTarget, "the engine failed while filling {}: {}", pick.job.company, error);
  kill_slot_if_serving(app, slot, pick.pick_id);
  // A refill's hold is the backend's to settle; a new pick (a hand-off too) is parked so the person sees
  // it.
  if (!is_refill) park_engine_error(*app.state, pick, kEngineStoppedBeforeHeld, app.clock);
  return std::unexpected(error);
}

// What the engine's answer leads to: a hand-off receipt, a park, a closed form, a submit, a receipt or an
// open hold.
std::expected<void, std::string> act_on_outcome(App& app, unsigned slot, const PullPick& pick,
                                                RunOutcome outcome, std::optional<RefillItem> refill,
                                                bool still_ours, FillParkTrace* trace) {
  const std::optional<std::string> said = outcome.engine_outcome();
  if (said == "handed_off") {
    file_handoff_receipt(std::move(outcome), *app.state, pick, slot, app.clock);
    return {};
  }
  if (!outcome.hold_id) release_slot_pick(app, slot, pick.pick_id);
  if (said == "engine_error") report_engine_error(*app.state, *app.pool, pick, outcome, slot, app.clock);
  if (outcome.park) {
    // Kept until the backend takes it: the pick has left the queue and is never filled again.
    auto parked = park_pick_kept(*outcome.park, *app.state, pick, app.clock);
    if (outcome.hold_id) close_form(app, slot, pick, *outcome.hold_id, kParkedAbandonReason);
    return parked;
  }
  if (pick.auto_mode && outcome.hold_id && !refill && !still_ours) {
    // Reclaimed by the backend, or the pairing ended, while the form was filled: it is not this worker's to
    // send any more.
    log::warn(kWorkerLogTarget, "{} is no longer this worker's; its form is closed without a submit",
              pick.job.company);
    close_form(app, slot, pick, *outcome.hold_id, kNoLongerOursReason);
    return {};
  }
  if (pick.auto_mode) return auto_submit(app, slot, pick, outcome, trace);
  if (!outcome.hold_id) return file_receipt(app, pick, outcome, std::nullopt, std::nullopt);
  std::string engine_hold_id = *outcome.hold_id;
  auto opened = open_hold(app, std::move(outcome), std::move(engine_hold_id), std::move(refill), pick, slot);
  // A hold not kept on disk leaves the fill's park for the next start.
  if (!opened && opened.error() == kStoppedBeforeHoldKept && trace != nullptr) trace->keep();
  return opened;
}

}  // namespace

std::expected<void, std::string> fill_run(App& app, PullPick pick, std::optional<RefillItem> refill) {
  const bool hand_off = pick.mode == kPickModeHandoff;
  if (!app.pool) return std::unexpected(std::string("no engine pool"));
  const std::optional<std::filesystem::path> shots = shots_dir(pick.pick_id);
  if (!shots) return drop_pick_with_bad_id(app, pick);

  const std::optional<unsigned> slot = claim_fill_slot(app, pick, hand_off);
  if (!slot) return {};

  const ResumeChoice resume = choose_resume(app, pick);
  if (!resume.any()) return park_resume_missing(app, *slot, pick);
  app.state->lock()->resume_missing_streak = 0;

  PortalLookup lookup = run_lookup(app, pick);
  HeldLogin login(std::move(lookup.login));
  if (lookup.kind == PortalLookup::Kind::NoAnswer) return park_portal_locked(app, *slot, pick);

  // The pick leaves the queue at the end of the engine phase: from here until the fill ends, its park is
  // kept in case the worker stops. A refill's hold is the backend's to settle. The fill starts only once
  // that park is on disk; until then the pick stays queued (and kept) for a later pass.
  std::optional<FillParkTrace> trace;
  if (!refill) {
    // Read before the park is written: no file is written under the state lock.
    const std::optional<std::string> account = app.state->lock()->config.account_id;
    trace.emplace(pick, kWorkerStoppedBeforeHeld, account);
    if (!fill_park_kept(*trace, pick)) {
      release_slot_pick(app, *slot, pick.pick_id);
      return {};
    }
  }

  const std::int64_t hold_seconds = show_fill_started(app, pick, hand_off);
  std::expected<RunOutcome, std::string> result =
      run_engine_phase(app, *slot, pick, hand_off, *shots, resume, hold_seconds, login);
  const bool still_ours = end_engine_phase(app, pick, hand_off, refill);
  unkeep_queued_pick(pick.pick_id);  // out of the queue: whatever the fill ends in now settles the pick

  if (!result) return on_engine_failed(app, *slot, pick, refill.has_value(), result.error());
  return act_on_outcome(app, *slot, pick, std::move(*result), std::move(refill), still_ours,
                        trace ? &*trace : nullptr);
}

}  // namespace sorvin
