// The job-site password store: its checks with the exact stored bytes, the replace and size rules, the
// failures, the reads, and a canary password that never reaches the log.
#include "portal/portal_secret.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "keychain/libsecret_store.hpp"
#include "portal/password_commands.hpp"
#include "support/fake_credential_store.hpp"
#include "support/log_capture.hpp"
#include "support/temp_data_dir.hpp"
#include "support/tracked_helpers.hpp"

namespace sorvin {
namespace portal_secret_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::FakeCredentialStore;
using Op = FakeCredentialStore::Op;
using ::testing::ElementsAre;

// Used wherever a password could slip into a message; TearDown searches the captured log for it.
constexpr std::string_view kCanary = "canary-Pw-7f3a9c";
const std::string kHost = "bluefinch.wd5.myworkdayjobs.com";
const std::string kOther = "otter.wd1.myworkdayjobs.com";
constexpr std::int64_t kNow = 1'772'357'400;  // 2026-03-01T09:30:00Z

// Replace is off unless asked for, so by default a save to a host that already has a password is
// refused.
PortalSaveInput input_of(std::string username, std::string link, std::string_view password,
                         bool replace = false) {
  return PortalSaveInput{std::move(username), std::move(link), SecretString(password), replace};
}

// The username and password arrive as finished JSON strings, quotes and escapes included, so each
// case spells out the escaping it expects. Member order and the lack of spaces matter, because the
// result is compared byte by byte.
std::string stored_json(std::string_view username, std::string_view password_json, std::string_view source,
                        std::int64_t iat = kNow) {
  return fmt::format(R"({{"username":{},"password":{},"iat":{},"source":"{}"}})", username, password_json,
                     iat, source);
}

// Here the keychain runs on the fake clock, so a write deadline passes just when a test advances
// the time.
class PortalStore : public test::DataDirTest {
 protected:
  void TearDown() override {
    // The release has to come first: joining a helper that is still held in the store would block
    // the test run.
    store->release();
    helpers.join_all();
    logs.expect_never_contains(kCanary);
  }

  std::optional<std::string> stored(std::string_view host) const {
    return store->peek(portal_service(), host);
  }
  std::vector<std::string> warns() const {
    return logs.messages_at(log::Level::Warn, "sorvin_worker_lib::portal");
  }
  // Fills the index with rows alone; the store gets no passwords for these hosts.
  void fill_index(std::size_t rows) {
    std::vector<PortalRow> list;
    for (std::size_t i = 0; i < rows; ++i) {
      list.push_back(PortalRow{fmt::format("t{}.wd1.myworkdayjobs.com", i), "u", PortalStatus::Ok,
                               std::nullopt, PortalSource::Web, "2026-01-01T00:00:00Z"});
    }
    ASSERT_TRUE(save_portal_index(list));
  }

