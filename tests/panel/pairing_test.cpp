// Pairing from the panel: the code check, the computer's name, the request and its refusals, the device
// token in the credential store (failing or hanging), the state applied, and two quick submits.
#include "panel/pairing.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include "common/file_io.hpp"
#include "config/notices.hpp"
#include "keychain/credential_store.hpp"
#include "keychain/issued_credential.hpp"
#include "lockbox/lock_key.hpp"
#include "panel_fixture.hpp"
#include "support/eventually.hpp"
#include "support/freed_memory_probe.hpp"
#include "support/one_shot_server.hpp"

namespace sorvin {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::string kRegister = "/functions/v1/worker-register";

class PairingTest : public test::PanelTest {
 protected:
  std::vector<Json> pair_bodies() const {
    std::vector<Json> out;
    for (const auto& r : fake_->requests_to("POST", kRegister)) out.push_back(r.json());
    return out;
  }
  void expect_unpaired_with(std::string_view error) {
    auto s = state();
    EXPECT_FALSE(s->paired());
    EXPECT_EQ(s->pairing_error, std::optional<std::string>(error));
    EXPECT_FALSE(s->pairing_submitting);
    EXPECT_EQ(s->config.device_id, std::nullopt);
    EXPECT_EQ(store_->peek(kWorkerService, kDeviceTokenAccount), std::nullopt);
  }
  // The stored device token, when it is kept with the address of the backend the worker pairs with.
  std::optional<std::string> stored_token() {
    const auto value = store_->peek(kWorkerService, kDeviceTokenAccount);
    if (!value) return std::nullopt;
    auto issued = read_issued_credential(*value, "(bare, not what this release writes)");
    if (!issued || issued->api_base != state()->client.base_url()) return std::nullopt;
    return std::string(issued->secret.view());
  }
  test::ScopedEnv computer_{"COMPUTERNAME", "desk-7"};
};

TEST_F(PairingTest, ACodeThatIsNotSixAsciiDigitsIsRefusedWithoutAPushOrARequest) {
  make_app(false);
  {
    auto s = state();
    s->pairing_error = "E_RATE_LIMIT";  // an earlier failure stays on screen
  }
  for (const char* typed : {"12345", "1234567", "12a456", "", "   ", "123 456",
                            "\xef\xbc\x91\xef\xbc\x92\xef\xbc\x93\xef\xbc\x94\xef\xbc\x95\xef\xbc\x96"}) {
    EXPECT_EQ(pair(*app_, typed), std::unexpected(std::string("E_PAIRING_INVALID"))) << typed;
  }
  EXPECT_EQ(pushes(), 0u);
  EXPECT_EQ(fake_->count("POST", kRegister), 0u);
  EXPECT_EQ(state()->pairing_error, std::optional<std::string>("E_RATE_LIMIT"));
}

TEST_F(PairingTest, ATypedCodePairsTheWorker) {
  make_app(false);
  {
    auto s = state();
    s->pairing_error = "E_UNREACHABLE";
  }
  EXPECT_EQ(pair(*app_, " \t123456\xc2\xa0\n"), Json(nullptr));

  ASSERT_EQ(pair_bodies().size(), 1u);
  EXPECT_EQ(dump_json(pair_bodies()[0]),
            R"({"code":"123456","device_name":"desk-7","platform":"windows","app_version":"0.1.39"})");
  EXPECT_FALSE(fake_->requests_to("POST", kRegister)[0].header("x-sorvin-device-token").has_value());
  const auto stored = stored_token();
  ASSERT_TRUE(stored.has_value());
  EXPECT_THAT(road_->device_tokens(), ElementsAre(*stored));
  {
    auto s = state();
    ASSERT_TRUE(s->paired());
    EXPECT_EQ(s->client.device_token()->view(), *stored);
    EXPECT_TRUE(s->client.session()->current().has_value());
    EXPECT_EQ(s->config.device_id, std::optional<std::string>("dev-1"));
    EXPECT_EQ(s->config.account_id, std::optional<std::string>("acct-1"));
    EXPECT_EQ(s->phase, kPhaseIdle);
    EXPECT_EQ(s->pairing_error, std::nullopt);
    EXPECT_FALSE(s->pairing_submitting);
    EXPECT_FALSE(s->offline);
  }
  EXPECT_EQ(load_config().device_id, std::optional<std::string>("dev-1"));
  EXPECT_EQ(pushes(), 2u);  // the attempt, then the outcome
  EXPECT_THAT(spawner_.names(), ElementsAre("pair-lockbox-key"));
  EXPECT_TRUE(logs_.contains("paired successfully: device=dev-1, account=acct-1"));
}

// The "Pairing lost" notice of a refused token stays as a record once paired again, no longer an error.
TEST_F(PairingTest, PairingAgainResolvesThePairingLostNotice) {
  make_app(false);
  {
    auto s = state();
    raise_notice(s->notices, clock_.utc_now(), NoticeKind::pairing_lost, NoticeSeverity::needs_you,
                 "Pairing lost", std::string("Your computer lost its pairing."), std::nullopt, std::nullopt);
    raise_notice(s->notices, clock_.utc_now(), NoticeKind::offline, NoticeSeverity::info, "Offline",
                 std::nullopt, std::nullopt, std::nullopt);
  }
  EXPECT_EQ(pair(*app_, "123456"), Json(nullptr));
  auto s = state();
  ASSERT_EQ(s->notices.size(), 2u);
  for (const Notice& n : s->notices) {
    EXPECT_EQ(n.resolved_at.has_value(), n.kind == NoticeKind::pairing_lost) << notice_kind_name(n.kind);
  }
  const std::string kept = read_file(notices_path()).value_or("");
  EXPECT_NE(kept.find("resolved_at"), std::string::npos) << kept;
}

TEST_F(PairingTest, ARepairReplacesTokenAndIdentifiersButKeepsAStoredSessionWhenNoneComes) {
  make_app(true);
  const std::string old_token(state()->client.device_token()->view());
  const auto old_session = state()->client.session()->current();
  ASSERT_TRUE(old_session.has_value());
  road_->accept_pairing_code("654321");
  // A reply without a session: the one held stays.
  fake_->script(
      "POST", kRegister,
      fake::Reply::json(
          {{"device_token", "sdt_0123456789abcdef0123"}, {"device_id", "dev-9"}, {"account_id", "acct-9"}}));
  EXPECT_EQ(pair(*app_, "654321"), Json(nullptr));
  auto s = state();
  EXPECT_EQ(s->client.device_token()->view(), "sdt_0123456789abcdef0123");
  EXPECT_NE(old_token, "sdt_0123456789abcdef0123");
  EXPECT_EQ(s->client.session()->current(), old_session);
  EXPECT_EQ(s->config.device_id, std::optional<std::string>("dev-9"));
}

// An unpair leaves the old device id in the settings. A lock-key pass that comes before the next pairing has
// stored its token has nobody to act for and leaves the credential store alone; the new pairing's follow-up
// makes the key and uploads it with the new token, without a failed upload first.
TEST_F(PairingTest, ARepairMakesItsLockKeyOnceItsTokenIsStored) {
  const std::string key_path = "/functions/v1/worker-register/lockbox/key";
  fake_->script("POST", key_path, fake::Reply::json({{"key_id", "k"}}), -1);
  make_app(false);
  state()->config.device_id = "dev-old";
  ensure_lock_key(*app_);
  EXPECT_TRUE(store_->calls().empty());
  EXPECT_EQ(fake_->count("POST", key_path), 0u);

  EXPECT_EQ(pair(*app_, "123456"), Json(nullptr));
  spawner_.take("pair-lockbox-key")();
  const auto uploads = fake_->requests_to("POST", key_path);
  ASSERT_EQ(uploads.size(), 1u);
  const auto token = stored_token();
  ASSERT_TRUE(token.has_value());
  EXPECT_TRUE(uploads[0].presented("x-sorvin-device-token", *token));
  EXPECT_TRUE(compute_lock_code(app_->keychain, "dev-1").has_value());
  EXPECT_EQ(state()->config.lockbox_key_device_id, std::optional<std::string>("dev-1"));
  EXPECT_FALSE(logs_.contains("key upload failed"));
}

TEST_F(PairingTest, ARefusedOrBrokenReplyLeavesTheWorkerUnpairedWithItsCode) {
  struct Case {
    const char* name;
    fake::Reply reply;
    std::string code;
  };
  const Case cases[] = {
      {"backend refusal", fake::Reply::error(429, "E_RATE_LIMIT"), "E_RATE_LIMIT"},
      {"wrong code", fake::Reply::error(400, "E_PAIRING_INVALID"), "E_PAIRING_INVALID"},
      {"401 with an unreadable body", fake::Reply::text(401, "<html>gateway</html>", "text/html"),
       "E_GATEWAY_AUTH"},
      {"500 with an unreadable body", fake::Reply::text(500, "oops"), "E_INTERNAL"},
      {"reply without a device id",
       fake::Reply::json({{"device_token", "sdt_0123456789abcdef0123"}, {"account_id", "a"}}), "E_INTERNAL"},
      {"connection closed", fake::Reply::close_connection(), "E_UNREACHABLE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make_app(false);
    fake_->script("POST", kRegister, c.reply);
    EXPECT_EQ(pair(*app_, "123456"), std::unexpected(c.code));
    expect_unpaired_with(c.code);
    EXPECT_EQ(pushes(), 2u);
    EXPECT_THAT(spawner_.names(), ::testing::IsEmpty());
  }
}

TEST_F(PairingTest, ACredentialStoreThatFailsOrHangsLeavesTheWorkerUnpairedAndReady) {
  make_app(false);
  store_->fail(test::FakeCredentialStore::Op::Write,
               CredentialError{CredentialError::Kind::Unavailable, "no secret service"});
  EXPECT_EQ(pair(*app_, "123456"),
            std::unexpected(std::string("E_KEYCHAIN: keychain unavailable: no secret service")));
  expect_unpaired_with("E_KEYCHAIN");
  EXPECT_THAT(spawner_.names(), ::testing::IsEmpty());

  store_->clear_failures();
  store_->hang(test::FakeCredentialStore::Op::Write);
  road_->accept_pairing_code("222222");
  auto hung = pair(*app_, "222222");
  ASSERT_FALSE(hung.has_value());
  EXPECT_THAT(hung.error(), StartsWith("E_KEYCHAIN: "));
  expect_unpaired_with("E_KEYCHAIN");
  store_->release();
  ASSERT_TRUE(store_->wait_idle());

  // The next attempt starts at once and pairs.
  road_->accept_pairing_code("333333");
  EXPECT_EQ(pair(*app_, "333333"), Json(nullptr));
  EXPECT_TRUE(state()->paired());
  EXPECT_EQ(state()->pairing_error, std::nullopt);
}

// A desktop whose keyring does not exist yet: storing the token makes the keyring ask the person for a new
// password. The pairing waits for the answer however long it takes, shown as still going, and pairs once it
// is given; no device is left behind.
TEST_F(PairingTest, APairingWaitsForTheKeyringsOwnPromptAndPairsOnceItIsAnswered) {
  FakeClock keychain_time;
  keychain_clock_ = &keychain_time;
  make_app(false);
  store_->prompt_on_write();
  std::atomic<bool> done{false};
  shell::CommandResult result = Json(nullptr);
  std::thread pairing([&] {
    result = pair(*app_, "123456");
    done = true;
  });
  ASSERT_TRUE(store_->wait_for_prompt());
  ASSERT_TRUE(keychain_time.wait_for_sleepers(1));
  const int wakes = keychain_time.wakes();
  keychain_time.advance(10 * timings_.keychain_write_deadline);
  ASSERT_TRUE(test::eventually(
      [&] { return keychain_time.wakes() > wakes && (keychain_time.sleepers() > 0 || done); }));
  EXPECT_FALSE(done) << "the pairing failed while the person was at the keyring's prompt";
  {
    auto s = state();
    EXPECT_TRUE(s->pairing_submitting);
    EXPECT_EQ(s->pairing_error, std::nullopt);
  }

  store_->answer_prompt();
  pairing.join();
  EXPECT_EQ(result, Json(nullptr));
  EXPECT_TRUE(state()->paired());
  EXPECT_TRUE(stored_token().has_value());
  EXPECT_EQ(fake_->count("POST", "/functions/v1/worker-register/revoke"), 0u);
  EXPECT_TRUE(app_->keychain.asked_person()) << "the checklist then says the keyring asked";
}

// The account allows one worker, as the hosted backend's accounts do.
class OneDevicePairingTest : public PairingTest {
 protected:
  OneDevicePairingTest() { device_limit_ = 1; }
};

TEST_F(OneDevicePairingTest, ATokenThatCouldNotBeStoredIsRevokedSoTheNextAttemptPairs) {
  make_app(false);
  store_->fail(test::FakeCredentialStore::Op::Write,
               CredentialError{CredentialError::Kind::Unavailable, "no secret service"});
  EXPECT_EQ(pair(*app_, "123456"),
            std::unexpected(std::string("E_KEYCHAIN: keychain unavailable: no secret service")));
  expect_unpaired_with("E_KEYCHAIN");
  EXPECT_TRUE(
      logs_.contains("the pairing could not be kept, so the device it made is revoked: keychain "
                     "unavailable: no secret service"));
  // The registration nobody holds a token of is gone, revoked with that token before the reply.
  EXPECT_TRUE(road_->device_tokens().empty());
  ASSERT_EQ(fake_->count("POST", "/functions/v1/worker-register/revoke"), 1u);
  EXPECT_TRUE(fake_->requests_to("POST", "/functions/v1/worker-register/revoke")[0]
                  .header("x-sorvin-device-token")
                  .has_value());

  // The person dismissed the keyring's prompt: the store's words are logged and the device revoked too.
  store_->fail(test::FakeCredentialStore::Op::Write,
               CredentialError{CredentialError::Kind::Failed, "the prompt was dismissed"});
  store_->prompt_on_write();
  road_->accept_pairing_code("222222");
  std::thread dismiss([&] {
    ASSERT_TRUE(store_->wait_for_prompt());
    store_->answer_prompt();
  });
  EXPECT_EQ(
      pair(*app_, "222222"),
      std::unexpected(std::string("E_KEYCHAIN: could not write the device token: the prompt was dismissed")));
  dismiss.join();
  expect_unpaired_with("E_KEYCHAIN");
  EXPECT_TRUE(
      logs_.contains("the pairing could not be kept, so the device it made is revoked: could not "
                     "write the device token: the prompt was dismissed"));
  EXPECT_TRUE(road_->device_tokens().empty());
  EXPECT_EQ(fake_->count("POST", "/functions/v1/worker-register/revoke"), 2u);

  // The keyring unlocked, the person types a new code: this computer pairs.
  store_->clear_failures();
  road_->accept_pairing_code("444444");
  EXPECT_EQ(pair(*app_, "444444"), Json(nullptr));
  EXPECT_TRUE(state()->paired());
  EXPECT_EQ(road_->device_tokens().size(), 1u);
}

// The device token comes first in the reply, so a reader that grows its object by copying members moves it
// most; the session's tokens ride along.
TEST_F(PairingTest, PairingLeavesNoTokenOrCodeInFreedMemory) {
  const std::string token = "sdt_freedprobe_7c1e9a4b2d6f8e03";
  const std::string code = "918273";
  const std::string access = "acc_freedprobe_5e0d8c2b7a1f";
  const std::string refresh = "ref_freedprobe_6f3a9b0c4d2e";
  const std::string body =
      R"({"device_token":")" + token +
      R"(","device_id":"dev-7","account_id":"acct-7","worker_session":{"access_token":")" + access +
      R"(","refresh_token":")" + refresh +
      R"(","expires_at":4102444800},)"
      R"("ats_hold_windows":{"greenhouse":{"window_seconds":600,"stateless":false}},)"
      R"("poll_interval_seconds":20})";
  test::OneShotServer server(test::OneShotServer::json_reply(body));
  make_app(false);
  state()->client.set_base_url(server.url());
  test::FreedMemoryProbe probe({token, code, access, refresh});
  if (!probe.available()) GTEST_SKIP() << "needs the sanitizer's allocator hooks";
  {
    auto armed = probe.arm();
    EXPECT_EQ(pair(*app_, code), Json(nullptr));
  }
  EXPECT_EQ(stored_token(), std::optional<std::string>(token));
  EXPECT_GT(probe.scanned(), 0u);
  EXPECT_EQ(probe.hits(), 0u)
      << "freed blocks still held the device token, the pairing code or a session token";
}

