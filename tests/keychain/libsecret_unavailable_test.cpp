// The libsecret store where no Secret Service can be reached: every operation is an "unavailable" error at
// once (no crash, no hang), and the wrapper logs it and carries on without a value.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "keychain/keychain.hpp"
#include "keychain/libsecret_store.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_data_dir.hpp"
#include "support/tracked_helpers.hpp"

namespace sorvin {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

class NoSessionBus : public ::testing::Test {
 protected:
  test::TempDataDir temp;
  // A bus address that leads nowhere, and no display to autolaunch one from.
  test::ScopedEnv bus{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (temp.path() / "no-bus").string()};
  test::ScopedEnv display{"DISPLAY", std::nullopt};
};

TEST_F(NoSessionBus, EveryOperationIsUnavailable) {
  LibsecretStore store;
  const auto start = std::chrono::steady_clock::now();
  auto read = store.read("app.sorvinlabs.worker.test", "device-token");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind, CredentialError::Kind::Unavailable);
  EXPECT_FALSE(read.error().message.empty());
  auto write = store.write("app.sorvinlabs.worker.test", "device-token", "x");
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().kind, CredentialError::Kind::Unavailable);
  auto removed = store.remove("app.sorvinlabs.worker.test", "device-token");
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().kind, CredentialError::Kind::Unavailable);
  auto listed = store.list_accounts("app.sorvinlabs.worker.test");
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().kind, CredentialError::Kind::Unavailable);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_F(NoSessionBus, TheWorkerStartsWithoutAToken) {
  test::LogCapture logs;
  test::TrackedHelpers helpers;
  Keychain keychain(std::make_shared<LibsecretStore>(), real_clock(), Timings{}, helpers.starter());

  DeadlineRead read = keychain.read_device_token_at_startup();
  EXPECT_EQ(read.status, DeadlineRead::Status::Answered);
  EXPECT_FALSE(read.value);
  // The start-up's other reads meet the same missing store, on copies of the handle.
  const Keychain copy = keychain;
  EXPECT_FALSE(copy.read_session_at_startup().value);
  EXPECT_EQ(copy.read_lockbox_key("device-1").status, LockboxKeyRead::Status::Failed);
  auto write = keychain.write_credential(kWorkerService, kDeviceTokenAccount,
                                         SecretString(std::string_view("dt_x")), kWriteDeviceTokenFailed);
  ASSERT_FALSE(write);
  EXPECT_THAT(write.error(), StartsWith("keychain unavailable: "));
  keychain.clear_all_credentials();
  helpers.join_all();

  const auto warns = logs.records_at(log::Level::Warn, kKeychainLogTarget);
  // Said once, in plain words, whatever number of reads met it; deletes of an unreachable store are quiet.
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_THAT(warns[0].message, StartsWith("keychain unavailable: "));
  EXPECT_THAT(warns[0].message, HasSubstr("no Secret Service is running"));
  EXPECT_THAT(warns[0].message, HasSubstr("gnome-keyring-daemon"));
}

}  // namespace
}  // namespace sorvin