  test::LogCapture logs;
  std::shared_ptr<FakeCredentialStore> store = std::make_shared<FakeCredentialStore>();
  test::TrackedHelpers helpers;
  FakeClock clock{SysTime{std::chrono::seconds{kNow}}};
  Keychain keychain{store, clock, Timings{}, helpers.starter()};
};

TEST_F(PortalStore, CheckTable) {
  // A case without an error is one that must be accepted, and only then is the last member
  // compared.
  struct Case {
    std::string name;
    PortalSaveInput input;
    std::optional<PortalStoreError> error;
    std::string stored;  // the exact value written when accepted
  };
  // The lines logged at info for refusals, by case: those over a limit, which say the sizes alone.
  std::map<std::string, std::string> said;
  // Both texts have exactly the largest size allowed, so one byte more is over the limit.
  const std::string u254(254, 'u');
  const std::string p512(512, 'p');
  std::vector<Case> cases;
  cases.push_back({"plain link",
                   input_of("ann@example.com", "https://" + kHost + "/job/1", kCanary),
                   {},
                   stored_json("\"ann@example.com\"", "\"canary-Pw-7f3a9c\"", "panel")});
  // The limit applies after trimming: 262 bytes come in, and the 8 bytes of white space around the
  // name, among them two characters outside ASCII, do not count.
  cases.push_back({"user name trimmed of every white space, 254 bytes",
                   input_of("\u3000 \t" + u254 + "\u00a0\n", kHost, "pw"),
                   {},
                   stored_json("\"" + u254 + "\"", "\"pw\"", "panel")});
  cases.push_back({"space inside the user name",
                   input_of("Ann Lee", kHost, "pw"),
                   {},
                   stored_json("\"Ann Lee\"", "\"pw\"", "panel")});
  // A password is not trimmed: the outer spaces stay. The quote, backslash and line break are
  // escaped, while the letter outside ASCII is written as plain UTF-8.
  cases.push_back({"password kept exactly, escaped",
                   input_of("ann", kHost, " p\"w\\d\n\u00e4 "),
                   {},
                   stored_json("\"ann\"", "\" p\\\"w\\\\d\\n\u00e4 \"", "panel")});
  cases.push_back({"password of 512 bytes",
                   input_of("ann", kHost, p512),
                   {},
                   stored_json("\"ann\"", "\"" + p512 + "\"", "panel")});
  // All three inputs are bad, and the answer is about the link, so the link is checked first.
  cases.push_back({"not a job site, everything else bad too", input_of("", "https://example.com", ""),
                   PortalStoreError::NotWorkday, ""});
  // Over a limit: the worker's own refusal, with its own word and a line of the sizes alone.
  cases.push_back(
      {"user name of 255 bytes", input_of(u254 + "u", kHost, "pw"), PortalStoreError::TooLong, ""});
  // Keyed by the name of the case just added, which must therefore be unique in the table.
  said[cases.back().name] =
      "a job site password was not stored: its user name is 255 bytes, over the limit of 254";
  // 2002 bytes come in, and the message says 2000: the size reported is the one after trimming.
  cases.push_back({"pasted user name of 2,000 bytes",
                   input_of(" " + std::string(2000, 'u') + " ", kHost, "pw"), PortalStoreError::TooLong, ""});
  said[cases.back().name] =
      "a job site password was not stored: its user name is 2000 bytes, over the limit of 254";
  // Nothing is left after trimming, and an empty name is bad input.
  cases.push_back(
      {"user name of spaces only", input_of(" \u00a0 ", kHost, "pw"), PortalStoreError::BadInput, ""});
  // White space is trimmed at the ends only; a tab in the middle counts as a control character and
  // is refused.
  cases.push_back(
      {"tab inside the user name", input_of("ann\tlee", kHost, "pw"), PortalStoreError::BadInput, ""});
  cases.push_back(
      {"C1 control in the user name", input_of("ann\u0085lee", kHost, "pw"), PortalStoreError::BadInput, ""});
  cases.push_back(
      {"password of 513 bytes", input_of("ann", kHost, p512 + "p"), PortalStoreError::TooLong, ""});
  said[cases.back().name] =
      "a job site password was not stored: its password is 513 bytes, over the limit of 512";
  // Built from the canary, so a message that quoted the password would be caught in TearDown. It
  // is 16 bytes long, so the loop stops after 125 copies, at exactly 2000 bytes.
  std::string pasted;
  while (pasted.size() < 2000) pasted += kCanary;
  cases.push_back({"pasted password of 2,000 bytes and more", input_of("ann", kHost, pasted),
                   PortalStoreError::TooLong, ""});
  said[cases.back().name] = fmt::format(
      "a job site password was not stored: its password is {} bytes, over the limit of 512", pasted.size());
  cases.push_back({"empty password", input_of("ann", kHost, ""), PortalStoreError::BadInput, ""});
  // The byte 0xFF cannot occur in UTF-8.
  cases.push_back(
      {"password that is not text", input_of("ann", kHost, "p\xff"), PortalStoreError::BadInput, ""});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without a row and without a saved password; a password left by an earlier
    // case would get the next one refused, since none of them asks to replace.
    fs::remove(portal_index_path());
    store->remove(portal_service(), kHost).value();
    const std::size_t writes = store->calls_of(Op::Write).size();
    const auto infos = [&] { return logs.messages_at(log::Level::Info, "sorvin_worker_lib::portal"); };
    // The log keeps growing across cases, so the lines before this point are cut off when the new
    // ones are compared.
    const std::size_t said_before = infos().size();
    auto result = store_portal_secret(keychain, clock, c.input, PortalSource::Panel);
    if (c.error) {
      const std::vector<std::string> all = infos();
      const std::vector<std::string> logged(all.begin() + static_cast<std::ptrdiff_t>(said_before),
                                            all.end());
      // A refusal over a limit logs exactly one line with the sizes; other refusals log nothing at
      // this level.
      EXPECT_EQ(logged,
                said.contains(c.name) ? std::vector<std::string>{said[c.name]} : std::vector<std::string>{});
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), *c.error);
      // The checks come before any effect: no write reaches the store and no index file appears.
      EXPECT_EQ(store->calls_of(Op::Write).size(), writes);
      EXPECT_FALSE(fs::exists(portal_index_path()));
      continue;
    }
    ASSERT_TRUE(result);
    EXPECT_EQ(stored(kHost), c.stored);
    // The returned row is the one that was written, so a caller can show it without loading the
    // index again.
    EXPECT_EQ(load_portal_index(), std::vector<PortalRow>{*result});
    EXPECT_EQ(result->host, kHost);
    EXPECT_EQ(result->status, PortalStatus::Never);
    EXPECT_EQ(result->updated_at, "2026-03-01T09:30:00Z");
  }
  // Bad input from a user is not a warning.
  EXPECT_TRUE(warns().empty());
  EXPECT_EQ(portal_store_error_word(PortalStoreError::NotWorkday), "not_workday");
  EXPECT_EQ(portal_store_error_word(PortalStoreError::BadInput), "bad_input");
  EXPECT_EQ(portal_store_error_word(PortalStoreError::TooLong), "too_long");
  EXPECT_EQ(portal_store_error_word(PortalStoreError::StoreFailed), "store_failed");
}

