// The credential-store wrapper over the scripted in-memory store: answers, failures, hangs, late answers and
// helper threads that cannot start. Hangs are cut short by tiny deadlines or a fake clock, so nothing here
// waits real seconds.
#include "keychain/keychain.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "keychain/issued_credential.hpp"
#include "support/eventually.hpp"
#include "support/fake_credential_store.hpp"
#include "support/freed_memory_probe.hpp"
#include "support/log_capture.hpp"
#include "support/tracked_helpers.hpp"

namespace sorvin {
namespace {

using namespace std::chrono_literals;
using test::FakeCredentialStore;
using Op = FakeCredentialStore::Op;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Distinctive text that the fixture's TearDown looks for in the captured logs. A test that stores
// this value as its secret therefore also checks that the keychain does not log it.
constexpr std::string_view kToken = "dt_0123456789abcdef-secret";

// Shorthands for the three kinds of store error. The kind decides how reads log it: a Failed error
// is logged at each read, while Unavailable and Locked are said once and then kept quiet.
CredentialError failed(std::string text) {
  return {CredentialError::Kind::Failed, std::move(text)};
}
CredentialError unavailable(std::string text) {
  return {CredentialError::Kind::Unavailable, std::move(text)};
}
CredentialError locked_keyring() {
  return {CredentialError::Kind::Locked, "the keyring that holds the entry is locked"};
}

// Both keychains work on the one store and the one set of helper threads, so a hang or failure
// scripted on the store reaches whichever of them is called next. The members are built in the
// order written, so the store and the helpers must stay above the keychains that take them.
class KeychainTest : public ::testing::Test {
 protected:
  // The order matters. A helper still hung in the store cannot end, so the store is released
  // before the join, and the logs are checked last, when late answers have had their chance to
  // log.
  void TearDown() override {
    store->release();
    helpers.join_all();
    logs.expect_never_contains(kToken);
  }

  // Takes warnings of the keychain's own log target alone, so lines from other targets or levels
  // do not disturb the exact comparisons in the tests.
  std::vector<std::string> warn_lines() const {
    return logs.messages_at(log::Level::Warn, kKeychainLogTarget);
  }

