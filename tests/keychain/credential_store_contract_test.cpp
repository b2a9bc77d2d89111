// One table of write/read/delete/list cases, run against the in-memory double and against the desktop's
// Secret Service through libsecret. The real store runs only inside the private keyring session the
// "keychain_real_secret_service" test sets up (SORVIN_REAL_KEYRING=1); anywhere else those cases are skipped,
// so they never touch a person's own keyring.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "keychain/keychain.hpp"
#include "keychain/libsecret_store.hpp"
#include "support/fake_credential_store.hpp"
#include "support/tracked_helpers.hpp"

namespace sorvin {
namespace {

using namespace std::chrono_literals;
using ::testing::UnorderedElementsAre;

struct Backend {
  std::string name;
  std::function<std::shared_ptr<CredentialStore>()> make;
  bool real = false;
};

void PrintTo(const Backend& backend, std::ostream* out) {
  *out << backend.name;
}

bool real_keyring_requested() {
  const char* flag = std::getenv("SORVIN_REAL_KEYRING");
  return flag != nullptr && std::string_view(flag) == "1";
}

// Whether the Secret Service answers at all, asked on a helper thread so a silent bus costs seconds, not the
// whole test run.
bool secret_service_answers(const std::shared_ptr<CredentialStore>& store) {
  std::function<bool()> probe = [store] {
    return store->list_accounts("app.sorvinlabs.worker.probe").has_value();
  };
  auto answer = run_with_deadline<bool>(real_clock(), "keychain-probe", 10s, probe);
  return answer.value_or(false);
}

// A service name of this test alone, so parallel runs never touch each other's entries.
std::string unique_service() {
  static std::atomic<int> counter{0};
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return fmt::format("app.sorvinlabs.worker.test.{}.{}.{}", ::getpid(), counter.fetch_add(1),
                     info ? info->name() : "x");
}

class CredentialStoreContract : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    if (GetParam().real && !real_keyring_requested()) {
      GTEST_SKIP() << "the real Secret Service is tested inside its own keyring session "
                      "(keychain_real_secret_service)";
    }
    store_ = GetParam().make();
    if (GetParam().real) {
      ASSERT_TRUE(secret_service_answers(store_)) << "no Secret Service answers";
    }
    service_ = unique_service();
  }

  void TearDown() override {
    if (!store_) return;
    if (auto accounts = store_->list_accounts(service_)) {
      for (const auto& account : *accounts) (void)store_->remove(service_, account);
    }
  }

  std::optional<std::string> read_text(std::string_view account) {
    auto result = store_->read(service_, account);
    EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().message);
    if (!result || !*result) return std::nullopt;
    return std::string((*result)->view());
  }

  std::vector<std::string> accounts() {
    auto result = store_->list_accounts(service_);
    EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().message);
    return result ? *result : std::vector<std::string>{};
  }

  std::shared_ptr<CredentialStore> store_;
  std::string service_;
};

TEST_P(CredentialStoreContract, WriteReadDeleteList) {
  EXPECT_EQ(read_text("device-token"), std::nullopt);
  EXPECT_TRUE(accounts().empty());

  ASSERT_TRUE(store_->write(service_, "device-token", "first"));
  EXPECT_EQ(read_text("device-token"), "first");

  // Writing again replaces the entry rather than adding a second one.
  ASSERT_TRUE(store_->write(service_, "device-token", "second"));
  EXPECT_EQ(read_text("device-token"), "second");
  ASSERT_TRUE(store_->write(service_, "jobs.example#prev", "kept"));
  EXPECT_THAT(accounts(), UnorderedElementsAre("device-token", "jobs.example#prev"));

  auto removed = store_->remove(service_, "device-token");
  ASSERT_TRUE(removed);
  EXPECT_TRUE(*removed);
  EXPECT_EQ(read_text("device-token"), std::nullopt);
  auto removed_again = store_->remove(service_, "device-token");
  ASSERT_TRUE(removed_again);
  EXPECT_FALSE(*removed_again);
  EXPECT_THAT(accounts(), UnorderedElementsAre("jobs.example#prev"));
}

TEST_P(CredentialStoreContract, ValuesComeBackByteForByte) {
  const std::vector<std::pair<std::string, std::string>> values = {
      {"plain", "dt_abc123"},
      {"json", R"({"username":"ann@example.com","password":"p\"w\\d","iat":1700000000,"source":"phone"})"},
      {"non-ascii", "p\u00e4ssw\u00f6rd \u2713 \U0001F511"},
      {"line breaks and tabs", "line one\nline two\r\n\tend"},
      {"long", std::string(4096, 'k')},
  };
  for (const auto& [account, value] : values) {
    SCOPED_TRACE(account);
    ASSERT_TRUE(store_->write(service_, account, value));
    EXPECT_EQ(read_text(account), value);
  }
}

TEST_P(CredentialStoreContract, ServicesAndAccountsDoNotMix) {
  const std::string other = service_ + ".portal";
  ASSERT_TRUE(store_->write(service_, "jobs.example", "worker"));
  ASSERT_TRUE(store_->write(other, "jobs.example", "portal"));
  ASSERT_TRUE(store_->write(other, "jobs.example#prev", "previous"));
  EXPECT_EQ(read_text("jobs.example"), "worker");
  EXPECT_THAT(accounts(), UnorderedElementsAre("jobs.example"));
  ASSERT_TRUE(store_->remove(other, "jobs.example"));
  EXPECT_EQ(read_text("jobs.example"), "worker");
  auto kept = store_->read(other, "jobs.example#prev");
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ((*kept)->view(), "previous");
  (void)store_->remove(other, "jobs.example#prev");
}

// The wrapper over either store: an empty value reads as none, deadline reads answer, timed deletes delete.
TEST_P(CredentialStoreContract, KeychainRoundTrip) {
  test::TrackedHelpers helpers;
  Keychain keychain(store_, real_clock(), Timings{}, helpers.starter());
  ASSERT_TRUE(keychain.write_credential(service_, "user-session", SecretString(std::string_view("refresh-1")),
                                        kWriteUserSessionFailed));
  DeadlineRead read = keychain.read_with_deadline(service_, "user-session", ReadThread::KeychainReadSession);
  ASSERT_EQ(read.status, DeadlineRead::Status::Answered);
  ASSERT_TRUE(read.value);
  EXPECT_EQ(read.value->view(), "refresh-1");

  ASSERT_TRUE(keychain.write_credential(service_, "device-token", SecretString(std::string_view("")),
                                        kWriteDeviceTokenFailed));
  EXPECT_FALSE(keychain.keychain_read(service_, "device-token"));

  keychain.delete_credential_timed(service_, "user-session");
  keychain.delete_credential_timed(service_, "user-session");
  EXPECT_FALSE(keychain.keychain_read(service_, "user-session"));
  helpers.join_all();
}

INSTANTIATE_TEST_SUITE_P(InMemory, CredentialStoreContract,
                         ::testing::Values(Backend{"double",
                                                   [] {
                                                     return std::shared_ptr<CredentialStore>(
                                                         std::make_shared<test::FakeCredentialStore>());
                                                   }}),
                         [](const auto& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(
    RealSecretService, CredentialStoreContract,
    ::testing::Values(Backend{
        "libsecret", [] { return std::shared_ptr<CredentialStore>(std::make_shared<LibsecretStore>()); },
        true}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace sorvin
