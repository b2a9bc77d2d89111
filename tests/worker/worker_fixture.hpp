// Helpers shared by the worker's tests: a shared state around a given client, and a pick of a named job.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "api/http.hpp"
#include "app/app_state.hpp"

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

}  // namespace sorvin::testing_worker