  test::LogCapture logs;
  std::shared_ptr<FakeCredentialStore> store = std::make_shared<FakeCredentialStore>();
  test::TrackedHelpers helpers;
  // Answers come at once here, so the production deadlines cost nothing.
  Keychain keychain{store, real_clock(), Timings{}, helpers.starter()};
  // For a store that hangs.
  Keychain hasty{store, real_clock(), test::hasty_keychain_timings(), helpers.starter()};
};

// --- reads -----------------------------------------------------------------------------------------------

struct ReadCase {
  const char* name;
  // No value means there is no entry at all; an empty string means an entry whose value is empty.
  // Both are expected to read as none.
  std::optional<std::string> stored;
  // When set, the store answers the read with this error even though an entry is stored.
  std::optional<CredentialError> failure;
  std::optional<std::string> expected;
  // The complete list of warnings from one deadline read; an empty list asserts silence.
  std::vector<std::string> warns;
  bool locked = false;  // told apart from no entry and from other failures
};

// Runs each case through three reads: one with a deadline on a helper thread, then two direct
// ones. All three must agree on the value, while the log shows which failures are repeated and
// which are said once.
TEST_F(KeychainTest, ReadWithDeadlineAnswersAsTheStoreDoes) {
  const std::vector<ReadCase> cases = {
      {"stored token", std::string(kToken), std::nullopt, std::string(kToken), {}},
      {"empty value reads as none", std::string(), std::nullopt, std::nullopt, {}},
      {"no entry is quiet", std::nullopt, std::nullopt, std::nullopt, {}},
      {"store error",
       std::string(kToken),
       failed("item is broken"),
       std::nullopt,
       {"keychain read failed: item is broken"}},
      {"store unreachable",
       std::string(kToken),
       unavailable("no session bus"),
       std::nullopt,
       {keychain_unavailable_notice("no session bus")}},
      {"locked keyring",
       std::string(kToken),
       locked_keyring(),
       std::nullopt,
       {"keychain read failed: the keyring that holds the entry is locked"},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh store and a fresh Keychain for each case keep one case's entry, failure and
    // already-said notice from reaching the next.
    store = std::make_shared<FakeCredentialStore>();
    Keychain k(store, real_clock(), Timings{}, helpers.starter());
    logs.clear();
    if (c.stored) store->put(kWorkerService, kDeviceTokenAccount, *c.stored);
    if (c.failure) store->fail(Op::Read, *c.failure);

    DeadlineRead read = k.read_device_token_at_startup();
    EXPECT_EQ(read.status, DeadlineRead::Status::Answered);
    // A pending read belongs to a timed-out answer; a store that answered, even with an error,
    // leaves nothing to wait for.
    EXPECT_FALSE(read.pending.has_value());
    // This has to be an ASSERT, because the value is dereferenced below when one is expected.
    ASSERT_EQ(read.value.has_value(), c.expected.has_value());
    if (c.expected) {
      EXPECT_EQ(read.value->view(), *c.expected);
    }
    // A locked keyring counts as failed too, so the locked case sets both flags, while the other
    // two failures set just this one.
    EXPECT_EQ(read.failed, c.failure.has_value());
    EXPECT_EQ(read.locked, c.locked);
    helpers.join_all();
    EXPECT_EQ(warn_lines(), c.warns);

    // The same answer without a helper thread; an unreachable store, or a keyring still locked, was said
    // once already.
    logs.clear();
    auto direct = k.read_device_token();
    ASSERT_EQ(direct.has_value(), c.expected.has_value());
    // The token alone cannot tell a locked keyring from no entry, since both come back empty; this
    // form of the read carries the lock beside it.
    Keychain::DeviceTokenRead told = k.read_device_token_or_lock();
    EXPECT_EQ(told.token.has_value(), c.expected.has_value());
    EXPECT_EQ(told.locked, c.locked);
    // For "store error" this is false, so the two direct reads are expected to log the line twice.
    // For "store unreachable" and "locked keyring" it is true and no further line is expected.
    // Without a failure the loop below just appends empty lists.
    const bool said = c.failure && c.failure->kind != CredentialError::Kind::Failed;
    std::vector<std::string> warns;  // one read, then the other
    for (int read_again = 0; !said && read_again < 2; ++read_again)
      warns.insert(warns.end(), c.warns.begin(), c.warns.end());
    EXPECT_EQ(warn_lines(), warns);
  }
}

// A keyring that stays locked is asked again until it is unlocked: said once, and again only after a read
// was answered in between.
TEST_F(KeychainTest, ALockedKeyringIsSaidOnceUntilTheStoreAnswersAgain) {
  store->put(kWorkerService, kDeviceTokenAccount, kToken);
  store->fail(Op::Read, locked_keyring());
  // Three locked reads must leave a single warning, yet each one still reports the lock to its
  // caller.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(keychain.read_device_token_or_lock().locked);
  EXPECT_EQ(warn_lines().size(), 1u);
  store->clear_failures();
  // This answered read is what makes the keychain ready to warn again; the next locked read relies
  // on it.
  Keychain::DeviceTokenRead unlocked = keychain.read_device_token_or_lock();
  EXPECT_FALSE(unlocked.locked);
  ASSERT_TRUE(unlocked.token);
  EXPECT_EQ(unlocked.token->view(), kToken);
  store->fail(Op::Read, locked_keyring());
  EXPECT_TRUE(keychain.read_device_token_or_lock().locked);
  // The log is not cleared in this test, so the count is one line from the first three reads plus
  // one from the read just made.
  EXPECT_EQ(warn_lines().size(), 2u);
}

TEST_F(KeychainTest, EachReadRunsOnItsNamedHelperThreadAndEntry) {
  // The two accounts differ by their suffix and hold different values, so a read that lost "#prev"
  // would return "other" and fail. The value comes back as the raw stored text, not parsed.
  store->put(portal_service(), "jobs.example#prev", "{\"username\":\"u\",\"password\":\"p\"}");
  store->put(portal_service(), "jobs.example", "other");

  auto portal = keychain.read_portal_entry("jobs.example#prev");
  ASSERT_TRUE(portal.value);
  EXPECT_EQ(portal.value->view(), "{\"username\":\"u\",\"password\":\"p\"}");
  (void)keychain.read_session_at_startup();
  (void)keychain.read_lockbox_key("device-1");
  helpers.join_all();

  // Each read waits for its answer before the next one starts, so the calls are recorded in the
  // order they were made and can be checked by index.
  const auto reads = store->calls_of(Op::Read);
  ASSERT_EQ(reads.size(), 3u);
  EXPECT_EQ(reads[0].service, portal_service());
  EXPECT_EQ(reads[0].account, "jobs.example#prev");
  EXPECT_EQ(reads[0].thread_name, "keychain-read");
  EXPECT_EQ(reads[1].service, kWorkerService);
  EXPECT_EQ(reads[1].account, "user-session");
  EXPECT_EQ(reads[1].thread_name, "keychain-read-s");  // the OS keeps 15 bytes of "keychain-read-session"
  EXPECT_EQ(reads[2].account, "lockbox-key");
  EXPECT_EQ(reads[2].thread_name, "keychain-read");
}

// A timed-out read is not cancelled: its helper stays in the store, and the result carries a
// pending handle through which the answer can still be collected.
TEST_F(KeychainTest, HungReadTimesOutAndTheLateAnswerStillArrives) {
  store->hang(Op::Read);
  const auto start = std::chrono::steady_clock::now();
  DeadlineRead read = hasty.read_device_token_at_startup();
  // The bound is loose on purpose for slow machines. The hasty deadline itself is below one
  // second, which is why the warning prints it as 0s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  ASSERT_EQ(read.status, DeadlineRead::Status::TimedOut);
  ASSERT_TRUE(read.pending.has_value());
  EXPECT_THAT(warn_lines(), ElementsAre(HasSubstr("the keychain did not answer in 0s")));

  // The person answers the prompt later: the token reaches whoever kept the pending read.
  store->put(kWorkerService, kDeviceTokenAccount, kToken);
  // The entry is put in place before the release, because the blocked read goes on as soon as it
  // is let go and must find the token there.
  store->release();
  auto late = await_late_answer(*read.pending);
  ASSERT_TRUE(late.has_value());
  EXPECT_EQ(late->view(), kToken);
}

TEST_F(KeychainTest, LateReadNobodyWaitsForIsDroppedQuietly) {
  store->put(kWorkerService, kDeviceTokenAccount, kToken);
  store->hang(Op::Read);
  {
    DeadlineRead read = hasty.read_device_token_at_startup();
    ASSERT_EQ(read.status, DeadlineRead::Status::TimedOut);
  }  // the caller drops the pending read
  // Makes sure the helper really is inside the blocked read before it is released, so that its
  // answer arrives after the pending handle has been destroyed.
  ASSERT_TRUE(store->wait_for_blocked(1));
  store->release();
  helpers.join_all();
  // The one warning is the time-out itself; the late value adds none, and TearDown checks that the
  // token was not logged.
  EXPECT_EQ(warn_lines().size(), 1u);
}

TEST_F(KeychainTest, LateFailureEndsThePendingReadWithNothing) {
  store->hang(Op::Read);
  // With both a hang and a failure scripted, the read first blocks and then, once released, ends
  // in the error.
  store->fail(Op::Read, failed("denied"));
  DeadlineRead read = hasty.read_session_at_startup();
  ASSERT_EQ(read.status, DeadlineRead::Status::TimedOut);
  // A session read has its own time-out text, unlike the device-token read, whose warning speaks
  // of the pairing screen.
  EXPECT_THAT(warn_lines(), ElementsAre("the keychain did not answer a user-session read in 0s"));
  store->release();
  EXPECT_FALSE(await_late_answer(*read.pending).has_value());
  helpers.join_all();
  // The time-out is logged first and the store's error second, when it finally arrives. The join
  // before this makes sure the helper has finished and its line is in the log.
  EXPECT_THAT(warn_lines(), ElementsAre(HasSubstr("user-session read"), "keychain read failed: denied"));
}

// Uses the production deadlines with a fake clock, so the real figure of 5 seconds appears in the
// messages without the test waiting for it.
TEST_F(KeychainTest, TimeOutMessagesGiveTheDeadlineInWholeSeconds) {
  FakeClock clock;
  Keychain k(store, clock, Timings{}, helpers.starter());
  store->hang(Op::Read);
  store->hang(Op::Remove);
  // Starts at a status the test does not expect, so a reader that failed to set it would be
  // noticed.
  DeadlineRead::Status status = DeadlineRead::Status::NoThread;
  // The read blocks until the clock moves, so it needs a thread of its own while this one moves
  // the clock.
  std::thread reader([&] { status = k.read_device_token_at_startup().status; });
  // The clock may be advanced only once the reader is asleep on it. Advanced earlier, the deadline
  // would be counted from the later time and the reader would sleep on with nobody to wake it.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(5s);
  reader.join();
  EXPECT_EQ(status, DeadlineRead::Status::TimedOut);
  std::thread deleter([&] { k.delete_credential_timed(kWorkerService, kDeviceTokenAccount); });
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(5s);
  deleter.join();
  EXPECT_THAT(warn_lines(),
              ElementsAre("the keychain did not answer in 5s \u2014 starting on the pairing screen; this is "
                          "usually an unanswered access prompt",
                          "the keychain did not answer a delete within 5s \u2014 proceeding with the local "
                          "unpair anyway; this is usually an unanswered access prompt"));
}

// A read without a helper could block its caller with no deadline, so it is not attempted at all:
// the store sees no call. Deletes and writes differ here and fall back to the calling thread.
TEST_F(KeychainTest, ReadWithoutAHelperThreadReadsNothing) {
  store->put(kWorkerService, kDeviceTokenAccount, kToken);
  Keychain k(store, real_clock(), Timings{}, test::failing_starter());
  DeadlineRead read = k.read_device_token_at_startup();
  EXPECT_EQ(read.status, DeadlineRead::Status::NoThread);
  EXPECT_FALSE(read.value);
  EXPECT_TRUE(store->calls().empty());
  EXPECT_TRUE(warn_lines().empty());
}

// --- deletes ---------------------------------------------------------------------------------------------

TEST_F(KeychainTest, DeleteLogsOnlyRealStoreErrors) {
  struct Case {
    const char* name;
    bool stored;
    std::optional<CredentialError> failure;
    std::vector<std::string> warns;
  };
  // An unreachable store is quiet on a delete, though a read warns about it; an entry that is
  // already gone is not an error either.
  const std::vector<Case> cases = {
      {"existing entry", true, std::nullopt, {}},
      {"no such entry", false, std::nullopt, {}},
      {"store unreachable", true, unavailable("no bus"), {}},
      {"store error", true, failed("permission denied"), {"keychain delete failed: permission denied"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store->clear_failures();
    logs.clear();
    if (c.stored) store->put(kWorkerService, kUserSessionAccount, "refresh");
    if (c.failure) store->fail(Op::Remove, *c.failure);
    keychain.delete_credential_timed(kWorkerService, kUserSessionAccount);
    // The entry must survive exactly when the store refused. In "store error" it is still there
    // afterwards; in "existing entry" it is gone, and in "no such entry" it was not there to begin
    // with.
    EXPECT_EQ(store->peek(kWorkerService, kUserSessionAccount).has_value(), c.failure.has_value());
    EXPECT_EQ(warn_lines(), c.warns);
    EXPECT_EQ(store->calls_of(Op::Remove).back().thread_name, "keychain-clear");
    // A refused delete leaves its entry behind, so the failure is lifted and the entry deleted
    // directly before the next case starts.
    store->clear_failures();
    keychain.keychain_delete(kWorkerService, kUserSessionAccount);
  }
}

TEST_F(KeychainTest, ClearAllDeletesTheThreeWorkerEntriesInOrder) {
  store->put(kWorkerService, kDeviceTokenAccount, kToken);
  store->put(kWorkerService, kUserSessionAccount, "refresh");
  store->put(kWorkerService, kLockboxKeyAccount, "{}");
  store->put(portal_service(), "jobs.example", "kept");
  keychain.clear_all_credentials();
  std::vector<std::string> accounts;
  for (const auto& call : store->calls_of(Op::Remove)) accounts.push_back(call.account);
  // The order is part of the expectation: the device token goes first, so it is the first to be
  // tried if the store answers slowly or not at all.
  EXPECT_THAT(accounts, ElementsAre("device-token", "user-session", "lockbox-key"));
  // The one entry left is the portal's, which lives under another service and is not part of
  // clearing the worker's credentials.
  EXPECT_EQ(store->size(), 1u);
  EXPECT_TRUE(warn_lines().empty());
}

// One silent delete must not stop the others: each of the three is tried and waits out its own
// deadline, one after another.
TEST_F(KeychainTest, ClearAllAgainstASilentStoreCostsThreeDeadlinesAndThreeWarnings) {
  store->hang(Op::Remove);
  const auto start = std::chrono::steady_clock::now();
  hasty.clear_all_credentials();
  const auto took = std::chrono::steady_clock::now() - start;
  // Three waits in a row taking at least 60 ms means 20 ms or more for each on average; deletes
  // run side by side, or given up after the first, would finish sooner.
  EXPECT_GE(took, 60ms);
  EXPECT_LT(took, 3s);
  EXPECT_EQ(logs.count("the keychain did not answer a delete within 0s"), 3);
}

// Removing a credential matters more than bounding the wait, so the delete goes ahead on the
// caller's own thread when no helper can be started, at the price of having no deadline there.
TEST_F(KeychainTest, DeleteWithoutAHelperThreadRunsOnTheCallingThread) {
  store->put(portal_service(), "jobs.example#prev", "old");
  Keychain k(store, real_clock(), test::hasty_keychain_timings(), test::failing_starter());
  k.delete_credential_timed(portal_service(), "jobs.example#prev");
  EXPECT_FALSE(store->peek(portal_service(), "jobs.example#prev"));
  ASSERT_EQ(store->calls_of(Op::Remove).size(), 1u);
  // Checks that the delete did not run on a thread bearing the helper's name, which means the
  // caller did it.
  EXPECT_NE(store->calls_of(Op::Remove)[0].thread_name, "keychain-clear");
}

// --- writes ----------------------------------------------------------------------------------------------

TEST_F(KeychainTest, WriteReportsTheWritersOwnText) {
  const SecretString token(kToken);
  ASSERT_TRUE(keychain.write_credential(kWorkerService, kDeviceTokenAccount, token, kWriteDeviceTokenFailed));
  EXPECT_EQ(store->peek(kWorkerService, kDeviceTokenAccount), std::string(kToken));

  store->fail(Op::Write, failed("collection is read-only"));
  auto refused =
      keychain.write_credential(kWorkerService, kDeviceTokenAccount, token, kWriteDeviceTokenFailed);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "could not write the device token: collection is read-only");

  store->fail(Op::Write, unavailable("no session bus"));
  auto unreachable =
      keychain.write_credential(portal_service(), "jobs.example", token, kWritePortalPasswordFailed);
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error(), "keychain unavailable: no session bus");
  EXPECT_EQ(store->calls_of(Op::Write).back().thread_name, "keychain-write");
}

// Pins just the heading of the message; the write stays hung in the store until TearDown releases
// it.
TEST_F(KeychainTest, HungWriteFailsAtItsDeadline) {
  store->hang(Op::Write);
  const SecretString token(kToken);
  auto result = hasty.write_credential(kWorkerService, kUserSessionAccount, token, kWriteUserSessionFailed);
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error(), HasSubstr("could not write the worker's user-session refresh token: "));
}

// As with deletes, a missing helper thread does not lose the write: it runs on the caller's thread
// and its result is returned as usual.
TEST_F(KeychainTest, WriteWithoutAHelperThreadRunsOnTheCallingThread) {
  Keychain k(store, real_clock(), test::hasty_keychain_timings(), test::failing_starter());
  ASSERT_TRUE(k.write_credential(kWorkerService, kUserSessionAccount, SecretString(std::string_view("r")),
                                 kWriteUserSessionFailed));
  EXPECT_EQ(store->peek(kWorkerService, kUserSessionAccount), "r");
}

// --- listing ---------------------------------------------------------------------------------------------

TEST_F(KeychainTest, ListingAnswersOrFailsAtTheDeadline) {
  store->put(portal_service(), "b.example", "x");
  store->put(portal_service(), "a.example#prev", "y");
  store->put(kWorkerService, kDeviceTokenAccount, kToken);
  auto listed = keychain.list_accounts(portal_service());
  ASSERT_TRUE(listed);
  // The order of a listing is not promised, so it is compared as a set. The device token's absence
  // shows that the listing keeps to the one service asked for.
  EXPECT_THAT(*listed, ::testing::UnorderedElementsAre("b.example", "a.example#prev"));
  EXPECT_EQ(store->calls_of(Op::List).back().thread_name, "keychain-list");

  store->hang(Op::List);
  auto silent = hasty.list_accounts(portal_service());
  ASSERT_FALSE(silent);
  // Unlike a write, a listing that times out comes back as an error with a plain message and no
  // heading from the caller.
  EXPECT_EQ(silent.error().message, "the keychain did not answer within 0s");
}

// --- the lock key ----------------------------------------------------------------------------------------

// RFC 7748, section 6.1: Alice's key pair.
constexpr std::string_view kAliceSecretHex =
    "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a";
// The expected result of deriving the public half from the secret one. The stored record holds
// just the secret, so this checks the derivation at reading.
constexpr std::string_view kAlicePublicHex =
    "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a";

// Reads two digits for each byte: "7707..." gives 0x77 (119) and then 0x07 (7). The text must hold
// at least two digits for every byte of the key; a shorter one makes substr or stoi throw, and
// digits past the end are ignored.
std::array<std::uint8_t, kLockboxKeyBytes> from_hex(std::string_view hex) {
  std::array<std::uint8_t, kLockboxKeyBytes> out{};
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
  }
  return out;
}

TEST_F(KeychainTest, StoredLockKeyReadsBackWithItsPublicHalf) {
  ASSERT_TRUE(keychain.store_lockbox_key("device-1", from_hex(kAliceSecretHex)));
  // Pins the stored form exactly, member order and lower-case digits included, because entries
  // already in a keyring must stay readable.
  EXPECT_EQ(store->peek(kWorkerService, kLockboxKeyAccount),
            fmt::format("{{\"device_id\":\"device-1\",\"sk\":\"{}\"}}", kAliceSecretHex));

  LockboxKeyRead read = keychain.read_lockbox_key("device-1");
  // An ASSERT, since the key is dereferenced next and is present just when the status is Found.
  ASSERT_EQ(read.status, LockboxKeyRead::Status::Found);
  EXPECT_EQ(read.key->secret_key, from_hex(kAliceSecretHex));
  EXPECT_EQ(read.key->public_key, from_hex(kAlicePublicHex));
}

// The reader is lenient about form (member order, extra members, upper-case digits) but strict
// about content: the key must be complete, given once, and belong to the device asked for.
TEST_F(KeychainTest, StoredLockKeyIsUsableOnlyWhenWholeAndOfThisPairing) {
  const std::string sk(kAliceSecretHex);
  std::string upper = sk;
  // The cast to unsigned char is needed because std::toupper is undefined for negative values,
  // which a plain char may hold.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    const char* name;
    std::string stored;
    bool found;
  };
  // A full key is 64 digits. 63 leaves half a byte, 62 is whole bytes but one short, and 66 is one
  // byte too many; each length is refused, not padded or cut. A repeated member is refused even
  // when both values are the same.
  const std::vector<Case> cases = {
      {"members in another order, extra member", "{\"x\":1,\"sk\":\"" + sk + "\",\"device_id\":\"device-1\"}",
       true},
      {"upper-case digits", "{\"device_id\":\"device-1\",\"sk\":\"" + upper + "\"}", true},
      {"another pairing", "{\"device_id\":\"device-2\",\"sk\":\"" + sk + "\"}", false},
      {"63 digits", "{\"device_id\":\"device-1\",\"sk\":\"" + sk.substr(0, 63) + "\"}", false},
      {"66 digits", "{\"device_id\":\"device-1\",\"sk\":\"" + sk + "00\"}", false},
      {"62 digits", "{\"device_id\":\"device-1\",\"sk\":\"" + sk.substr(0, 62) + "\"}", false},
      {"not a digit", "{\"device_id\":\"device-1\",\"sk\":\"g" + sk.substr(1) + "\"}", false},
      {"missing member", "{\"device_id\":\"device-1\"}", false},
      {"repeated member", "{\"device_id\":\"device-1\",\"sk\":\"" + sk + "\",\"sk\":\"" + sk + "\"}", false},
      {"sk not a string", "{\"device_id\":\"device-1\",\"sk\":7}", false},
      {"not JSON", "device-1:" + sk, false},
      {"empty value", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store->put(kWorkerService, kLockboxKeyAccount, c.stored);
    LockboxKeyRead read = keychain.read_lockbox_key("device-1");
    // An unusable record counts as Absent, not Failed: the store did answer, there is just no key
    // for this pairing in it.
    EXPECT_EQ(read.status, c.found ? LockboxKeyRead::Status::Found : LockboxKeyRead::Status::Absent);
    EXPECT_EQ(read.key.has_value(), c.found);
  }
  // TearDown searches the logs for the token alone, so the key's digits need this check of their
  // own. It covers the refused records too, where a parse error might quote its input.
  logs.expect_never_contains(sk);
}

TEST_F(KeychainTest, LockKeyReadLeavesNoCopyOfTheKeyInFreedMemory) {
  const std::string sk(kAliceSecretHex);
  std::string upper = sk;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // Watches for both spellings, since one of the cases stores the key in upper-case digits.
  test::FreedMemoryProbe probe({sk, upper});
  if (!probe.available()) GTEST_SKIP() << "needs the sanitizer's allocator hooks";
  struct Case {
    const char* name;
    std::string stored;
    LockboxKeyRead::Status status;
  };
  // The refused records matter as much as the good ones: their key text has been read as well and
  // must be wiped on those paths too.
  const std::vector<Case> cases = {
      {"this pairing's key", "{\"device_id\":\"device-1\",\"sk\":\"" + sk + "\"}",
       LockboxKeyRead::Status::Found},
      {"upper case, extra member",
       "{\"x\":[1,{\"y\":2}],\"sk\":\"" + upper + "\",\"device_id\":\"device-1\"}",
       LockboxKeyRead::Status::Found},
      {"another pairing", "{\"device_id\":\"device-2\",\"sk\":\"" + sk + "\"}",
       LockboxKeyRead::Status::Absent},
      {"repeated member", "{\"device_id\":\"device-1\",\"sk\":\"" + sk + "\",\"sk\":\"" + sk + "\"}",
       LockboxKeyRead::Status::Absent},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Done before the probe is armed, so that memory freed while the test sets up its own entry is
    // not counted.
    store->put(kWorkerService, kLockboxKeyAccount, c.stored);
    {
      // Declared before the read result, so it is destroyed after it; the memory the result frees
      // is therefore still watched. The block ends before the counters are looked at.
      auto armed = probe.arm();
      LockboxKeyRead read = keychain.read_lockbox_key("device-1");
      EXPECT_EQ(read.status, c.status);
    }
    // Without this, a probe that looked at nothing would pass with zero hits.
    EXPECT_GT(probe.scanned(), 0u);
    EXPECT_EQ(probe.hits(), 0u) << "freed blocks still held the key's hex";
  }
}

// Absent means the store answered and holds no usable key, while Failed means nobody knows. The
// difference matters to a caller that would act on a missing key, such as by making a new one over
// the old.
TEST_F(KeychainTest, AFailedLockKeyReadIsNotAnAbsentKey) {
  ASSERT_TRUE(keychain.store_lockbox_key("device-1", from_hex(kAliceSecretHex)));
  store->fail(Op::Read, failed("the keyring is locked"));
  EXPECT_EQ(keychain.read_lockbox_key("device-1").status, LockboxKeyRead::Status::Failed);
  store->fail(Op::Read, unavailable("no session bus"));
  EXPECT_EQ(keychain.read_lockbox_key("device-1").status, LockboxKeyRead::Status::Failed);
  store->clear_failures();
  Keychain no_thread{store, real_clock(), Timings{},
                     [](std::string, std::move_only_function<void()>) { return false; }};
  // A helper thread that cannot start is reported as Failed too, since the store was not asked.
  EXPECT_EQ(no_thread.read_lockbox_key("device-1").status, LockboxKeyRead::Status::Failed);
  // The same entry is found once the store answers again, so the failed reads changed nothing.
  EXPECT_EQ(keychain.read_lockbox_key("device-1").status, LockboxKeyRead::Status::Found);
}

// A write given up at its deadline may still succeed later. The follow-up tells the caller so, and
// it runs for that case alone: not for a late refusal, and not when the answer came in time.
TEST_F(KeychainTest, AWriteThatLandsAfterItsDeadlineRunsItsFollowUpOnce) {
  FakeClock fake;
  Keychain k{store, fake, Timings{}, helpers.starter()};
  for (const bool lands : {true, false}) {
    SCOPED_TRACE(lands ? "lands" : "refused late");
    store->hang(Op::Write);
    if (!lands) store->fail(Op::Write, failed("denied"));
    // Atomic because the follow-up may run on a helper thread while this thread reads the count.
    std::atomic<int> late{0};
    std::expected<void, CredentialWriteError> result;
    std::thread writer([&] {
      result = k.write_credential_watched(kWorkerService, kDeviceTokenAccount, SecretString(kToken),
                                          kWriteDeviceTokenFailed, [&] { ++late; });
    });
    // Both waits are needed before the clock moves: the helper must be inside the store, and the
    // writer must be asleep on its deadline. Otherwise the time-out would not be the case being
    // tested.
    ASSERT_TRUE(store->wait_for_blocked(1));
    ASSERT_TRUE(fake.wait_for_sleepers(1));
    fake.advance(Timings{}.keychain_write_deadline);
    writer.join();
    ASSERT_FALSE(result);
    // Tells the caller that the outcome is unknown and the value may still land, unlike a refusal,
    // which is final.
    EXPECT_TRUE(result.error().timed_out);
    EXPECT_EQ(result.error().message,
              "could not write the device token: the keychain did not answer within 5s");
    // The store is still hung here, so nothing has landed and the follow-up must not have run.
    EXPECT_EQ(late, 0);
    store->release();
    // The helper finishes its late work before the count is read; checking sooner would race with
    // the follow-up.
    helpers.join_all();
    EXPECT_EQ(late, lands ? 1 : 0);
    store->clear_failures();
  }
  // Answered in time, either way: nothing follows.
  int late = 0;
  ASSERT_TRUE(k.write_credential_watched(kWorkerService, kDeviceTokenAccount, SecretString(kToken),
                                         kWriteDeviceTokenFailed, [&] { ++late; }));
  // A refusal in time goes to the caller as the result, so the follow-up must stay silent here as
  // well.
  store->fail(Op::Write, failed("denied"));
  auto refused = k.write_credential_watched(kWorkerService, kDeviceTokenAccount, SecretString(kToken),
                                            kWriteDeviceTokenFailed, [&] { ++late; });
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().timed_out);
  helpers.join_all();
  EXPECT_EQ(late, 0);
}

