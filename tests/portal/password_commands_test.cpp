// The password command bodies: the reveal and put-back matrix over unlock answers and store states, remove,
// forget-all, the list overlay and the retry reset.
#include "portal/password_commands.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "portal/host_maps.hpp"
#include "portal/portal_secret.hpp"
#include "support/fake_credential_store.hpp"
#include "support/log_capture.hpp"
#include "support/scripted_unlock_check.hpp"
#include "support/temp_data_dir.hpp"
#include "support/tracked_helpers.hpp"

namespace sorvin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::FakeCredentialStore;
using Op = FakeCredentialStore::Op;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

// A text distinctive enough to search for: if it turns up in a captured log line, a password has
// leaked.
constexpr std::string_view kCanary = "canary-Pw-51d0e2";
// The three hosts sort as aardvark, bluefinch, otter. The list and forget-all tests set them up in
// another order, so that sorting and row order can be told apart.
const std::string kHost = "bluefinch.wd5.myworkdayjobs.com";
const std::string kOther = "otter.wd1.myworkdayjobs.com";
const std::string kThird = "aardvark.wd3.myworkdayjobs.com";

// Builds a stored item by hand. Its arguments are not escaped, so they must not hold quotes or
// backslashes. The doubled braces are how fmt writes a literal brace.
std::string secret_json(std::string_view user, std::string_view password, std::string_view source = "phone") {
  return fmt::format(R"({{"username":"{}","password":"{}","iat":1700000000,"source":"{}"}})", user, password,
                     source);
}

// The username and time are fixed, so two rows differ just in what a test passes in, and whole
// rows can be compared.
PortalRow row_of(const std::string& host, PortalStatus status = PortalStatus::Ok,
                 std::optional<PortalFailReason> reason = std::nullopt) {
  return PortalRow{host, "user", status, reason, PortalSource::Web, "2026-01-01T00:00:00Z"};
}

// Connects a fake store, a scripted unlock answer and tracked helper threads. The store and
// helpers are declared before the keychain and the gate that use them, so they are built first and
// destroyed last.
class PasswordCommands : public test::DataDirTest {
 protected:
  // Releasing comes before joining, because a helper still held in a hung store call would never
  // end and the join would wait forever. The log is searched last, so that lines written by those
  // helpers are covered too.
  void TearDown() override {
    store->release();
    helpers.join_all();
    logs.expect_never_contains(kCanary);
  }
  // Looks into the fake store directly, past the keychain and its deadlines.
  std::optional<std::string> stored(std::string_view account) const {
    return store->peek(portal_service(), account);
  }
  // A listing that fails makes value() throw, so a test that made listing fail has to clear that
  // before calling this.
  std::vector<std::string> accounts() const { return store->list_accounts(portal_service()).value(); }
  std::vector<std::string> warns(std::string_view target) const {
    return logs.messages_at(log::Level::Warn, target);
  }

