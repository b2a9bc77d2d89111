// A lockbox round against the fake backend: drops sealed by the stand-in sealer to the key this computer
// uploaded, stored in the in-memory credential store, acknowledged and followed by the requeues.
#include "lockbox/round.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "api/client.hpp"  // kApiLogTarget
#include "lockbox/lock_key.hpp"
#include "lockbox_fixture.hpp"
#include "lockbox_sealer.hpp"
#include "portal/host_maps.hpp"
#include "portal/index.hpp"
#include "portal/portal_secret.hpp"

namespace sorvin {
namespace {

using testing::ElementsAre;
using testing_lockbox::kAccountId;
using testing_lockbox::kDeviceId;
using testing_lockbox::LockboxTest;

constexpr const char* kA = "acme.wd5.myworkdayjobs.com";
constexpr const char* kB = "bolt.wd1.myworkdayjobs.com";

// Builds the result of a drop that was stored. `replaced` is false by default, so in the table
// below only the row that overwrote a saved password has to pass it.
BoxResult stored(std::string box, std::string host, bool replaced = false) {
  return {std::move(box), BoxOutcome::stored, std::move(host), replaced};
}

// Feeds fixed input to lockbox_round_notices and needs no app, clock or backend. The rows fix how
// results are grouped: plain saves share one notice, a replaced password gets its own, and the
// failures of a round share one.
TEST(LockboxRoundNoticesTest, Table) {
  using N = RoundNotice;
  const auto saved = NoticeKind::lockbox_saved;
  const auto info = NoticeSeverity::info;
  // Plain saves are only `info`. A replaced password, a failed drop and a returned one ask the
  // user to act, so they carry `needs_you`.
  const auto needs = NoticeSeverity::needs_you;
  struct Case {
    const char* name;
    // Backend notices are listed as box id, host and reason. The host is free text here: "not a
    // host" still appears in the message, but the raised notice then carries no host.
    std::vector<LockboxNotice> notices;
    std::vector<BoxResult> results;
    std::vector<RoundNotice> raised;
  };
  // The last optional host of a notice is set only when one host fits all it covers: two saves for
  // kA name kA, while A, A and B name none, though the detail line lists all three, repeats
  // included. In the mixed case four results give three notices: box 1 the replacement, box 2 the
  // save, box 3 the failure. Box 4 is superseded and adds nothing, so the failure names kB alone.
  // A failure without a host, as in the malformed row, likewise leaves the shared notice without
  // one.
  const Case cases[] = {
      {"three stored for A, A and B",
       {},
       {stored("1", kA), stored("2", kA), stored("3", kB)},
       {N{saved, info, "3 passwords from your phone saved", std::string(kA) + ", " + kA + ", " + kB,
          std::nullopt}}},
      {"two stored for one host",
       {},
       {stored("1", kA), stored("2", kA)},
       {N{saved, info, "2 passwords from your phone saved", std::string(kA) + ", " + kA, std::string(kA)}}},
      {"one stored",
       {},
       {stored("1", kA)},
       {N{saved, info, std::string("Password from your phone saved for ") + kA, std::nullopt,
          std::string(kA)}}},
      {"replaced, then saved, then failed",
       {},
       {stored("1", kA, true),
        stored("2", kB),
        {"3", BoxOutcome::not_asked, std::string(kB), false},
        {"4", BoxOutcome::superseded, std::string(kA), false}},
       {N{saved, needs, std::string("Your phone or the web replaced the saved password for ") + kA + ".",
          "Not you? Put the old one back, then re-pair this computer.", std::string(kA), true},
        N{saved, info, std::string("Password from your phone saved for ") + kB, std::nullopt,
          std::string(kB)},
        N{NoticeKind::lockbox_failed, needs, "Couldn't open a password from your phone", "Add it again.",
          std::string(kB)}}},
      {"failures on two hosts and one without",
       {},
       {{"1", BoxOutcome::malformed, std::nullopt, false},
        {"2", BoxOutcome::store_failed, std::string(kA), false},
        {"3", BoxOutcome::not_asked, std::string(kB), false}},
       {N{NoticeKind::lockbox_failed, needs, "Couldn't open a password from your phone", "Add it again.",
          std::nullopt}}},
      {"backend notices: returned and expired, other reasons silent",
       {{"n1", "not a host", "device_unpaired"}, {"n2", kA, "expired"}, {"n3", kA, "withdrawn"}},
       {},
       {N{NoticeKind::lockbox_returned, needs, "A password from your phone didn't arrive",
          "This computer was unpaired before it picked it up. Add the password for not a host again.",
          std::nullopt},
        N{NoticeKind::lockbox_returned, needs, "A password from your phone expired",
          std::string("It waited 7 days for this computer. Add the password for ") + kA + " again.",
          std::string(kA)}}},
  };
  // Whole vectors are compared, so the order of the notices counts as well as their text. EXPECT
  // rather than ASSERT lets the remaining cases run after a mismatch.
  for (const Case& c : cases) EXPECT_EQ(lockbox_round_notices(c.notices, c.results), c.raised) << c.name;
}

// Adds to the lockbox fixture a key to seal to and helpers that set up a round and read what it
// left behind: acknowledgements at the fake backend, notices in the app state, passwords in the
// credential store.
class LockboxRoundTest : public LockboxTest {
 protected:
  void SetUp() override {
    LockboxTest::SetUp();
    // Has to come before the key is read back below. Sealing to the uploaded key, and not to one
    // made up here, means a drop opens only if the app kept the private half that matches its
    // upload.
    ensure_lock_key(*app_);
    auto key = fake::decode_public_key(office_->lockbox_key().get<std::string>());
    // A fatal failure in SetUp keeps the test body from running, so no test seals to the
    // zero-filled default key.
    ASSERT_TRUE(key);
    public_key_ = *key;
  }