// A keyring that does not exist yet (or a locked one) makes the store ask the person before it writes. The
// write is waited for however long the prompt stays open; after it the deadline counts again.
TEST_F(KeychainTest, AWriteWaitingAtTheStoresPromptIsWaitedForPastItsDeadline) {
  FakeClock fake;
  Keychain k{store, fake, Timings{}, helpers.starter()};
  const auto deadline = Timings{}.keychain_write_deadline;
  struct Case {
    const char* name;
    std::optional<CredentialError> failure;  // set: the person dismissed the prompt
  };
  for (const Case& c :
       {Case{"answered", std::nullopt}, Case{"dismissed", failed("the prompt was dismissed")}}) {
    SCOPED_TRACE(c.name);
    store->prompt_on_write();
    if (c.failure) store->fail(Op::Write, *c.failure);
    // Tells whether the write has returned, without joining the thread; it is set after the
    // result, which is read once the join is over.
    std::atomic<bool> done{false};
    std::expected<void, CredentialWriteError> result;
    std::thread writer([&] {
      result = k.write_credential_watched(kWorkerService, kDeviceTokenAccount, SecretString(kToken),
                                          kWriteDeviceTokenFailed, {});
      done = true;
    });
    // The prompt must be open before time moves, or the writer would see an ordinary deadline
    // pass.
    ASSERT_TRUE(store->wait_for_prompt());
    ASSERT_TRUE(fake.wait_for_sleepers(1));
    // The person takes their time choosing a password.
    const int wakes = fake.wakes();
    // With the 5-second deadline this is 15 seconds, well past the point where a write without a
    // prompt would have been given up.
    fake.advance(3 * deadline);
    // Waits until the writer has woken from the jump and then either gone back to sleep or
    // returned. Without it, the next check could pass merely because the writer had not run yet.
    ASSERT_TRUE(test::eventually([&] { return fake.wakes() > wakes && (fake.sleepers() > 0 || done); }));
    EXPECT_FALSE(done) << "the write was given up while the person was at the keyring's prompt";
    store->answer_prompt();
    writer.join();
    if (c.failure) {
      ASSERT_FALSE(result);
      // A dismissed prompt is a definite answer from the store, so it reads as a refusal and not
      // as a time-out, however long it took.
      EXPECT_FALSE(result.error().timed_out);
      EXPECT_EQ(result.error().message, "could not write the device token: the prompt was dismissed");
    } else {
      EXPECT_TRUE(result);
      EXPECT_EQ(store->peek(kWorkerService, kDeviceTokenAccount), std::string(kToken));
    }
    store->clear_failures();
  }
  // The keychain remembers that a prompt was met, even after the write that met it has ended.
  EXPECT_TRUE(k.asked_person());
  EXPECT_TRUE(
      logs.contains("the keychain is showing a prompt of its own; the write waits for the person's answer"));

  // The worker quitting gives up the wait at the prompt; the prompt itself stays the person's.
  {
    store->prompt_on_write();
    std::stop_source quitting;
    std::expected<void, CredentialWriteError> given_up;
    std::thread writer([&] {
      given_up = k.write_credential_watched(kWorkerService, kDeviceTokenAccount, SecretString(kToken),
                                            kWriteDeviceTokenFailed, {}, quitting.get_token());
    });
    ASSERT_TRUE(store->wait_for_prompt());
    // The clock is not moved here, so the stop request alone has to wake the writer and end its
    // wait.
    quitting.request_stop();
    writer.join();
    ASSERT_FALSE(given_up);
    // Giving up does not take the write back: the helper is still in the store, and the person may
    // yet answer the prompt.
    EXPECT_TRUE(given_up.error().timed_out) << "it may still land";
    EXPECT_EQ(given_up.error().message, "could not write the device token: the worker is stopping");
    // Closes the prompt and lets the abandoned write finish, so it cannot mix with the prompt and
    // hang scripted next.
    store->answer_prompt();
    helpers.join_all();
  }

  // A store silent after its prompt closed is still given up on, a whole deadline after the prompt.
  store->prompt_on_write();
  // With both scripted, the write first shows its prompt and then, once that is answered, blocks
  // in the store.
  store->hang(Op::Write);
  std::expected<void, CredentialWriteError> silent;
  std::thread writer([&] {
    silent = k.write_credential_watched(kWorkerService, kDeviceTokenAccount, SecretString(kToken),
                                        kWriteDeviceTokenFailed, {});
  });
  ASSERT_TRUE(store->wait_for_prompt());
  ASSERT_TRUE(fake.wait_for_sleepers(1));
  // Taken before the prompt is answered, so that the wake-up its closing causes is counted by the
  // wait below.
  const int wakes = fake.wakes();
  store->answer_prompt();
  ASSERT_TRUE(store->wait_for_blocked(1));
  // The writer must have noticed the closed prompt and gone to sleep on its new deadline. Only
  // then does advancing by exactly one deadline show that the time is counted from the prompt's
  // end.
  ASSERT_TRUE(test::eventually([&] { return fake.wakes() > wakes && fake.sleepers() > 0; }));
  fake.advance(deadline);
  writer.join();
  ASSERT_FALSE(silent);
  EXPECT_TRUE(silent.error().timed_out);
  EXPECT_EQ(silent.error().message,
            "could not write the device token: the keychain did not answer within 5s");
  // A keychain whose writes never met a prompt says so.
  EXPECT_FALSE(keychain.asked_person());
}

