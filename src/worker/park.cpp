#include "worker/park.hpp"

#include <algorithm>
#include <mutex>

#include "api/holds.hpp"
#include "common/text.hpp"
#include "config/host_maps.hpp"
#include "crashlog/log.hpp"
#include "hold_cache/held_picks.hpp"
#include "portal/host.hpp"
#include "worker/activity.hpp"
#include "worker/log_target.hpp"
#include "worker/shots.hpp"

namespace sorvin {

namespace {

bool is_workday_ats(std::string_view ats) {
  return ascii_iequal(ats, "workday");
}

// Everything the worker keeps about a pick that the backend now owns.
void forget_parked_pick(AppState& state, const std::string& pick_id) {
  if (auto it = state.held_picks.find(pick_id); it != state.held_picks.end()) {
    const std::string hold_id = it->second.hold_id;
    state.held_picks.erase(it);
    forget_held_pick(hold_id);
  }
  std::erase_if(state.refills, [&](const RefillItem& r) { return r.pick.pick_id == pick_id; });
  std::erase_if(state.hold_closes, [&](const HoldClose& c) { return c.held.pick.pick_id == pick_id; });
  std::erase_if(state.pick_queue, [&](const QueuedPick& q) { return q.pick.pick_id == pick_id; });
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
  const BackendClient client = copy_backend_client(state);
  const std::optional<std::string> portal_host = park_portal_host(info, pick.job);
  ParkRequest request{pick.pick_id, info.park_reason, info, portal_host};
  if (auto sent = post_park(client, request); !sent) {
    return std::unexpected(fmt::format("park refused: {}", sent.error().code()));
  }

  if (portal_host) record_lockbox_wall(*portal_host, clock.utc_now());
  if (info.blocked_reason) {
    log::warn(kWorkerLogTarget, "parked {} as {}: {}", pick.job.company, info.park_reason,
              *info.blocked_reason);
  }
  retain_parked_shots(pick.pick_id);

  ParkRow row = park_row(info, pick.job.company);
  auto guard = state.lock();
  guard->finished_count += 1;
  forget_parked_pick(*guard, pick.pick_id);
  push_log_row(*guard, std::move(row.text), row.mark, clock.utc_now());
  return {};
}

void park_engine_error(SharedState& state, const PullPick& pick, std::string_view detail,
                       const Clock& clock) {
  // The shutdown ends every engine, those in the middle of a job too: that is not the job's failure, and the
  // backend hands the pick out again after the next start.
  if (state.lock()->shutting_down) {
    log::info(kWorkerLogTarget, "shutting down: {} is left to the next start, not parked", pick.job.company);
    return;
  }
  ParkInfo info;
  info.park_reason = std::string(kEngineErrorPark);
  info.blocked_reason = std::string(detail);
  if (auto parked = park_pick(info, state, pick, clock); !parked) {
    log::warn(kWorkerLogTarget, "could not park {} after it stopped: {}", pick.job.company, parked.error());
  }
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