  // Marks a host as one this computer asked a password for; a drop for another host ends as
  // not_asked. The map is loaded, changed and saved under one lock, so a second call adds its host
  // and keeps the first.
  void ask_for(const std::string& host) {
    std::lock_guard files(map_files_lock());
    HostMap walls = load_int_map(kLockboxWallsFile);
    walls[host] = 1;
    ASSERT_TRUE(save_int_map(kLockboxWallsFile, walls));
  }
  // Seals a drop for this account and device with the user name "jane". With the fake clock at T
  // it is sealed at T - 30 and expires at T - 30 + 86,400 = T + 86,370, so it is still valid in a
  // round run at once.
  fake::Json drop(const std::string& box_id, const std::string& host, const std::string& password) {
    fake::DropSpec s;
    s.account_id = kAccountId;
    s.device_id = kDeviceId;
    s.box_id = box_id;
    s.host = host;
    // Taken from the fake clock, not the system's, because this time is weighed against the save
    // time of a password already stored for the host.
    s.iat = unix_seconds(clock_.utc_now()) - 30;
    s.exp = s.iat + 86'400;
    s.payload = fake::lockbox_payload_text("jane", password);
    return fake::seal_lockbox_drop(public_key_, s);
  }
  std::vector<fake::Json> acks() const { return office_->lockbox_acks(); }
  std::vector<std::string> notice_titles() {
    std::vector<std::string> out;
    for (const Notice& n : app_->state->lock()->notices) out.push_back(n.title);
    return out;
  }
  // Gives nullopt for each status but Found, so an unreadable entry looks the same as a missing
  // one. The host is used as the account name, which lets a test pass a host with "#prev" to see
  // the previous copy.
  std::optional<std::string> saved_password(const std::string& host) {
    auto read = read_portal_secret(app_->keychain, host);
    if (read.status != PortalSecretRead::Status::Found) return std::nullopt;
    return std::string(read.secret->password.view());
  }

  std::array<std::uint8_t, 32> public_key_{};
  // The ids differ only in their last digit, so a mix-up of two drops shows up in the acknowledged
  // results.
  const std::string box1_ = "9e8d7c6b-5a49-4838-a727-161504f3e2d1";
  const std::string box2_ = "9e8d7c6b-5a49-4838-a727-161504f3e2d2";
};

// One round with an accepted and a refused drop, followed through each of its effects: credential
// store, acknowledgement, requeue, notices and log.
TEST_F(LockboxRoundTest, ADropForAnAskedHostIsStoredAcknowledgedAndRequeued) {
  ask_for(kA);
  office_->push_box(drop(box1_, kA, "canary-pw-1"));
  office_->push_box(drop(box2_, kB, "canary-pw-2"));  // never asked for
  lockbox_sync(*app_);

  EXPECT_EQ(saved_password(kA), "canary-pw-1");
  EXPECT_EQ(saved_password(kB), std::nullopt);
  // Both drops are answered in a single acknowledgement. The refused one is listed too, with its
  // own outcome, and the results keep the order in which the drops were pushed.
  ASSERT_EQ(acks().size(), 1u);
  EXPECT_EQ(acks()[0]["results"],
            fake::Json::parse(R"([{"box_id":")" + box1_ + R"(","outcome":"stored"},)" + R"({"box_id":")" +
                              box2_ + R"(","outcome":"not_asked"}])"));
  EXPECT_EQ(acks()[0]["notices_seen"], fake::Json::array());
  // Only the host whose password was stored is requeued; kB gained nothing that would let its work
  // go on.
  EXPECT_THAT(office_->portal_requeues(), ElementsAre(kA));
  // The round raises the save before the failure, and the app's list holds them the other way
  // round, the latest first.
  EXPECT_THAT(notice_titles(), ElementsAre("Couldn't open a password from your phone",
                                           std::string("Password from your phone saved for ") + kA));
  // The shared prefix covers both passwords, so the refused one must stay out of the log as well.
  EXPECT_TRUE(logs_.never_contains("canary-pw"));
}

