/*
 * Turns engine failures into log lines and notices for the person. A kill raises the crash notice
 * only if the engine had already died, and fill_run.cpp raises the same notice when claiming a
 * slot turns up a crash marker. An error the engine itself answers with leaves the engine running
 * here.
 */
#include "worker/engine_failure.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "logging/log.hpp"
#include "logging/worker_log_target.hpp"

namespace sorvin {

void kill_slot_and_report(SharedState& state, SharedSidecarPool& pool, unsigned slot, const Clock& clock) {
  // Outlives the block so the pool lock is released before notice_engine_crash takes the state
  // lock.
  bool crashed = false;
  {
    PoolGuard lock = lock_pool(pool);
    crashed = kill_slot(pool.pool, slot);
  }
  if (crashed) notice_engine_crash(state, clock);
}

void notice_engine_crash(SharedState& state, const Clock& clock) {
  auto guard = state.lock();
  raise_notice(guard->notices, clock.utc_now(), NoticeKind::sidecar_crash, NoticeSeverity::needs_you,
               std::string(kSidecarCrashTitle), std::string(kSidecarCrashDetail), std::nullopt, std::nullopt);
}

void report_engine_error(SharedState& state, SharedSidecarPool& pool, const PullPick& pick,
                         const RunOutcome& outcome, unsigned slot, const Clock& clock) {
  std::vector<std::string> lines;
  {
    PoolGuard lock = lock_pool(pool);
    // The range check must come first, as it guards the index.
    if (slot < pool.pool.slots.size() && pool.pool.slots[slot].sidecar) {
      lines = pool.pool.slots[slot].sidecar->stderr_tail();
    }
  }
  // Passed as an argument, so braces in the JSON or stderr are not read as format fields.
  log::warn(kWorkerLogTarget, "{}", stderr_tail_text(pick.job.company, outcome.engine, lines));
  auto guard = state.lock();
  raise_notice(guard->notices, clock.utc_now(), NoticeKind::engine_error_stopped, NoticeSeverity::info,
               std::string(kEngineErrorStoppedTitle),
               fmt::format("Sorvin will try again. ({})", pick.job.company), NoticeLink{pick.pick_id},
               std::nullopt);
}

std::string stderr_tail_text(std::string_view company, const Json& engine,
                             const std::vector<std::string>& lines) {
  // Lines "a" and "b" give "a | b", keeping the tail on one log line.
  const std::string tail =
      lines.empty() ? std::string("(no stderr captured)") : fmt::format("{}", fmt::join(lines, " | "));
  return fmt::format("engine_error for {}: engine said {}; stderr tail: {}", company, dump_json(engine),
                     tail);
}

}  // namespace sorvin