TEST_F(PortalStore, ASavedPasswordIsReplacedOnlyWhenAsked) {
  // kOther is saved first, so kHost has the second row and the replacement below can be seen to
  // keep its place.
  ASSERT_TRUE(store_portal_secret(keychain, clock, input_of("first", kOther, "one"), PortalSource::Phone));
  ASSERT_TRUE(store_portal_secret(keychain, clock, input_of("ann", kHost, "one"), PortalSource::Phone));
  // The sign-in failed since, so the row has a reason.
  auto rows = load_portal_index();
  rows[1].status = PortalStatus::Failed;
  rows[1].reason = PortalFailReason::Locked;
  ASSERT_TRUE(save_portal_index(rows));

  // Without the replace flag, the password, its username and the row all stay as they were.
  auto refused = store_portal_secret(keychain, clock, input_of("bob", kHost, "two"), PortalSource::Panel);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), PortalStoreError::BadInput);
  EXPECT_EQ(stored(kHost), stored_json("\"ann\"", "\"one\"", "phone"));
  EXPECT_EQ(load_portal_index(), rows);

  // Moves the time to 09:31:30, which must show in both places: as kNow + 90 in the stored item
  // and as text in the row.
  clock.advance(90s);
  auto replaced = store_portal_secret(keychain, clock, input_of("bob", "HTTPS://" + kHost, "two", true),
                                      PortalSource::Web);
  ASSERT_TRUE(replaced);
  EXPECT_EQ(stored(kHost), stored_json("\"bob\"", "\"two\"", "web", kNow + 90));
  // Replacing starts the row afresh: the failed status and its reason are gone, and the source is
  // that of the new save.
  const PortalRow expected{
      kHost, "bob", PortalStatus::Never, std::nullopt, PortalSource::Web, "2026-03-01T09:31:30Z"};
  EXPECT_EQ(*replaced, expected);
  EXPECT_THAT(load_portal_index(), ElementsAre(rows[0], expected));
}

TEST_F(PortalStore, TheIndexHoldsAtMostFiveHundredHosts) {
  // The index is full, so a new host cannot be added.
  fill_index(500);
  auto refused = store_portal_secret(keychain, clock, input_of("ann", kHost, "pw"), PortalSource::Panel);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), PortalStoreError::BadInput);
  // Refused before the write, so no password is left behind without a row.
  EXPECT_TRUE(store->calls_of(Op::Write).empty());
  // This host already has the row at position 7. Replacing it leaves the count at 500, so the
  // limit does not apply.
  auto replaced = store_portal_secret(
      keychain, clock, input_of("ann", "t7.wd1.myworkdayjobs.com", "pw", true), PortalSource::Panel);
  ASSERT_TRUE(replaced);
  EXPECT_EQ(load_portal_index().size(), 500u);
  EXPECT_EQ(load_portal_index()[7], *replaced);
}

