// The store decision: its order over a scripted store, then the real store over an in-memory credential
// store and a temporary data folder (previous copies, lockbox_stored.json).
#include "lockbox/store_decision.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "config/data_dir.hpp"
#include "keychain/credential_store.hpp"
#include "portal/host_maps.hpp"
#include "portal/portal_secret.hpp"
#include "support/fake_credential_store.hpp"
#include "support/log_capture.hpp"
#include "support/temp_data_dir.hpp"

namespace sorvin {
namespace store_decision_test {
namespace {

using namespace std::chrono_literals;
constexpr const char* kHost = "acme.wd5.myworkdayjobs.com";
// The save times in the decision table are set relative to this seal time.
constexpr std::int64_t kIat = 1'800'000'000;

// Each drop is for kHost, with the same seal time and an hour to live; only the box id and the
// origin vary.
BoxRow drop(std::string box_id = "b1", std::optional<std::string> origin = std::nullopt) {
  BoxRow b;
  b.box_id = std::move(box_id);
  b.host = kHost;
  b.iat = kIat;
  b.exp = kIat + 3600;
  b.origin = std::move(origin);
  return b;
}

// A store whose answers a case sets; it records the operations in order.
class ScriptedStore final : public LockboxStore {
 public:
  std::optional<std::string> stored_box;
  // Has three states: an error means the store gave no answer, an empty optional that nothing is
  // saved, and a number is the time of the saved password. The default is "nothing saved".
  std::expected<std::optional<std::int64_t>, Unanswered> iat = std::optional<std::int64_t>{};
  bool previous_ok = true;
  Stored store_result = Stored::Yes;
  // Each method adds its name before it answers, so the list shows the order of the steps and also
  // which were never reached.
  std::vector<std::string> ops;

