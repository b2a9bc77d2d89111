// The background work a successful pull starts while it still holds the state lock: resume uploads and
// downloads, the pruning of recent hand-offs, workshop tasks, the hourly clean-up of kept passwords, the
// lockbox sync and the lock-key task. Nothing here is awaited. Each kind runs at most once at a time (per
// resume id, per workshop id): its flag or set entry is tested and set in the same lock hold that starts
// it, and the task clears it under the lock when it ends, however it ended (a workshop id, and a resume id,
// also at once when no task could be started).
//
// The work itself belongs to the resume kit and the lockbox. `PullFollowUps` holds one blocking step per
// kind; a step that is not set is not started (and no flag is set), so a kind joins simply by setting it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "api/picks.hpp"
#include "state/app_state.hpp"
#include "worker/kit_folder.hpp"

namespace sorvin {

class App;

// The engine's interpreter and workshop scripts, handed on to workshop tasks.
struct WorkshopPaths {
  std::filesystem::path interpreter;
  std::filesystem::path extract_text_script;
  std::filesystem::path apply_docx_script;
};

struct PullFollowUps {
  // Starts the resume uploads and downloads the kit needs, at most one per resume id; runs under the
  // caller's lock (the resume kit's selection), with the kit folder's files read before the lock was taken.
  std::function<void(App&, AppState&, const KitFiles&)> resume_transfers;
  std::function<void(App&, const WorkshopPaths&, const std::string& workshop_id, const WorkshopTask&)>
      workshop;
  std::function<void(App&)> lockbox_sync;
  std::function<void(App&)> lock_key;
  // Drops kept previous passwords older than a week; `now` in Unix seconds.
  std::function<void(App&, std::int64_t now)> prune;
};

// The steps that exist in this build.
PullFollowUps landed_follow_ups();

// A hand-off opened this recently is not pulled again.
inline constexpr std::chrono::seconds kHandoffRecency{120};
// The clean-up of kept passwords runs at most this often.
inline constexpr std::int64_t kPruneEverySeconds = 3600;

// What the resume transfers decide with: the kit folder's files (nothing when the step is not set). Reads
// and may hash files, so it runs before the caller takes the state lock.
KitFiles look_up_kit_files(const PullFollowUps& steps);

// Resume uploads and downloads, and the pruning of `handoff_opened`; after the kit was brought in step with
// the reply. `state` is the caller's locked state of `app`; `kit_files` came from `look_up_kit_files`. Ids
// of the kit's retries that left the kit are dropped by the transfer step itself.
void start_resume_transfers(App& app, AppState& state, const PullFollowUps& steps, const KitFiles& kit_files);

// Workshops, the hourly clean-up (`last_prune_at` is the loop's memory of its last run, Unix seconds), the
// lockbox sync and the lock key; after admission. Picks in the queue leave `resume_requeue_asked`.
void start_pull_tasks(App& app, AppState& state, const PullFollowUps& steps, const WorkshopPaths& paths,
                      const PullResponse& reply, std::int64_t& last_prune_at);

}  // namespace sorvin
