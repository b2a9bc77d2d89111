// The lockbox endpoints: the key upload body, the pull reply's strict reading, the acknowledgement and the
// portal requeue, against the fake backend.
#include "api/lockbox.hpp"

#include <gtest/gtest.h>

#include <string>

#include "back_office_fixture.hpp"
#include "common/base64url.hpp"

namespace sorvin {
namespace {

using testing_api::BackOfficeTest;
using testing_api::read_text;

// Tests the lockbox from the inside out: first the encoder and the request bodies, then the reply
// readers on literal text, and last the calls of a paired client against the fake backend. The
// call tests check the returned value, the requests the fake recorded and the captured log. Where
// a test scripts a reply, that reply takes the place of the fake's own answer for that path. This
// sample box has all eight members the tests give a good box; the reader table damages copies of
// it, and the pull test queues it in the fake.
const char* kBox =
    R"({"box_id":"b1","device_id":"d","key_id":"k","host":"jobs.example.com","iat":1,"exp":2,"enc":"e","ct":"c"})";

TEST(Base64UrlTest, KnownVectorsWithoutPadding) {
  // The encoder takes bytes, so the text is viewed as unsigned bytes without a copy; the span
  // lives only as long as the call.
  auto enc = [](std::string_view s) {
    return base64url_encode(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
  };
  EXPECT_EQ(enc(""), "");
  // One input byte gives 2 characters and two give 3, where padded base64 would fill up to 4 with
  // equals signs. Three bytes fill 4 exactly, and the fourth byte of foob starts a new group of 2,
  // so 6 in all.
  EXPECT_EQ(enc("f"), "Zg");
  EXPECT_EQ(enc("fo"), "Zm8");
  EXPECT_EQ(enc("foo"), "Zm9v");
  EXPECT_EQ(enc("foob"), "Zm9vYg");
  // These 24 bits split into the six-bit values 62, 63, 62, 63, the two places where the URL
  // alphabet differs from plain base64: a minus and an underscore instead of a plus and a slash.
  const std::uint8_t high[] = {0xfb, 0xff, 0xbf};
  EXPECT_EQ(base64url_encode(high), "-_-_");
}

TEST(LockboxBodiesTest, TheKeyIs43CharactersOfBase64Url) {
  LockboxPublicKey key{};
  // Gives each byte a different value. The last index is 31, so the smallest value is 255 - 217 =
  // 38 and the subtraction never wraps.
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0xff - i * 7);
  const Json body = lockbox_key_request_json(key, "k1");
  const std::string text = body["public_key"];
  // 32 bytes are 256 bits; at 6 bits a character that is 42 full characters and one for the last 4
  // bits, 43 without padding.
  EXPECT_EQ(text.size(), 43u);
  EXPECT_EQ(text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  // Compared as text, so the order of the members is pinned too: the key stands before the
  // idempotency key, which is not alphabetical order.
  EXPECT_EQ(dump_json(body), R"({"public_key":")" + text + R"(","idempotency_key":"k1"})");
  EXPECT_EQ(dump_json(lockbox_key_request_json(LockboxPublicKey{}, "k")),
            R"({"public_key":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA","idempotency_key":"k"})");
}

TEST(LockboxBodiesTest, PullAckAndRequeue) {
  EXPECT_EQ(dump_json(lockbox_pull_request_json()), R"({"limit":10})");
  // A list with nothing in it is still written, as an empty array, both for results and for
  // notices.
  EXPECT_EQ(dump_json(lockbox_ack_request_json({}, {"n1"}, "k")),
            R"({"results":[],"notices_seen":["n1"],"idempotency_key":"k"})");
  EXPECT_EQ(dump_json(lockbox_ack_request_json({{"b1", BoxOutcome::stored}, {"b2", BoxOutcome::not_asked}},
                                               {}, "k")),
            R"({"results":[{"box_id":"b1","outcome":"stored"},{"box_id":"b2","outcome":"not_asked"}],)"
            R"("notices_seen":[],"idempotency_key":"k"})");
  EXPECT_EQ(dump_json(requeue_portal_parks_request_json("jobs.example.com", "k")),
            R"({"portal_host":"jobs.example.com","idempotency_key":"k"})");
  // These words go out in the outcome member of an acknowledgement, so renaming an enumerator must
  // not change its word.
  const std::pair<BoxOutcome, const char*> words[] = {
      {BoxOutcome::stored, "stored"},
      {BoxOutcome::superseded, "superseded"},
      {BoxOutcome::not_asked, "not_asked"},
      {BoxOutcome::store_failed, "store_failed"},
      {BoxOutcome::wrong_device, "wrong_device"},
      {BoxOutcome::wrong_key, "wrong_key"},
      {BoxOutcome::expired, "expired"},
      {BoxOutcome::malformed, "malformed"},
      {BoxOutcome::undecryptable, "undecryptable"},
  };
  for (const auto& [outcome, word] : words) EXPECT_EQ(box_outcome_word(outcome), word);
}

TEST(LockboxRepliesTest, PullReaderTable) {
  auto with_box = [](const std::string& box) { return R"({"boxes":[)" + box + "]}"; };
  // Each broken copy differs from the good box in one place. The replaced lengths are those of the
  // searched text, 8 characters for the exp member with its comma and 7 for iat; they must change
  // along with the sample.
  std::string no_exp = kBox;
  no_exp.replace(no_exp.find(R"(,"exp":2)"), 8, "");
  std::string iat_text = kBox;
  iat_text.replace(iat_text.find(R"("iat":1)"), 7, R"("iat":"1")");
  // Inserting at size - 1 puts the new member just before the closing brace, so the copy stays
  // valid JSON.
  std::string origin_null = std::string(kBox).insert(std::string(kBox).size() - 1, R"(,"origin":null)");
  std::string origin_web = std::string(kBox).insert(std::string(kBox).size() - 1, R"(,"origin":"web")");
  // The table separates two kinds of damage. A bad box is left out, its id listed if it has a
  // readable one, and the reply still succeeds; a boxes member that is not an array fails the
  // whole reply. The mixed case holds the same good box twice and expects 2, so the reader does
  // not merge boxes with equal ids.
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    std::size_t boxes = 0;
    std::vector<std::string> unreadable = {};
  } cases[] = {
      {"empty object", "{}", true},
      {"one box", with_box(kBox), true, 1},
      {"origin null", with_box(origin_null), true, 1},
      {"origin web", with_box(origin_web), true, 1},
      {"exp missing", with_box(no_exp), true, 0, {"b1"}},
      {"iat as text", with_box(iat_text), true, 0, {"b1"}},
      {"one bad box among good ones",
       R"({"boxes":[)" + std::string(kBox) + "," + no_exp + "," + kBox + "]}",
       true,
       2,
       {"b1"}},
      {"a bad box without a box id", with_box(R"({"box_id":7})"), true, 0, {}},
      {"a box that is not an object", with_box("3"), true, 0, {}},
      {"notice", R"({"notices":[{"box_id":"b","host":"h","reason":"whatever"}]})", true},
      {"notice without reason, skipped", R"({"notices":[{"box_id":"b","host":"h"}]})", true},
      {"boxes null", R"({"boxes":null})", false},
      {"boxes an object", R"({"boxes":{}})", false},
  };
  for (const auto& c : cases) {
    auto r = read_text<LockboxPullResponse>(c.text);
    ASSERT_EQ(r.has_value(), c.ok) << c.name << (r ? "" : ": " + r.error().message);
    // A reply that was expected to fail has no value to look into.
    if (!r) continue;
    EXPECT_EQ(r->boxes.size(), c.boxes) << c.name;
    EXPECT_EQ(r->unreadable_boxes, c.unreadable) << c.name;
  }
  // The table only counts boxes, so the content of one is read here: a null origin is the same as
  // none.
  auto box = read_text<LockboxPullResponse>(with_box(origin_null));
  ASSERT_TRUE(box);
  EXPECT_FALSE(box->boxes.at(0).origin);
  EXPECT_EQ(box->boxes.at(0).host, "jobs.example.com");