TEST_F(PairingTest, TwoQuickSubmitsOfOneCodeMakeOneRequest) {
  make_app(false);
  fake_->script(
      "POST", kRegister,
      fake::Reply::json(
          {{"device_token", "sdt_0123456789abcdef0123"}, {"device_id", "dev-1"}, {"account_id", "acct-1"}})
          .held());
  auto first = std::async(std::launch::async, [&] { return pair(*app_, "123456"); });
  ASSERT_TRUE(fake_->wait_for_holding(1));
  auto second = std::async(std::launch::async, [&] { return pair(*app_, " 123456 "); });
  // The second submit waits for the first one's outcome.
  while (!logs_.contains("the same pairing code is on its way")) std::this_thread::yield();
  fake_->release_holds();
  EXPECT_EQ(first.get(), Json(nullptr));
  EXPECT_EQ(second.get(), Json(nullptr));
  EXPECT_EQ(fake_->count("POST", kRegister), 1u);
  EXPECT_EQ(pushes(), 2u);
}

// --- the computer's name ---

// The name comes from the system, never from a program found through PATH: an empty entry of PATH means the
// current folder, and a worker started from a folder another user controls would run their program.
TEST_F(PairingTest, TheComputersNameComesFromTheSystemNotFromAProgramOnPath) {
  make_app(false);
  test::ScopedEnv computer("COMPUTERNAME", std::nullopt);
  test::ScopedEnv host("HOSTNAME", std::nullopt);
  const std::filesystem::path planted = temp_.path() / "planted";
  std::filesystem::create_directories(planted);
  std::ofstream(planted / "hostname")
      << "#!/bin/sh\ntouch '" << (planted / "ran").string() << "'\necho planted-name\n";
  std::filesystem::permissions(planted / "hostname", std::filesystem::perms::owner_all);
  const std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(planted);
  {
    test::ScopedEnv path("PATH", ":/usr/bin:/bin");
    EXPECT_EQ(pair(*app_, "123456"), Json(nullptr));
  }
  std::filesystem::current_path(before);

  char system_name[256] = {};
  ASSERT_EQ(::gethostname(system_name, sizeof system_name - 1), 0);
  ASSERT_EQ(pair_bodies().size(), 1u);
  EXPECT_EQ(pair_bodies()[0]["device_name"], Json(std::string(system_name)));
  EXPECT_FALSE(std::filesystem::exists(planted / "ran")) << "the planted hostname program ran";
}

}  // namespace
}  // namespace sorvin
