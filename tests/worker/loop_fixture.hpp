// The background loops' tests: a paired App on a fake clock, the fake backend's main road on loopback, an
// in-memory credential store, a recording spawner, a private data directory and the log captured. The pass
// functions are called directly on the test thread.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "api/client.hpp"
#include "api/device.hpp"
#include "api/http.hpp"
#include "api/picks.hpp"
#include "common/clock.hpp"
#include "config/config.hpp"
#include "fake_backend.hpp"
#include "keychain/keychain.hpp"
#include "main_road.hpp"
#include "state/app.hpp"
#include "support/fake_credential_store.hpp"
#include "support/log_capture.hpp"
#include "support/recording_power_request.hpp"
#include "support/recording_spawner.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_data_dir.hpp"
#include "worker/loop_runner.hpp"

namespace sorvin::test {

inline constexpr std::string_view kWorkerTarget = "sorvin_worker_lib::worker";

class LoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(temp_.data_dir());  // as start-up leaves it
    fake_ = fake::FakeBackend::start();
    ASSERT_NE(fake_, nullptr);
    fake::MainRoad::Options options;
    options.max_pull_hold = std::chrono::seconds{5};
    options.now = [this] { return unix_seconds(clock_.utc_now()); };
    road_ = fake::MainRoad::install(*fake_, options);
    // Back-off waits are skipped, so a retried call that keeps failing ends at once.
    http_ = std::make_shared<HttpClient>(Timings{}, [](std::chrono::milliseconds) { return true; });
    timings_.token_reverify_delay = std::chrono::milliseconds{0};
    make_app(true);
  }
  void TearDown() override {
    spawner_.join_running();
    if (road_) road_->stop();
    if (fake_) fake_->stop();
    logs_.expect_never_contains("sdt_");
  }

  // A client pointed at the fake; paired when asked. The test's one worker pairs once through the fake's
  // pairing route (the code is single-use, the account takes one worker); later clients carry its token.
  BackendClient client(bool paired) {
    BackendClient c(fake_->url(), std::string("anon-key"), http_);
    c.session()->set_clock(clock_);
    if (paired) {
      if (!device_token_) {
        auto reply = post_pair(c, "123456", "test-desk");
        EXPECT_TRUE(reply.has_value());
        if (reply) device_token_ = reply->device_token;
      }
      if (device_token_) c.set_device_token(SecretString(std::string_view(*device_token_)));
    }
    return c;
  }

  // Replaces the App (and the state) with a fresh one.
  void make_app(bool paired, Config config = Config{}) {
    auto awake = std::make_shared<KeepAwakeCell>(std::make_shared<RecordingPowerRequest>());
    app_ = std::make_unique<App>(
        load_app_state(std::move(config), client(paired), clock_), nullptr, awake,
        AppServices{Keychain(store_, real_clock(), Timings{}), &spawner_, &clock_, timings_});
    fake_->clear_requests();
  }

  StateGuard state() { return app_->state->lock(); }

  // A pick in the backend's shape.
  static PullPick pick(const std::string& pick_id, const std::string& company = "Acme") {
    auto p = PullPick::from_json(fake::MainRoad::demo_pick(pick_id, company));
    EXPECT_TRUE(p.has_value());
    return p ? *p : PullPick{};
  }
  static HeldPick held(const std::string& pick_id, const std::string& hold_id) {
    HeldPick h;
    h.pick = pick(pick_id);
    h.hold_id = hold_id;
    return h;
  }
  static std::string endpoint(std::string_view path) {
    return std::string("/functions/v1/") + std::string(path);
  }
  std::size_t calls(std::string_view path) { return fake_->count("POST", endpoint(path)); }
  std::vector<std::string> worker_lines(log::Level level) const {
    return logs_.messages_at(level, kWorkerTarget);
  }

  // libcurl sends even loopback requests through a configured proxy unless told otherwise.
  ScopedEnv no_proxy_{"no_proxy", "127.0.0.1,localhost,::1"};
  ScopedEnv no_proxy_upper_{"NO_PROXY", "127.0.0.1,localhost,::1"};
  TempDataDir temp_;
  FakeClock clock_;
  Timings timings_;
  LogCapture logs_;
  RecordingSpawner spawner_;
  std::shared_ptr<FakeCredentialStore> store_ = std::make_shared<FakeCredentialStore>();
  std::unique_ptr<fake::FakeBackend> fake_;
  std::unique_ptr<fake::MainRoad> road_;
  std::shared_ptr<const HttpClient> http_;
  std::optional<std::string> device_token_;  // the test's paired worker
  std::unique_ptr<App> app_;
};

// Sets the local zone (the TZ variable) while it lives.
class ScopedZone {
 public:
  explicit ScopedZone(std::string zone) : env_(std::in_place, "TZ", std::move(zone)) { ::tzset(); }
  ~ScopedZone() {
    env_.reset();
    ::tzset();
  }
  ScopedZone(const ScopedZone&) = delete;
  ScopedZone& operator=(const ScopedZone&) = delete;

 private:
  std::optional<ScopedEnv> env_;
};

}  // namespace sorvin::test
