// Helpers shared by the worker's tests: a shared state around a given client, a pick of a named job, and an
// engine made to exit.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "api/http.hpp"
#include "sidecar/pool.hpp"
#include "sidecar/protocol.hpp"
#include "state/app_state.hpp"

namespace sorvin::testing_worker {

// A client no request reaches (a closed loopback port), for steps that make none.
inline BackendClient offline_client() {
  return BackendClient("http://127.0.0.1:9", std::nullopt, std::make_shared<HttpClient>(Timings{}));
}

inline std::shared_ptr<SharedState> make_state(BackendClient client = offline_client()) {
  return std::make_shared<SharedState>(std::in_place, default_config(), std::move(client), SteadyTime{});
}

inline PullPick make_pick(std::string pick_id, std::string company = "Acme", std::string ats = "greenhouse",
                          std::string url = "https://jobs.example.com/1") {
  PullPick pick;
  pick.pick_id = std::move(pick_id);
  pick.job.company = std::move(company);
  pick.job.title = "Engineer";
  pick.job.url = std::move(url);
  pick.job.ats = std::move(ats);
  return pick;
}

// Waits (for the event, bounded) until the slot's engine has exited after "quit".
inline void make_engine_exit(const SidecarPoolHandle& pool, unsigned slot) {
  using namespace std::chrono_literals;
  auto loan = loan_sidecar(pool, slot);
  ASSERT_TRUE(loan);
  [[maybe_unused]] auto r = engine_request(loan->sidecar(), real_clock(), EngineCommand::named("quit"), 5s);
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!loan->sidecar().try_wait() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(loan->sidecar().try_wait());
  give_back(std::move(*loan));
}

}  // namespace sorvin::testing_worker