  test::LogCapture logs;
  std::shared_ptr<FakeCredentialStore> store = std::make_shared<FakeCredentialStore>();
  test::TrackedHelpers helpers;
  FakeClock clock{SysTime{std::chrono::seconds{1'772'357'400}}};
  // The keychain waits on the real clock, while the times written into rows come from the fake
  // one; advancing the fake clock does not bring a deadline closer.
  Keychain keychain{store, real_clock(), Timings{}, helpers.starter()};
  std::shared_ptr<test::ScriptedUnlockCheck> check = std::make_shared<test::ScriptedUnlockCheck>();
  UnlockGate unlock{check, &real_clock(), 10s, helpers.starter(), {}};
};

// Describes the item that the command under test reads: the saved password for a reveal, the kept
// copy for a restore.
enum class StoreState { Absent, Value, Timeout };

struct MatrixCase {
  // An error here means that the unlock dialog could not be shown; a value is the answer it gave.
  VerifyResult unlock;
  StoreState state;
  std::string reveal;   // the password, or the word
  std::string restore;  // "row", or the word
};

TEST_F(PasswordCommands, RevealAndRestoreMatrix) {
  const VerifyResult unavailable = std::unexpected(std::string(kDialogUnavailable));
  std::vector<MatrixCase> cases;
  // A refused unlock must give the same word whatever the store holds, so each refusal is paired
  // with each state: 3 states times 4 answers make 12 cases, and the confirmed ones below bring
  // the total to 15.
  for (StoreState state : {StoreState::Absent, StoreState::Value, StoreState::Timeout}) {
    cases.push_back({unavailable, state, "unavailable", "unavailable"});
    for (VerifyOutcome refused :
         {VerifyOutcome::NotConfirmed, VerifyOutcome::Cancelled, VerifyOutcome::Unanswered}) {
      cases.push_back({refused, state, "cancelled", "cancelled"});
    }
  }
  // After a confirmed unlock the two commands differ. With no item, a reveal says "store_failed"
  // and a restore "no_previous"; with no answer from the store, a reveal still says "store_failed"
  // but a restore "unavailable".
  cases.push_back({VerifyOutcome::Confirmed, StoreState::Absent, "store_failed", "no_previous"});
  cases.push_back({VerifyOutcome::Confirmed, StoreState::Value, std::string(kCanary), "row"});
  cases.push_back({VerifyOutcome::Confirmed, StoreState::Timeout, "store_failed", "unavailable"});

  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("unlock {} store {}", c.unlock ? static_cast<int>(*c.unlock) : -1,
                             static_cast<int>(c.state)));
    for (const bool restore : {false, true}) {
      // Lets go of a read left hanging by the previous pass and waits for its thread before the
      // store and the keychain are replaced under it.
      store->release();
      helpers.join_all();
      store = std::make_shared<FakeCredentialStore>();
      // Only a store that never answers meets the short deadline; every other read has time to spare.
      keychain = Keychain{store, real_clock(),
                          c.state == StoreState::Timeout ? test::hasty_keychain_timings(5s) : Timings{},
                          helpers.starter()};
      fs::remove_all(temp_.data_dir());
      ASSERT_TRUE(save_int_map(kLockboxWallsFile, {{kHost, 1}}));
      ASSERT_TRUE(save_int_map(kLockboxPrevFile, {{kHost, 2}}));
      // The canary goes into the item the command should return. In a restore the current password
      // is a different text, so getting the canary back proves that the kept copy was used.
      store->put(portal_service(), kHost, secret_json("now", restore ? "current" : kCanary));
      if (c.state != StoreState::Absent) {
        store->put(portal_service(), portal_prev_account(kHost), secret_json("before", kCanary));
      } else if (!restore) {
        // For a reveal, Absent takes the saved password away. For a restore the saved password
        // stays, and just the kept copy is missing.
        store->remove(portal_service(), kHost).value();
      }
      // Set after the items are in place, right before the command runs.
      if (c.state == StoreState::Timeout) store->hang(Op::Read);
      check->answer(c.unlock);
      // The scripted check lives on across passes, so prompts are counted by how much the list has
      // grown.
      const std::size_t prompts = check->messages().size();

      std::string got;
      if (!restore) {
        // A whole link with a scheme in capitals works as well as a bare host.
        auto r = reveal_portal_secret(keychain, unlock, "HTTPS://" + kHost + "/job/1");
        got = r ? std::string(r->view()) : std::string(r.error());
        EXPECT_EQ(got, c.reveal);
        EXPECT_EQ(check->messages().back(), kRevealMessage);
      } else {
        auto r = restore_previous_secret(keychain, clock, unlock, kHost);
        got = r ? "row" : std::string(r.error());
        EXPECT_EQ(got, c.restore);
        EXPECT_EQ(check->messages().back(), kRestoreMessage);
        // Frees a hung read before the checks below look at the store again.
        store->release();
        if (r) {
          // The username comes from the kept copy, but the source becomes Panel although the copy
          // said "phone", and the status starts again at Never.
          EXPECT_EQ(r->username, "before");
          EXPECT_EQ(r->source, PortalSource::Panel);
          EXPECT_EQ(r->status, PortalStatus::Never);
          EXPECT_EQ(load_portal_index(), std::vector<PortalRow>{*r});
          auto now = read_portal_secret(keychain, kHost);
          ASSERT_TRUE(now.secret);
          EXPECT_EQ(now.secret->password.view(), kCanary);
          EXPECT_EQ(now.secret->source, PortalSource::Panel);
          // The kept copy is moved, not duplicated: its account is empty afterwards, and the host
          // is gone from both maps.
          EXPECT_EQ(stored(portal_prev_account(kHost)), std::nullopt);
          EXPECT_TRUE(load_int_map(kLockboxPrevFile).empty());
          EXPECT_TRUE(load_int_map(kLockboxWallsFile).empty());
        } else {
          // Nothing changes on a refusal: the kept copy stays for a later try.
          EXPECT_EQ(stored(kHost), secret_json("now", "current"));
          // In the Absent state there was no kept copy to begin with; in the others it must still
          // be there.
          EXPECT_EQ(stored(portal_prev_account(kHost)).has_value(), c.state != StoreState::Absent);
          EXPECT_EQ(load_int_map(kLockboxPrevFile).size(), 1u);
          EXPECT_EQ(load_int_map(kLockboxWallsFile).size(), 1u);
          EXPECT_FALSE(fs::exists(portal_index_path()));
        }
      }
      // One prompt for each command, whether it succeeds or not.
      EXPECT_EQ(check->messages().size(), prompts + 1);
    }
  }
}

TEST_F(PasswordCommands, ATextThatIsNotAHostGetsItsAnswerWithoutAPrompt) {
  // The answer is ready and positive, so a prompt shown by mistake would go through and be seen in
  // the messages.
  check->answer(VerifyOutcome::Confirmed);
  auto revealed = reveal_portal_secret(keychain, unlock, "https://example.com/job");
  ASSERT_FALSE(revealed);
  EXPECT_EQ(revealed.error(), kCodeStoreFailed);
  // A port after the host is enough for the text not to count as a host.
  auto restored = restore_previous_secret(keychain, clock, unlock, "bluefinch.wd5.myworkdayjobs.com:443");
  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error(), kCodeNoPrevious);
  EXPECT_THAT(check->messages(), IsEmpty());
  EXPECT_THAT(store->calls(), IsEmpty());
}

