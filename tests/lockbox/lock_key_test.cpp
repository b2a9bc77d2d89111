// The lockbox key pair: the key id and lock code against an independent computation, and the provisioning
// runs against the fake backend and an in-memory credential store.
#include "lockbox/lock_key.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "common/base64url.hpp"
#include "keychain/credential_store.hpp"
#include "lockbox_fixture.hpp"
#include "support/freed_memory_probe.hpp"
#include "worker/device_token.hpp"

namespace sorvin {
namespace {

using namespace std::chrono_literals;
using testing_lockbox::kDeviceId;
using testing_lockbox::LockboxTest;
using Op = test::FakeCredentialStore::Op;

// Takes two hex digits for each byte, so the leading "43" becomes 0x43. Text that ends early makes
// substr or stoi throw, which fails the test instead of giving a partly filled key.
LockboxPublicKey key_from_hex(std::string_view hex) {
  LockboxPublicKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) {
    key[i] = static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
  }
  return key;
}

// Expected values computed outside this code base (SHA-256 of the label and the key; the top 60 bits in
// Crockford's base32).
TEST(LockCodeTest, KeyIdAndLockCodeMatchAnIndependentComputation) {
  const auto published = key_from_hex("4310ee97d88cc1f088a5576c77ab0cf5c3ac797f3d95139c6c84b5429c59662a");
  EXPECT_EQ(lockbox_key_id(published), "56094f7399254790de8bee208300d0ca738e5ed8647fdb06186d3371bfaab383");
  // The code is the front of the key id cut into 5-bit groups: the id starts with 56094, in bits
  // 01010 11000 00100 10100, which is 10, 24, 4, 20 and reads A, R, 4, M. Twelve characters use up
  // the 60 bits.
  EXPECT_EQ(lock_code_of(published), "AR4M-YWWS-4N3S");
  EXPECT_EQ(lockbox_key_id(LockboxPublicKey{}),
            "ba3c1f3277cb248082ef73fb6ae691d2cc26ed6bce03fd651817d2f7a76f7c46");
  EXPECT_EQ(lock_code_of(LockboxPublicKey{}), "Q8Y1-YCKQ-SCJ8");
}

TEST(LockCodeTest, FreshKeysGiveWellFormedCodes) {
  for (int i = 0; i < 50; ++i) {
    auto pair = generate_lock_key_pair();
    ASSERT_TRUE(pair);
    // Deriving the public key again from the secret half shows that the two belong together; a
    // mismatched pair would publish a key that the stored secret cannot open.
    EXPECT_EQ(x25519_public_key(pair->secret_key), pair->public_key);
    // The alphabet leaves out I, L, O and U, hence the gaps in the ranges. MatchesRegex must match
    // the whole text, so a fourth group or a missing dash fails.
    EXPECT_THAT(lock_code_of(pair->public_key),
                testing::MatchesRegex("[0-9A-HJKMNP-TV-Z]{4}(-[0-9A-HJKMNP-TV-Z]{4}){2}"));
  }
}

// The helpers look at the separate places where a run leaves its result: the credential store, the
// config in memory, config.json and the requests the backend received. A run can stop part-way, so
// the tests check these against each other.
class LockKeyTest : public LockboxTest {
 protected:
  std::optional<std::string> stored() const { return store_->peek(kWorkerService, kLockboxKeyAccount); }
  // The temporary lock is held until the value is copied out, so a test has to let go of its own
  // state lock before calling this.
  std::optional<std::string> recorded_device() { return app_->state->lock()->config.lockbox_key_device_id; }
  std::string config_on_disk() const {
    std::ifstream in(temp_.data_dir() / "config.json");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // Gives one entry per request in the order received, so retries and refused uploads are in the
  // list too.
  std::vector<std::string> uploaded_keys() const {
    std::vector<std::string> keys;
    for (const auto& r : fake_->requests_to("POST", "/functions/v1/worker-register/lockbox/key")) {
      keys.push_back(Json::parse(r.body)["public_key"]);
    }
    return keys;
  }
  // Reads through the keychain and not the raw store, so the stored text must also parse and
  // belong to kDeviceId. Without a key it returns an empty string, which then fails the caller's
  // comparison as well.
  std::string public_key_text_of_stored() const {
    auto read = app_->keychain.read_lockbox_key(kDeviceId);
    EXPECT_EQ(read.status, LockboxKeyRead::Status::Found);
    return read.key ? base64url_encode(read.key->public_key) : "";
  }
};

TEST_F(LockKeyTest, FirstRunStoresUploadsAndRecordsTheDevice) {
  ensure_lock_key(*app_);
  ASSERT_TRUE(stored());
  EXPECT_THAT(*stored(), testing::StartsWith(std::string(R"({"device_id":")") + kDeviceId + R"(","sk":")"));
  EXPECT_EQ(uploaded_keys(), std::vector<std::string>{public_key_text_of_stored()});
  EXPECT_EQ(recorded_device(), kDeviceId);
  EXPECT_THAT(config_on_disk(), testing::HasSubstr(std::string(R"("lockbox_key_device_id": ")") + kDeviceId));

  auto code = compute_lock_code(app_->keychain, kDeviceId);
  ASSERT_TRUE(code);
  auto read = app_->keychain.read_lockbox_key(kDeviceId);
  EXPECT_EQ(*code, lock_code_of(read.key->public_key));
  // The stored key is bound to the device id saved beside it, so asking for another device gives
  // no code even though a key is there.
  EXPECT_FALSE(compute_lock_code(app_->keychain, "another-device"));

  // Recorded: a later run costs one comparison.
  const auto calls = store_->calls().size();
  ensure_lock_key(*app_);
  EXPECT_EQ(store_->calls().size(), calls);
  EXPECT_EQ(key_uploads(), 1u);
}

TEST_F(LockKeyTest, NothingHappensUnpaired) {
  make_app(/*paired=*/false);
  ensure_lock_key(*app_);
  // The store outlives make_app, so an empty call list also shows that building the paired app in
  // SetUp did not touch it.
  EXPECT_TRUE(store_->calls().empty());
  EXPECT_EQ(key_uploads(), 0u);
  EXPECT_FALSE(compute_lock_code(app_->keychain, kDeviceId));
}

TEST_F(LockKeyTest, AKeyOfAnEarlierPairingIsReplaced) {
  auto old = generate_lock_key_pair();
  // The store has one slot for the lockbox key. This entry fills it under another device id, so
  // the run has to judge it by that id and not by its mere presence.
  ASSERT_TRUE(app_->keychain.store_lockbox_key("an-earlier-device", old->secret_key));
  ensure_lock_key(*app_);
  EXPECT_EQ(uploaded_keys().size(), 1u);
  EXPECT_NE(uploaded_keys()[0], base64url_encode(old->public_key));
  EXPECT_EQ(uploaded_keys()[0], public_key_text_of_stored());
}

TEST_F(LockKeyTest, AFailedUploadKeepsTheStoredKeyForTheNextRun) {
  // The -1 keeps the error in force for the whole first run, its retries included, until
  // clear_scripts.
  fake_->script("POST", "/functions/v1/worker-register/lockbox/key", fake::Reply::error(503, "E_BUSY"), -1);
  ensure_lock_key(*app_);
  EXPECT_FALSE(recorded_device());
  EXPECT_EQ(logs_.count("lockbox: key upload failed (E_BUSY); will retry"), 1);
  const auto first_key = public_key_text_of_stored();

  fake_->clear_scripts();
  ensure_lock_key(*app_);
  EXPECT_EQ(recorded_device(), kDeviceId);
  const auto keys = uploaded_keys();
  // Needed for the index below as well: with fewer than two requests, size() - 2 would wrap around
  // to a huge position.
  ASSERT_GE(keys.size(), 2u);
  for (const auto& key : keys) EXPECT_EQ(key, first_key);
  // One idempotency key per run, the same over a run's attempts.
  const auto sent = fake_->requests_to("POST", "/functions/v1/worker-register/lockbox/key");
  // The last request belongs to the second run, which succeeds at once, so the one before it is
  // the first run's final attempt. With four requests, 0 to 2 are the first run and 3 is the
  // second.
  EXPECT_EQ(Json::parse(sent.front().body)["idempotency_key"],
            Json::parse(sent[sent.size() - 2].body)["idempotency_key"]);
  EXPECT_NE(Json::parse(sent.front().body)["idempotency_key"],
            Json::parse(sent.back().body)["idempotency_key"]);
}

TEST_F(LockKeyTest, AnotherKeyOnTheServerIsRecordedAndNotRetried) {
  fake_->script("POST", "/functions/v1/worker-register/lockbox/key",
                fake::Reply::error(409, "E_LOCKBOX_KEY_SET"));
  ensure_lock_key(*app_);
  EXPECT_EQ(logs_.count("lockbox: the server holds another key for this computer; re-pair to fix"), 1);
  // The refusal is final, so the device is recorded as if the upload had worked. That record is
  // what makes the next run stop before it sends anything.
  EXPECT_EQ(recorded_device(), kDeviceId);
  ensure_lock_key(*app_);
  EXPECT_EQ(key_uploads(), 1u);
}

TEST_F(LockKeyTest, AKeyThatCannotBeStoredIsNeverUploaded) {
  // The run stores before it uploads. The other way round, a failed write would leave the backend
  // with a public key whose secret half is lost.
  store_->fail(Op::Write, CredentialError{CredentialError::Kind::Failed, "denied"});
  ensure_lock_key(*app_);
  EXPECT_EQ(logs_.count("lockbox: could not store a new lock key"), 1);
  EXPECT_EQ(key_uploads(), 0u);
  EXPECT_FALSE(recorded_device());
}

TEST_F(LockKeyTest, ASilentStoreStopsTheRun) {
  store_->hang(Op::Read);
  std::thread run([&] { ensure_lock_key(*app_); });
  // The run must already be waiting on the fake clock before time moves. An earlier advance could
  // pass unnoticed, and join would then block on a wait that nothing ends.
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  clock_.advance(5s);
  run.join();
  // A read that timed out is not an answer of "no key", so no new key may be made from it.
  EXPECT_TRUE(store_->calls_of(Op::Write).empty());
  EXPECT_EQ(key_uploads(), 0u);
}

TEST_F(LockKeyTest, AFailedReadNeverMakesANewKey) {
  // The key the backend already holds is in the store; a read that fails says nothing about it.
  auto first = generate_lock_key_pair();
  ASSERT_TRUE(first);
  ASSERT_TRUE(app_->keychain.store_lockbox_key(kDeviceId, first->secret_key));
  const auto before = stored();
  for (const auto& failure : {CredentialError{CredentialError::Kind::Failed, "the keyring is locked"},
                              CredentialError{CredentialError::Kind::Unavailable, "no session bus"}}) {
    SCOPED_TRACE(failure.message);
    store_->fail(Op::Read, failure);
    ensure_lock_key(*app_);
    EXPECT_EQ(stored(), before);
    EXPECT_EQ(key_uploads(), 0u);
    EXPECT_FALSE(recorded_device());
    // This message would show that the run had tried to write a new key, even if the write failed
    // and left the stored text unchanged.
    EXPECT_EQ(logs_.count("lockbox: could not store a new lock key"), 0);
  }
  store_->clear_failures();
  ensure_lock_key(*app_);
  EXPECT_EQ(uploaded_keys(), std::vector<std::string>{base64url_encode(first->public_key)});
  EXPECT_EQ(recorded_device(), kDeviceId);
}

TEST_F(LockKeyTest, ANewPairingDuringTheUploadIsNotOverwritten) {
  fake_->script("POST", "/functions/v1/worker-register/lockbox/key",
                fake::Reply::json({{"key_id", "k"}}).held());
  std::thread run([&] { ensure_lock_key(*app_); });
  // The upload has now reached the backend but has no answer, so the pairing changes exactly
  // between the request and the step that records it.
  ASSERT_TRUE(fake_->wait_for_holding(1));
  app_->state->lock()->config.device_id = "a-newer-pairing";
  fake_->release_holds();
  run.join();
  EXPECT_FALSE(recorded_device());
}

// An unpair (the person's, or after a refused token) ends the pairing a run was started for: the run on its
// way stores and uploads nothing after it, and the lock code is gone with the pairing, even while the store
// still holds a key it could not delete.
TEST_F(LockKeyTest, AnUnpairEndsTheRunOnItsWayAndTheLockCode) {
  for (bool by_person : {true, false}) {
    SCOPED_TRACE(by_person ? "unpaired by the person" : "unpaired after a refused token");
    make_app();
    store_->hang(Op::Read);
    std::thread run([&] { ensure_lock_key(*app_); });
    // The run is now inside its store read, past its first look at the pairing, so it has to look
    // again once the read returns.
    ASSERT_TRUE(store_->wait_for_blocked(1));
    {
      auto state = app_->state->lock();
      unpair_device(*app_, *state, by_person);
    }
    // Counted after the unpair, so that what the unpair does itself is not blamed on the run.
    const auto calls = store_->calls().size();
    store_->release();
    run.join();
    EXPECT_EQ(store_->calls().size(), calls);
    EXPECT_FALSE(stored());
    EXPECT_EQ(key_uploads(), 0u);
    EXPECT_FALSE(recorded_device());
    // The unpair leaves the device id in the config. Comparing that id alone would therefore not
    // tell the run that its pairing has ended.
    EXPECT_EQ(app_->state->lock()->config.device_id, std::optional<std::string>(kDeviceId));

    auto left = generate_lock_key_pair();
    // Stands for a key the store could not delete. It is removed at the end of the pass, because
    // the second pass expects to find nothing stored.
    ASSERT_TRUE(left && app_->keychain.store_lockbox_key(kDeviceId, left->secret_key));
    EXPECT_EQ(lock_code_reply(*app_), Json(nullptr));
    ensure_lock_key(*app_);
    EXPECT_EQ(key_uploads(), 0u);
    (void)store_->remove(kWorkerService, kLockboxKeyAccount);
  }
}

TEST_F(LockKeyTest, ConcurrentRunsMakeOneKey) {
  // Both runs would find no key and make one each if they overlapped: the first is held in its read.
  store_->hang(Op::Read);
  std::vector<std::thread> runs;
  for (int i = 0; i < 2; ++i) runs.emplace_back([&] { ensure_lock_key(*app_); });
  ASSERT_TRUE(store_->wait_for_blocked(1));
  // The second run gets 300 ms to show up at the store; a passing test waits out the whole time.
  EXPECT_FALSE(store_->wait_for_blocked(2, 300ms)) << "a second run reached the store while the first ran";
  store_->release();
  for (auto& t : runs) t.join();
  // The second run starts its work after the first has recorded the device, so it finds nothing
  // left to do.
  EXPECT_EQ(store_->calls_of(Op::Write).size(), 1u);
  EXPECT_EQ(key_uploads(), 1u);
}

}  // namespace
}  // namespace sorvin

namespace sorvin {
namespace {

TEST_F(LockKeyTest, TheLockCodeCommandAnswersNullUntilTheKeyExists) {
  std::vector<std::expected<Json, std::string>> replies;
  auto reply = [&](std::expected<Json, std::string> r) { replies.push_back(std::move(r)); };
  // The spawner only keeps the job, and the test runs it here on its own thread. The reply is
  // therefore in the list when this returns, and replies keep the order of the commands.
  auto run_spawned = [&] {
    ASSERT_EQ(spawner_.names().back(), "lock-code");
    spawner_.take("lock-code")();
  };

  lock_code_command(*app_, reply);  // paired, no key yet
  run_spawned();
  ensure_lock_key(*app_);
  lock_code_command(*app_, reply);
  run_spawned();
  make_app(/*paired=*/false);
  lock_code_command(*app_, reply);  // answered at once, nothing spawned

  ASSERT_EQ(replies.size(), 3u);
  // This is a successful reply holding null, not an error: having no key yet is a normal answer.
  EXPECT_EQ(replies[0], Json(nullptr));
  ASSERT_TRUE(replies[1]);
  // The app is unpaired by now, but the new one shares the same store, and compute_lock_code looks
  // only at the keychain and the device id it is given.
  EXPECT_EQ((*replies[1])["code"], *compute_lock_code(app_->keychain, kDeviceId));
  EXPECT_EQ(replies[2], Json(nullptr));
}

TEST_F(LockKeyTest, TheLockCodeLeavesNoCopyOfTheKeyInFreedMemory) {
  auto pair = generate_lock_key_pair();
  ASSERT_TRUE(pair);
  std::string hex;
  for (std::uint8_t b : pair->secret_key) hex += fmt::format("{:02x}", b);
  ASSERT_TRUE(app_->keychain.store_lockbox_key(kDeviceId, pair->secret_key));
  test::FreedMemoryProbe probe({hex});
  if (!probe.available()) GTEST_SKIP() << "needs the sanitizer's allocator hooks";

  std::vector<std::expected<Json, std::string>> replies;
  lock_code_command(*app_, [&](std::expected<Json, std::string> r) { replies.push_back(std::move(r)); });
  {
    // Only blocks freed while this guard lives are searched, which keeps the test's own setup and
    // its copy of the hex out of the result.
    auto armed = probe.arm();
    spawner_.take("lock-code")();
  }
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ((*replies[0])["code"], lock_code_of(pair->public_key));
  // Without this, a probe that saw no freed block at all would pass the next check.
  EXPECT_GT(probe.scanned(), 0u);
  EXPECT_EQ(probe.hits(), 0u) << "freed blocks still held the key's hex";
}

}  // namespace
}  // namespace sorvin
