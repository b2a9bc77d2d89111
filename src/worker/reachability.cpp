/*
 * Folds repeated success and failure reports into one outage record in the shared state. The first
 * failure stamps a steady time, which measures the outage, and a wall time, which the notice
 * shows. Later failures only check its age, and the first success takes the record out, so further
 * successes return early.
 */
#include "worker/reachability.hpp"

#include <fmt/format.h>

#include <ctime>
#include <utility>

#include "config/notices.hpp"
#include "logging/log.hpp"

namespace sorvin {

void mark_unreachable(AppState& state, const Clock& clock) {
  // The shutdown cuts the loops' requests short: that is no outage.
  if (state.shutting_down) return;
  const SteadyTime now = clock.steady_now();
  if (!state.outage) {
    state.outage = OutageStart{now, clock.utc_now()};
    log::info(kWorkerLogTarget, "network: can't reach Sorvin (outage started)");
  }
  if (state.offline_notice_id) return;
  // No timer runs here: with failures at 0, 45 and 70 s, the notice goes up at 70 s.
  if (now - state.outage->since < kOutageNoticeAfter) return;
  const SysTime utc = clock.utc_now();
  raise_notice(state.notices, utc, NoticeKind::offline, NoticeSeverity::info,
               fmt::format("Can't reach Sorvin since {}.", clock_text(state.outage->since_at)),
               std::string("We'll keep trying. Jobs pick up again on their own."), std::nullopt,
               std::nullopt);
  // The newest notice is this outage's, whether just raised or an unresolved one the duplicate rule kept.
  if (!state.notices.empty()) {
    const Notice& newest = state.notices.front();
    // If the front notice doesn't match, the id stays empty and the next failure tries again.
    if (newest.kind == NoticeKind::offline && !newest.resolved_at) state.offline_notice_id = newest.id;
  }
}

void mark_reachable(AppState& state, const Clock& clock) {
  std::optional<OutageStart> outage = std::exchange(state.outage, std::nullopt);
  if (!outage) return;
  const auto elapsed = clock.steady_now() - outage->since;
  const long long seconds =
      elapsed.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
  log::info(kWorkerLogTarget, "network: reached Sorvin again after {} s", seconds);
  // Emptying the id lets the next outage raise its own notice.
  std::optional<std::string> notice_id = std::exchange(state.offline_notice_id, std::nullopt);
  if (!notice_id) return;
  const SysTime now = clock.utc_now();
  // A notice no longer in the list is simply not rewritten.
  for (Notice& notice : state.notices) {
    if (notice.id != *notice_id) continue;
    notice.title =
        fmt::format("Couldn't reach Sorvin from {} to {}.", clock_text(outage->since_at), clock_text(now));
    notice.detail = "Jobs picked up again on their own.";
    notice.resolved_at = now;
    break;
  }
  persist_notices(state.notices, now);
}

std::string clock_text(SysTime t) {
  const std::time_t seconds = static_cast<std::time_t>(unix_seconds(t));
  std::tm local{};
  if (localtime_r(&seconds, &local) == nullptr) return "?";
  // Hours 0 and 12 both show as 12, and 13 as 1: 00:05 gives "12:05 AM".
  const int hour = local.tm_hour % 12 == 0 ? 12 : local.tm_hour % 12;
  return fmt::format("{}:{:02} {}", hour, local.tm_min, local.tm_hour < 12 ? "AM" : "PM");
}

}  // namespace sorvin
