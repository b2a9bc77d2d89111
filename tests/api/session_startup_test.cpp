// The user session and the credential store: the refresh token written with its deadline, and the start-up
// renewal of the stored one, including a store that answers only after the read deadline.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "api/errors.hpp"
#include "api/session.hpp"
#include "keychain/issued_credential.hpp"
#include "keychain/keychain.hpp"
#include "main_road_fixture.hpp"
#include "support/fake_credential_store.hpp"

namespace sorvin {
namespace {

using test::FakeCredentialStore;
using testing_road::MainRoadTest;

class SessionStoreTest : public MainRoadTest {
 protected:
  void SetUp() override {
    MainRoadTest::SetUp();
    timings_.keychain_read_deadline = std::chrono::milliseconds{50};
    timings_.keychain_write_deadline = std::chrono::milliseconds{50};
    keychain_.emplace(store_, real_clock(), timings_);
  }
  void TearDown() override {
    store_->release();
    store_->wait_idle();
    MainRoadTest::TearDown();
  }

  // A store that answers must not miss its deadline on a loaded machine: only the hang tests need it short.
  void use_generous_deadlines() {
    timings_.keychain_read_deadline = std::chrono::seconds{10};
    timings_.keychain_write_deadline = std::chrono::seconds{10};
    keychain_.emplace(store_, real_clock(), timings_);
  }

  // A refresh token the fake will honour once.
  std::string live_refresh_token() {
    BackendClient other = client();
    EXPECT_TRUE(post_worker_session(other).has_value());
    fake_->clear_requests();
    return other.session()->current()->refresh_token;
  }

  // The stored value of a refresh token the fake issued.
  std::string issued_by_fake(std::string_view refresh_token) {
    return std::string(issued_credential_value(fake_->url(), refresh_token).view());
  }
  // The refresh token stored for the fake, when the store holds one of its own.
  std::optional<std::string> stored_refresh_token() {
    const auto value = store_->peek(kWorkerService, kUserSessionAccount);
    if (!value) return std::nullopt;
    auto issued = read_issued_credential(*value, "(bare, not what this release writes)");
    if (!issued || issued->api_base != fake_->url()) return std::nullopt;
    return std::string(issued->secret.view());
  }

