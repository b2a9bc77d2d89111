// The hold endpoints: byte-exact bodies (member order, null versus left out), the reply readers, and the
// calls against the fake backend.
#include "api/holds.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "back_office_fixture.hpp"
#include "support/temp_data_dir.hpp"

namespace sorvin {
namespace {

using testing_api::BackOfficeTest;
using testing_api::read_text;

// A fixed key of 36 characters in UUID layout, handed to the body writers so the expected strings
// can be exact. The tests that make real calls use generated keys instead.
constexpr std::string_view kKey = "11111111-2222-4333-8444-555555555555";

// Sets four members and leaves the rest at their defaults. The expected strings depend on those
// defaults: no display_value, bank_value, refusal_reason or chosen_option, and credit_used false.
HoldField bare_field() {
  HoldField f;
  f.field_group = "identity";
  f.label = "First name";
  f.source = "bank";
  f.ordinal = 3;
  return f;
}

// Absent optionals follow two rules within one row: display_value, bank_value and refusal_reason
// stay as null, while chosen_option disappears with its name. Writing them all the same way would
// break one half of this.
TEST(HoldFieldsTest, NullAndLeftOutMembersAreWrittenByTheirOwnRules) {
  HoldField full = bare_field();
  full.display_value = "Pat";
  full.bank_value = "Patricia";
  full.refusal_reason = "too long";
  full.credit_used = true;
  full.chosen_option = "opt-2";
  // A negative ordinal has to come out as it went in, neither clamped to 0 nor dropped.
  full.ordinal = -1;

  struct Case {
    const char* name;
    std::vector<HoldField> rows;
    const char* bytes;
  } cases[] = {
      {"no rows", {}, "[]"},
      {"absent texts: null, chosen_option left out",
       {bare_field()},
       R"([{"field_group":"identity","label":"First name","display_value":null,"source":"bank",)"
       R"("bank_value":null,"refusal_reason":null,"credit_used":false,"ordinal":3}])"},
      {"every member",
       {full},
       R"([{"field_group":"identity","label":"First name","display_value":"Pat","source":"bank",)"
       R"("bank_value":"Patricia","refusal_reason":"too long","credit_used":true,"chosen_option":"opt-2",)"
       R"("ordinal":-1}])"},
  };
  for (const auto& c : cases) {
    // The dumped text is compared, not parsed values, so a change in member order fails here too.
    EXPECT_EQ(dump_json(write_hold_fields(c.rows)), c.bytes) << c.name;
  }
}

// hold_gates hands back the "gates" member of an object whatever its type, even null, and falls
// back to {} when the summary is no object or lacks the member. hold_all_gates_pass accepts the
// boolean true alone: the text "true" counts as false.
TEST(HoldOpenBodyTest, GatesComeFromTheEngineSummaryOnlyInTheirExactShape) {
  struct Case {
    const char* engine;
    const char* gates;
    bool all_pass;
  } cases[] = {
      {"null", "{}", false},
      {R"("text")", "{}", false},
      {R"({"other":1})", "{}", false},
      {R"({"gates":[1,2],"all_gates_pass":true})", "[1,2]", true},
      {R"({"gates":null,"all_gates_pass":"true"})", "null", false},
      {R"({"gates":{"b":1,"a":2},"all_gates_pass":false})", R"({"b":1,"a":2})", false},
      {R"([{"gates":{}}])", "{}", false},
  };
  for (const auto& c : cases) {
    // The parse result is dereferenced unchecked, so each engine text in the table must be valid
    // JSON. The {"b":1,"a":2} row also shows that members keep their written order and are not
    // sorted.
    const Json engine = *parse_json(c.engine);
    EXPECT_EQ(dump_json(hold_gates(engine)), c.gates) << c.engine;
    EXPECT_EQ(hold_all_gates_pass(engine), c.all_pass) << c.engine;
  }
}

// Nothing is left out of an open body: a missing resume gives two nulls, no fields give [], and a
// missing snapshot hash stays an empty string and does not become null.
TEST(HoldOpenBodyTest, AFillWithoutFieldsOrResumeWritesEveryMember) {
  RunOutcome outcome;
  outcome.engine = *parse_json(R"({"gates":{"g":true},"all_gates_pass":true})");
  const auto request = HoldOpenRequest::from_outcome("pick-1", outcome);
  EXPECT_EQ(dump_json(hold_open_request_json(request, kKey)),
            std::string(R"({"pick_id":"pick-1","idempotency_key":")") + std::string(kKey) +
                R"(","fields":[],"resume_filename":null,"resume_format":null,"gates":{"g":true},)"
                R"("all_gates_pass":true,"snapshot_sha256":""})");

