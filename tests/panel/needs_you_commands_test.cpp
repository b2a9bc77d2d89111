// The needs-you commands: the answer's trimming and byte limits, the exact procedure parameters, one new
// session after a 401, refusals that change nothing, the hand-off's focus shortcut and wake-up, and the list.
#include "panel/needs_you_commands.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "panel_fixture.hpp"

namespace sorvin {
namespace {

using ::testing::IsEmpty;

const std::string kRpc = "/rest/v1/rpc/";

Json row(const std::string& pick_id) {
  return Json{{"pick_id", pick_id},  {"company", "Acme"},
              {"title", "Engineer"}, {"url", "https://acme.example/j"},
              {"ats", "workday"},    {"park_reason", "needs_answer"},
              {"question_id", "q1"}};
}

class NeedsYouCommandsTest : public test::PanelTest {
 protected:
  void SetUp() override {
    PanelTest::SetUp();
    make_app(true);
    road_->set_needs_you(Json::array({row("p1"), row("p2")}));
  }
  std::size_t calls(const std::string& procedure) const { return fake_->count("POST", kRpc + procedure); }
  std::vector<std::string> bodies(const std::string& procedure) const {
    std::vector<std::string> out;
    for (const auto& r : fake_->requests_to("POST", kRpc + procedure)) out.push_back(r.body);
    return out;
  }
  std::vector<std::string> row_ids() {
    std::vector<std::string> out;
    for (const auto& r : state()->needs_you_rows) out.push_back(r.pick_id);
    return out;
  }
};

TEST_F(NeedsYouCommandsTest, AnAnswerIsTrimmedSentWithItsFixedParametersAndTheRowsRefreshed) {
  auto reply = answer_parked_question(*app_, "p1", "  \t blue\n ", std::optional<std::string>("q1"));
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ(dump_json(*reply),
            R"({"ok":true,"pick_id":"p1","status":"queued","replayed":false,"remembered":true,)"
            R"("remember_refused":null,"remaining":0})");
  EXPECT_THAT(bodies("answer_parked_question"),
              ::testing::ElementsAre(R"({"p_answer_value":"blue","p_free_text":false,"p_pick_id":"p1",)"
                                     R"("p_question_id":"q1","p_remember":true})"));
  EXPECT_THAT(row_ids(), ::testing::ElementsAre("p2"));
  EXPECT_EQ(pushes(), 1u);
  EXPECT_TRUE(logs_.contains("answered parked question: pick=p1, remembered=Some(true)"));

  // No question id: the key is left out; an empty one is sent as it is.
  ASSERT_TRUE(answer_parked_question(*app_, "p2", "x", std::nullopt));
  ASSERT_TRUE(answer_parked_question(*app_, "p2", "y", std::optional<std::string>("")));
  const auto sent = bodies("answer_parked_question");
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1], R"({"p_answer_value":"x","p_free_text":false,"p_pick_id":"p2","p_remember":true})");
  EXPECT_EQ(
      sent[2],
      R"({"p_answer_value":"y","p_free_text":false,"p_pick_id":"p2","p_question_id":"","p_remember":true})");
}

TEST_F(NeedsYouCommandsTest, TheAnswerLimitCountsBytesAfterTrimming) {
  const std::string three_byte = "\xe2\x82\xac";  // the euro sign
  std::string seven_hundred;
  for (int i = 0; i < 700; ++i) seven_hundred += three_byte;
  // The value, and the refusal (empty: sent).
  const std::pair<std::string, std::string> cases[] = {
      {std::string(2000, 'a'), ""},
      {" " + std::string(2000, 'a') + "\n", ""},
      {std::string(2001, 'a'), "E_TOO_LONG"},
      {seven_hundred, "E_TOO_LONG"},  // 2100 bytes
      {"", "E_BAD_REQUEST"},
      {" \t\r\n\xc2\xa0\xe3\x80\x80", "E_BAD_REQUEST"},  // white space only, ASCII and Unicode
  };
  for (const auto& [value, refusal] : cases) {
    EXPECT_EQ(trimmed_answer(value).has_value(), refusal.empty()) << value.size();
    if (refusal.empty()) continue;
    EXPECT_EQ(answer_parked_question(*app_, "p1", value, std::nullopt), std::unexpected(refusal))
        << value.size();
  }
  EXPECT_EQ(calls("answer_parked_question"), 0u);
  EXPECT_EQ(pushes(), 0u);
  // The worker's own limit says so in the log, with the size and never the answer.
  EXPECT_TRUE(logs_.contains("refused an answer of 2001 bytes to a parked question: the limit is 2000"));
  EXPECT_TRUE(logs_.contains("refused an answer of 2100 bytes to a parked question: the limit is 2000"));
  EXPECT_FALSE(logs_.contains(three_byte));
  EXPECT_FALSE(logs_.contains("aaaa"));
}