  Timings timings_;
  std::shared_ptr<FakeCredentialStore> store_ = std::make_shared<FakeCredentialStore>();
  std::optional<Keychain> keychain_;
};

TEST_F(SessionStoreTest, EveryInstallationWritesTheRefreshToken) {
  use_generous_deadlines();
  BackendClient c = client();
  c.session()->set_token_writer(keychain_refresh_token_writer(*keychain_, fake_->url()));
  ASSERT_TRUE(post_worker_session(c).has_value());
  EXPECT_EQ(stored_refresh_token(), c.session()->current()->refresh_token);

  // The refresh rotates it, and the rotated token is stored.
  ASSERT_TRUE(refresh_user_session(c, c.session()->current()->refresh_token).has_value());
  EXPECT_EQ(stored_refresh_token(), c.session()->current()->refresh_token);
}

TEST_F(SessionStoreTest, AStoreThatHangsCostsTheDeadlineAndTheSessionIsStillInstalled) {
  BackendClient c = client();
  c.session()->set_token_writer(keychain_refresh_token_writer(*keychain_, fake_->url()));
  store_->hang(FakeCredentialStore::Op::Write);
  auto token = post_worker_session(c);
  ASSERT_TRUE(token.has_value()) << token.error().debug();
  EXPECT_EQ(c.session()->current()->access_token, *token);
  EXPECT_EQ(logs_.count("could not persist the worker's user-session refresh token: "), 1);
  logs_.expect_never_contains(c.session()->current()->refresh_token);
}

TEST_F(SessionStoreTest, AFailedWriteIsLoggedOnceWithTheStoresText) {
  use_generous_deadlines();  // the store answers at once; only a loaded machine could make it miss 50 ms
  BackendClient c = client();
  c.session()->set_token_writer(keychain_refresh_token_writer(*keychain_, fake_->url()));
  store_->fail(FakeCredentialStore::Op::Write, CredentialError{CredentialError::Kind::Failed, "locked"});
  ASSERT_TRUE(post_worker_session(c).has_value());
  EXPECT_EQ(
      logs_.count("could not persist the worker's user-session refresh token: could not write the worker's "
                  "user-session refresh token: locked"),
      1);
  EXPECT_TRUE(c.session()->current().has_value());
}

TEST_F(SessionStoreTest, StartUpWithoutAStoredTokenDoesNothing) {
  use_generous_deadlines();
  BackendClient c = client();
  refresh_session_at_startup(c, *keychain_);
  EXPECT_TRUE(fake_->requests().empty());
  EXPECT_FALSE(c.session()->current().has_value());
  EXPECT_FALSE(logs_.contains("start-up"));
}

TEST_F(SessionStoreTest, StartUpRenewsTheStoredToken) {
  use_generous_deadlines();
  BackendClient c = client();
  c.session()->set_token_writer(keychain_refresh_token_writer(*keychain_, fake_->url()));
  const std::string stored = live_refresh_token();
  store_->put(kWorkerService, kUserSessionAccount, issued_by_fake(stored));
  refresh_session_at_startup(c, *keychain_);
  EXPECT_EQ(calls("POST", "/auth/v1/token"), 1u);
  ASSERT_TRUE(c.session()->current().has_value());
  EXPECT_NE(c.session()->current()->refresh_token, stored);
  EXPECT_EQ(stored_refresh_token(), c.session()->current()->refresh_token);
  // No new session is asked for at start-up.
  EXPECT_EQ(calls("POST", "/functions/v1/worker-register/session"), 0u);
}

TEST_F(SessionStoreTest, StartUpRefusalIsLoggedWithItsCode) {
  use_generous_deadlines();
  BackendClient c = client();
  store_->put(kWorkerService, kUserSessionAccount, issued_by_fake("rt_spent"));
  refresh_session_at_startup(c, *keychain_);
  EXPECT_EQ(logs_.count("could not refresh the stored worker session at start-up: E_REFRESH_FAILED"), 1);
  EXPECT_FALSE(c.session()->current().has_value());
  EXPECT_EQ(calls("POST", "/functions/v1/worker-register/session"), 0u);
}

TEST_F(SessionStoreTest, ALateStoreAnswerHoldsOffNewSessionsUntilItArrives) {
  BackendClient c = client();
  const std::string stored = live_refresh_token();
  store_->put(kWorkerService, kUserSessionAccount, issued_by_fake(stored));
  store_->hang(FakeCredentialStore::Op::Read);

  std::jthread task([&](std::stop_token stop) { refresh_session_at_startup(c, *keychain_, stop); });
  ASSERT_TRUE(store_->wait_for_blocked(1));
  // Past the read deadline the task marks the read as pending.
  for (int i = 0; i < 500 && !c.session()->read_pending(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds{5});
  ASSERT_TRUE(c.session()->read_pending());

  BackendClient copy = c;
  auto token = user_access_token(copy);
  ASSERT_FALSE(token.has_value());
  EXPECT_EQ(token.error().code(), "E_UNREACHABLE");
  EXPECT_TRUE(fake_->requests().empty());

  store_->release();
  task.join();
  EXPECT_FALSE(c.session()->read_pending());
  EXPECT_EQ(calls("POST", "/auth/v1/token"), 1u);
  ASSERT_TRUE(c.session()->current().has_value());
  EXPECT_TRUE(user_access_token(copy).has_value());
}

TEST_F(SessionStoreTest, StoppingWhileTheReadIsLateEndsTheTaskAndClearsThePendingFlag) {
  BackendClient c = client();
  store_->put(kWorkerService, kUserSessionAccount, issued_by_fake(live_refresh_token()));
  store_->hang(FakeCredentialStore::Op::Read);
  std::jthread task([&](std::stop_token stop) { refresh_session_at_startup(c, *keychain_, stop); });
  for (int i = 0; i < 500 && !c.session()->read_pending(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds{5});
  ASSERT_TRUE(c.session()->read_pending());
  task.request_stop();
  task.join();
  EXPECT_FALSE(c.session()->read_pending());
  EXPECT_TRUE(fake_->requests().empty());
}

// A stored refresh token goes only to the backend that issued it: one of another address is never sent. One
// stored before addresses were kept goes to the settings' address, where the earlier release sent it, even
// when that is not the build's default.
TEST_F(SessionStoreTest, StartUpSendsTheStoredTokenOnlyToTheBackendThatIssuedIt) {
  use_generous_deadlines();
  const struct {
    const char* name;
    std::string stored;
    std::size_t refreshes;
  } cases[] = {
      {"issued here", issued_by_fake(live_refresh_token()), 1},
      {"issued by another address",
       std::string(issued_credential_value("http://127.0.0.1:1", live_refresh_token()).view()), 0},
      {"issued here, written with a trailing slash",
       std::string(issued_credential_value(fake_->url() + "/", live_refresh_token()).view()), 1},
      // The earlier release sent it to the settings' address.
      {"stored before addresses were kept", live_refresh_token(), 1},
      {"a broken record", R"({"api_base":")" + fake_->url() + R"("})", 0},
  };
  ASSERT_NE(fake_->url(), backend_address(SORVIN_DEFAULT_API_BASE));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->clear_requests();
    BackendClient client_copy = client();
    store_->put(kWorkerService, kUserSessionAccount, c.stored);
    refresh_session_at_startup(client_copy, *keychain_);
    EXPECT_EQ(calls("POST", "/auth/v1/token"), c.refreshes);
    EXPECT_EQ(client_copy.session()->current().has_value(), c.refreshes == 1);
  }
}

}  // namespace
}  // namespace sorvin