TEST_F(LockboxRoundTest, ADropOfferedAgainAfterALostAcknowledgementIsStoredOnce) {
  ask_for(kA);
  office_->push_box(drop(box1_, kA, "canary-pw-1"));
  // The count of -1 keeps this answer in force for each retry, until clear_scripts() below.
  fake_->script("POST", "/functions/v1/worker-register/lockbox/ack", fake::Reply::error(503, "E_BUSY"), -1);
  lockbox_sync(*app_);
  EXPECT_EQ(logs_.count("lockbox ack failed: E_BUSY"), 1);
  EXPECT_THAT(office_->portal_requeues(), ElementsAre(kA));  // requeued all the same
  // At least two requests show that the round retried. They must all carry the same idempotency
  // key, so that the backend can tell a repeated acknowledgement from a new one.
  const auto acks_tried = fake_->requests_to("POST", "/functions/v1/worker-register/lockbox/ack");
  ASSERT_GE(acks_tried.size(), 2u);
  for (const auto& r : acks_tried) {
    EXPECT_EQ(fake::Json::parse(r.body)["idempotency_key"],
              fake::Json::parse(acks_tried[0].body)["idempotency_key"]);
  }

  // Counted after the first round has stored the password. An unchanged count after the second
  // shows that the drop was recognised by its box id and answered without writing the credential
  // again.
  const auto writes = store_->calls_of(test::FakeCredentialStore::Op::Write).size();
  fake_->clear_scripts();
  lockbox_sync(*app_);
  EXPECT_EQ(store_->calls_of(test::FakeCredentialStore::Op::Write).size(), writes);
  // The refused attempts never reached the backend's list, so this one comes from the second
  // round.
  ASSERT_EQ(acks().size(), 1u);
  EXPECT_EQ(acks()[0]["results"][0]["outcome"], "stored");
  // Retries share a key, but a new round takes a fresh one, even though it reports the same box.
  EXPECT_NE(fake::Json::parse(fake_->requests_to("POST", "/functions/v1/worker-register/lockbox/ack")
                                  .back()
                                  .body)["idempotency_key"],
            fake::Json::parse(acks_tried[0].body)["idempotency_key"]);
}

TEST_F(LockboxRoundTest, QuietRounds) {
  // Nothing pending: no key read, no acknowledgement.
  const auto reads = store_->calls_of(test::FakeCredentialStore::Op::Read).size();
  lockbox_sync(*app_);
  EXPECT_EQ(store_->calls_of(test::FakeCredentialStore::Op::Read).size(), reads);
  EXPECT_TRUE(acks().empty());

  // Notices only: shown and acknowledged with no results.
  office_->push_lockbox_notice({{"box_id", "n1"}, {"host", kA}, {"reason", "expired"}});
  // A notice by itself is enough to send an acknowledgement. Its id goes into notices_seen while
  // the results stay an empty array.
  lockbox_sync(*app_);
  ASSERT_EQ(acks().size(), 1u);
  EXPECT_EQ(acks()[0]["results"], fake::Json::array());
  EXPECT_EQ(acks()[0]["notices_seen"], fake::Json::array({"n1"}));
  EXPECT_THAT(notice_titles(), ElementsAre("A password from your phone expired"));
}

