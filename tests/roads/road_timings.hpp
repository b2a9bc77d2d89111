// The periods and the HTTP client of the road tests, shared by the in-process fixture and the road worker
// program the kill road starts as a child.
#pragma once

#include <algorithm>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "api/http.hpp"
#include "common/timings.hpp"

namespace sorvin::test {

using namespace std::chrono_literals;

// Periods short enough that the roads take seconds; engine budgets stay safety nets.
inline Timings road_timings() {
  Timings t;
  t.keychain_read_deadline = 5s;
  t.keychain_delete_deadline = 2s;
  t.keychain_write_deadline = 2s;
  t.shutdown_state_lock_wait = 5s;
  t.shutdown_pool_lock_wait = 20s;
  t.shutdown_engines_deadline = 5s;
  t.shutdown_kill_wait = 2s;
  t.shutdown_watchdog = 120s;  // the test ends first; the watchdog is stopped with the runtime
  t.engine_ready_wait = 30s;
  t.engine_ping_budget = 30s;
  t.engine_hold_budget = 60s;
  t.engine_submit_budget = 60s;
  t.engine_abandon_budget = 30s;
  t.engine_heartbeat_budget = 30s;
  t.revision_query_deadline = 30s;
  t.hold_decision_idle = 50ms;
  t.hold_decision_retry = 50ms;
  t.hold_decision_decided_pause = 50ms;
  t.hold_decision_min_gap = 20ms;
  t.fill_resume_wait = 2s;
  t.fill_resume_check = 20ms;
  t.pending_receipt_retry = 50ms;
  t.api_connect_timeout = 5s;
  t.api_request_timeout = 20s;
  t.heartbeat_period = 100ms;
  t.token_reverify_delay = 50ms;
  t.ack_period = 20ms;
  t.pull_idle_wait = 50ms;
  t.pull_full_wait = 50ms;
  t.pull_failure_step = 20ms;
  t.pull_failure_steps = 2;
  t.needs_you_tick = 50ms;
  t.needs_you_refresh_every = 100ms;
  t.handoff_pass_wait = 50ms;
  t.job_pass_wait = 50ms;
  return t;
}

// The HTTP client of the roads: retries keep their count; their back-off waits are cut short.
inline std::function<std::expected<std::shared_ptr<const HttpClient>, std::string>(const Timings&)>
road_http_client(std::string authorities = {}) {
  return [authorities](const Timings& t) -> std::expected<std::shared_ptr<const HttpClient>, std::string> {
    return std::make_shared<const HttpClient>(
        t,
        [](std::chrono::milliseconds d) {
          std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(d, 20ms));
          return true;
        },
        authorities);
  };
}

}  // namespace sorvin::test