TEST_F(PasswordCommands, AKeptCopyTheStoreRefusesStaysForALaterTry) {
  // These values parse as items, but their content breaks the rules for a new password. The
  // backslash escape is still JSON text here; it turns into a control character once parsed.
  const std::vector<std::string> kept = {
      R"({"username":"ann\u0007","password":"pw","iat":1,"source":"phone"})",  // control character
      R"({"username":"ann","password":"","iat":1,"source":"phone"})",          // empty password
  };
  for (const auto& value : kept) {
    store->put(portal_service(), portal_prev_account(kHost), value);
    check->answer(VerifyOutcome::Confirmed);
    auto r = restore_previous_secret(keychain, clock, unlock, kHost);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kCodeStoreFailed);
    // The refused copy is left exactly as it was, so a failed restore loses nothing.
    EXPECT_EQ(stored(portal_prev_account(kHost)), value);
  }
  // Not an item at all.
  for (const std::string value : {"pw", R"({"username":"ann"})", R"({"username":1,"password":"pw"})"}) {
    // Here the value is not an object with a text username and a text password, which counts as
    // having no previous password, not as a store failure.
    store->put(portal_service(), portal_prev_account(kHost), value);
    check->answer(VerifyOutcome::Confirmed);
    auto r = restore_previous_secret(keychain, clock, unlock, kHost);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kCodeNoPrevious);
  }
  // Only the two members are needed.
  EXPECT_TRUE(parse_previous_item(R"({"password":"p","username":"u"})"));
}

TEST_F(PasswordCommands, RemoveTakesThePasswordsAndTheRowOnly) {
  // The row to be removed stands in the middle, so the check below also shows that the other two
  // keep their order.
  ASSERT_TRUE(save_portal_index({row_of(kOther), row_of(kHost), row_of(kThird)}));
  ASSERT_TRUE(save_int_map(kLockboxWallsFile, {{kHost, 1}}));
  ASSERT_TRUE(save_int_map(kLockboxPrevFile, {{kHost, 2}, {kOther, 3}}));
  // Not a valid item, on purpose: removing a kept copy does not depend on being able to read it.
  store->put(portal_service(), portal_prev_account(kHost), "kept");
  store->put(portal_service(), kOther, "other");

  // A text that is not a job site must leave the rows alone and make no remove call.
  remove_portal_secret(keychain, "example.com");
  EXPECT_EQ(load_portal_index().size(), 3u);
  EXPECT_THAT(store->calls_of(Op::Remove), IsEmpty());

  // No saved password, but a row and a kept copy.
  remove_portal_secret(keychain, "https://BlueFinch.wd5.myworkdayjobs.com/x");
  EXPECT_EQ(load_portal_index(), (std::vector<PortalRow>{row_of(kOther), row_of(kThird)}));
  EXPECT_THAT(accounts(), ElementsAre(kOther));
  EXPECT_EQ(load_int_map(kLockboxPrevFile), (HostMap{{kOther, 3}}));
  // The walls entry stays after a removal, whereas a successful restore clears it.
  EXPECT_EQ(load_int_map(kLockboxWallsFile), (HostMap{{kHost, 1}}));
}