TEST_F(NeedsYouCommandsTest, A401GetsOneFreshSessionAndOneMoreCall) {
  const std::size_t sessions = road_->sessions_issued();
  road_->refuse_rpcs_with_401(1);
  EXPECT_TRUE(answer_parked_question(*app_, "p1", "blue", std::nullopt).has_value());
  EXPECT_EQ(road_->sessions_issued(), sessions + 1);
  EXPECT_EQ(calls("answer_parked_question"), 2u);

  // A 401 on the repeated call is the reply; nothing is refreshed or pushed.
  road_->refuse_rpcs_with_401(2);
  const std::uint64_t before = pushes();
  EXPECT_FALSE(skip_pick(*app_, "p2").has_value());
  EXPECT_EQ(calls("skip_pick"), 2u);
  EXPECT_EQ(road_->sessions_issued(), sessions + 2);
  EXPECT_EQ(pushes(), before);
}

TEST_F(NeedsYouCommandsTest, ARefusalIsNotRepeatedAndChangesNothing) {
  app_->state->lock()->needs_you_rows.clear();
  fake_->script("POST", kRpc + "skip_pick",
                fake::Reply::json({{"message", "E_PICK_GONE"}, {"code", "P0001"}}, 400));
  EXPECT_EQ(skip_pick(*app_, "p1"), std::unexpected(std::string("E_PICK_GONE")));
  EXPECT_EQ(calls("skip_pick"), 1u);
  EXPECT_THAT(state()->needs_you_rows, IsEmpty());
  EXPECT_EQ(pushes(), 0u);

  auto skipped = skip_pick(*app_, "p1");
  ASSERT_TRUE(skipped.has_value());
  EXPECT_EQ(dump_json(*skipped), R"({"id":"p1","status":"skipped","park_reason":null})");
  EXPECT_THAT(row_ids(), ::testing::ElementsAre("p2"));
  EXPECT_EQ(pushes(), 1u);
}

TEST_F(NeedsYouCommandsTest, AHandOffAsksTheBackendAndWakesThePull) {
  auto reply = hand_off_pick(*app_, "p1");
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ(dump_json(*reply), R"({"id":"p1","status":"handed_off","park_reason":null})");
  EXPECT_EQ(calls("hand_off_pick"), 1u);
  EXPECT_EQ(state()->handoff_asked_at, std::optional<SteadyTime>(clock_.steady_now()));
  EXPECT_TRUE(logs_.contains("show_it skipped: no hand-off for pick p1"));
  EXPECT_EQ(pushes(), 1u);
}

TEST_F(NeedsYouCommandsTest, AFailedHandOffChangesNothing) {
  fake_->script("POST", kRpc + "hand_off_pick", fake::Reply::close_connection());
  EXPECT_EQ(hand_off_pick(*app_, "p1"), std::unexpected(std::string("E_UNREACHABLE")));
  EXPECT_EQ(state()->handoff_asked_at, std::nullopt);
  EXPECT_EQ(pushes(), 0u);
}

TEST_F(NeedsYouCommandsTest, TheListIsTheBackendsRowsWithEveryMember) {
  auto list = needs_you_list(*app_);
  ASSERT_TRUE(list.has_value()) << list.error();
  ASSERT_TRUE(list->is_array());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ(
      dump_json((*list)[0]),
      R"({"pick_id":"p1","company":"Acme","title":"Engineer","url":"https://acme.example/j","ats":"workday",)"
      R"("park_reason":"needs_answer","reason_text":null,"parked_at":null,"question_key":null,)"
      R"("question_text":null,"kind":null,"options":null,"handed_off":null,"original_reason_text":null,)"
      R"("question_id":"q1","open_question_count":null,"questions":[],"portal_host":null})");
  EXPECT_EQ(pushes(), 0u);
}

}  // namespace
}  // namespace sorvin
