/*
 * Keeps this worker and the backend in step: a cycle sends a summary of the shared state and
 * applies the commands that come back. The state is read under one short lock, the request runs on
 * a copied client without it, and the result is written under a second lock, so the state may have
 * changed in between. Refills are only collected under that lock and run after it is released.
 */
#include "worker/heartbeat.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/client.hpp"
#include "api/device.hpp"
#include "api/errors.hpp"
#include "logging/log.hpp"
#include "state/app.hpp"
#include "worker/device_token.hpp"
#include "worker/expired_holds.hpp"
#include "worker/loop_runner.hpp"
#include "worker/reachability.hpp"
#include "worker/server_settings.hpp"

namespace sorvin {
namespace {

constexpr std::string_view kSetPaused = "set_paused";
constexpr std::string_view kRefillHold = "refill_hold";

struct RefillAsked {
  std::string hold_id;
  std::string pick_id;
  std::uint64_t refill_count = 0;
};

}  // namespace

void heartbeat_cycle(App& app, std::stop_token stop) {
  std::optional<BackendClient> client;
  HeartbeatSummary summary;
  {
    StateGuard state = app.state->lock();
    if (!state->paired()) return;
    summary = heartbeat_summary(*state);
    client.emplace(state->client);
  }
  auto reply =
      post_heartbeat(*client, summary.state, summary.queue_depth, summary.held_count, summary.error_code);

  // A failed request applies no commands. Only an unreachable backend sets offline; another error
  // that is not a token refusal leaves the flag as it was.
  if (!reply) {
    if (reply.error().device_token_refused()) {
      on_device_token_rejected(app, refused_by::kHeartbeat, stop);
    } else if (reply.error().is_unreachable()) {
      StateGuard state = app.state->lock();
      state->offline = true;
      mark_unreachable(*state, app.clock);
    }
    return;
  }

  std::vector<RefillAsked> refills;
  {
    StateGuard state = app.state->lock();
    state->offline = false;
    mark_reachable(*state, app.clock);
    for (const WorkerCommand& command : reply->commands) {
      // A set_paused without a value matches neither branch and is skipped. With several in one
      // reply, the last one wins.
      if (command.type == kSetPaused && command.paused) {
        if (*command.paused != state->paused)
          log::info(kWorkerLogTarget, "server set paused={}", *command.paused);
        state->paused = *command.paused;
      } else if (command.type == kRefillHold && command.hold_id && command.pick_id) {
        refills.push_back(RefillAsked{*command.hold_id, *command.pick_id, command.refill_count.value_or(0)});
      }
    }
  }
  // Runs in reply order once the whole reply is applied, so a pause sent along with a refill is
  // already in place.
  for (const RefillAsked& r : refills) recover_expired_hold(app, r.hold_id, r.pick_id, r.refill_count);
}

void heartbeat_task(App& app, std::stop_token stop) {
  pull_config(app);
  run_loop(*app.state,
           // Unpaired there is nothing to send: the loop sleeps until a pairing.
           LoopPlan{unless_idle(
                        *app.state, app.clock,
                        [](const AppState& s) -> std::optional<SteadyTime> {
                          // No value means not idle, so the heartbeat period paces the loop.
                          if (s.paired()) return std::nullopt;
                          return kNoDeadline;
                        },
                        every(app.clock, app.timings.heartbeat_period)),
                    [&app](std::stop_token s) { heartbeat_cycle(app, std::move(s)); }, true, LoopEnd::never},
           stop);
}

}  // namespace sorvin
