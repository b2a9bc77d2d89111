// One table of write/read/delete/list cases, run against the in-memory double and against the desktop's
// Secret Service through libsecret. The real store runs only inside the private keyring session the
// "keychain_real_secret_service" test sets up (SORVIN_REAL_KEYRING=1); anywhere else those cases are skipped,
// so they never touch a person's own keyring.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

// The test unlocks a keyring with gnome-keyring's own call, whose secret libsecret encodes (unstable API).
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>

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

const Backend kLibsecret{
    "libsecret", [] { return std::shared_ptr<CredentialStore>(std::make_shared<LibsecretStore>()); }, true};

INSTANTIATE_TEST_SUITE_P(RealSecretService, CredentialStoreContract, ::testing::Values(kLibsecret),
                         [](const auto& info) { return info.param.name; });

// --- a locked keyring (the real store alone: locking is the Secret Service's) ---

struct GObjectDrop {
  void operator()(gpointer object) const { g_object_unref(object); }
};

// The default collection of the private keyring session, locked by the test and unlocked again with the
// session's password (as the person would at the desktop's prompt), however the test ends.
class LockedKeyring : public CredentialStoreContract {
 protected:
  void SetUp() override {
    CredentialStoreContract::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    GError* error = nullptr;
    service_proxy_.reset(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error));
    ASSERT_TRUE(service_proxy_) << (error ? error->message : "");
    collection_.reset(secret_collection_for_alias_sync(service_proxy_.get(), SECRET_COLLECTION_DEFAULT,
                                                       SECRET_COLLECTION_NONE, nullptr, &error));
    ASSERT_TRUE(collection_) << (error ? error->message : "");
  }
  void TearDown() override {
    if (collection_) unlock_with_password();
    CredentialStoreContract::TearDown();
  }

  void lock() {
    GList one{collection_.get(), nullptr, nullptr};
    GError* error = nullptr;
    ASSERT_EQ(secret_service_lock_sync(service_proxy_.get(), &one, nullptr, nullptr, &error), 1)
        << (error ? error->message : "");
  }
  // gnome-keyring's own unlock with the keyring's password, which shows no prompt.
  void unlock_with_password() {
    const char* password = std::getenv("SORVIN_TEST_KEYRING_PASSWORD");
    ASSERT_NE(password, nullptr) << "the keyring session gives its password";
    SecretValue* value = secret_value_new(password, -1, "text/plain");
    GVariant* secret = secret_service_encode_dbus_secret(service_proxy_.get(), value);
    secret_value_unref(value);
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        g_dbus_proxy_get_connection(G_DBUS_PROXY(service_proxy_.get())), "org.freedesktop.secrets",
        "/org/freedesktop/secrets", "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface",
        "UnlockWithMasterPassword",
        g_variant_new("(o@(oayays))", g_dbus_proxy_get_object_path(G_DBUS_PROXY(collection_.get())), secret),
        nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (reply) g_variant_unref(reply);
    ASSERT_EQ(error, nullptr) << error->message;
  }

  std::unique_ptr<SecretService, GObjectDrop> service_proxy_;
  std::unique_ptr<SecretCollection, GObjectDrop> collection_;
};

// A lookup answers nothing for an item it could not unlock, as if there were none; the store tells a locked
// keyring apart from no entry (and from a failure), asks for the unlock once (this session has no prompt to
// show, as when the person declines it), and reads the value once the keyring is unlocked.
TEST_P(LockedKeyring, ALockedEntryIsLockedNotAbsentUntilTheKeyringIsUnlocked) {
  ASSERT_TRUE(store_->write(service_, "device-token", "dt_locked_away"));
  lock();
  for (int read = 0; read < 2; ++read) {
    SCOPED_TRACE(read == 0 ? "the unlock is asked for" : "not asked again");
    auto locked = store_->read(service_, "device-token");
    ASSERT_FALSE(locked.has_value()) << "a locked entry read as " << (*locked ? "a value" : "no entry");
    EXPECT_EQ(locked.error().kind, CredentialError::Kind::Locked) << locked.error().message;
  }
  // An entry that does not exist is still none, locked keyring or not.
  auto absent = store_->read(service_, "user-session");
  ASSERT_TRUE(absent.has_value()) << absent.error().message;
  EXPECT_FALSE(*absent);
  EXPECT_THAT(accounts(), UnorderedElementsAre("device-token"));

  unlock_with_password();
  EXPECT_EQ(read_text("device-token"), "dt_locked_away");
}

INSTANTIATE_TEST_SUITE_P(RealSecretService, LockedKeyring, ::testing::Values(kLibsecret),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace sorvin
