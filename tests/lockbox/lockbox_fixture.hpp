// The lockbox's tests: a paired App in a temporary data folder, its credential store in memory, the fake
// backend with its back-office routes on loopback, back-off waits skipped.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "back_office.hpp"
#include "common/clock.hpp"
#include "common/time.hpp"
#include "config/config.hpp"
#include "fake_backend.hpp"
#include "state/app.hpp"
#include "state/app_state.hpp"
#include "support/fake_credential_store.hpp"
#include "support/log_capture.hpp"
#include "support/recording_power_request.hpp"
#include "support/recording_spawner.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_data_dir.hpp"
#include "support/tracked_helpers.hpp"

namespace sorvin::testing_lockbox {

inline constexpr const char* kDeviceId = "0f6b2a34-7c1d-4e8a-9b3f-2d5e6a7b8c9d";
// Has to be a lower-case UUID: opening a drop treats an account id of another form as malformed.
inline constexpr const char* kAccountId = "5a1c9e2f-3b4d-4c6e-8f70-1a2b3c4d5e6f";

// The app holds plain pointers to the clock and the spawner. It is declared last so that it is
// destroyed first, while both still exist.
class LockboxTest : public test::DataDirTest {
 protected:
  void SetUp() override {
    // The backend comes first because the back office is installed on it and the app needs its
    // address. If it fails to start, TearDown still runs, hence the null checks there.
    fake_ = fake::FakeBackend::start();
    ASSERT_NE(fake_, nullptr);
    fake::BackOffice::Options options;
    options.now = [this] { return unix_seconds(clock_.utc_now()); };  // the backend shares the test's clock
    office_ = fake::BackOffice::install(*fake_, options);
    make_app();
  }
  void TearDown() override {
    if (office_) office_->stop();
    if (fake_) fake_->stop();
    // A test may end with a store call still hanging. Releasing it lets the helper threads finish,
    // so join_all can return, and the log check comes last to cover what they wrote.
    store_->release();
    store_->wait_idle();
    helpers_.join_all();
    logs_.expect_never_contains("sdt_");
  }

  // Replaces the app but keeps the store, backend, clock and logs, so stored keys and request
  // counts carry over from the app before.
  void make_app(bool paired = true) {
    Config config = default_config();
    if (paired) {
      config.device_id = kDeviceId;
      config.account_id = kAccountId;
    }
    // The callback stands in for the wait between attempts and returns at once, so retries take no
    // real time.
    BackendClient client(
        fake_->url(), std::string("anon-key"),
        std::make_shared<HttpClient>(Timings{}, [](std::chrono::milliseconds) { return true; }));
    if (paired) client.set_device_token(SecretString(std::string_view("sdt_test_token")));
    auto awake = std::make_shared<KeepAwakeCell>(std::make_shared<test::RecordingPowerRequest>());
    app_ = std::make_unique<App>(
        load_app_state(std::move(config), std::move(client), clock_), nullptr, awake,
        AppServices{Keychain(store_, clock_, Timings{}, helpers_.starter()), &spawner_, &clock_, Timings{}});
  }

  // Counts requests, not runs: each retry adds one.
  std::size_t key_uploads() const {
    return fake_->count("POST", "/functions/v1/worker-register/lockbox/key");
  }

  // Keeps requests to the loopback backend away from a proxy set on the machine. Both spellings
  // are set because programs differ in which one they read.
  test::ScopedEnv no_proxy_{"no_proxy", "127.0.0.1,localhost,::1"};
  test::ScopedEnv no_proxy_upper_{"NO_PROXY", "127.0.0.1,localhost,::1"};
  test::LogCapture logs_;
  FakeClock clock_;
  std::shared_ptr<test::FakeCredentialStore> store_ = std::make_shared<test::FakeCredentialStore>();
  // The credential store's helper threads, joined before the test ends (a late write's follow-up included).
  test::TrackedHelpers helpers_;
  test::RecordingSpawner spawner_;
  std::unique_ptr<fake::FakeBackend> fake_;
  std::unique_ptr<fake::BackOffice> office_;
  std::unique_ptr<App> app_;
};

}  // namespace sorvin::testing_lockbox