TEST_F(PasswordCommands, ForgetAllDeletesEveryJobSitePassword) {
  // Accounts to delete are known from three places: the rows, the map of kept copies, and the
  // store's own listing. kThird is named by the map alone, and the "lost" host by the listing
  // alone.
  ASSERT_TRUE(save_portal_index({row_of(kHost), row_of(kOther)}));
  ASSERT_TRUE(save_int_map(kLockboxPrevFile, {{kThird, 2}}));
  ASSERT_TRUE(save_int_map(kLockboxWallsFile, {{kHost, 1}}));
  for (const std::string& account :
       {kHost, portal_prev_account(kHost), kOther, portal_prev_account(kThird),
        std::string("lost.wd1.myworkdayjobs.com"), std::string("lost.wd1.myworkdayjobs.com#prev")}) {
    store->put(portal_service(), account, "x");
  }
  // Another service's entry in the same store, which forget-all must not touch.
  store->put(kWorkerService, kDeviceTokenAccount, "token");
  forget_all_portal_secrets(keychain);
  EXPECT_THAT(accounts(), IsEmpty());
  EXPECT_TRUE(stored(kHost) == std::nullopt);
  EXPECT_EQ(store->peek(kWorkerService, kDeviceTokenAccount), "token");
  EXPECT_TRUE(load_portal_index().empty());
  // The index is emptied, not deleted.
  EXPECT_TRUE(fs::exists(portal_index_path()));
  EXPECT_TRUE(load_int_map(kLockboxPrevFile).empty());
  EXPECT_EQ(load_int_map(kLockboxWallsFile).size(), 1u);
  // The kept copies first (in host order), then the saved passwords in row order.
  std::vector<std::string> removed;
  for (const auto& call : store->calls_of(Op::Remove)) removed.push_back(call.account);
  // At least five, because the accounts found by listing are removed as well; the check below
  // leaves their order open.
  ASSERT_GE(removed.size(), 5u);
  // kOther never had a kept copy, but its account is still tried, since each host with a row may
  // have one.
  EXPECT_THAT(std::vector<std::string>(removed.begin(), removed.begin() + 5),
              ElementsAre(portal_prev_account(kThird), portal_prev_account(kHost),
                          portal_prev_account(kOther), kHost, kOther));
  EXPECT_TRUE(warns("sorvin_worker_lib::config").empty());
}

TEST_F(PasswordCommands, ForgetAllWithAnUnwritablePreviousFile) {
  ASSERT_TRUE(save_portal_index({row_of(kHost)}));
  ASSERT_TRUE(save_int_map(kLockboxPrevFile, {{kThird, 2}}));
  // A folder at the temporary file's path makes saving the map of kept copies fail, while the
  // index can still be written.
  fs::create_directories(temp_.data_dir() / fmt::format("lockbox_prev.json.{}.tmp", ::getpid()));
  store->put(portal_service(), portal_prev_account(kHost), "x");
  store->put(portal_service(), portal_prev_account(kThird), "y");
  // The store cannot list its entries either: only what the files name can go.
  store->fail(Op::List, {CredentialError::Kind::Failed, "no listing"});
  forget_all_portal_secrets(keychain);
  EXPECT_THAT(warns("sorvin_worker_lib::config"),
              ElementsAre(StartsWith("could not persist lockbox_prev.json: ")));
  // Listing has to work again before accounts() is called. kHost's copy is gone because its row
  // names it; kThird's, named just by the map that could not be saved, is still there.
  store->clear_failures();
  EXPECT_THAT(accounts(), ElementsAre(portal_prev_account(kThird)));
  EXPECT_TRUE(load_portal_index().empty());
}