TEST_F(LockboxRoundTest, NotPairedSendsNothingAndAFailedPullEndsTheRound) {
  // Replaces the app that SetUp made with an unpaired one. The round must stop before its first
  // request, so the pull itself is counted.
  make_app(/*paired=*/false);
  lockbox_sync(*app_);
  EXPECT_EQ(fake_->count("POST", "/functions/v1/worker-register/lockbox/pull"), 0u);

  make_app();
  fake_->script("POST", "/functions/v1/worker-register/lockbox/pull", fake::Reply::error(500, "E_INTERNAL"),
                -1);
  // A backend error ends the round as `done`: it is logged once, and nothing is acknowledged
  // because nothing was received.
  EXPECT_EQ(lockbox_sync(*app_), LockboxRoundEnd::done);
  EXPECT_EQ(logs_.count("lockbox pull failed: E_INTERNAL"), 1);
  EXPECT_TRUE(acks().empty());

  // A refused token is no failure of the round: it goes back to the caller, which has it checked again.
  fake_->clear_scripts();
  fake_->script("POST", "/functions/v1/worker-register/lockbox/pull",
                fake::Reply::error(401, "E_DEVICE_TOKEN_INVALID"), -1);
  EXPECT_EQ(lockbox_sync(*app_), LockboxRoundEnd::device_token_refused);
  // Still the one line from the E_INTERNAL round above, as the log is shared by both: the refused
  // token added none.
  EXPECT_EQ(logs_.count("lockbox pull failed"), 1);
  EXPECT_TRUE(acks().empty());
}

// Without the private key no drop can be opened, and that says nothing about the drops themselves.
// Reporting them as malformed would lose good passwords, so the round leaves them with the
// backend.
TEST_F(LockboxRoundTest, AFailedKeyReadAcknowledgesNothingAndALaterRoundOpensTheDrops) {
  ask_for(kA);
  office_->push_box(drop(box1_, kA, "canary-pw-1"));
  office_->push_lockbox_notice({{"box_id", "n1"}, {"host", kA}, {"reason", "expired"}});
  // A locked keyring and a missing one must be treated alike. The same drop and notice stay
  // pending through both turns of the loop.
  for (const auto& failure : {CredentialError{CredentialError::Kind::Failed, "the keyring is locked"},
                              CredentialError{CredentialError::Kind::Unavailable, "no session bus"}}) {
    SCOPED_TRACE(failure.message);
    store_->fail(test::FakeCredentialStore::Op::Read, failure);
    lockbox_sync(*app_);
    EXPECT_TRUE(acks().empty());
    // The backend's notice is held back too. It is not shown while it can't be acknowledged, or it
    // would be shown again in each round.
    EXPECT_TRUE(notice_titles().empty());
    EXPECT_EQ(office_->pending_boxes(), 1u);
  }
  store_->clear_failures();
  lockbox_sync(*app_);
  EXPECT_EQ(saved_password(kA), "canary-pw-1");
  ASSERT_EQ(acks().size(), 1u);
  EXPECT_EQ(acks()[0]["results"], fake::Json::parse(R"([{"box_id":")" + box1_ + R"(","outcome":"stored"}])"));
}

// Covers a write that outlives its deadline: the round gives up waiting, the write succeeds later,
// and the next round must find the drop already stored.
TEST_F(LockboxRoundTest, ADropWhoseWriteLandsAfterItsDeadlineIsListedAndStoredOnce) {
  using Op = test::FakeCredentialStore::Op;
  ask_for(kA);
  office_->push_box(drop(box1_, kA, "canary-pw-1"));
  store_->hang(Op::Write);
  // The round blocks on the hanging write, so it needs its own thread while this one moves the
  // clock.
  std::thread round([&] { lockbox_sync(*app_); });
  ASSERT_TRUE(store_->wait_for_blocked(1));
  // Both waits must precede the advance. If the clock moved before the round was asleep on its
  // deadline, the deadline would be counted from the later time and the join below would never
  // return.
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  clock_.advance(Timings{}.keychain_write_deadline);
  round.join();
  // Not known to have failed: not acknowledged, so the backend offers it again.
  EXPECT_TRUE(acks().empty());
  EXPECT_EQ(office_->pending_boxes(), 1u);

  store_->release();
  // The index row is written by that follow-up, so it can be read only after the helpers have
  // ended.
  helpers_.join_all();  // the write lands; its follow-up runs on the write's helper thread
  EXPECT_EQ(saved_password(kA), "canary-pw-1");
  const auto rows = load_portal_index();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].host, kA);
  EXPECT_EQ(rows[0].source, PortalSource::Phone);

  // The late write counts as the one write of this drop; the round that follows may only
  // acknowledge it.
  const auto writes = store_->calls_of(Op::Write).size();
  lockbox_sync(*app_);
  EXPECT_EQ(store_->calls_of(Op::Write).size(), writes);
  ASSERT_EQ(acks().size(), 1u);
  EXPECT_EQ(acks()[0]["results"], fake::Json::parse(R"([{"box_id":")" + box1_ + R"(","outcome":"stored"}])"));
  EXPECT_TRUE(logs_.never_contains("canary-pw"));
}