TEST_F(PortalStore, OverlappingStoresNeverPassTheLimitTogether) {
  // Leaves room for one more host. If counting the rows and adding one were not a single step,
  // both threads could see 499 and the index would end up with 501.
  fill_index(499);
  // Each thread writes its own element, so the results need no lock; they are read after both
  // joins.
  std::vector<std::expected<PortalRow, PortalStoreError>> results(
      2, std::unexpected(PortalStoreError::StoreFailed));
  std::thread a([&] {
    results[0] = store_portal_secret(keychain, clock, input_of("a", kHost, "pw"), PortalSource::Panel);
  });
  std::thread b([&] {
    results[1] = store_portal_secret(keychain, clock, input_of("b", kOther, "pw"), PortalSource::Web);
  });
  a.join();
  b.join();
  // Exactly one of the two succeeds; which one is left open.
  EXPECT_NE(results[0].has_value(), results[1].has_value());
  const auto& refused = results[0] ? results[1] : results[0];
  EXPECT_EQ(refused.error(), PortalStoreError::BadInput);
  EXPECT_EQ(load_portal_index().size(), 500u);
  // The save that lost must not have left its password in the store.
  EXPECT_EQ(store->size(), 1u);
}

TEST_F(PortalStore, AWriteTheStoreRefusesIsStoreFailed) {
  struct Case {
    CredentialError error;
    std::string warn;
  };
  // The two kinds of store error are worded differently in the log, but the caller gets the same
  // error for both.
  const std::vector<Case> cases = {
      {{CredentialError::Kind::Failed, "denied"},
       "a job site password could not be stored: could not write the job site password: denied"},
      {{CredentialError::Kind::Unavailable, "no bus"},
       "a job site password could not be stored: keychain unavailable: no bus"},
  };
  for (const auto& c : cases) {
    // Drops the warning of the previous pass, so that the list below holds this one alone.
    logs.clear();
    store->fail(Op::Write, c.error);
    auto result = store_portal_secret(keychain, clock, input_of("ann", kHost, kCanary), PortalSource::Panel);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), PortalStoreError::StoreFailed);
    EXPECT_THAT(warns(), ElementsAre(c.warn));
    // A password that was not stored gets no row.
    EXPECT_FALSE(fs::exists(portal_index_path()));
  }
}

TEST_F(PortalStore, AWriteThatLandsAfterItsDeadlineIsListed) {
  store->hang(Op::Write);
  std::expected<PortalRow, PortalStoreError> result;
  // The save blocks until the clock is advanced, so it needs a thread of its own.
  std::thread save([&] {
    result = store_portal_secret(keychain, clock, input_of("ann", kHost, kCanary), PortalSource::Phone);
  });
  // Both waits are needed: the write has to be held in the store, and the save has to be asleep on
  // the clock. If the time were advanced earlier, the save could start its wait afterwards and the
  // join would never return.
  ASSERT_TRUE(store->wait_for_blocked(1));
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(Timings{}.keychain_write_deadline);
  save.join();
  ASSERT_FALSE(result);
  // The caller can tell this from a plain failure, because the write may still land, but the word
  // given outside is the same.
  EXPECT_EQ(result.error(), PortalStoreError::StoreUnanswered);
  EXPECT_EQ(portal_store_error_word(result.error()), "store_failed");
  // No row yet, since it is not known whether the password was stored.
  EXPECT_FALSE(fs::exists(portal_index_path()));
  EXPECT_THAT(warns(), ElementsAre("a job site password could not be stored: could not write the job site "
                                   "password: the keychain did not answer within 5s"));

  store->release();
  helpers.join_all();  // the write lands; the index is brought in line on its helper thread
  EXPECT_EQ(stored(kHost), stored_json("\"ann\"", fmt::format("\"{}\"", kCanary), "phone"));
  // The row carries the time at which the save began, although the clock now stands at the end of
  // the 5 s deadline.
  EXPECT_THAT(load_portal_index(),
              ElementsAre(PortalRow{kHost, "ann", PortalStatus::Never, std::nullopt, PortalSource::Phone,
                                    portal_time_text(SysTime{std::chrono::seconds{kNow}})}));
}

