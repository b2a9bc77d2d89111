#include "worker/relays.hpp"

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "common/text.hpp"
#include "config/data_dir.hpp"
#include "logging/log.hpp"

namespace sorvin {

void relay_wall_code(AppState& state, const Decision& decision) {
  if (!decision.wall_code || !decision.wall_code->usable()) return;
  auto held = state.held_picks.find(decision.pick_id);
  if (held == state.held_picks.end() || !held->second.code_expires_at) {
    log::warn(kWorkerLogTarget, "a relayed code arrived for a hold that is not waiting on one; discarded");
    return;
  }
  if (held->second.refused_code == decision.wall_code->code) return;  // the page refused it already
  std::erase_if(state.wall_codes, [&](const RelayedCode& c) { return c.hold_id == decision.hold_id; });
  state.wall_codes.push_back(RelayedCode{decision.pick_id, decision.hold_id, decision.wall_code->code});
  log::info(kWorkerLogTarget, "a code arrived from the phone for a held wall");
}

namespace {

// The Workday edits saved with the backend, by data directory and hold id. The form filled again from the
// saved answer is a new held form with none applied yet, while the backend may go on relaying them.
struct SavedWorkdayEdits {
  std::mutex mu;
  std::map<std::filesystem::path, std::map<std::string, std::set<std::string>, std::less<>>> ids;
};
SavedWorkdayEdits& saved_workday_edits() {
  static SavedWorkdayEdits saved;
  return saved;
}

}  // namespace

void note_saved_workday_edits(std::string_view hold_id, const std::vector<EditRelay>& edits) {
  SavedWorkdayEdits& saved = saved_workday_edits();
  std::lock_guard lock(saved.mu);
  auto& ids = saved.ids[data_dir()][std::string(hold_id)];
  for (const auto& e : edits) ids.insert(e.edit_id);
}

std::vector<EditRelay> edits_not_applied(const std::vector<EditRelay>& edits, const HeldPick& held) {
  std::set<std::string> saved_ids;
  {
    SavedWorkdayEdits& saved = saved_workday_edits();
    std::lock_guard lock(saved.mu);
    const auto dir = saved.ids.find(data_dir());
    if (dir != saved.ids.end()) {
      if (auto hold = dir->second.find(held.hold_id); hold != dir->second.end()) saved_ids = hold->second;
    }
  }
  std::vector<EditRelay> kept;
  for (const auto& e : edits) {
    if (!held.applied_edit_ids.contains(e.edit_id) && !saved_ids.contains(e.edit_id)) kept.push_back(e);
  }
  return kept;
}

void drop_queued_edits(AppState& state, std::string_view hold_id) {
  std::erase_if(state.pending_edits, [&](const RelayedEdits& e) { return e.hold_id == hold_id; });
}

void relay_edits(AppState& state, const Decision& decision) {
  if (!decision.edits || !decision.edits->usable()) return;
  auto held = state.held_picks.find(decision.pick_id);
  if (held == state.held_picks.end()) return;
  if (held->second.applying_edits) return;
  // A form waiting on a code has been sent: edits can no longer reach it, and queued they would be relayed
  // and dropped again on every poll.
  if (held->second.code_expires_at) return;
  std::vector<EditRelay> kept = edits_not_applied(decision.edits->edits, held->second);
  drop_queued_edits(state, decision.hold_id);
  if (kept.empty()) return;
  state.pending_edits.push_back(RelayedEdits{decision.pick_id, decision.hold_id, std::move(kept)});
}

std::optional<TakenEdits> take_queued_edits(AppState& state) {
  if (state.pending_edits.empty()) return std::nullopt;
  TakenEdits taken{std::move(state.pending_edits.front()), std::nullopt};
  state.pending_edits.pop_front();
  auto it = state.held_picks.find(taken.relay.pick_id);
  if (it == state.held_picks.end()) return taken;
  HeldPick& held = it->second;
  if (!held.code_expires_at && !ascii_iequal(held.pick.job.ats, "workday")) held.applying_edits = true;
  taken.held = held;
  return taken;
}

}  // namespace sorvin