  std::expected<std::optional<std::int64_t>, Unanswered> stored_iat(std::string_view) override {
    ops.push_back("iat");
    return iat;
  }
  bool previous_secret_state(std::string_view) override {
    ops.push_back("previous");
    return previous_ok;
  }
  std::optional<std::string> stored_box_lookup(std::string_view) override {
    ops.push_back("lookup");
    return stored_box;
  }
  // Only notes the call and leaves stored_box alone, so a case's script stays the one source of
  // the answers.
  void record_stored_box(std::string_view, std::string_view) override { ops.push_back("record"); }
  Stored store_phone_secret(std::string_view, std::string_view, const SecretString&, const SecretString&,
                            PortalSource) override {
    ops.push_back("store");
    return store_result;
  }
};

// Checks the decision together with the steps taken to reach it. A right outcome by a wrong path
// fails too, such as a write made without keeping the previous password first.
TEST(DecideStoreTest, DecisionTable) {
  using Ops = std::vector<std::string>;
  struct Case {
    const char* name;
    std::function<void(ScriptedStore&)> script;
    bool asked;
    // Empty means deferred: no outcome is reported and the drop can be offered again.
    std::optional<StoreDecision> decision;
    Ops ops;
  };
  // The full path is lookup, iat, previous, store, record, and each case stops where its answer is
  // settled. A drop stored before counts as stored even if the host is no longer asked for,
  // because the lookup comes first. A saved password beats the drop only when it is more than 600
  // s newer: with the drop at 1,800,000,000, a save at 1,800,000,600 is replaced and one at
  // 1,800,000,601 supersedes it. `previous` is skipped when nothing is saved, and `record` follows
  // only a confirmed write.
  const Case cases[] = {
      {"stored before: answered without any other access", [](auto& s) { s.stored_box = "b1"; }, false,
       StoreDecision{BoxOutcome::stored, false}, Ops{"lookup"}},
      {"not asked", [](auto&) {}, false, StoreDecision{BoxOutcome::not_asked, false}, Ops{"lookup"}},
      {"nothing saved", [](auto&) {}, true, StoreDecision{BoxOutcome::stored, false},
       Ops{"lookup", "iat", "store", "record"}},
      {"saved at iat + 600: replaced", [](auto& s) { s.iat = std::optional<std::int64_t>(kIat + 600); }, true,
       StoreDecision{BoxOutcome::stored, true}, Ops{"lookup", "iat", "previous", "store", "record"}},
      {"saved at iat + 601: superseded", [](auto& s) { s.iat = std::optional<std::int64_t>(kIat + 601); },
       true, StoreDecision{BoxOutcome::superseded, false}, Ops{"lookup", "iat"}},
      {"store silent: deferred", [](auto& s) { s.iat = std::unexpected(LockboxStore::Unanswered{}); }, true,
       std::nullopt, Ops{"lookup", "iat"}},
      {"no previous copy possible: deferred",
       [](auto& s) {
         s.iat = std::optional<std::int64_t>(kIat);
         // The saved password could not be kept, so the drop must not overwrite it. Deferring
         // leaves both in place.
         s.previous_ok = false;
       },
       true, std::nullopt, Ops{"lookup", "iat", "previous"}},
      {"store refused after a previous copy",
       [](auto& s) {
         s.iat = std::optional<std::int64_t>(kIat);
         // A definite refusal is reported as store_failed. A write that ran out of time may still
         // land, so that case is deferred instead.
         s.store_result = LockboxStore::Stored::Failed;
       },
       true, StoreDecision{BoxOutcome::store_failed, false}, Ops{"lookup", "iat", "previous", "store"}},
      {"store write past its deadline: deferred, not store_failed",
       [](auto& s) { s.store_result = LockboxStore::Stored::Unanswered; }, true, std::nullopt,
       Ops{"lookup", "iat", "store"}},
      {"another drop stored before", [](auto& s) { s.stored_box = "b0"; }, true,
       StoreDecision{BoxOutcome::stored, false}, Ops{"lookup", "iat", "store", "record"}},
  };
  const SecretString u(std::string_view("u")), p(std::string_view("p"));
  for (const Case& c : cases) {
    // A fresh store for each case, so neither answers nor recorded steps carry over.
    ScriptedStore store;
    c.script(store);
    test::LogCapture logs;
    std::set<std::string> asked;
    if (c.asked) asked.insert(kHost);
    EXPECT_EQ(decide_store(store, asked, PortalSource::Phone, drop(), u, p), c.decision) << c.name;
    EXPECT_EQ(store.ops, c.ops) << c.name;
    // A deferred drop leaves no outcome behind, so the log line is its only trace. It must appear
    // once for those cases and not at all for the others.
    EXPECT_EQ(logs.count("lockbox: box b1 -> deferred"), c.decision ? 0 : 1) << c.name;
  }
}

// Runs the real store over an in-memory credential store. Tests plant and inspect entries directly
// in store_, while lockbox_ reaches them through the keychain.
class KeychainLockboxStoreTest : public test::DataDirTest {
 protected:
  std::optional<std::string> entry(std::string_view account) const {
    return store_->peek(portal_service(), account);
  }
  // Plants a saved password with a chosen save time, in the same serialized form the code under
  // test reads.
  void put_secret(std::string_view account, std::int64_t iat, std::string_view password = "old-pass") {
    PortalSecret s;
    s.username = "old-user";
    s.password = SecretString(password);
    s.iat = iat;
    store_->put(portal_service(), account, serialize_portal_secret(s).view());
  }
  // Writes the whole map with this one member, so anything recorded before is gone.
  void keep_prev_at(std::int64_t when) {
    std::lock_guard files(map_files_lock());
    ASSERT_TRUE(save_int_map(kLockboxPrevFile, HostMap{{kHost, when}}));
  }
  std::int64_t now() const {
    return std::chrono::duration_cast<std::chrono::seconds>(clock_.utc_now().time_since_epoch()).count();
  }

