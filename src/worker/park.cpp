#include "worker/park.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>

#include "api/client.hpp"
#include "api/holds.hpp"
#include "api/reply.hpp"
#include "common/text.hpp"
#include "logging/log.hpp"
#include "logging/worker_log_target.hpp"
#include "portal/host.hpp"
#include "portal/host_maps.hpp"
#include "worker/ack_loop.hpp"
#include "worker/activity.hpp"
#include "worker/fill_run.hpp"
#include "worker/kept_list.hpp"
#include "worker/pick_waits.hpp"
#include "worker/receipt.hpp"
#include "worker/shots.hpp"

namespace sorvin {

namespace {

bool is_workday_ats(std::string_view ats) {
  return ascii_iequal(ats, "workday");
}

// Everything the worker keeps in memory about a pick that the backend now owns.
void forget_parked_pick(AppState& state, const std::string& pick_id) {
  state.held_picks.erase(pick_id);
  std::erase_if(state.refills, [&](const RefillItem& r) { return r.pick.pick_id == pick_id; });
  std::erase_if(state.hold_closes, [&](const HoldClose& c) { return c.held.pick.pick_id == pick_id; });
  std::erase_if(state.pick_queue, [&](const QueuedPick& q) { return q.pick.pick_id == pick_id; });
}

constexpr std::string_view kParkEndpoint = "worker-hold/park";

// The park a fill keeps as its engine phase begins says the worker stopped before the form was held; a
// receipt kept since (the submit stage began) replaces it, and only a kill comes between the two writes.
bool fill_trace(const ParkInfo& info) {
  return info.blocked_reason == kWorkerStoppedBeforeHeld;
}

KeptList& kept_parks() {
  static KeptList list("pending_parks.json", "kept parks");
  return list;
}
// Picks a fill or a send is working on now (counted: a fill's send nests in its trace), guarded by the
// list's lock; retry passes leave their kept parks alone.
std::map<std::string, int>& parks_in_use() {
  static std::map<std::string, int> picks;
  return picks;
}
void mark_in_use(const std::string& pick_id) {
  std::lock_guard lock(kept_parks().mutex());
  ++parks_in_use()[pick_id];
}
void unmark_in_use(const std::string& pick_id) {
  std::lock_guard lock(kept_parks().mutex());
  auto it = parks_in_use().find(pick_id);
  if (it != parks_in_use().end() && --it->second <= 0) parks_in_use().erase(it);
}
// The kept parks held back for another account, so that each wait is said once.
PickWaits& parks_of_another_account() {
  static PickWaits picks;
  return picks;
}
void drop_kept(const std::string& pick_id, const std::string& key) {
  kept_parks().remove_if(
      [&](const KeptEntry& e) { return e.pick.pick_id == pick_id && kept_key(e.body) == key; });
}

ParkRequest park_request_of(const ParkInfo& info, const PullPick& pick) {
  return ParkRequest{pick.pick_id, info.park_reason, info, park_portal_host(info, pick.job)};
}

// Keeps the park as the pick's one kept park; returns its key, or none when the file could not be written.
std::optional<std::string> keep_park(const ParkInfo& info, const PullPick& pick,
                                     const std::optional<std::string>& account) {
  std::string key = new_idempotency_key();
  if (!kept_parks().put(KeptEntry{pick, park_request_json(park_request_of(info, pick), key), account}, true))
    return std::nullopt;
  return key;
}

// Sends the park's `body` (a kept one exactly as it was kept) and, when accepted, does the bookkeeping. The
// value says whether the pick left the other kept files: until it has, its kept park stays, to settle it at
// the next start.
std::expected<bool, std::string> send_park(const ParkInfo& info, SharedState& state, const PullPick& pick,
                                           const Clock& clock, const Json& body) {
  const BackendClient client = copy_backend_client(state);
  const ParkRequest request = park_request_of(info, pick);
  if (auto sent = send_with_retry<NoReply>(client, kParkEndpoint, body, true); !sent) {
    return std::unexpected(fmt::format("park refused: {}", sent.error().code()));
  }

  if (request.portal_host) record_lockbox_wall(*request.portal_host, clock.utc_now());
  if (info.blocked_reason) {
    log::warn(kWorkerLogTarget, "parked {} as {}: {}", pick.job.company, info.park_reason,
              *info.blocked_reason);
  }
  retain_parked_shots(pick.pick_id);

  ParkRow row = park_row(info, pick.job.company);
  {
    auto guard = state.lock();
    guard->finished_count += 1;
    forget_parked_pick(*guard, pick.pick_id);
    push_log_row(*guard, std::move(row.text), row.mark, clock.utc_now());
  }
  // And on disk, after the lock and before the kept park goes (the caller drops it after this).
  return forget_settled_pick(pick.pick_id);
}

}  // namespace

ParkRow park_row(const ParkInfo& info, std::string_view company) {
  const std::string_view reason = info.park_reason;
  if (reason == kNeedsAnswerPark) {
    if (info.extra_questions.empty()) return {pick_phrase("Asked you", company), LogMark::asked};
    return {pick_phrase(fmt::format("Asked you {} questions", info.extra_questions.size() + 1), company),
            LogMark::asked};
  }
  if (reason == kResumeMissingPark) {
    return {pick_phrase("No resume on this computer yet. Add one in the Sorvin app.", company),
            LogMark::skipped};
  }
  if (reason == kEmailCodeWallPark) return {pick_phrase("Paused for code", company), LogMark::code};
  return {pick_phrase("Skipped, not guessed", company), LogMark::skipped};
}

std::optional<std::string> park_portal_host(const ParkInfo& info, const PullJob& job) {
  if (info.park_reason != kAccountWallPark || !is_workday_ats(job.ats)) return std::nullopt;
  return workday_host(job.url);
}

std::expected<void, std::string> park_pick(const ParkInfo& info, SharedState& state, const PullPick& pick,
                                           const Clock& clock) {
  auto sent = send_park(info, state, pick, clock,
                        park_request_json(park_request_of(info, pick), new_idempotency_key()));
  if (!sent) return std::unexpected(std::move(sent.error()));
  return {};
}

std::expected<void, std::string> park_pick_kept(const ParkInfo& info, SharedState& state,
                                                const PullPick& pick, const Clock& clock) {
  // A park that cannot be kept (a full disk) is sent all the same: taken, it settles the pick as well. The
  // account is read first: the park is written with the state lock let go.
  const std::optional<std::string> account = state.lock()->config.account_id;
  const std::optional<std::string> kept = keep_park(info, pick, account);
  const std::string key = kept.value_or(new_idempotency_key());
  mark_in_use(pick.pick_id);
  auto parked = send_park(info, state, pick, clock, park_request_json(park_request_of(info, pick), key));
  if (kept && parked && *parked) drop_kept(pick.pick_id, key);
  unmark_in_use(pick.pick_id);
  if (!parked) {
    if (kept) {
      log::warn(kWorkerLogTarget, "the park of {} is kept and sent again later: {}", pick.job.company,
                parked.error());
    } else {
      log::error(kWorkerLogTarget, "the park of {} could neither be kept nor sent: {}", pick.job.company,
                 parked.error());
    }
    return std::unexpected(std::move(parked.error()));
  }
  return {};
}

bool park_engine_error(SharedState& state, const PullPick& pick, std::string_view detail,
                       const Clock& clock) {
  ParkInfo info;
  info.park_reason = std::string(kEngineErrorPark);
  info.blocked_reason = std::string(detail);
  // The shutdown ends every engine, those in the middle of a job too: the park is kept and sent after the
  // next start, so the acknowledged pick is neither lost nor filled twice.
  if (state.lock()->shutting_down) {
    const std::optional<std::string> account = state.lock()->config.account_id;
    if (!keep_park(info, pick, account)) return false;
    log::info(kWorkerLogTarget, "shutting down: {} is kept to be parked after the next start",
              pick.job.company);
    return true;
  }
  if (auto parked = park_pick_kept(info, state, pick, clock); !parked) {
    log::warn(kWorkerLogTarget, "could not park {} after it stopped: {}", pick.job.company, parked.error());
    return picks_with_kept_parks().contains(pick.pick_id);
  }
  return true;
}

std::filesystem::path kept_parks_path() {
  return kept_parks().path();
}

TextSet picks_with_kept_parks() {
  TextSet out;
  for (const KeptEntry& kept : kept_parks().load()) out.insert(kept.pick.pick_id);
  out.merge(kept_parks().picks_set_aside());
  return out;
}

TextSet picks_parked_for_good() {
  TextSet out;
  for (const KeptEntry& kept : kept_parks().load()) {
    auto info = read_park_info(kept.body);
    if (info && !fill_trace(*info)) out.insert(kept.pick.pick_id);
  }
  return out;
}

std::vector<NeedsYouRow> kept_park_rows() {
  std::vector<KeptEntry> list;
  {
    std::lock_guard lock(kept_parks().mutex());
    list = kept_parks().load_locked();
    std::erase_if(list, [](const KeptEntry& e) { return parks_in_use().contains(e.pick.pick_id); });
  }
  std::vector<NeedsYouRow> rows;
  rows.reserve(list.size());
  for (const KeptEntry& kept : list) {
    NeedsYouRow row;
    row.pick_id = kept.pick.pick_id;
    row.company = kept.pick.job.company;
    row.title = kept.pick.job.title;
    row.url = kept.pick.job.url;
    row.ats = kept.pick.job.ats;
    rows.push_back(std::move(row));
  }
  return rows;
}

void retry_kept_parks(SharedState& state, const Clock& clock) {
  const std::optional<std::string> account = state.lock()->config.account_id;
  std::vector<KeptEntry> list;
  {
    std::lock_guard lock(kept_parks().mutex());
    list = kept_parks().load_locked();
    std::erase_if(list, [](const KeptEntry& e) { return parks_in_use().contains(e.pick.pick_id); });
    // A park goes only to the account that pulled its pick: under another pairing it waits.
    std::erase_if(list, [&](const KeptEntry& e) {
      return waits_for_its_account(e, account, parks_of_another_account(), "the kept park of");
    });
    for (const auto& e : list) ++parks_in_use()[e.pick.pick_id];
  }
  for (const KeptEntry& kept : list) {
    const std::string key = kept_key(kept.body);
    if (auto info = read_park_info(kept.body)) {
      if (fill_trace(*info) && submit_went_out(kept.pick.pick_id)) {
        log::info(kWorkerLogTarget, "the kept park of {} is dropped: its form was submitted since",
                  kept.pick.job.company);
        drop_kept(kept.pick.pick_id, key);
      } else if (auto parked = send_park(*info, state, kept.pick, clock, kept.body)) {
        log::info(kWorkerLogTarget, "the kept park of {} was taken", kept.pick.job.company);
        if (*parked) drop_kept(kept.pick.pick_id, key);
      } else {
        log::warn(kWorkerLogTarget, "the kept park of {} is still not taken: {}", kept.pick.job.company,
                  parked.error());
      }
    } else {
      log::warn(kWorkerLogTarget, "a kept park of {} could not be read: {}", kept.pick.job.company,
                info.error().message);
    }
    unmark_in_use(kept.pick.pick_id);
  }
}

FillParkTrace::FillParkTrace(const PullPick& pick, std::string_view detail,
                             const std::optional<std::string>& account)
    : pick_id_(pick.pick_id) {
  ParkInfo info;
  info.park_reason = std::string(kEngineErrorPark);
  info.blocked_reason = std::string(detail);
  mark_in_use(pick_id_);
  key_ = keep_park(info, pick, account).value_or(std::string());
}

FillParkTrace::~FillParkTrace() {
  settle();
  unmark_in_use(pick_id_);
}

void FillParkTrace::settle() {
  if (std::exchange(settled_, true) || key_.empty()) return;
  drop_kept(pick_id_, key_);  // a park kept since (with its own key) stays
}

void FillParkTrace::keep() {
  settled_ = true;
}

void record_lockbox_wall(std::string_view host, SysTime now) {
  std::lock_guard lock(map_files_lock());
  HostMap map = load_int_map(kLockboxWallsFile);
  map[std::string(host)] = unix_seconds(now);
  if (auto saved = save_int_map(kLockboxWallsFile, map); !saved) {
    log::warn(kWorkerLogTarget, "could not persist {}: {}", kLockboxWallsFile, saved.error().message);
  }
}

}  // namespace sorvin
