// One pairing end to end: the fake backend on loopback and the real Secret Service (a throwaway
// gnome-keyring on a private session bus, set up by the "panel_pairing_real_secret_service" test; skipped
// anywhere else).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

#include "keychain/credential_store.hpp"
#include "keychain/issued_credential.hpp"
#include "keychain/libsecret_store.hpp"
#include "panel/pairing.hpp"
#include "panel_fixture.hpp"
#include "support/freed_memory_probe.hpp"
#include "support/one_shot_server.hpp"

namespace sorvin {
namespace {

class PairingRealSecretService : public test::PanelTest {
 protected:
  void make_real_app() {
    auto awake = std::make_shared<KeepAwakeCell>(std::make_shared<test::RecordingPowerRequest>());
    Timings timings;  // the production deadlines: the real store answers well inside them
    app_ = std::make_unique<App>(
        load_app_state(Config{}, client(false), clock_), nullptr, awake,
        AppServices{Keychain(real_, real_clock(), timings), &spawner_, &clock_, timings});
  }

  void SetUp() override {
    const char* flag = std::getenv("SORVIN_REAL_KEYRING");
    if (flag == nullptr || std::string_view(flag) != "1") {
      GTEST_SKIP() << "the real Secret Service is tested inside its own keyring session "
                      "(panel_pairing_real_secret_service)";
    }
    PanelTest::SetUp();
  }
  void TearDown() override {
    if (real_) (void)real_->remove(kWorkerService, kDeviceTokenAccount);
    if (real_) (void)real_->remove(kWorkerService, kUserSessionAccount);
    PanelTest::TearDown();
  }
  std::shared_ptr<LibsecretStore> real_ = std::make_shared<LibsecretStore>();
};

TEST_F(PairingRealSecretService, TheDeviceTokenIsStoredInTheSecretService) {
  test::ScopedEnv computer("COMPUTERNAME", "desk-real");
  make_real_app();

  ASSERT_EQ(pair(*app_, "123456"), Json(nullptr));

  const auto stored = app_->keychain.read_device_token();
  ASSERT_TRUE(stored.has_value());
  const auto issued = read_issued_credential(stored->view(), "(bare, not what this release writes)");
  ASSERT_TRUE(issued.has_value());
  ASSERT_EQ(road_->device_tokens().size(), 1u);
  EXPECT_EQ(issued->secret.view(), road_->device_tokens()[0]);
  auto s = state();
  ASSERT_TRUE(s->paired());
  EXPECT_EQ(issued->api_base, backend_address(s->client.base_url()));
  EXPECT_EQ(s->client.device_token()->view(), issued->secret.view());
  EXPECT_EQ(s->pairing_error, std::nullopt);
}

// A desktop whose keyring does not exist yet ("panel_pairing_new_keyring"): Pair makes the keyring ask the
// person for a new keyring's password. The write deadline is shorter than the person takes to answer, and
// the pairing still waits for them and pairs once they have.
TEST_F(PairingRealSecretService, TheFirstPairOnANewKeyringWaitsForItsPrompt) {
  const char* answered = std::getenv("SORVIN_KEYRING_PROMPT");
  if (answered == nullptr || std::string_view(answered) != "answered") {
    GTEST_SKIP()
        << "a keyring that does not exist yet is tested in its own session (panel_pairing_new_keyring)";
  }
  test::ScopedEnv computer("COMPUTERNAME", "desk-new");
  auto awake = std::make_shared<KeepAwakeCell>(std::make_shared<test::RecordingPowerRequest>());
  Timings timings;
  timings.keychain_write_deadline = std::chrono::seconds{1};
  app_ =
      std::make_unique<App>(load_app_state(Config{}, client(false), clock_), nullptr, awake,
                            AppServices{Keychain(real_, real_clock(), timings), &spawner_, &clock_, timings});

  ASSERT_EQ(pair(*app_, "123456"), Json(nullptr));

  EXPECT_TRUE(state()->paired());
  EXPECT_TRUE(app_->keychain.asked_person());
  const auto stored = app_->keychain.read_device_token();
  ASSERT_TRUE(stored.has_value());
  const auto issued = read_issued_credential(stored->view(), "(bare, not what this release writes)");
  ASSERT_TRUE(issued.has_value());
  EXPECT_EQ(issued->secret.view(), road_->device_tokens().at(0));
  EXPECT_TRUE(
      logs_.contains("the keychain is showing a prompt of its own; the write waits for the person's answer"));
}

// From the reply to the Secret Service, the device token leaves no copy in this process's freed memory.
TEST_F(PairingRealSecretService, TheStoredTokenLeavesNoCopyInFreedMemory) {
  test::ScopedEnv computer("COMPUTERNAME", "desk-real");
  make_real_app();
  const std::string token = "sdt_freedprobe_2d9f4b7e1a6c3e58";
  test::OneShotServer server(test::OneShotServer::json_reply(
      R"({"device_token":")" + token + R"(","device_id":"dev-7","account_id":"acct-7"})"));
  state()->client.set_base_url(server.url());
  test::FreedMemoryProbe probe({token});
  if (!probe.available()) GTEST_SKIP() << "needs the sanitizer's allocator hooks";
  {
    auto armed = probe.arm();
    ASSERT_EQ(pair(*app_, "123456"), Json(nullptr));
  }
  const auto stored = app_->keychain.read_device_token();
  ASSERT_TRUE(stored.has_value());
  const auto issued = read_issued_credential(stored->view(), "(bare, not what this release writes)");
  ASSERT_TRUE(issued.has_value());
  EXPECT_TRUE(issued->secret.view() == token);
  EXPECT_GT(probe.scanned(), 0u);
  EXPECT_EQ(probe.hits(), 0u) << "freed blocks still held the device token";
}

}  // namespace
}  // namespace sorvin
