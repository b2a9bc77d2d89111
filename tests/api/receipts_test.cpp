// Receipts: the submit body built from the engine's result (time members, overrides, post-click wall, byte
// order), the hand-off body, the replies, and the calls against the fake backend.
#include "api/receipts.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "back_office_fixture.hpp"
#include "support/log_capture.hpp"

namespace sorvin {
namespace {

using testing_api::BackOfficeTest;
using testing_api::read_text;

// 2024-05-06T07:08:09.5+00:00
SysTime fixed_now() {
  // The half second makes the text form carry a fraction, so a writer that dropped it would fail
  // the comparison.
  return SysTime(std::chrono::seconds(1714979289) + std::chrono::milliseconds(500));
}
// The text expected for fixed_now(): three fraction digits and a numeric offset instead of Z, so
// 9.5 seconds is written 09.500+00:00.
constexpr const char* kNowText = "2024-05-06T07:08:09.500+00:00";

// Builds a body with a fixed pick id, key and clock, so the expected texts can be written out in
// full. The optional arguments come in another order than in receipt_body: the wall is first here
// and last of the three there. The result has to be valid JSON, because it is dereferenced right
// after parsing.
Json body_for(const char* result, const std::optional<std::string>& wall = std::nullopt,
              const std::optional<std::string>& hold = std::nullopt,
              const std::optional<std::string>& withdraw = std::nullopt) {
  auto b = receipt_body(*parse_json(result), "pick-1", hold, withdraw, wall, "key-1", fixed_now());
  // The ASSERT macros can only return from a void function, so a refusal is recorded with EXPECT
  // and a null value is handed back.
  EXPECT_TRUE(b) << result;
  return b ? *b : Json();
}

// In these rows the members replaced are ts and names ending in _ts; created_at, tsx and a_tsx
// keep even a bad text. Only texts are judged: the number 12345 and null travel as they are. A
// good text has a date, a time and an offset to its end, with T, t or a space between date and
// time.
TEST(ReceiptBodyTest, TimeMembersThatAreNotRfc3339TextsAreReplacedByNow) {
  struct Case {
    const char* member;
    const char* value;  // JSON
    bool replaced;
  } cases[] = {
      {"submitted_ts", R"("2024-05-06T07:08:09")", true},  // no offset
      {"submitted_ts", R"("2024-05-06T07:08:09Z")", false},
      {"submitted_ts", R"("2024-05-06 07:08:09.123+02:00")", false},
      {"submitted_ts", R"("2024-05-06t07:08:09-05:30")", false},
      {"submitted_ts", R"("2024-05-06T07:08:09Z trailing")", true},
      {"ts", R"("")", true},
      {"ts", "12345", false},
      {"ts", "null", false},
      {"_ts", R"("bad")", true},
      {"created_at", R"("bad")", false},
      {"tsx", R"("bad")", false},
      {"a_tsx", R"("bad")", false},
  };
  for (const auto& c : cases) {
    // A fresh capture for each row, so that warnings from earlier rows do not count towards the
    // one expected below.
    test::LogCapture logs;
    const std::string result = std::string(R"({")") + c.member + R"(":)" + c.value + "}";
    const Json b = body_for(result.c_str());
    const Json original = *parse_json(c.value);
    if (c.replaced) {
      EXPECT_EQ(b[c.member], kNowText) << result;
      EXPECT_EQ(logs.records_at(log::Level::Warn, kApiLogTarget).size(), 1u) << result;
      EXPECT_TRUE(logs.contains(std::string("engine timestamp field '") + c.member + "' was not UTC-aware"));
    } else {
      // A valid time is not normalised: the +02:00 text keeps its offset, its space and its
      // fraction.
      EXPECT_EQ(b[c.member], original) << result;
      EXPECT_TRUE(logs.records_at(log::Level::Warn, kApiLogTarget).empty()) << result;
    }
  }
}

TEST(ReceiptBodyTest, TheWorkersMembersOverrideTheEnginesAndEverythingIsInByteOrder) {
  // The engine's pick_id gives way to pick-1, and its hold_id becomes null because no hold was
  // passed. withdraw_url is different: without one from the caller, the engine's stays.
  const Json b = body_for(R"({"zeta":{"y":1,"b":[{"d":1,"c":2}]},"pick_id":"engine-pick","hold_id":"x",)"
                          R"("outcome":"submitted_confirmed","Alpha":true,"withdraw_url":"engine-url"})");
  // Byte order puts the capital A of Alpha before the small letters. The sorting also goes into
  // nested objects and into objects inside arrays: y,b becomes b,y and d,c becomes c,d.
  EXPECT_EQ(dump_json(b),
            R"({"Alpha":true,"hold_id":null,"idempotency_key":"key-1","outcome":"submitted_confirmed",)"
            R"("pick_id":"pick-1","withdraw_url":"engine-url","zeta":{"b":[{"c":2,"d":1}],"y":1}})");

  // With an empty result no outcome is made up, and the withdraw link passed in is now written.
  const Json held = body_for(R"({})", std::nullopt, std::string("hold-7"), std::string("https://w"));
  EXPECT_EQ(
      dump_json(held),
      R"({"hold_id":"hold-7","idempotency_key":"key-1","pick_id":"pick-1","withdraw_url":"https://w"})");
}

// Of these rows only the captcha-score rejection keeps its outcome under a wall. A missing
// outcome, the number 7 and even the plain submit_rejected all become submitted_unknown.
TEST(ReceiptBodyTest, APostClickWallMarksTheOutcomeUnknownUnlessTheSiteRejected) {
  struct Case {
    const char* result;
    const char* outcome;  // JSON of the outcome sent
    bool wall_added;
  } cases[] = {
      {R"({"outcome":"submit_rejected_captcha_score"})", R"("submit_rejected_captcha_score")", false},
      {R"({"outcome":"submitted_confirmed"})", R"("submitted_unknown")", true},
      {R"({})", R"("submitted_unknown")", true},
      {R"({"outcome":7})", R"("submitted_unknown")", true},
      {R"({"outcome":"submit_rejected"})", R"("submitted_unknown")", true},
      {R"({"outcome":"submitted_unknown","post_click_wall":"old"})", R"("submitted_unknown")", true},
  };
  for (const auto& c : cases) {
    const Json b = body_for(c.result, std::string(kPostClickCaptcha));
    EXPECT_EQ(b["outcome"], *parse_json(c.outcome)) << c.result;
    if (c.wall_added) {
      // In the last row the result brings its own wall, old, and the one passed in replaces it.
      EXPECT_EQ(b["post_click_wall"], "captcha") << c.result;
    } else {
      // The wall is left out altogether here, not written as null.
      EXPECT_FALSE(b.contains("post_click_wall")) << c.result;
    }
  }
  // Without a wall the engine's outcome travels as it came.
  EXPECT_EQ(body_for(R"({"outcome":"submitted_confirmed"})")["outcome"], "submitted_confirmed");
}

TEST(ReceiptBodyTest, AResultThatIsNotAnObjectIsRefused) {
  // These four texts parse as JSON, so the refusal comes from the type of the value and not from
  // the parser.
  for (const char* result : {"null", "[]", R"("x")", "3"}) {
    auto b =
        receipt_body(*parse_json(result), "p", std::nullopt, std::nullopt, std::nullopt, "k", fixed_now());
    ASSERT_FALSE(b) << result;
    EXPECT_EQ(b.error(), kReceiptNotAnObject);
  }
}

TEST(HandoffReceiptTest, ExactlyFiveMembersInOrder) {
  // Without a hold the member stays in the body as null, so a hand-off body has five members
  // either way.
  EXPECT_EQ(
      dump_json(handoff_receipt_body("p1", std::nullopt, "k")),
      R"({"clicked":false,"hold_id":null,"idempotency_key":"k","outcome":"handed_off","pick_id":"p1"})");
  EXPECT_EQ(
      dump_json(handoff_receipt_body("p1", std::string("h1"), "k")),
      R"({"clicked":false,"hold_id":"h1","idempotency_key":"k","outcome":"handed_off","pick_id":"p1"})");
}

TEST(ReceiptRepliesTest, ReaderTable) {
  auto no_url = read_text<ReceiptResponse>(R"({"receipt_id":"r"})");
  ASSERT_TRUE(no_url);
  // An absent upload link and a null one are both accepted, but receipt_id is required.
  EXPECT_FALSE(no_url->upload_url);
  EXPECT_TRUE(read_text<ReceiptResponse>(R"({"receipt_id":"r","upload_url":null})"));
  EXPECT_FALSE(read_text<ReceiptResponse>(R"({"upload_url":"u"})"));

  auto only_ok = read_text<HandoffReceiptResponse>(R"({"ok":true})");
  ASSERT_TRUE(only_ok);
  // replayed may be absent and is then false, yet an explicit null for it is refused, unlike for
  // upload_url.
  EXPECT_FALSE(only_ok->replayed);
  EXPECT_FALSE(only_ok->pick_id);
  EXPECT_FALSE(only_ok->status);
  EXPECT_FALSE(read_text<HandoffReceiptResponse>(R"({"replayed":true})"));
  EXPECT_FALSE(read_text<HandoffReceiptResponse>(R"({"ok":true,"replayed":null})"));
}

// The code is the same for the coded errors, so the status alone decides: 400 to 499 without 401
// and 429. The values 399 and 500 lie just outside that range, and the unreachable and malformed
// errors are not refusals either.
TEST(ReceiptRefusalTest, OnlyClientErrorsOtherThan401And429CountAsRefusals) {
  EXPECT_TRUE(is_receipt_refusal(ApiError::coded("E_X", 400)));
  EXPECT_TRUE(is_receipt_refusal(ApiError::coded("E_X", 409)));
  EXPECT_TRUE(is_receipt_refusal(ApiError::coded("E_X", 499)));
  EXPECT_FALSE(is_receipt_refusal(ApiError::coded("E_X", 401)));
  EXPECT_FALSE(is_receipt_refusal(ApiError::coded("E_X", 429)));
  EXPECT_FALSE(is_receipt_refusal(ApiError::coded("E_X", 500)));
  EXPECT_FALSE(is_receipt_refusal(ApiError::coded("E_X", 399)));
  EXPECT_FALSE(is_receipt_refusal(ApiError::unreachable()));
  EXPECT_FALSE(is_receipt_refusal(ApiError::malformed()));
}

class ReceiptCallsTest : public BackOfficeTest {};

TEST_F(ReceiptCallsTest, ASubmitReceiptIsFiledAndRetriedWithOneBody) {
  BackendClient c = client();
  // The first attempt gets this 502, which the call must survive by sending again.
  fake_->script("POST", fn("worker-receipt"), fake::Reply::error(502, "E_GATEWAY"));
  auto r = post_receipt(c, *parse_json(R"({"outcome":"submitted_confirmed","ts":"2024-01-01T00:00:00Z"})"),
                        "pick-1", std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(r) << receipt_error_text(r.error());
  EXPECT_FALSE(r->receipt_id.empty());
  EXPECT_TRUE(r->upload_url.has_value());
  const auto reqs = sent("worker-receipt");
  ASSERT_EQ(reqs.size(), 2u);
  // The body includes the idempotency key, so equal bodies show that the key is made once for the
  // call and not once for each attempt.
  EXPECT_EQ(reqs[0].body, reqs[1].body);
  EXPECT_EQ(reqs[1].json()["hold_id"], nullptr);
  EXPECT_EQ(office_->receipts().size(), 1u);
}

TEST_F(ReceiptCallsTest, NothingIsSentForAResultThatIsNotAnObject) {
  BackendClient c = client();
  auto r = post_receipt(c, Json::array(), "pick-1", std::nullopt, std::nullopt, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(receipt_error_text(r.error()), kReceiptNotAnObject);
  // The type check comes before sending, so a bad result costs no request.
  EXPECT_EQ(calls("worker-receipt"), 0u);
}

TEST_F(ReceiptCallsTest, AHandOffReceiptReadsItsReply) {
  BackendClient c = client();
  auto r = post_handoff_receipt(c, "pick-1", std::string("h1"));
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_TRUE(r->ok);
  EXPECT_EQ(r->status, "handed_off");
  EXPECT_FALSE(r->replayed);

  fake_->script("POST", fn("worker-receipt"), fake::Reply::error(409, "E_PICK_STATE"));
  // An empty object is a valid result, so this call gets as far as the backend and its 409.
  auto refused = post_receipt(c, Json::object(), "p", std::nullopt, std::nullopt, std::nullopt);
  ASSERT_FALSE(refused);
  // The error is either a local text or an ApiError, and std::get would throw on the wrong one.
  ASSERT_TRUE(std::holds_alternative<ApiError>(refused.error()));
  EXPECT_TRUE(is_receipt_refusal(std::get<ApiError>(refused.error())));
  EXPECT_EQ(receipt_error_text(refused.error()), "E_PICK_STATE");
}

}  // namespace
}  // namespace sorvin
