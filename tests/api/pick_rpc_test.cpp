// Skip, hand off and answer: the procedures' bodies on the wire and their one repeat after a refused token.
#include "api/pick_rpc.hpp"

#include <gtest/gtest.h>

#include <string>

#include "api/errors.hpp"
#include "main_road_fixture.hpp"

namespace sorvin {
namespace pick_rpc_test {
namespace {

using testing_road::MainRoadTest;

// Sends the three pick procedures through a client with a live session, then checks both the typed
// reply and the body the fake received. They follow one rule on failure: a 401 leads to one new
// session and one repeat, and whatever comes of that is the result. Other refusals end the call at
// once. Each test begins with a cleared record, so getting the session is not counted.
constexpr std::string_view kSession = "/functions/v1/worker-register/session";

class PickRpcTest : public MainRoadTest {
 protected:
  // Opening the session is itself a request, so the record is cleared after it and not before.
  BackendClient with_session() {
    BackendClient c = client();
    EXPECT_TRUE(post_worker_session(c).has_value());
    fake_->clear_requests();
    return c;
  }
};

TEST_F(PickRpcTest, SkipAndHandOffSendThePickIdAndReadOneRow) {
  BackendClient c = with_session();
  auto skipped = rpc_skip_pick(c, "p1");
  ASSERT_TRUE(skipped.has_value()) << skipped.error().debug();
  // Writing the row back checks all its members at once, including the park reason that is absent.
  EXPECT_EQ(dump_json(picks_row_json(*skipped)), R"({"id":"p1","status":"skipped","park_reason":null})");
  auto handed = rpc_hand_off_pick(c, "p2");
  ASSERT_TRUE(handed.has_value());
  EXPECT_EQ(handed->status, "handed_off");

  const auto reqs = fake_->requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].path, "/rest/v1/rpc/skip_pick");
  EXPECT_EQ(reqs[0].body, R"({"p_pick_id":"p1"})");
  EXPECT_EQ(reqs[1].path, "/rest/v1/rpc/hand_off_pick");
  EXPECT_EQ(reqs[1].body, R"({"p_pick_id":"p2"})");
}

TEST_F(PickRpcTest, AnswerBodyOnTheWire) {
  BackendClient c = with_session();
  // An empty question id is sent as such, while the call below without one leaves the member out;
  // the two bodies are compared at the end.
  auto r = rpc_answer_parked_question(c, "p1", std::string(""), "Next Monday");
  ASSERT_TRUE(r.has_value()) << r.error().debug();
  EXPECT_TRUE(r->ok);
  EXPECT_EQ(r->remembered, true);
  auto no_question = rpc_answer_parked_question(c, "p1", std::nullopt, "Yes");
  ASSERT_TRUE(no_question.has_value());

  const auto reqs = fake_->requests_to("POST", "/rest/v1/rpc/answer_parked_question");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(
      reqs[0].body,
      R"({"p_answer_value":"Next Monday","p_free_text":false,"p_pick_id":"p1","p_question_id":"","p_remember":true})");
  EXPECT_EQ(reqs[1].body,
            R"({"p_answer_value":"Yes","p_free_text":false,"p_pick_id":"p1","p_remember":true})");
}

TEST_F(PickRpcTest, A401ThenSuccessGivesOneSessionAndTwoCalls) {
  BackendClient c = with_session();
  // Only the first call is refused, so the repeat with the new session gets through: two calls,
  // one session.
  road_->refuse_rpcs_with_401(1);
  auto r = rpc_skip_pick(c, "p1");
  ASSERT_TRUE(r.has_value()) << r.error().debug();
  EXPECT_EQ(calls("POST", "/rest/v1/rpc/skip_pick"), 2u);
  EXPECT_EQ(calls("POST", kSession), 1u);
}

TEST_F(PickRpcTest, ASecond401IsTheResult) {
  BackendClient c = with_session();
  // Enough for the first call and its repeat. The second refusal is returned and does not open
  // another session.
  road_->refuse_rpcs_with_401(2);
  auto r = rpc_hand_off_pick(c, "p1");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().status(), std::optional<std::uint16_t>(401));
  EXPECT_EQ(calls("POST", "/rest/v1/rpc/hand_off_pick"), 2u);
  EXPECT_EQ(calls("POST", kSession), 1u);
}

TEST_F(PickRpcTest, FailedNewSessionAfter401IsTheResult) {
  BackendClient c = with_session();
  road_->refuse_rpcs_with_401(1);
  // The list of refusals and this script work together: the procedure gets its 401, then the
  // attempt at a new session fails too.
  fake_->script("POST", std::string(kSession), fake::Reply::error(401, "E_DEVICE_TOKEN_INVALID"));
  auto r = rpc_skip_pick(c, "p1");
  ASSERT_FALSE(r.has_value());
  // The caller sees why the session failed, not the 401 that led to it, and with no new token the
  // procedure is not sent again.
  EXPECT_EQ(r.error().code(), "E_DEVICE_TOKEN_INVALID");
  EXPECT_EQ(calls("POST", "/rest/v1/rpc/skip_pick"), 1u);
}

TEST_F(PickRpcTest, NonAuthRefusalsAreNotRepeated) {
  for (int status : {400, 403, 500}) {
    SCOPED_TRACE(status);
    // Clears the record on each turn, so every status is checked against a count of one.
    BackendClient c = with_session();
    // The code is taken from the message; the body's own code member does not show up in the
    // error.
    fake_->script("POST", "/rest/v1/rpc/answer_parked_question",
                  fake::Reply::json({{"message", "E_BAD_REQUEST"}, {"code", "P0001"}}, status));
    auto r = rpc_answer_parked_question(c, "p1", std::nullopt, "x");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), "E_BAD_REQUEST");
    EXPECT_EQ(r.error().status(), std::optional<std::uint16_t>(status));
    EXPECT_EQ(calls("POST", "/rest/v1/rpc/answer_parked_question"), 1u);
    EXPECT_EQ(calls("POST", kSession), 0u);
  }
}

TEST_F(PickRpcTest, AListInsteadOfOneRowIsMalformed) {
  BackendClient c = with_session();
  // The status is 200 and the row is complete, so the array around it is the only thing wrong.
  fake_->script("POST", "/rest/v1/rpc/skip_pick",
                fake::Reply::text(200, R"([{"id":"p1","status":"skipped"}])"));
  auto r = rpc_skip_pick(c, "p1");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is_malformed());
}

}  // namespace
}  // namespace pick_rpc_test
}  // namespace sorvin
