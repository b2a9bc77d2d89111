// The needs-you list, the pick procedures' replies and arguments, and the refusal codes of remote procedures.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/needs_you.hpp"
#include "api/pick_rpc.hpp"
#include "api/reply.hpp"
#include "api/rpc.hpp"

namespace sorvin {
namespace {

// Feeds literal JSON to the reply readers, and compares written records and procedure arguments as
// exact text, with no client or network involved. The readers are strict: a missing optional
// member gets a default, while a wrong type or a missing required member fails the whole reply.
// The writers put out every member in a fixed order, with null for what is absent. This row is
// left without its closing brace so that the helper below can add members to it.
const std::string kRow =
    R"({"pick_id":"p1","company":"Acme","title":"Engineer","url":"https://a/1","ats":"lever")";

// Closes the open row after the extra members. The extra text must begin with a comma; with none,
// the row has just its five required members.
std::string row(const std::string& extra = "") {
  return kRow + extra + "}";
}

TEST(NeedsYouList, ReadsRowsWithDefaultsAndNulls) {
  // The first row has only the required members and the second adds the optional ones, so defaults
  // and given values are checked in one list.
  auto r =
      read_reply<NeedsYouList>("[" + row() + "," +
                               row(R"(,"park_reason":"needs_answer","options":[{"value":"y","label":"Yes"}],)"
                                   R"("open_question_count":2,"handed_off":null,)"
                                   R"("questions":[{"id":"q1","question_text":"Why?"},)"
                                   R"({"id":"q2","question_text":"How?","position":3,"options":null}])") +
                               "]");
  ASSERT_TRUE(r.has_value()) << r.error().message;
  ASSERT_EQ(r->rows.size(), 2u);
  EXPECT_TRUE(r->rows[0].questions.empty());
  EXPECT_FALSE(r->rows[0].options.has_value());
  const NeedsYouRow& second = r->rows[1];
  EXPECT_EQ(second.park_reason, "needs_answer");
  ASSERT_TRUE(second.options.has_value());
  EXPECT_EQ(second.options->at(0), (ParkOption{"y", "Yes"}));
  EXPECT_EQ(second.open_question_count, 2u);
  // An explicit null reads the same as a member left out.
  EXPECT_FALSE(second.handed_off.has_value());
  ASSERT_EQ(second.questions.size(), 2u);
  // The first question gives no position and gets 0; the second keeps its 3.
  EXPECT_EQ(second.questions[0].position, 0u);
  EXPECT_EQ(second.questions[1].position, 3u);

  // White space around the array is allowed, and an empty list is a valid reply.
  auto empty = read_reply<NeedsYouList>(" [] ");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->rows.empty());
}

TEST(NeedsYouList, OneBadRowOrWrongShapeFailsTheWholeList) {
  // Each text has one fault. A single bad row costs the good one beside it too. Questions and
  // position may be left out, as the test above shows, but may not be null; counts must be whole
  // and not negative; a repeated member or text after the array also fails.
  for (const std::string& bad : std::vector<std::string>{
           std::string("null"),
           std::string("{}"),
           R"({"rows":[]})",
           "[" + row() + R"(,{"pick_id":"p2","company":"A","title":"T","ats":"x"}])",  // no url
           "[" + row(R"(,"questions":null)") + "]",
           "[" + row(R"(,"questions":[{"id":"q","question_text":"t","position":-1}])") + "]",
           "[" + row(R"(,"questions":[{"id":"q","question_text":"t","position":null}])") + "]",
           "[" + row(R"(,"questions":[{"id":"q"}])") + "]",
           "[" + row(R"(,"open_question_count":-2)") + "]",
           "[" + row(R"(,"open_question_count":1.5)") + "]",
           "[" + row(R"(,"options":[{"value":"v"}])") + "]",
           "[" + row(R"(,"company":"B")") + "]",  // duplicate member
           "[" + row() + "] x",
       }) {
    EXPECT_FALSE(read_reply<NeedsYouList>(bad).has_value()) << bad;
  }
}

TEST(NeedsYouList, WrittenBackWithEveryMemberInOrder) {
  // Only the required members, one option and one question are set, so the text below shows how
  // each unset member is written.
  NeedsYouRow r;
  r.pick_id = "p";
  r.company = "c";
  r.title = "t";
  r.url = "u";
  r.ats = "a";
  r.options = std::vector<ParkOption>{{"v", "l"}};
  NeedsYouQuestion q;
  q.id = "q";
  q.question_text = "?";
  q.position = 4;
  r.questions.push_back(q);
  // Unset members are written as null, not dropped, and the order is part of the expectation:
  // portal_host comes after the questions.
  EXPECT_EQ(
      dump_json(needs_you_list_json({r})),
      R"([{"pick_id":"p","company":"c","title":"t","url":"u","ats":"a","park_reason":null,"reason_text":null,)"
      R"("parked_at":null,"question_key":null,"question_text":null,"kind":null,)"
      R"("options":[{"value":"v","label":"l"}],"handed_off":null,"original_reason_text":null,)"
      R"("question_id":null,"open_question_count":null,"questions":[{"id":"q","question_key":null,)"
      R"("question_text":"?","field_label":null,"kind":null,"options":null,"options_truncated":null,)"
      R"("required":null,"position":4}],"portal_host":null}])");
}

TEST(PickReplies, PicksRowIsOneObject) {
  auto r = read_reply<PicksRow>(R"({"id":"p","status":"skipped"})");
  ASSERT_TRUE(r.has_value());
  // The reply had no park_reason, yet it is written back, as null.
  EXPECT_EQ(dump_json(picks_row_json(*r)), R"({"id":"p","status":"skipped","park_reason":null})");
  auto with_reason = read_reply<PicksRow>(R"({"id":"p","status":"parked","park_reason":"needs_answer"})");
  ASSERT_TRUE(with_reason.has_value());
  EXPECT_EQ(dump_json(picks_row_json(*with_reason)),
            R"({"id":"p","status":"parked","park_reason":"needs_answer"})");

  // A list is refused even when it holds exactly one good row.
  EXPECT_FALSE(read_reply<PicksRow>(R"([{"id":"p","status":"s"}])").has_value());
  // The status is required, unlike the park reason.
  EXPECT_FALSE(read_reply<PicksRow>(R"({"id":"p"})").has_value());
  EXPECT_FALSE(read_reply<PicksRow>("null").has_value());
}

TEST(PickReplies, AnswerReplyDefaultsAndWrittenForm) {
  auto r = read_reply<AnswerParkedResponse>(R"({"ok":true,"pick_id":"p","status":"s"})");
  ASSERT_TRUE(r.has_value()) << r.error().message;
  // A reply without this member counts as not replayed.
  EXPECT_FALSE(r->replayed);
  EXPECT_EQ(dump_json(answer_parked_response_json(*r)),
            R"({"ok":true,"pick_id":"p","status":"s","replayed":false,"remembered":null,)"
            R"("remember_refused":null,"remaining":null})");

  // The remaining count comes first here and last in the written form, so the reader takes members
  // in any order while the writer has its own.
  auto full = read_reply<AnswerParkedResponse>(
      R"({"remaining":2,"ok":false,"pick_id":"p","status":"s","replayed":true,"remembered":false,)"
      R"("remember_refused":"sensitive"})");
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(dump_json(answer_parked_response_json(*full)),
            R"({"ok":false,"pick_id":"p","status":"s","replayed":true,"remembered":false,)"
            R"("remember_refused":"sensitive","remaining":2})");

  // The ok member has no default. The replayed member may be missing but not null, and the
  // remaining count may not be below zero.
  EXPECT_FALSE(read_reply<AnswerParkedResponse>(R"({"pick_id":"p","status":"s"})").has_value());
  EXPECT_FALSE(read_reply<AnswerParkedResponse>(R"({"ok":true,"pick_id":"p","status":"s","replayed":null})")
                   .has_value());
  EXPECT_FALSE(read_reply<AnswerParkedResponse>(R"({"ok":true,"pick_id":"p","status":"s","remaining":-1})")
                   .has_value());
}

TEST(PickArguments, AreWrittenInByteOrder) {
  // The arguments come out sorted by name, whatever order the function takes them in, so
  // p_question_id falls between p_pick_id and p_remember.
  EXPECT_EQ(pick_id_args("p1").dump(), R"({"p_pick_id":"p1"})");
  // Without a question id the member is left out altogether. The free-text and remember flags are
  // not passed by the caller; they are written as false and true.
  EXPECT_EQ(answer_parked_args("p1", std::nullopt, "Yes").dump(),
            R"({"p_answer_value":"Yes","p_free_text":false,"p_pick_id":"p1","p_remember":true})");
  // An empty id is not the same as none: the member is sent with an empty string.
  EXPECT_EQ(
      answer_parked_args("p1", std::string(""), "Yes").dump(),
      R"({"p_answer_value":"Yes","p_free_text":false,"p_pick_id":"p1","p_question_id":"","p_remember":true})");
  EXPECT_EQ(
      answer_parked_args("p1", std::string("q9"), "No").dump(),
      R"({"p_answer_value":"No","p_free_text":false,"p_pick_id":"p1","p_question_id":"q9","p_remember":true})");
}

TEST(RpcRefusal, CodeIsTheWholeMessageOnlyWhenItStartsWithE) {
  // The message must begin with E and an underscore; those two characters alone are enough, a bare
  // E or a lower-case e is not. A match is kept whole, so the words after the colon stay in the
  // code, and the code member of the body is not used. A body that is empty, not JSON or without a
  // text message gives E_INTERNAL.
  struct Case {
    const char* body;
    const char* code;
  };
  for (const Case& c : {
           Case{R"({"message":"E_BAD_REQUEST"})", "E_BAD_REQUEST"},
           Case{R"({"message":"E_X: words and more","code":"P0001"})", "E_X: words and more"},
           Case{R"({"message":"E_"})", "E_"},
           Case{R"({"message":"E"})", "E_INTERNAL"},
           Case{R"({"message":"e_lower"})", "E_INTERNAL"},
           Case{R"({"message":"permission denied"})", "E_INTERNAL"},
           Case{R"({"message":null})", "E_INTERNAL"},
           Case{R"({"message":5})", "E_INTERNAL"},
           Case{R"({})", "E_INTERNAL"},
           Case{"", "E_INTERNAL"},
           Case{"<html>500</html>", "E_INTERNAL"},
       }) {
    EXPECT_EQ(rpc_refusal_code(c.body), c.code) << c.body;
  }
}

}  // namespace
}  // namespace sorvin
