#include "worker/pull_follow_ups.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "lockbox/lock_key.hpp"
#include "lockbox/round.hpp"
#include "portal/host_maps.hpp"
#include "state/app.hpp"
#include "worker/device_token.hpp"
#include "worker/resume_sync.hpp"
#include "worker/workshop_tasks.hpp"

namespace sorvin {
namespace {

// Runs its step when it goes out of scope, so a task's flag is cleared even when the work itself failed.
template <class F>
class OnExit {
 public:
  explicit OnExit(F f) : f_(std::move(f)) {}
  OnExit(const OnExit&) = delete;
  OnExit& operator=(const OnExit&) = delete;
  ~OnExit() { f_(); }

 private:
  F f_;
};

}  // namespace

PullFollowUps landed_follow_ups() {
  PullFollowUps steps;
  steps.resume_transfers = [](App& app, AppState& state, const KitFiles& kit_files) {
    spawn_resume_transfers(app, state, kit_files);
  };
  steps.prune = [](App& app, std::int64_t now) { prune_previous_secrets(now, app.keychain); };
  steps.lockbox_sync = [](App& app) {
    if (lockbox_sync(app) == LockboxRoundEnd::device_token_refused) {
      on_device_token_rejected(app, refused_by::kRegister);
    }
  };
  steps.lock_key = [](App& app) { ensure_lock_key(app); };
  steps.workshop = [](App& app, const WorkshopPaths& paths, const std::string&, const WorkshopTask& task) {
    run_workshop_task(app, paths.interpreter, paths.extract_text_script, paths.apply_docx_script, task);
  };
  return steps;
}

KitFiles look_up_kit_files(const PullFollowUps& steps) {
  if (!steps.resume_transfers) return {};
  return kit_files_by_sha256();
}

void start_resume_transfers(App& app, AppState& state, const PullFollowUps& steps,
                            const KitFiles& kit_files) {
  if (steps.resume_transfers) steps.resume_transfers(app, state, kit_files);

  const SteadyTime now = app.clock.steady_now();
  std::erase_if(state.handoff_opened, [&](const auto& entry) {
    const bool holds_slot = std::any_of(state.handoff_slots.begin(), state.handoff_slots.end(),
                                        [&](const HandoffSlot& s) { return s.pick_id == entry.first; });
    return !holds_slot && now >= entry.second && now - entry.second >= kHandoffRecency;
  });
}

void start_pull_tasks(App& app, AppState& state, const PullFollowUps& steps, const WorkshopPaths& paths,
                      const PullResponse& reply, std::int64_t& last_prune_at) {
  // A pick in the queue is no longer parked: its requeue was made. Should it park again for want of a
  // resume, it must be asked for again once one is added.
  for (const QueuedPick& queued : state.pick_queue) state.resume_requeue_asked.erase(queued.pick.pick_id);

  if (steps.workshop) {
    for (const WorkshopTask& task : reply.tasks) {
      if (!state.workshops_running.insert(task.workshop_id).second) continue;
      // The id is freed here and only here: once the run has ended, or at once when it never started.
      const bool started =
          app.spawner.spawn("workshop", [&app, paths, task, run = steps.workshop](std::stop_token) {
            OnExit done([&] { app.state->lock()->workshops_running.erase(task.workshop_id); });
            run(app, paths, task.workshop_id, task);
          });
      if (!started) state.workshops_running.erase(task.workshop_id);
    }
  }

  const std::int64_t now = unix_seconds(app.clock.utc_now());
  if (steps.prune && now - last_prune_at >= kPruneEverySeconds) {
    last_prune_at = now;
    app.spawner.spawn("prune-secrets", [&app, now, run = steps.prune](std::stop_token) { run(app, now); });
  }

  if (steps.lockbox_sync && reply.lockbox_pending != 0 && !state.lockbox_sync_running) {
    state.lockbox_sync_running = true;
    app.spawner.spawn("lockbox-sync", [&app, run = steps.lockbox_sync](std::stop_token) {
      OnExit done([&] { app.state->lock()->lockbox_sync_running = false; });
      run(app);
    });
  }

  // A pull that was on its way when the computer was unpaired can land after it: no key for an ended pairing.
  const Config& config = state.config;
  if (steps.lock_key && state.paired() && config.device_id &&
      config.lockbox_key_device_id != config.device_id && !state.lock_key_running) {
    state.lock_key_running = true;
    app.spawner.spawn("lock-key", [&app, run = steps.lock_key](std::stop_token) {
      OnExit done([&] { app.state->lock()->lock_key_running = false; });
      run(app);
    });
  }
}

}  // namespace sorvin
