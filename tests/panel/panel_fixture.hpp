// The panel commands' tests: an App on a fake clock talking to the fake backend's main road on loopback, an
// in-memory credential store, a recording spawner, a private data directory and the log captured. The
// commands run on the test thread, as a task would run them.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "api/client.hpp"
#include "api/device.hpp"
#include "api/http.hpp"
#include "common/clock.hpp"
#include "common/time.hpp"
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

namespace sorvin::test {

class PanelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(temp_.data_dir());
    fake_ = fake::FakeBackend::start();
    ASSERT_NE(fake_, nullptr);
    fake::MainRoad::Options options;
    options.max_pull_hold = std::chrono::seconds{5};
    options.device_limit = device_limit_;
    options.now = [this] { return unix_seconds(clock_.utc_now()); };
    road_ = fake::MainRoad::install(*fake_, options);
    http_ = std::make_shared<HttpClient>(Timings{}, [](std::chrono::milliseconds) { return true; });
  }
  void TearDown() override {
    spawner_.join_running();
    store_->release();
    store_->wait_idle();
    if (road_) road_->stop();
    if (fake_) fake_->stop();
    logs_.expect_never_contains("sdt_");
  }

  // A client pointed at the fake; paired (through the fake's pairing route, with its session) when asked.
  BackendClient client(bool paired) {
    BackendClient c(fake_->url(), std::string("anon-key"), http_);
    c.session()->set_clock(clock_);
    if (paired) {
      auto reply = post_pair(c, "123456", "test-desk");
      EXPECT_TRUE(reply.has_value());
      if (reply) {
        c.set_device_token(SecretString(std::string_view(reply->device_token)));
        if (reply->worker_session) c.session()->install(*reply->worker_session);
      }
    }
    return c;
  }

  App& make_app(bool paired, std::shared_ptr<PoolCell> pool = nullptr) {
    auto awake = std::make_shared<KeepAwakeCell>(std::make_shared<RecordingPowerRequest>());
    app_ = std::make_unique<App>(
        load_app_state(Config{}, client(paired), clock_), std::move(pool), awake,
        AppServices{Keychain(store_, keychain_clock_ ? *keychain_clock_ : real_clock(), timings_), &spawner_,
                    &clock_, timings_});
    return *app_;
  }
  StateGuard state() { return app_->state->lock(); }
  std::uint64_t pushes() const { return app_->state_pushes.load(); }

  // How many workers the fake's account may pair (set before SetUp runs).
  std::size_t device_limit_ = 5;
  ScopedEnv no_proxy_{"no_proxy", "127.0.0.1,localhost,::1"};
  ScopedEnv no_proxy_upper_{"NO_PROXY", "127.0.0.1,localhost,::1"};
  TempDataDir temp_;
  LogCapture logs_;
  FakeClock clock_{SysTime{std::chrono::seconds{1'772'357'400}}};
  Timings timings_ = hasty_keychain_timings(std::chrono::milliseconds{200});
  // The clock of the keychain's deadlines (set before make_app); the real clock when none is set.
  Clock* keychain_clock_ = nullptr;
  std::shared_ptr<FakeCredentialStore> store_ = std::make_shared<FakeCredentialStore>();
  RecordingSpawner spawner_;
  std::unique_ptr<fake::FakeBackend> fake_;
  std::unique_ptr<fake::MainRoad> road_;
  std::shared_ptr<HttpClient> http_;
  std::unique_ptr<App> app_;
};

}  // namespace sorvin::test