TEST_F(PortalStore, ANewHostWhoseRowCannotBeSavedKeepsNoPassword) {
  // Saved before the block, so this host has both a password and a row.
  ASSERT_TRUE(store_portal_secret(keychain, clock, input_of("ann", kHost, "old"), PortalSource::Panel));
  const auto rows = load_portal_index();
  // A folder where the index's temporary file should go makes every save fail.
  fs::create_directories(temp_.data_dir() / ("portals.json." + std::to_string(::getpid()) + ".tmp"));

  // For a new host the password is taken back when its row cannot be saved; otherwise it would sit
  // in the store with nothing in the index naming it.
  auto fresh = store_portal_secret(keychain, clock, input_of("bob", kOther, kCanary), PortalSource::Phone);
  ASSERT_FALSE(fresh);
  EXPECT_EQ(fresh.error(), PortalStoreError::StoreFailed);
  EXPECT_EQ(stored(kOther), std::nullopt);

  // A host that has a row keeps its new password and its old row: the fill run still finds both.
  auto replaced =
      store_portal_secret(keychain, clock, input_of("carol", kHost, "new", true), PortalSource::Web);
  ASSERT_TRUE(replaced);
  // The password and the username in the store are new, while the row still names "ann".
  EXPECT_EQ(stored(kHost), stored_json("\"carol\"", "\"new\"", "web"));
  EXPECT_EQ(load_portal_index(), rows);
  EXPECT_EQ(warns().size(), 2u);
}

TEST_F(PortalStore, ReadTable) {
  struct Case {
    std::string name;
    std::optional<std::string> value;
    PortalSecretRead::Status status;
  };
  // A value that cannot be read as an item gives None, the same as an absent one. The reading is
  // strict: an iat of 1.0 is refused although it is a whole number, and so is a member given
  // twice.
  const std::vector<Case> cases = {
      {"whole", stored_json("\"ann\"", "\"p\\u00e4\\ud83d\\udd11\"", "phone"),
       PortalSecretRead::Status::Found},
      {"unknown members skipped",
       R"({"v":[1,{"a":null}],"username":"ann","password":"p\u00e4\ud83d\udd11","iat":1772357400,"source":"phone","x":-1.5e3})",
       PortalSecretRead::Status::Found},
      {"absent", std::nullopt, PortalSecretRead::Status::None},
      {"not JSON", "ann:pw", PortalSecretRead::Status::None},
      {"no iat", R"({"username":"ann","password":"pw","source":"phone"})", PortalSecretRead::Status::None},
      {"iat with a fraction", R"({"username":"ann","password":"pw","iat":1.0,"source":"phone"})",
       PortalSecretRead::Status::None},
      {"unknown source", R"({"username":"ann","password":"pw","iat":1,"source":"mail"})",
       PortalSecretRead::Status::None},
      {"password twice", R"({"username":"ann","password":"pw","password":"x","iat":1,"source":"web"})",
       PortalSecretRead::Status::None},
      {"trailing text", stored_json("\"ann\"", "\"pw\"", "web") + "x", PortalSecretRead::Status::None},
      {"lone surrogate", R"({"username":"ann","password":"\ud83d","iat":1,"source":"web"})",
       PortalSecretRead::Status::None},
      {"raw line break in a string",
       "{\"username\":\"ann\",\"password\":\"a\nb\",\"iat\":1,\"source\":\"web\"}",
       PortalSecretRead::Status::None},
      {"an array", "[]", PortalSecretRead::Status::None},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the value of the previous case, which the absent case depends on.
    store->remove(portal_service(), kHost).value();
    if (c.value) store->put(portal_service(), kHost, *c.value);
    PortalSecretRead read = read_portal_secret(keychain, kHost);
    EXPECT_EQ(read.status, c.status);
    EXPECT_EQ(read.secret.has_value(), c.status == PortalSecretRead::Status::Found);
    if (read.secret) {
      // Both readable values decode to the same secret: the escaped surrogate pair D83D DD11
      // becomes the single character U+1F511.
      EXPECT_EQ(read.secret->username, "ann");
      EXPECT_EQ(read.secret->password.view(), "p\u00e4\U0001F511");
      EXPECT_EQ(read.secret->iat, kNow);
      EXPECT_EQ(read.secret->source, PortalSource::Phone);
    }
  }
}