  outcome.fields = {bare_field()};
  outcome.resume.filename = "cv.pdf";
  outcome.resume.format = "pdf";
  outcome.snapshot_sha256 = "abc";
  // With no summary, both derived members must fall back, to {} and false, even though the rest of
  // the outcome is filled in.
  outcome.engine = nullptr;
  const auto full = HoldOpenRequest::from_outcome("pick-1", outcome);
  const std::string bytes = dump_json(hold_open_request_json(full, kKey));
  // Only the tail is searched for, since the bytes of a field row are pinned by HoldFieldsTest.
  // The closing brace in the pattern also proves that snapshot_sha256 is the last member.
  EXPECT_NE(
      bytes.find(R"("resume_filename":"cv.pdf","resume_format":"pdf","gates":{},"all_gates_pass":false,)"
                 R"("snapshot_sha256":"abc"})"),
      std::string::npos)
      << bytes;
}

// No list and an empty list are different requests: nullopt drops "fields" from the body, while an
// empty vector writes "fields":[]. Merging the two cases would lose what the caller meant. The
// hash is written in both, even when empty.
TEST(HoldRefillBodyTest, FieldsAreLeftOutWhenTheCallerHasNone) {
  HoldRefillRequest recover{"h1", std::string(kKey), std::nullopt, ""};
  EXPECT_EQ(dump_json(hold_refill_request_json(recover)),
            std::string(R"({"hold_id":"h1","idempotency_key":")") + std::string(kKey) +
                R"(","snapshot_sha256":""})");
  HoldRefillRequest refill{"h1", std::string(kKey), std::vector<HoldField>{}, "sha"};
  EXPECT_EQ(dump_json(hold_refill_request_json(refill)),
            std::string(R"({"hold_id":"h1","idempotency_key":")") + std::string(kKey) +
                R"(","fields":[],"snapshot_sha256":"sha"})");
}

TEST(ParkBodyTest, MembersAppearOnlyWhenTheyHaveAValue) {
  // Stops right after the key's closing quote, so each expectation goes on with a comma and
  // supplies the final brace itself.
  const std::string head = std::string(R"({"pick_id":"p1","idempotency_key":")") + std::string(kKey) + "\"";

  ParkRequest bare{"p1", "engine_error", std::nullopt, std::nullopt};
  EXPECT_EQ(dump_json(park_request_json(bare, kKey)), head + R"(,"park_reason":"engine_error"})");

  ParkInfo empty_info;
  // The reason is held in two places. The request's own "account_wall" is the one written, and
  // this value must not show up in the body.
  empty_info.park_reason = "ignored";
  ParkRequest with_empty_info{"p1", "account_wall", empty_info, std::string("jobs.example.com")};
  EXPECT_EQ(dump_json(park_request_json(with_empty_info, kKey)),
            head + R"(,"park_reason":"account_wall","portal_host":"jobs.example.com"})");

  // Sets every optional member so that the full order is pinned. The members set to false matter
  // most: a writer that tested for truth and not for presence would drop options_truncated and
  // essay.
  ParkInfo info;
  info.question_text = "Why us?";
  info.question_key = "why";
  info.field_label = "Motivation";
  info.blocked_reason = "unknown_answer";
  info.kind = "select";
  info.options = std::vector<ParkOption>{{"a", "A"}, {"b", "B"}};
  info.options_truncated = false;
  info.required = true;
  info.essay = false;
  info.max_length = 500;
  // Sets three members, so its object must hold just those three, with no nulls for the others.
  ParkQuestion extra;
  extra.question_text = "Start date?";
  extra.kind = "date";
  extra.required = true;
  ParkQuestion extra_full;
  extra_full.question_text = "Visa?";
  extra_full.question_key = "visa";
  extra_full.field_label = "Visa";
  extra_full.kind = "select";
  extra_full.options = std::vector<ParkOption>{{"y", "Yes"}};
  extra_full.options_truncated = true;
  extra_full.required = false;
  extra_full.essay = false;
  extra_full.max_length = 3;
  // The same question stands first and last, which shows that the list is written in order and
  // repeats are not merged.
  info.extra_questions = {extra, extra_full, extra};
  ParkRequest full{"p1", "needs_answer", info, std::nullopt};
  EXPECT_EQ(
      dump_json(park_request_json(full, kKey)),
      head + R"(,"park_reason":"needs_answer","question_text":"Why us?","question_key":"why",)"
             R"("field_label":"Motivation","blocked_reason":"unknown_answer","kind":"select",)"
             R"("options":[{"value":"a","label":"A"},{"value":"b","label":"B"}],"options_truncated":false,)"
             R"("required":true,"essay":false,"max_length":500,"extra_questions":[)"
             R"({"question_text":"Start date?","kind":"date","required":true},)"
             R"({"question_text":"Visa?","question_key":"visa","field_label":"Visa","kind":"select",)"
             R"("options":[{"value":"y","label":"Yes"}],"options_truncated":true,"required":false,)"
             R"("essay":false,"max_length":3},)"
             R"({"question_text":"Start date?","kind":"date","required":true}]})");
}