// TimedOut is kept apart from Failed and Absent: the key may well exist, and the store just has
// not said so yet.
TEST_F(KeychainTest, LockKeyReadThatTimesOutSaysSo) {
  store->hang(Op::Read);
  EXPECT_EQ(hasty.read_lockbox_key("device-1").status, LockboxKeyRead::Status::TimedOut);
}

// Storing the lock key takes no text from the caller; it supplies its own heading for the same
// kind of message that other writes give.
TEST_F(KeychainTest, LockKeyWriteFailureUsesTheLockKeyText) {
  store->fail(Op::Write, failed("no space"));
  auto result = keychain.store_lockbox_key("device-1", from_hex(kAliceSecretHex));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "could not write the lock key: no space");
}

// Moving an array of bytes just copies them, so the pair has to clear the source itself or a
// second copy of the secret would stay in memory.
TEST(LockboxKeyPairTest, MovingWipesTheSourceSecret) {
  LockboxKeyPair a;
  a.secret_key = from_hex(kAliceSecretHex);
  LockboxKeyPair b(std::move(a));
  EXPECT_EQ(b.secret_key, from_hex(kAliceSecretHex));
  EXPECT_EQ(a.secret_key, (std::array<std::uint8_t, kLockboxKeyBytes>{}));  // NOLINT(bugprone-use-after-move)
}

