#include "worker/ack_loop.hpp"

#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "api/client.hpp"
#include "api/picks.hpp"
#include "crashlog/log.hpp"
#include "state/app.hpp"
#include "worker/loop_runner.hpp"
#include "worker/reachability.hpp"

namespace sorvin {

std::uint64_t parse_ack_idle_seconds(std::optional<std::string_view> text) {
  if (!text) return kDefaultAckIdleSeconds;
  std::string_view digits = *text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return kDefaultAckIdleSeconds;
  std::uint64_t value = 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (char c : digits) {
    if (c < '0' || c > '9') return kDefaultAckIdleSeconds;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (value > (kMax - d) / 10) return kDefaultAckIdleSeconds;
    value = value * 10 + d;
  }
  return value;
}

std::uint64_t ack_idle_seconds() {
  const char* value = std::getenv(kAckIdleEnv);
  return parse_ack_idle_seconds(value ? std::optional<std::string_view>(value) : std::nullopt);
}

void ack_cycle(App& app) {
  std::vector<std::string> ids;
  std::optional<BackendClient> client;
  {
    StateGuard state = app.state->lock();
    const std::uint64_t idle = ack_idle_seconds();
    const SteadyTime now = app.clock.steady_now();
    for (const QueuedPick& entry : state->pick_queue) {
      if (entry.pick.mode == kPickModeHandoff || entry.acked) continue;
      // Whole seconds, compared as integers: a threshold near the 64-bit limit never overflows a sum.
      const auto age = now < entry.pulled_at
                           ? 0
                           : std::chrono::duration_cast<std::chrono::seconds>(now - entry.pulled_at).count();
      if (static_cast<std::uint64_t>(age) >= idle) ids.push_back(entry.pick.pick_id);
    }
    if (ids.empty()) return;
    client.emplace(state->client);
  }

  auto reply = post_ack(*client, ids);
  if (!reply) {
    log::warn(kWorkerLogTarget, "ack failed: {}", reply.error().code());
    return;
  }
  StateGuard state = app.state->lock();
  auto& queue = state->pick_queue;
  for (const std::string& id : reply->acked) {
    for (QueuedPick& entry : queue) {
      if (entry.pick.pick_id == id) {
        entry.acked = true;
        break;
      }
    }
  }
  std::size_t removed = 0;
  for (const std::string& id : reply->unknown) {
    removed += std::erase_if(
        queue, [&](const QueuedPick& e) { return e.pick.pick_id == id && e.pick.mode != kPickModeHandoff; });
  }
  if (removed > 0) log::info(kWorkerLogTarget, "{} picks were reclaimed by the server", removed);
}

void ack_loop(App& app, std::stop_token stop) {
  // Only queued picks are acknowledged: with none, the loop sleeps until the queue changes.
  auto idle = [](const AppState& s) -> std::optional<SteadyTime> {
    if (s.paired() && !s.pick_queue.empty()) return std::nullopt;
    return kNoDeadline;
  };
  run_loop(*app.state,
           LoopPlan{unless_idle(*app.state, app.clock, idle, every(app.clock, app.timings.ack_period)),
                    [&app](std::stop_token) { ack_cycle(app); }, false, LoopEnd::never},
           stop);
}

}  // namespace sorvin
