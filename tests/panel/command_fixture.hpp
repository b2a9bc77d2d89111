// An App for the panel's command tests: a fake backend on loopback (paired or not), the recording shell's
// "main" window and a recording address opener attached, a recording spawner whose tasks the test runs, and
// a temporary data directory.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/data_dir.hpp"
#include "fake_backend.hpp"
#include "shell/platform_services.hpp"
#include "state/app.hpp"
#include "support/fake_credential_store.hpp"
#include "support/recording_power_request.hpp"
#include "support/recording_shell.hpp"
#include "support/recording_spawner.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_data_dir.hpp"
#include "support/tracked_helpers.hpp"

namespace sorvin::test {

// Records every address handed to it; fails with `failure` when set.
class RecordingOpener final : public shell::UrlOpener {
 public:
  shell::ShellStatus open_url(const std::string& url) override {
    opened.push_back(url);
    if (failure) return std::unexpected(shell::ShellError{*failure});
    return {};
  }
  std::vector<std::string> opened;
  std::optional<std::string> failure;
};

class PanelCommandTest : public DataDirTest {
 protected:
  void SetUp() override {
    fake_ = fake::FakeBackend::start();
    ASSERT_NE(fake_, nullptr);
    ensure_data_dirs();
    shell_.add_window("main", {100, 100}, {360, 640});
  }
  void TearDown() override {
    if (fake_) fake_->stop();
    helpers_.join_all();
  }

  std::unique_ptr<App> make_app(bool paired = true) {
    auto http = std::make_shared<HttpClient>(Timings{}, [](std::chrono::milliseconds) { return true; });
    BackendClient client(fake_->url(), std::string("anon"), http);
    if (paired) client.set_device_token(SecretString(std::string_view("sdt_panel_test")));
    auto awake = std::make_shared<KeepAwakeCell>(power_);
    auto app =
        std::make_unique<App>(load_app_state(default_config(), client, clock_), nullptr, awake,
                              AppServices{Keychain(store_, real_clock(), Timings{}, helpers_.starter()),
                                          &spawner_, &clock_, Timings{}});
    app->attach_panel_window([this] { return shell::main_window(shell_); });
    app->attach_url_opener(opener_);
    return app;
  }

  ScopedEnv no_proxy_{"no_proxy", "127.0.0.1,localhost,::1"};
  ScopedEnv no_proxy_upper_{"NO_PROXY", "127.0.0.1,localhost,::1"};
  std::unique_ptr<fake::FakeBackend> fake_;
  FakeClock clock_{SysTime{std::chrono::seconds{1'772'357'400}}};
  std::shared_ptr<FakeCredentialStore> store_ = std::make_shared<FakeCredentialStore>();
  std::shared_ptr<RecordingPowerRequest> power_ = std::make_shared<RecordingPowerRequest>();
  TrackedHelpers helpers_;
  RecordingSpawner spawner_;
  RecordingShell shell_;
  std::shared_ptr<RecordingOpener> opener_ = std::make_shared<RecordingOpener>();
};

}  // namespace sorvin::test