  // The order of these members matters: the keychain is built from the store and the clock, and
  // the lockbox store from the keychain and the clock.
  FakeClock clock_;
  std::shared_ptr<test::FakeCredentialStore> store_ = std::make_shared<test::FakeCredentialStore>();
  Keychain keychain_{store_, clock_};
  KeychainLockboxStore lockbox_{keychain_, clock_};
};

TEST_F(KeychainLockboxStoreTest, StoredIatReadsOnlyTheIat) {
  // Insists that the read was answered, then flattens the result, so the nullopt expected below
  // means "no usable time" and not "no answer".
  auto iat = [&] {
    auto read = lockbox_.stored_iat(kHost);
    EXPECT_TRUE(read.has_value());
    return read.value_or(std::nullopt);
  };
  EXPECT_EQ(iat(), std::nullopt);
  put_secret(kHost, 1234);
  EXPECT_EQ(iat(), 1234);
  // An entry that can't be parsed, or whose iat is a string, counts as nothing saved. It does not
  // defer the drop, which would otherwise wait for an entry that never becomes readable.
  store_->put(portal_service(), kHost, "not json");
  EXPECT_EQ(iat(), std::nullopt);
  store_->put(portal_service(), kHost, R"({"iat":"1234"})");
  EXPECT_EQ(iat(), std::nullopt);
  // A failed read is not "nothing saved": the drop waits rather than overwrite a password it cannot keep.
  put_secret(kHost, 1234);
  store_->fail(test::FakeCredentialStore::Op::Read, {CredentialError::Kind::Failed, "the keyring is locked"});
  EXPECT_FALSE(lockbox_.stored_iat(kHost).has_value());
  EXPECT_FALSE(lockbox_.previous_secret_state(kHost));
  store_->clear_failures();
}

// The previous copy is the user's way back after a replacement. It is kept for seven days, 7 *
// 86,400 = 604,800 s, so that repeated drops don't push the original password out of it.
TEST_F(KeychainLockboxStoreTest, PreviousCopyRules) {
  const std::string prev = std::string(kHost) + "#prev";
  struct Case {
    const char* name;
    std::optional<std::int64_t> kept_age;  // member in lockbox_prev.json, seconds before now
    bool prev_exists;
    bool copy_made;  // the current value became the previous copy, with a new time
  };
  // The second and third cases sit on either side of the limit: at 604,799 s the copy stays, at
  // 604,800 s it is replaced. In the last one the map says 10 s, but there is no credential behind
  // it, so the age is ignored and a new copy is made.
  const Case cases[] = {
      {"no previous copy", std::nullopt, false, true},
      {"a copy kept 604799 s ago stays", 604'799, true, false},
      {"a copy kept 604800 s ago is replaced", 604'800, true, true},
      {"a member without its credential", 10, false, true},
  };
  for (const Case& c : cases) {
    // All cases share one store and one folder, so both the copy and its recorded time are cleared
    // first.
    store_->remove(portal_service(), prev);
    std::filesystem::remove(data_dir() / kLockboxPrevFile);
    put_secret(kHost, 1, "current-pass");
    if (c.kept_age) keep_prev_at(now() - *c.kept_age);
    if (c.prev_exists) put_secret(prev, 0, "older-pass");
    EXPECT_TRUE(lockbox_.previous_secret_state(kHost)) << c.name;
    const auto copy = entry(prev);
    ASSERT_TRUE(copy) << c.name;
    EXPECT_EQ(copy->find(c.copy_made ? "current-pass" : "older-pass") != std::string::npos, true) << c.name;
    if (c.copy_made) {
      // Compares the raw entries: user name and save time have to survive in the copy as well as
      // the password.
      EXPECT_EQ(*copy, *entry(kHost)) << c.name << ": copied unchanged";
    }
    const auto map = load_int_map(kLockboxPrevFile);
    // A new copy is dated now, while a copy that stays keeps its old date. If the date were
    // renewed each time, a steady run of drops would keep the copy from ever ageing out.
    EXPECT_EQ(map.at(kHost), c.copy_made ? now() : now() - *c.kept_age) << c.name;
  }
}

TEST_F(KeychainLockboxStoreTest, NoPreviousCopyWithoutACurrentOneOrWhenTheFileCannotBeWritten) {
  // With no current password there is nothing to copy, and the answer is false rather than an
  // empty success.
  EXPECT_FALSE(lockbox_.previous_secret_state(kHost));
  put_secret(kHost, 1);
  // A folder where the map file should be: the rename fails, so no copy is made.
  std::filesystem::create_directories(data_dir() / kLockboxPrevFile / "x");
  EXPECT_FALSE(lockbox_.previous_secret_state(kHost));
  EXPECT_FALSE(entry(std::string(kHost) + "#prev"));
}

TEST_F(KeychainLockboxStoreTest, StoredBoxesAreRememberedPerHostAndABrokenFileReadsEmpty) {
  EXPECT_FALSE(lockbox_.stored_box_lookup(kHost));
  std::filesystem::create_directories(data_dir());
  // Well-formed JSON, but with a number where a string is expected, so the reader treats the whole
  // file as empty.
  std::ofstream(data_dir() / kLockboxStoredFile) << R"({"a.wd1.myworkdayjobs.com":1})";
  EXPECT_TRUE(load_string_map(kLockboxStoredFile).empty());
  lockbox_.record_stored_box(kHost, "b1");
  lockbox_.record_stored_box("z.wd1.myworkdayjobs.com", "b9");
  lockbox_.record_stored_box(kHost, "b2");
  // One box id is held per host, and the later one wins. The other host's entry is untouched by
  // the second write.
  EXPECT_EQ(lockbox_.stored_box_lookup(kHost), "b2");
  std::ifstream in(data_dir() / kLockboxStoredFile);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, R"({"acme.wd5.myworkdayjobs.com":"b2","z.wd1.myworkdayjobs.com":"b9"})");
  // Valid JSON of another shape is the reader's to refuse: it is kept aside, not written over.
  int aside = 0;
  for (const auto& e : std::filesystem::directory_iterator(data_dir())) {
    if (!e.path().filename().string().starts_with(std::string(kLockboxStoredFile) + ".bad-")) continue;
    ++aside;
    std::ifstream kept(e.path());
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(kept)), {}), R"({"a.wd1.myworkdayjobs.com":1})");
  }
  // Exactly one: the records made afterwards wrote good files, which were not set aside in their
  // turn.
  EXPECT_EQ(aside, 1);
}

// The origin given for the drop is saved with the password, so a password from the web can later
// be told from one sent by the phone.
TEST_F(KeychainLockboxStoreTest, AStoredDropBecomesTheSavedPasswordWithItsSource) {
  const SecretString u(std::string_view("jane")), p(std::string_view("s3cret-canary"));
  test::LogCapture logs;
  ASSERT_EQ(lockbox_.store_phone_secret(kHost, "b1", u, p, PortalSource::Web), LockboxStore::Stored::Yes);
  auto read = read_portal_secret(keychain_, kHost);
  ASSERT_EQ(read.status, PortalSecretRead::Status::Found);
  EXPECT_EQ(read.secret->username, "jane");
  EXPECT_EQ(read.secret->password.view(), "s3cret-canary");
  EXPECT_EQ(read.secret->source, PortalSource::Web);
  // A user name of 255 characters is refused at once. That is a known failure, so it must come
  // back as Failed and not as Unanswered, which would defer the drop.
  EXPECT_EQ(
      lockbox_.store_phone_secret(kHost, "b2", SecretString(std::string(255, 'u')), p, PortalSource::Phone),
      LockboxStore::Stored::Failed);
  EXPECT_TRUE(logs.never_contains("s3cret-canary"));
}

}  // namespace
}  // namespace store_decision_test
}  // namespace sorvin