  auto ack = read_text<LockboxAckResponse>("{}");
  ASSERT_TRUE(ack);
  // A missing count reads as zero, but a negative one fails the reply.
  EXPECT_EQ(ack->closed, 0u);
  EXPECT_FALSE(read_text<LockboxAckResponse>(R"({"closed":-1})"));
  auto requeue = read_text<RequeuePortalParksResponse>("{}");
  ASSERT_TRUE(requeue);
  // The requeued member is kept as plain JSON, so leaving it out gives a null and not an error.
  EXPECT_TRUE(requeue->requeued.is_null());
  // The key reply has no such default: an empty object is refused.
  EXPECT_FALSE(read_text<LockboxKeyResponse>("{}"));
}

class LockboxCallsTest : public BackOfficeTest {};

TEST_F(LockboxCallsTest, AKeyUploadIsAcceptedOnceAndAnotherKeyIsRefused) {
  BackendClient c = client();
  LockboxPublicKey key{};
  key[0] = 1;
  auto first = post_lockbox_key(c, key);
  ASSERT_TRUE(first) << first.error().debug();
  EXPECT_EQ(office_->lockbox_key(), base64url_encode(key));
  // Sending the same key again succeeds, so an upload whose reply was lost can be repeated.
  EXPECT_TRUE(post_lockbox_key(c, key));

  // One changed byte makes it another key, and the fake keeps the first one it accepted.
  key[0] = 2;
  auto other = post_lockbox_key(c, key);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().code(), codes::kLockboxKeySet);
}