TEST_F(PasswordCommands, ListOverlaysSigningInAndSortsByHostBytes) {
  const std::string prefix = "otter.wd1.myworkdayjobs.co";  // not a host, but a prefix of one
  ASSERT_TRUE(save_portal_index({row_of(kOther, PortalStatus::Failed, PortalFailReason::Locked),
                                 row_of(kHost), row_of(kThird, PortalStatus::Never), row_of(prefix)}));
  // The second host has no row, and being marked as signing in does not create one.
  const auto rows = list_portal_rows({kOther, "unknown.wd1.myworkdayjobs.com"});
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].host, kThird);
  EXPECT_EQ(rows[1].host, kHost);
  // The shorter text comes first when one host is the beginning of another, so ".co" sorts before
  // ".com".
  EXPECT_EQ(rows[2].host, prefix);
  // The overlay replaces the status and also drops the reason: Failed with Locked is shown as
  // SigningIn with none.
  EXPECT_EQ(rows[3], (PortalRow{kOther, "user", PortalStatus::SigningIn, std::nullopt, PortalSource::Web,
                                "2026-01-01T00:00:00Z"}));
  // The file still says what it said.
  EXPECT_EQ(load_portal_index()[0].status, PortalStatus::Failed);
  EXPECT_TRUE(list_portal_rows({}).size() == 4u);
}

TEST_F(PasswordCommands, RetryResetsTheRowOfTheLinksHost) {
  ASSERT_TRUE(
      save_portal_index({row_of(kOther), row_of(kHost, PortalStatus::Failed, PortalFailReason::Captcha)}));
  // Surrounding spaces, capitals, the path and the query are all dropped on the way to the host.
  EXPECT_EQ(reset_portal_row("  https://BLUEFINCH.wd5.myworkdayjobs.com/en-US/job/7?x=1 "), kHost);
  // The status goes back to Never and the reason is cleared, but the row keeps its old time and
  // its place.
  EXPECT_EQ(load_portal_index(),
            (std::vector<PortalRow>{row_of(kOther), row_of(kHost, PortalStatus::Never)}));
  const auto before = fs::last_write_time(portal_index_path());
  fs::last_write_time(portal_index_path(), before - 1h);
  // A valid host without a row and a text that is no host get the same answer, and neither causes
  // a write, as the unchanged file time shows.
  EXPECT_EQ(reset_portal_row(kThird), std::nullopt);
  EXPECT_EQ(reset_portal_row("not a host"), std::nullopt);
  EXPECT_EQ(fs::last_write_time(portal_index_path()), before - 1h);
}

TEST_F(PasswordCommands, ACanaryThroughSaveRevealAndRemoveNeverReachesTheLog) {
  Keychain patient{store, real_clock(), Timings{}, helpers.starter()};
  auto row = store_portal_secret(patient, clock,
                                 PortalSaveInput{"ann", "https://" + kHost, SecretString(kCanary), false},
                                 PortalSource::Panel);
  ASSERT_TRUE(row);
  check->answer(VerifyOutcome::Confirmed);
  auto revealed = reveal_portal_secret(patient, unlock, kHost);
  ASSERT_TRUE(revealed);
  EXPECT_EQ(revealed->view(), kCanary);
  // The first removal fails on purpose, to send the canary's account through the error path; the
  // second one then succeeds.
  store->fail(Op::Remove, {CredentialError::Kind::Failed, "busy"});
  remove_portal_secret(patient, kHost);
  store->clear_failures();
  remove_portal_secret(patient, kHost);
  EXPECT_THAT(accounts(), IsEmpty());
  // Without any line, the log search in TearDown would pass without having looked at anything.
  EXPECT_FALSE(logs.lines().empty());
  // Nor any file the worker wrote (the index, a crash marker).
  for (const auto& entry : fs::recursive_directory_iterator(temp_.path())) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    // The extra parentheses keep this from being parsed as a function declaration.
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text.find(kCanary), std::string::npos) << entry.path();
  }
}

}  // namespace
}  // namespace sorvin