TEST(CodeWallBodyTest, AlwaysNamesTheEmailCodeWall) {
  // The request carries nothing but the hold's id; the wall's name is supplied by the writer.
  EXPECT_EQ(dump_json(code_wall_request_json({"h9"}, kKey)),
            std::string(R"({"hold_id":"h9","idempotency_key":")") + std::string(kKey) +
                R"(","wall":"email_code_wall"})");
}

TEST(HoldRepliesTest, ReadersFollowTheirRecords) {
  // HoldOpenResponse: all four required.
  EXPECT_TRUE(
      read_text<HoldOpenResponse>(R"({"hold_id":"h","expires_at":"e","server_now":"n","upload_url":"u"})"));
  EXPECT_FALSE(read_text<HoldOpenResponse>(R"({"hold_id":"h","expires_at":"e","server_now":"n"})"));
  // A member repeated at the top level makes the whole reply invalid, even when both values are
  // equal.
  EXPECT_FALSE(read_text<HoldOpenResponse>(
      R"({"hold_id":"h","hold_id":"h","expires_at":"e","server_now":"n","upload_url":"u"})"));

  // The count may be missing from a refill reply and then reads as 0, while a missing server_now,
  // tried below, is an error.
  auto no_count = read_text<HoldRefillResponse>(R"({"hold_id":"h","expires_at":"e","server_now":"n"})");
  ASSERT_TRUE(no_count) << no_count.error().message;
  EXPECT_EQ(no_count->refill_count, 0);
  EXPECT_FALSE(no_count->pull_item);
  EXPECT_FALSE(read_text<HoldRefillResponse>(R"({"hold_id":"h","expires_at":"e","refill_count":1})"));
  // A fractional count is refused and not rounded: 1.5 becomes neither 1 nor 2.
  EXPECT_FALSE(read_text<HoldRefillResponse>(
      R"({"hold_id":"h","expires_at":"e","server_now":"n","refill_count":1.5})"));
  // An explicit null reads the same as a member left out: the reply is good and has no item.
  auto null_item =
      read_text<HoldRefillResponse>(R"({"hold_id":"h","expires_at":"e","server_now":"n","pull_item":null})");
  ASSERT_TRUE(null_item);
  EXPECT_FALSE(null_item->pull_item);
  auto with_item = read_text<HoldRefillResponse>(
      R"({"hold_id":"h","expires_at":"e","server_now":"n","refill_count":2,"pull_item":{"pick_id":"p",)"
      R"("job":{"company":"c","title":"t","url":"u","ats":"a"},"identity":{"k":"1","k":"2"}}})");
  ASSERT_TRUE(with_item) << with_item.error().message;
  ASSERT_TRUE(with_item->pull_item);
  EXPECT_EQ(with_item->refill_count, 2);
  EXPECT_EQ(with_item->pull_item->identity.at("k"), "2");  // a map inside the pick: the last value wins
  // An item that is present must be complete. One with just a pick_id fails the whole reply and is
  // not treated as absent.
  EXPECT_FALSE(read_text<HoldRefillResponse>(
      R"({"hold_id":"h","expires_at":"e","server_now":"n","pull_item":{"pick_id":"p"}})"));

  EXPECT_TRUE(
      read_text<CodeWallResponse>(R"({"hold_id":"h","status":"s","code_expires_at":"c","server_now":"n"})"));
  // This reply lacks code_expires_at, which is required although the record's other three members
  // are there.
  EXPECT_FALSE(read_text<CodeWallResponse>(R"({"hold_id":"h","status":"s","server_now":"n"})"));
}