// A build whose backend is on this computer (the run command's stand-in) keeps its entries under a service of
// its own: a demo that refuses its token and clears its credentials cannot clear a real install's.
TEST(CredentialServiceTest, ABuildForABackendOnThisComputerKeepsItsEntriesApart) {
  // The host must be a loopback address or the exact name, not merely begin like one:
  // "127.example.com" and "localhost.example.com" are refused. So are an incomplete address
  // ("127."), stray text after the closing bracket, and a scheme other than http or https.
  const struct {
    std::string_view api_base;
    bool loopback;
  } cases[] = {
      {"http://127.0.0.1:54321", true},
      {"http://127.1.2.3", true},
      {"http://localhost:8080/base", true},
      {"https://[::1]:9/", true},
      {"https://api.sorvin.app", false},
      {"https://127.example.com", false},
      {"http://localhost.example.com", false},
      {"http://10.0.0.1:54321", false},
      {"http://[::1]x", false},
      {"ftp://127.0.0.1", false},
      {"", false},
      {"http://127.", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_loopback_backend(c.api_base), c.loopback) << c.api_base;

  EXPECT_EQ(kInstalledWorkerService, "app.sorvinlabs.worker");
  // The default address is fixed when the program is built, so a given build checks one of the two
  // branches.
  if (is_loopback_backend(SORVIN_DEFAULT_API_BASE)) {
    EXPECT_EQ(kWorkerService, fmt::format("{}{}", kInstalledWorkerService, kStandInServiceSuffix));
  } else {
    EXPECT_EQ(kWorkerService, kInstalledWorkerService);
  }
  EXPECT_EQ(portal_service(), fmt::format("{}{}", kWorkerService, kPortalServiceSuffix));
}

// A pairing's credential is kept with the address that issued it; what was stored before addresses were kept
// counts as issued by the address the settings name (the earlier release sent it there), and a record that is
// not whole is used nowhere.
TEST(IssuedCredentialTest, StoredValuesReadBackWithTheAddressThatIssuedThem) {
  // Copied into a string at once, because the view points into a temporary that is gone at the end
  // of the statement. The address is given with two trailing slashes to show that both are
  // dropped.
  const std::string written =
      std::string(issued_credential_value("https://api.example.com//", kToken).view());
  EXPECT_EQ(written, fmt::format(R"({{"api_base":"https://api.example.com","token":"{}"}})", kToken));

  const struct {
    std::string stored;
    std::optional<std::string> api_base;  // none: unusable
    std::string secret;
  } cases[] = {
      {written, "https://api.example.com", std::string(kToken)},
      {std::string(issued_credential_value("http://127.0.0.1:9", "a\"b\u00e9").view()), "http://127.0.0.1:9",
       "a\"b\u00e9"},
      // Members in any order, others skipped; the address loses its trailing "/" on reading too.
      {R"({"token":"t1","v":2,"api_base":"http://127.0.0.1:9/"})", "http://127.0.0.1:9", "t1"},
      // Stored before addresses were kept: the settings' address, whatever the build's default.
      {std::string(kToken), "https://api.settings.example", std::string(kToken)},
      {"", std::nullopt, ""},
      {R"({"token":"t1"})", std::nullopt, ""},
      {R"({"api_base":"http://127.0.0.1:9"})", std::nullopt, ""},
      {R"({"api_base":"http://127.0.0.1:9","token":""})", std::nullopt, ""},
      {R"({"api_base":9,"token":"t1"})", std::nullopt, ""},
      {R"({"api_base":"a","token":"t1","token":"t2"})", std::nullopt, ""},
      {R"({"api_base":"a","token":"t1")", std::nullopt, ""},
  };
  // Text that is not a record is taken as a bare token for the settings' address. Text that starts
  // as a record but is cut short, lacks a member, repeats one, or has an empty token or a wrong
  // type is refused outright, rather than being sent somewhere as a token.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    // The settings' address is passed with a trailing slash, yet the bare token's case expects it
    // without, so this address is trimmed like the stored ones.
    auto read = read_issued_credential(c.stored, "https://api.settings.example/");
    ASSERT_EQ(read.has_value(), c.api_base.has_value());
    // An unusable record has been fully checked by the line above, and there is nothing to
    // dereference.
    if (!read) continue;
    EXPECT_EQ(read->api_base, *c.api_base);
    EXPECT_EQ(read->secret.view(), c.secret);
  }
}

}  // namespace
}  // namespace sorvin
