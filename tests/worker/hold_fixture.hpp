// Shared by the hold tests: an App in a temporary data directory whose client points at the in-process fake
// backend, held picks made in one line, and the log captured.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/http.hpp"
#include "fake_backend.hpp"
#include "hold_cache/held_picks.hpp"
#include "keychain/keychain.hpp"
#include "sidecar/pool.hpp"
#include "state/app.hpp"
#include "support/fake_credential_store.hpp"
#include "support/log_capture.hpp"
#include "support/recording_spawner.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_data_dir.hpp"
#include "worker_fixture.hpp"

namespace sorvin::test {

using testing_worker::make_pick;

// Where the hold tests' clock starts: 2027-01-15T08:00:00Z.
inline const SysTime kNow{std::chrono::seconds{1'800'000'000}};

// Stand-in engine scripts: one answer of `kind`, or one error with `code`.
inline fake::Json answer(const char* kind) {
  return fake::Json::array({{{"do", "answer"}, {"kind", kind}}});
}
inline fake::Json engine_error(const char* code) {
  return fake::Json::array({{{"do", "error"}, {"code", code}}});
}

inline HeldPick make_held(std::string pick_id, std::string hold_id, std::string company) {
  HeldPick h;
  h.pick = make_pick(std::move(pick_id), std::move(company));
  h.hold_id = std::move(hold_id);
  h.engine_hold_id = "engine-" + h.hold_id;
  h.expires_at = SysTime{std::chrono::seconds{1'800'000'600}};
  return h;
}

// The command lines a stand-in engine recorded to `record` (STANDIN_ENGINE_RECORD), in order.
inline std::vector<fake::Json> recorded_engine_commands(const std::filesystem::path& record) {
  std::vector<fake::Json> out;
  std::ifstream in(record);
  for (std::string line; std::getline(in, line);) {
    const fake::Json entry = fake::Json::parse(line, nullptr, false);
    if (!entry.is_object() || !entry.contains("line")) continue;
    const fake::Json command = fake::Json::parse(entry["line"].get<std::string>(), nullptr, false);
    if (command.is_object()) out.push_back(command);
  }
  return out;
}

// Those of them named `cmd`.
inline std::vector<fake::Json> recorded_engine_commands(const std::filesystem::path& record,
                                                        std::string_view cmd) {
  std::vector<fake::Json> out;
  for (auto& command : recorded_engine_commands(record)) {
    if (command.value("cmd", "") == cmd) out.push_back(std::move(command));
  }
  return out;
}

class HoldTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_ = fake::FakeBackend::start();
    ASSERT_NE(fake_, nullptr);
    make_app();
  }
  // A new App over the same data directory and backend, as after a restart of the worker.
  void make_app() {
    BackendClient client(
        fake_->url(), std::string("anon-key"),
        std::make_shared<HttpClient>(timings_, [](std::chrono::milliseconds) { return true; }));
    client.set_device_token(SecretString(std::string_view("sdt_test_token")));
    app_ = std::make_unique<App>(
        AppState(default_config(), std::move(client), SteadyTime{}), pool(), nullptr,
        AppServices{Keychain(std::make_shared<FakeCredentialStore>()), &spawner_, &clock_, timings_});
  }
  void TearDown() override {
    if (fake_) fake_->stop();
    logs_.expect_never_contains("sdt_test_token");
  }

  // The engine pool the App gets; none unless a test needs engines.
  virtual std::shared_ptr<PoolCell> pool() { return nullptr; }

  // Puts `held` into the shared state and held_picks.json, as an opened hold is.
  void hold(const HeldPick& held) {
    remember_held_pick(held.hold_id, held.pick);
    app_->state->lock()->held_picks[held.pick.pick_id] = held;
  }

  std::string path(std::string_view endpoint) const { return "/functions/v1/" + std::string(endpoint); }

  // The pick in engine slot `i`, and whether an engine runs there (for a test whose App has a pool).
  std::optional<std::string> slot_pick(unsigned i) {
    PoolGuard lock = lock_pool(*app_->pool);
    return app_->pool->pool.slots.at(i).pick;
  }
  bool engine_alive(unsigned i) {
    PoolGuard lock = lock_pool(*app_->pool);
    return app_->pool->pool.slots.at(i).sidecar != nullptr;
  }

  TempDataDir temp_;
  ScopedEnv no_proxy_{"no_proxy", "127.0.0.1,localhost,::1"};
  ScopedEnv no_proxy_upper_{"NO_PROXY", "127.0.0.1,localhost,::1"};
  LogCapture logs_;
  Timings timings_;
  FakeClock clock_{kNow};
  RecordingSpawner spawner_;
  std::unique_ptr<fake::FakeBackend> fake_;
  std::unique_ptr<App> app_;
};

// The same with an engine pool of two slots whose engines are the stand-in, scripted by `scenario_` (written
// when the pool is built, and read by each engine as it starts) and recording what they receive in `record_`.
class EngineHoldTest : public HoldTest {
 protected:
  std::shared_ptr<PoolCell> pool() override {
    using namespace std::chrono_literals;
    write_scenario();
    EngineLocations loc;
    loc.env = {"PATH=/usr/bin:/bin", "STANDIN_ENGINE_SCENARIO=" + (temp_.path() / "scenario.json").string(),
               "STANDIN_ENGINE_RECORD=" + record_.string()};
    loc.data_dir = temp_.data_dir();
    Timings start = timings_;
    start.engine_ready_wait = 20s;
    return make_shared_pool(build_sidecar_pool(STANDIN_ENGINE, (temp_.path() / "adapter.py").string(),
                                               (temp_.path() / "engine").string(), 2, free_slot_),
                            sidecar_starter(std::move(loc), real_clock(), start));
  }

  // The backend takes every receipt and every park.
  void accept_receipts_and_parks() {
    fake_->route("POST", path("worker-receipt"), [](const fake::RecordedRequest&) {
      return fake::Reply::json({{"receipt_id", "r1"}, {"ok", true}});
    });
    fake_->route("POST", path("worker-hold/park"), [](const fake::RecordedRequest& r) {
      return fake::Reply::json({{"ok", true}, {"pick_id", r.json()["pick_id"]}, {"status", "parked"}});
    });
  }

  // Engines started from now on follow `scenario_`.
  void write_scenario() { std::ofstream(temp_.path() / "scenario.json") << dump_json(scenario_); }

  // The command lines the engine received, by command name.
  std::vector<fake::Json> engine_lines(std::string_view cmd) const {
    return recorded_engine_commands(record_, cmd);
  }

  // The names of the commands the engines received, in order.
  std::vector<std::string> commands_sent() const {
    std::vector<std::string> out;
    for (const auto& command : recorded_engine_commands(record_)) out.push_back(command.value("cmd", ""));
    return out;
  }

  fake::Json scenario_ = fake::Json::object();
  std::filesystem::path record_ = temp_.path() / "engine-record.jsonl";
  FreeSlotFlag free_slot_ = std::make_shared<std::atomic<bool>>(true);
};

}  // namespace sorvin::test