TEST(SnapshotUrlTest, OnlyATextUploadUrlIsTaken) {
  EXPECT_EQ(snapshot_upload_url(*parse_json(R"({"upload_url":"u"})")), "u");
  // The last two replies are an array and a bare string, so the reader has to cope with a value
  // that is no object before it looks for the member.
  for (const char* reply : {R"({"upload_url":null})", R"({"upload_url":5})", "{}", R"(["u"])", R"("u")"}) {
    EXPECT_FALSE(snapshot_upload_url(*parse_json(reply))) << reply;
  }
}

// What counts is where a path ends up, not how it is spelled: relative paths start from the pick's
// folder, and ".." and links are followed before the check. Each refused file outside that the
// test creates really exists, so its refusal comes from its place and not from a failed open.
TEST(SnapshotFileTest, OnlyRegularFilesInsideThePicksShotsFolderAreRead) {
  namespace fs = std::filesystem;
  test::TempDataDir temp;
  const fs::path shots = temp.path() / "shots" / "p1";
  fs::create_directories(shots / "sub");
  // This sibling's name begins with "p1", so comparing paths as plain text would take
  // shots/p1-other/x.jpg for a file inside shots/p1.
  fs::create_directories(temp.path() / "shots" / "p1-other");
  std::ofstream(shots / "final.jpg") << "jpeg";
  std::ofstream(shots / "sub" / "deep.jpg") << "deep";
  std::ofstream(temp.path() / "secret.txt") << "secret";
  std::ofstream(temp.path() / "shots" / "p1-other" / "x.jpg") << "other";
  // Two links in the same folder with opposite results: this one leads out and is refused, the
  // next one stays inside and is read.
  fs::create_symlink(temp.path() / "secret.txt", shots / "link.jpg");
  fs::create_symlink(shots / "final.jpg", shots / "inner-link.jpg");

  struct Case {
    std::string path;
    std::optional<std::string> bytes;  // nullopt: refused
  } cases[] = {
      {(shots / "final.jpg").string(), "jpeg"},
      {"final.jpg", "jpeg"},
      {(shots / "sub" / "deep.jpg").string(), "deep"},
      {(shots / "inner-link.jpg").string(), "jpeg"},
      {(shots / "sub" / ".." / "final.jpg").string(), "jpeg"},
      {(temp.path() / "secret.txt").string(), std::nullopt},
      {"../../secret.txt", std::nullopt},
      {(shots / "link.jpg").string(), std::nullopt},
      {(temp.path() / "shots" / "p1-other" / "x.jpg").string(), std::nullopt},
      {shots.string(), std::nullopt},
      {(shots / "sub").string(), std::nullopt},
      {(shots / "missing.jpg").string(), std::nullopt},
      {"/etc/hostname", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = read_snapshot_file(shots, c.path);
    if (c.bytes) {
      ASSERT_TRUE(r) << c.path << ": " << r.error();
      EXPECT_EQ(*r, *c.bytes) << c.path;
    } else {
      EXPECT_FALSE(r) << c.path;
    }
  }
  // A folder that does not exist gives an error result as well, not an exception.
  EXPECT_FALSE(read_snapshot_file(temp.path() / "no-such-folder", "final.jpg"));
}

class HoldCallsTest : public BackOfficeTest {};

// One hold goes through three calls: the hold_id returned by the open is what the refill and the
// snapshot target are asked for, so the order matters.
TEST_F(HoldCallsTest, OpenRefillAndSnapshotTargetForOneHold) {
  BackendClient c = client();
  RunOutcome outcome;
  outcome.fields = {bare_field()};
  auto opened = post_hold_open(c, HoldOpenRequest::from_outcome("pick-1", outcome));
  ASSERT_TRUE(opened) << opened.error().debug();
  EXPECT_FALSE(opened->upload_url.empty());
  EXPECT_EQ(office_->hold(opened->hold_id)["pick_id"], "pick-1");
  const Json body = sent("worker-hold/open").at(0).json();
  // The open request has no key of its own, so the call must make one; 36 is the length of a UUID
  // written with hyphens.
  EXPECT_EQ(body["idempotency_key"].get<std::string>().size(), 36u);
  // The recording masks credentials, so comparing the header's text would find a placeholder.
  // presented() tells whether this very token was sent.
  EXPECT_TRUE(sent("worker-hold/open").at(0).presented("x-sorvin-device-token", "sdt_test_token"));

  // Unlike the open, a refill takes its key from the caller. The count is 1 because this is the
  // hold's first refill.
  auto refilled = post_hold_refill(c, {opened->hold_id, new_idempotency_key(), std::nullopt, ""});
  ASSERT_TRUE(refilled) << refilled.error().debug();
  EXPECT_EQ(refilled->refill_count, 1);
  auto target = post_snapshot_url(c, opened->hold_id);
  ASSERT_TRUE(target) << target.error().debug();
  EXPECT_TRUE(snapshot_upload_url(*target).has_value());
  EXPECT_EQ(sent("worker-hold/snapshot-url").at(0).body, R"({"hold_id":")" + opened->hold_id + R"("})");
}

TEST_F(HoldCallsTest, RetriedAttemptsSendTheSameBodyAndKey) {
  BackendClient c = client();
  // Scripted replies are used up before the route answers, so attempts one and two get 503 and the
  // third reaches the office.
  fake_->script("POST", fn("worker-hold/open"), fake::Reply::error(503, "E_BUSY"), 2);
  auto opened = post_hold_open(c, HoldOpenRequest::from_outcome("pick-1", RunOutcome{}));
  ASSERT_TRUE(opened) << opened.error().debug();
  const auto reqs = sent("worker-hold/open");
  ASSERT_EQ(reqs.size(), 3u);
  // Whole bodies are compared, so a key made afresh for each attempt would fail here.
  EXPECT_EQ(reqs[0].body, reqs[1].body);
  EXPECT_EQ(reqs[1].body, reqs[2].body);
  // Three attempts have two waits between them, and none follows the success.
  EXPECT_EQ(sleeps_->taken().size(), 2u);

  // Two calls never share a key.
  auto again = post_hold_open(c, HoldOpenRequest::from_outcome("pick-1", RunOutcome{}));
  ASSERT_TRUE(again);
  // The scripts are spent by now, so the second call needs a single request and back() is that
  // one.
  EXPECT_NE(sent("worker-hold/open").back().json()["idempotency_key"], reqs[0].json()["idempotency_key"]);
}

TEST_F(HoldCallsTest, TheServerCodesTheCallersActOnComeBackAsTheyAre) {
  BackendClient c = client();
  auto missing = post_hold_refill(c, {"no-such-hold", new_idempotency_key(), std::nullopt, ""});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), codes::kHoldNotFound);
  EXPECT_EQ(calls("worker-hold/refill"), 1u);  // a 404 is not retried

  fake_->script("POST", fn("worker-hold/open"), fake::Reply::error(409, "E_HOLD_BUDGET"));
  auto refused = post_hold_open(c, HoldOpenRequest::from_outcome("p", RunOutcome{}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), codes::kHoldBudget);

  // A reply without a required member is malformed and not retried.
  fake_->script("POST", fn("worker-hold/code-wall"), fake::Reply::json({{"hold_id", "h"}}));
  auto wall = post_code_wall(c, {"h"});
  ASSERT_FALSE(wall);
  // The reply arrives with a success status but holds just the hold_id, so the failure comes from
  // reading the body, not from the status.
  EXPECT_TRUE(wall.error().is_malformed());
  EXPECT_EQ(calls("worker-hold/code-wall"), 1u);
}

TEST_F(HoldCallsTest, AParkSucceedsOnAny2xxWhateverItsBody) {
  BackendClient c = client();
  fake_->script("POST", fn("worker-hold/park"), fake::Reply::text(202, "not json at all"));
  EXPECT_TRUE(post_park(c, {"p1", "resume_missing", std::nullopt, std::nullopt}));
  ASSERT_TRUE(post_park(c, {"p2", "needs_answer", std::nullopt, std::nullopt}));
  // The scripted 202 answered p1 before the office's own handler could see it, so p2 is the one
  // park the office knows.
  ASSERT_EQ(office_->parks().size(), 1u);
  EXPECT_EQ(office_->parks()[0]["pick_id"], "p2");

  BackendClient unpaired = client();
  unpaired.clear_device_token();
  auto refused = post_park(unpaired, {"p3", "needs_answer", std::nullopt, std::nullopt});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), codes::kDeviceTokenInvalid);
  // Still the two requests from p1 and p2: without a device token the call fails before anything
  // is sent.
  EXPECT_EQ(calls("worker-hold/park"), 2u);
}

}  // namespace
}  // namespace sorvin
