// The libsecret store on a desktop whose keyring does not exist yet: a throwaway gnome-keyring with no
// keyring at all (skipped anywhere else). The first write makes the keyring ask for a new keyring's password
// through its own prompt, and the store says so while it waits. "keychain_new_keyring_answered" has a person
// answer that prompt (answer_new_keyring.sh): the write then lands. "keychain_new_keyring" has no display to
// show it on, so the prompt ends unanswered and the write fails with the store's own words.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

#include "keychain/keychain.hpp"
#include "keychain/libsecret_store.hpp"
#include "support/log_capture.hpp"

namespace sorvin {
namespace {

constexpr std::string_view kService = "app.sorvinlabs.worker.test.new-keyring";

class NewKeyring : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* flag = std::getenv("SORVIN_NEW_KEYRING");
    if (flag == nullptr || std::string_view(flag) != "1") {
      GTEST_SKIP() << "a keyring that does not exist yet is tested in its own session (keychain_new_keyring)";
    }
  }
  std::shared_ptr<LibsecretStore> store_ = std::make_shared<LibsecretStore>();
};

bool prompt_answered() {
  const char* answered = std::getenv("SORVIN_KEYRING_PROMPT");
  return answered != nullptr && std::string_view(answered) == "answered";
}

TEST_F(NewKeyring, AWriteWaitsAtTheKeyringsOwnPromptAndLandsOnceItIsAnswered) {
  if (!prompt_answered())
    GTEST_SKIP() << "nobody answers the prompt here (keychain_new_keyring_answered does)";
  std::vector<bool> told;
  const auto written = store_->write_watching_prompts(kService, "device-token", "token",
                                                      [&](bool open) { told.push_back(open); });
  EXPECT_THAT(told, ::testing::ElementsAre(true, false)) << "the prompt opened, then closed";
  ASSERT_TRUE(written.has_value()) << written.error().message;
  const auto read = store_->read(kService, "device-token");
  ASSERT_TRUE(read.has_value() && read->has_value());
  EXPECT_EQ((*read)->view(), "token");

  // The keyring is there now, and unlocked: the next write asks nothing.
  told.clear();
  EXPECT_TRUE(store_->write_watching_prompts(kService, "device-token", "again",
                                             [&](bool open) { told.push_back(open); }));
  EXPECT_TRUE(told.empty());
  (void)store_->remove(kService, "device-token");
}

TEST_F(NewKeyring, AWriteSaysWhileItWaitsAtTheKeyringsOwnPrompt) {
  if (prompt_answered()) GTEST_SKIP() << "the prompt is answered here";
  std::vector<bool> told;
  const auto written = store_->write_watching_prompts(kService, "device-token", "token",
                                                      [&](bool open) { told.push_back(open); });
  EXPECT_THAT(told, ::testing::ElementsAre(true, false)) << "the prompt opened, then closed";
  ASSERT_FALSE(written.has_value()) << "no prompt can be answered here";
  EXPECT_EQ(written.error().kind, CredentialError::Kind::Failed);
  EXPECT_FALSE(written.error().message.empty());

  // Through the keychain: the write is reported with the store's words, and the keychain remembers that
  // the keyring asked the person.
  test::LogCapture logs;
  Keychain keychain(store_);
  const auto through = keychain.write_credential(
      kService, "device-token", SecretString(std::string_view("token")), kWriteDeviceTokenFailed);
  ASSERT_FALSE(through.has_value());
  EXPECT_THAT(through.error(), ::testing::StartsWith("could not write the device token: "));
  EXPECT_TRUE(keychain.asked_person());
  EXPECT_TRUE(
      logs.contains("the keychain is showing a prompt of its own; the write waits for the person's answer"));
}

}  // namespace
}  // namespace sorvin