TEST_F(LockboxCallsTest, DropsAndNoticesArePulledAndAcknowledged) {
  BackendClient c = client();
  office_->push_box(*parse_json(kBox));
  office_->push_lockbox_notice({{"box_id", "n1"}, {"host", "h"}, {"reason", "expired"}});
  auto pulled = post_lockbox_pull(c);
  ASSERT_TRUE(pulled) << pulled.error().debug();
  ASSERT_EQ(pulled->boxes.size(), 1u);
  ASSERT_EQ(pulled->notices.size(), 1u);
  EXPECT_EQ(sent("worker-register/lockbox/pull").at(0).body, R"({"limit":10})");

  // The ids must be those queued above: b1 from the sample box and n1 from the notice.
  auto acked = post_lockbox_ack(c, {{"b1", BoxOutcome::stored}}, {"n1"});
  ASSERT_TRUE(acked) << acked.error().debug();
  // One box and one notice were closed, hence 2; the next pull then finds neither.
  EXPECT_EQ(acked->closed, 2u);
  auto again = post_lockbox_pull(c);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->boxes.empty());
  EXPECT_TRUE(again->notices.empty());
}

TEST_F(LockboxCallsTest, ABadDropIsListedByItsIdAndABadReplyFailsWithoutARetry) {
  BackendClient c = client();
  // The box has an id and nothing else, so it can be named as unreadable but not returned.
  fake_->script("POST", fn("worker-register/lockbox/pull"),
                fake::Reply::text(200, R"({"boxes":[{"box_id":"b"}]})", "application/json"));
  auto pulled = post_lockbox_pull(c);
  ASSERT_TRUE(pulled);
  EXPECT_TRUE(pulled->boxes.empty());
  EXPECT_EQ(pulled->unreadable_boxes, std::vector<std::string>{"b"});

  // Drops what is left of the first script, so that the next pull gets the second reply.
  fake_->clear_scripts();
  fake_->script("POST", fn("worker-register/lockbox/pull"),
                fake::Reply::text(200, R"({"boxes":{"box_id":"b"}})", "application/json"));
  auto r = post_lockbox_pull(c);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_malformed());
  // Two pulls were made and two requests arrived, so the malformed reply was not asked for again.
  EXPECT_EQ(calls("worker-register/lockbox/pull"), 2u);
}

TEST_F(LockboxCallsTest, ARequeueFailureIsLoggedWithItsCodeAndSuccessIsSilent) {
  BackendClient c = client();
  // The call hands back nothing that is checked here; its outcome shows in the fake's list and in
  // the log.
  requeue_portal_parks(c, "jobs.example.com");
  EXPECT_EQ(office_->portal_requeues(), std::vector<std::string>{"jobs.example.com"});
  EXPECT_TRUE(logs_at(log::Level::Warn).empty());

  fake_->script("POST", fn("worker-register/picks/requeue-portal-parks"),
                fake::Reply::error(403, "E_FORBIDDEN"));
  requeue_portal_parks(c, "jobs.example.com");
  // Comparing the whole list also proves that the failure gives a single warning.
  EXPECT_EQ(logs_at(log::Level::Warn), std::vector<std::string>{"requeue_portal_parks failed: E_FORBIDDEN"});
}

TEST_F(LockboxCallsTest, ARequeueKeepsItsKeyOverRetriesAndIsNotSentUnpaired) {
  const std::string path = fn("worker-register/picks/requeue-portal-parks");
  // The refusal is given twice, so the third attempt reaches the fake's own route and succeeds.
  fake_->script("POST", path, fake::Reply::error(503, "E_BUSY"), 2);
  requeue_portal_parks(client(), "jobs.example.com");
  const auto reqs = fake_->requests_to("POST", path);
  ASSERT_EQ(reqs.size(), 3u);
  // The idempotency key is part of the body, so equal bodies mean that the retries did not make a
  // new key.
  for (const auto& q : reqs) EXPECT_EQ(q.body, reqs[0].body);
  EXPECT_EQ(reqs[0].json()["portal_host"], "jobs.example.com");
  EXPECT_TRUE(logs_at(log::Level::Warn).empty());

  fake_->clear_requests();
  // Lines of every level are counted, so the unpaired call must be silent altogether and not just
  // free of warnings.
  const std::size_t lines = logs().size();
  BackendClient unpaired = client();
  unpaired.clear_device_token();
  requeue_portal_parks(unpaired, "jobs.example.com");
  EXPECT_TRUE(fake_->requests().empty());
  EXPECT_EQ(logs().size(), lines);
}

}  // namespace
}  // namespace sorvin