TEST_F(PortalStore, AStoreThatDoesNotAnswerAReadIsUnavailable) {
  store->put(portal_service(), kHost, stored_json("\"ann\"", "\"pw\"", "web"));
  // Runs on the real clock with short deadlines, since nobody advances the fake clock while this
  // read waits.
  Keychain hasty(store, real_clock(), test::hasty_keychain_timings(), helpers.starter());
  store->hang(Op::Read);
  EXPECT_EQ(read_portal_secret(hasty, kHost).status, PortalSecretRead::Status::Unavailable);
  store->release();
  helpers.join_all();
  // A keychain whose helper thread cannot be started gives the same status as one that gets no
  // answer, and not None, which would read as "no password saved".
  Keychain threadless(store, real_clock(), test::hasty_keychain_timings(), test::failing_starter());
  EXPECT_EQ(read_portal_secret(threadless, kHost).status, PortalSecretRead::Status::Unavailable);
}

TEST_F(PortalStore, TheCanaryPasswordNeverReachesTheLog) {
  ASSERT_TRUE(store_portal_secret(keychain, clock, input_of("ann", kHost, kCanary), PortalSource::Panel));
  auto read = read_portal_secret(keychain, kHost);
  ASSERT_TRUE(read.secret);
  EXPECT_EQ(read.secret->password.view(), kCanary);
  // The failed write takes the canary through the error message as well.
  store->fail(Op::Write, {CredentialError::Kind::Failed, "denied"});
  EXPECT_FALSE(
      store_portal_secret(keychain, clock, input_of("ann", kHost, kCanary, true), PortalSource::Panel));
  store->clear_failures();
  delete_portal_secret(keychain, kHost);
  EXPECT_EQ(stored(kHost), std::nullopt);
  // Makes sure there were lines to search.
  EXPECT_FALSE(logs.lines().empty());
  // TearDown checks every captured line.
}

// The password store against a real Secret Service, inside the private keyring session that the
// "portal_real_secret_service" test sets up; skipped anywhere else.
TEST(RealSecretService, AStoredPasswordReadsBackAndIsDeleted) {
  // Anything but exactly "1" skips the test, so an ordinary run does not write to the user's own
  // keyring.
  const char* flag = std::getenv("SORVIN_REAL_KEYRING");
  if (flag == nullptr || std::string_view(flag) != "1") GTEST_SKIP() << "runs inside its own keyring session";
  // Sends the index file to a temporary folder; the passwords still go to the real service.
  test::TempDataDir temp;
  test::LogCapture logs;
  FakeClock clock{SysTime{std::chrono::seconds{kNow}}};
  Keychain keychain(std::make_shared<LibsecretStore>(), clock, Timings{});
  // A space, a quote, a letter outside ASCII and a backslash have to survive both the JSON
  // escaping and the service.
  const std::string password = std::string(kCanary) + " \"\u00e4\\";
  auto row = store_portal_secret(keychain, clock, input_of("ann", kHost, password), PortalSource::Panel);
  ASSERT_TRUE(row) << portal_store_error_word(row.error());
  PortalSecretRead read = read_portal_secret(keychain, kHost);
  ASSERT_EQ(read.status, PortalSecretRead::Status::Found);
  EXPECT_EQ(read.secret->password.view(), password);
  EXPECT_EQ(read.secret->username, "ann");
  delete_portal_secret(keychain, kHost);
  EXPECT_EQ(read_portal_secret(keychain, kHost).status, PortalSecretRead::Status::None);
  // Every account of the job-site service is listed and goes with forget-all.
  ASSERT_TRUE(
      store_portal_secret(keychain, clock, input_of("ann", kHost, password, true), PortalSource::Panel));
  // Adds a kept copy next to the saved password, so that forget-all has both kinds of account to
  // delete.
  ASSERT_TRUE(portal_entry(keychain, portal_prev_account(kHost), SecretString(std::string_view("{}"))));
  forget_all_portal_secrets(keychain);
  auto left = keychain.list_accounts(portal_service());
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->empty());
  // This test has no fixture and so no TearDown to search the log for it.
  logs.expect_never_contains(kCanary);
}

}  // namespace
}  // namespace portal_secret_test
}  // namespace sorvin