// Mixes sound and damaged rows in one pull. Each row is judged alone, and what can be said about a
// damaged one depends on whether its id is readable.
TEST_F(LockboxRoundTest, OneDamagedRowDoesNotHoldUpTheOthers) {
  ask_for(kA);
  ask_for(kB);
  const std::string box3 = "9e8d7c6b-5a49-4838-a727-161504f3e2d3";
  office_->push_box(drop(box1_, kA, "canary-pw-1"));
  fake::Json no_exp = drop(box2_, kA, "canary-pw-2");
  // The box id is still there, so this drop can be answered as malformed. The row without an id
  // below can't be named to the backend and is missing from the results.
  no_exp.erase("exp");
  office_->push_box(no_exp);
  office_->push_box(fake::Json{{"device_id", kDeviceId}});  // not even a box id
  office_->push_box(drop(box3, kB, "canary-pw-3"));
  office_->push_lockbox_notice({{"box_id", "n1"}, {"host", kA}});  // no reason
  office_->push_lockbox_notice({{"box_id", "n2"}, {"host", kB}, {"reason", "expired"}});
  lockbox_sync(*app_);

  EXPECT_EQ(saved_password(kA), "canary-pw-1");
  EXPECT_EQ(saved_password(kB), "canary-pw-3");
  ASSERT_EQ(acks().size(), 1u);
  EXPECT_EQ(acks()[0]["results"],
            fake::Json::parse(R"([{"box_id":")" + box1_ + R"(","outcome":"stored"},)" + R"({"box_id":")" +
                              box2_ + R"(","outcome":"malformed"},)" + R"({"box_id":")" + box3 +
                              R"(","outcome":"stored"}])"))
      << "in the order of the drops, the damaged one in its place";
  EXPECT_EQ(acks()[0]["notices_seen"], fake::Json::array({"n2"}));
  EXPECT_TRUE(logs_.never_contains("lockbox pull failed"));
  // One warning for each damaged row: the drop without `exp`, the row without an id and the notice
  // without a reason.
  EXPECT_EQ(logs_.messages_at(log::Level::Warn, kApiLogTarget).size(), 3u);
  EXPECT_THAT(office_->portal_requeues(), ElementsAre(kA, kB));
}

TEST_F(LockboxRoundTest, AReplacedPasswordIsKeptAndWarnedAboutEveryTime) {
  ask_for(kA);
  PortalSaveInput first;
  first.link_or_host = kA;
  first.username = "jane";
  first.password = SecretString(std::string_view("canary-old"));
  ASSERT_TRUE(store_portal_secret(app_->keychain, clock_, first, PortalSource::Panel));
  // With the first password saved at T, the drop is sealed at T + 700 - 30 = T + 670.
  clock_.advance(std::chrono::seconds{700});  // the drop is sealed well after the saved password

  office_->push_box(drop(box1_, kA, "canary-new-1"));
  lockbox_sync(*app_);
  // The clock is not moved between the rounds, so this drop has the same seal time as the first
  // and still replaces what that one saved.
  office_->push_box(drop(box2_, kA, "canary-new-2"));
  lockbox_sync(*app_);

  EXPECT_EQ(saved_password(kA), "canary-new-2");
  // The older copy stays the one that can be put back.
  EXPECT_EQ(saved_password(std::string(kA) + "#prev"), "canary-old");
  const std::string warning =
      std::string("Your phone or the web replaced the saved password for ") + kA + ".";
  const auto titles = notice_titles();
  // Both rounds raise the same title for the same host, and neither is dropped as a repeat.
  EXPECT_EQ(std::count(titles.begin(), titles.end(), warning), 2);
}

}  // namespace
}  // namespace sorvin

namespace sorvin {
namespace {

TEST_F(LockboxRoundTest, TheStandInBackendSealsToTheUploadedKey) {
  ask_for(kA);
  // Here the fake backend seals with the key it was sent, without drop() or public_key_, so the
  // upload and the sealing are tested as one path.
  ASSERT_TRUE(office_->seal_box_for_worker(kAccountId, kDeviceId, kA, "jane", "canary-from-phone"));
  lockbox_sync(*app_);
  EXPECT_EQ(saved_password(kA), "canary-from-phone");
  ASSERT_EQ(acks().size(), 1u);
  EXPECT_EQ(acks()[0]["results"][0]["outcome"], "stored");
}

}  // namespace
}  // namespace sorvin
