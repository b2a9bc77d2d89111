// The pull loop, the first step of every pick: it long-polls the backend's queue for as many picks as the
// worker may still take, queues the new ones, keeps the resume kit and the server clock in step, starts the
// follow-up work, and keeps the outage state (offline flag, server-trouble notice, standing error code)
// current. It never ends.
//
// pull_once is one cycle without its wait (what tests call); pull_wait the wait that follows; pull_loop the
// task the setup step starts. The state lock is taken at the start of a cycle, once for all the work on a
// reply, once for a failure, and once per step of the failure wait; never across the request or a wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <stop_token>

#include "common/clock.hpp"
#include "worker/pull_follow_ups.hpp"

namespace sorvin {

class App;

// The long poll's wait the server may hold a pull for, in seconds (0 right after a hand-off wake).
inline constexpr std::uint32_t kPullLongPollSeconds = 25;
// Server-side failures for this long raise the server-trouble notice.
inline constexpr std::chrono::seconds kServerTroubleNoticeAfter{60};
// Pulls that come back at once still start at least this far apart.
inline constexpr std::chrono::seconds kMinPullSpacing{1};

// What the loop keeps between cycles.
struct PullLoop {
  WorkshopPaths paths;
  PullFollowUps steps = landed_follow_ups();
  bool woken = false;              // the last wait was ended by `pull_wake`: the next poll waits 0 s
  std::int64_t last_prune_at = 0;  // Unix seconds of the last clean-up of kept passwords
};

enum class PullWait {
  idle,     // not paired or paused: a plain sleep
  spacing,  // a reply came: none, or what is left of the minimum spacing
  full,     // a reply came while full: a short wait a wake cuts short
  failure,  // the failure wait, cut short by the panel's retry
};

struct PullCycle {
  PullWait wait = PullWait::idle;
  SteadyTime started{};  // when the request went out
};

PullCycle pull_once(App& app, PullLoop& loop, std::stop_token stop = {});
void pull_wait(App& app, PullLoop& loop, const PullCycle& cycle, std::stop_token stop);
void pull_loop(App& app, PullLoop loop, std::stop_token stop);

}  // namespace sorvin
