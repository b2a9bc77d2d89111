/*
 * Checks how the JSON record describing an engine run is read into typed values. Each test writes
 * the record as text; helpers parse it and hand it to the reader, which gives either the whole
 * outcome or an error whose message points to the fault. The tests cover defaults for absent
 * members, the places where null means none, the second form in which a record is a plain array,
 * and faults in nested parts, which fail the whole record.
 */
#include "sidecar/run_outcome.hpp"

#include <gtest/gtest.h>

#include <string>

#include "common/json.hpp"

namespace sorvin {
namespace {

// Accepts repeated keys at every level, which the duplicate key test below relies on. Text that
// does not parse is recorded as a test failure, and the null value returned then lets the caller
// carry on.
Json parse(std::string_view text) {
  auto j = parse_json(text, JsonParseRules{.map_paths = {}, .duplicates_allowed_everywhere = true});
  EXPECT_TRUE(j.has_value()) << text;
  return j.value_or(Json());
}

RecordResult<RunOutcome> read(std::string_view text) {
  return read_run_outcome(parse(text));
}

// Only engine and resume have to be present; an empty resume object equals a default ResumeInfo.
TEST(RunOutcome, MinimalRecordTakesEveryDefault) {
  auto r = read(R"({"engine":{},"resume":{}})");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->engine, Json::object());
  EXPECT_TRUE(r->fields.empty());
  EXPECT_TRUE(r->edits.empty());
  EXPECT_FALSE(r->park);
  EXPECT_FALSE(r->hold_id);
  EXPECT_FALSE(r->snapshot_path);
  EXPECT_FALSE(r->snapshot_sha256);
  EXPECT_FALSE(r->withdraw_url);
  EXPECT_EQ(r->seconds_left, 0.0);
  EXPECT_EQ(r->duration_ms, 0u);
  EXPECT_FALSE(r->code_wall_open);
  EXPECT_FALSE(r->code_retry);
  EXPECT_FALSE(r->handoff_window);
  EXPECT_FALSE(r->portal_status);
  EXPECT_EQ(r->resume, ResumeInfo{});
}

// The members extra, inside a field, and unknown, at the top level, are not part of the record and
// are skipped without an error.
TEST(RunOutcome, FullRecordReadsEveryMember) {
  auto r = read(R"({
    "engine":{"outcome":"held","gates":{"a":1},"all_gates_pass":true},
    "fields":[{"field_group":"contact","label":"Email","display_value":null,"source":"bank",
               "bank_value":"x@example.test","refusal_reason":null,"credit_used":true,"chosen_option":"A",
               "ordinal":-3,"extra":[1,2]}],
    "resume":{"filename":"cv.pdf","format":"pdf","attached":true},
    "snapshot_path":"/tmp/s.png","snapshot_sha256":"ab","park":null,"hold_id":"h1","seconds_left":12,
    "withdraw_url":"https://w","duration_ms":18446744073709551615,"code_wall_open":true,"code_retry":false,
    "edits":[{"label":"L","ok":false,"detail":"gone","after":{"b":2}}],
    "handoff_window":{"state":"normal"},
    "portal_status":{"host":"jobs.example.test","outcome":{"locked":null}},
    "unknown":{"deep":[null]}})");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->engine_outcome(), "held");
  ASSERT_EQ(r->fields.size(), 1u);
  EXPECT_EQ(r->fields[0].label, "Email");
  EXPECT_EQ(r->fields[0].ordinal, -3);
  EXPECT_TRUE(r->fields[0].credit_used);
  EXPECT_FALSE(r->fields[0].display_value);
  EXPECT_EQ(r->fields[0].chosen_option, "A");
  EXPECT_EQ(r->resume.filename, "cv.pdf");
  EXPECT_TRUE(r->resume.attached);
  EXPECT_EQ(r->hold_id, "h1");
  // Written as the integer 12, which this floating-point member accepts. The reverse is refused:
  // duration_ms given as 2.0 fails in the table below.
  EXPECT_EQ(r->seconds_left, 12.0);
  // The largest 64-bit unsigned value. Reading it by way of a double would round it up to 2^64, so
  // it has to stay an integer throughout.
  EXPECT_EQ(r->duration_ms, 18446744073709551615ull);
  EXPECT_TRUE(r->code_wall_open);
  ASSERT_EQ(r->edits.size(), 1u);
  EXPECT_EQ(r->edits[0].detail, "gone");
  EXPECT_EQ(r->edits[0].after_text(), R"({"b":2})");
  ASSERT_TRUE(r->handoff_window);
  ASSERT_TRUE(r->portal_status);
  EXPECT_EQ(r->portal_status->outcome, SidecarPortalOutcome::locked);
}

struct FailCase {
  const char* name;
  const char* json;
  const char* expected_in_error;  // the member named by the failure
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in place of the raw
// bytes of the struct.
void PrintTo(const FailCase& c, std::ostream* os) {
  *os << c.name;
}

class RunOutcomeFails : public ::testing::TestWithParam<FailCase> {};

TEST_P(RunOutcomeFails, WholeRecordFails) {
  auto r = read(GetParam().json);
  ASSERT_FALSE(r) << GetParam().json;
  // Searches for a part of the message, so the wording around it may change as long as the
  // expected text stays.
  EXPECT_NE(r.error().message.find(GetParam().expected_in_error), std::string::npos) << r.error().message;
}

// Case names become test name suffixes, so they must be unique and made of letters, digits and
// underscores. In engine_null_no_resume the null engine is accepted and the missing resume is what
// fails. The ordinal 9223372036854775808 is 2^63, one more than a signed 64-bit integer holds. The
// array form has 15 places, so 16 values are too many, while 2 are too few because resume, the
// third, has no default. An outcome given as an object needs exactly one key, with null as its
// value.
INSTANTIATE_TEST_SUITE_P(
    Table, RunOutcomeFails,
    ::testing::Values(
        FailCase{"null", "null", "null"}, FailCase{"string", R"("x")", "string"},
        FailCase{"empty_array", "[]", "invalid length 0"},
        FailCase{"no_engine", R"({"resume":{}})", "missing field `engine`"},
        FailCase{"engine_null_no_resume", R"({"engine":null})", "missing field `resume`"},
        FailCase{"resume_null", R"({"engine":null,"resume":null})", "`resume`"},
        FailCase{"fields_null", R"({"engine":{},"resume":{},"fields":null})", "`fields`"},
        FailCase{"duration_float", R"({"engine":{},"resume":{},"duration_ms":2.0})", "`duration_ms`"},
        FailCase{"duration_negative", R"({"engine":{},"resume":{},"duration_ms":-1})", "`duration_ms`"},
        FailCase{"code_retry_null", R"({"engine":{},"resume":{},"code_retry":null})", "`code_retry`"},
        FailCase{"seconds_left_string", R"({"engine":{},"resume":{},"seconds_left":"1"})", "`seconds_left`"},
        FailCase{"withdraw_number", R"({"engine":{},"resume":{},"withdraw_url":5})", "`withdraw_url`"},
        // keys are visited in byte order: code_retry sorts before fields
        FailCase{"first_key_in_byte_order", R"({"fields":1,"code_retry":"yes","engine":{},"resume":{}})",
                 "`code_retry`"},
        FailCase{"field_without_ordinal",
                 R"({"engine":{},"resume":{},"fields":[{"field_group":"g","label":"l","source":"s"}]})",
                 "missing field `ordinal`"},
        FailCase{
            "ordinal_as_string",
            R"({"engine":{},"resume":{},"fields":[{"field_group":"g","label":"l","source":"s","ordinal":"3"}]})",
            "`ordinal`"},
        FailCase{
            "ordinal_too_big",
            R"({"engine":{},"resume":{},"fields":[{"field_group":"g","label":"l","source":"s","ordinal":9223372036854775808}]})",
            "`ordinal`"},
        FailCase{"edit_detail_null",
                 R"({"engine":{},"resume":{},"edits":[{"label":"l","ok":true,"detail":null}]})", "`detail`"},
        FailCase{"edit_without_ok", R"({"engine":{},"resume":{},"edits":[{"label":"l"}]})",
                 "missing field `ok`"},
        FailCase{"portal_capitalised",
                 R"({"engine":{},"resume":{},"portal_status":{"host":"h","outcome":"Locked"}})",
                 "unknown variant"},
        FailCase{
            "portal_two_entries",
            R"({"engine":{},"resume":{},"portal_status":{"host":"h","outcome":{"locked":null,"captcha":null}}})",
            "`outcome`"},
        FailCase{"portal_value_not_null",
                 R"({"engine":{},"resume":{},"portal_status":{"host":"h","outcome":{"locked":1}}})",
                 "`outcome`"},
        FailCase{"portal_without_host", R"({"engine":{},"resume":{},"portal_status":{"outcome":"locked"}})",
                 "missing field `host`"},
        FailCase{"array_too_long",
                 R"([{},[],{},null,null,null,null,0,null,0,false,false,[],null,null,"extra"])",
                 "invalid length 16"},
        FailCase{"array_too_short", R"([{},[]])", "invalid length 2"}),
    [](const auto& info) { return std::string(info.param.name); });

// Null is kept as the value of engine, which then has no outcome to read. For the optional members
// it means none, whereas resume, fields and code_retry refuse it in the table above.
TEST(RunOutcome, NullsThatMeanNone) {
  auto r = read(R"({"engine":null,"resume":{},"park":null,"portal_status":null,"handoff_window":null,
                    "hold_id":null,"snapshot_path":null})");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->engine.is_null());
  EXPECT_FALSE(r->engine_outcome());
  EXPECT_FALSE(r->park);
  EXPECT_FALSE(r->portal_status);
  EXPECT_FALSE(r->handoff_window);
  EXPECT_FALSE(r->hold_id);
}

// An outcome may be a bare name or an object with that name as its only key. The loop checks that
// each written name reads back as the same value; its list is kept by hand, so a new outcome has
// to be added there.
TEST(RunOutcome, PortalOutcomeStringAndUnitObjectReadTheSame) {
  auto a = read(R"({"engine":{},"resume":{},"portal_status":{"host":"h","outcome":"locked"}})");
  auto b = read(R"({"engine":{},"resume":{},"portal_status":{"host":"h","outcome":{"locked":null}}})");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->portal_status, b->portal_status);
  for (auto o :
       {SidecarPortalOutcome::signed_in, SidecarPortalOutcome::already_signed_in,
        SidecarPortalOutcome::wrong_password, SidecarPortalOutcome::no_account, SidecarPortalOutcome::locked,
        SidecarPortalOutcome::captcha, SidecarPortalOutcome::unknown}) {
    auto read_back = read_portal_outcome(Json(std::string(portal_outcome_name(o))));
    ASSERT_TRUE(read_back);
    EXPECT_EQ(*read_back, o);
  }
}

// Position alone decides the meaning. The values stop after hold_id, the seventh place, and the
// members after it may be left out. The inner field array has nine places with ordinal last, which
// is where the 7 goes.
TEST(RunOutcome, ArrayFormReadsMembersInDeclaredOrder) {
  // engine, fields, resume (as an array too), snapshot_path, snapshot_sha256, park, hold_id
  auto r = read(R"([{"outcome":"held"},[["g","l",null,"s",null,null,false,null,7]],["cv.pdf","pdf",true],
                    null,null,null,"h9"])");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->hold_id, "h9");
  ASSERT_EQ(r->fields.size(), 1u);
  EXPECT_EQ(r->fields[0].ordinal, 7);
  EXPECT_EQ(r->resume.format, "pdf");
}

// Depends on parse allowing repeated keys; the parsed object then holds just the later value.
TEST(RunOutcome, DuplicateKeyKeepsItsLastValue) {
  auto r = read(R"({"engine":{},"resume":{},"hold_id":"first","hold_id":"second"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->hold_id, "second");
}

// A string is given without its quotes, and a null or absent value as empty text. Numbers,
// booleans and arrays appear as JSON.
TEST(EditApplyResult, ReadBackText) {
  struct Case {
    const char* after;
    const char* text;
  };
  for (auto c : {Case{R"("x y")", "x y"}, Case{"true", "true"}, Case{"false", "false"}, Case{"null", ""},
                 Case{"12", "12"}, Case{"1.5", "1.5"}, Case{"[1,\"a\"]", "[1,\"a\"]"}}) {
    auto e = read_edit_apply_result(parse(std::string(R"({"label":"l","ok":true,"after":)") + c.after + "}"));
    ASSERT_TRUE(e) << c.after;
    EXPECT_EQ(e->after_text(), c.text) << c.after;
  }
  auto absent = read_edit_apply_result(parse(R"({"label":"l","ok":true})"));
  ASSERT_TRUE(absent);
  EXPECT_EQ(absent->after_text(), "");
  EXPECT_EQ(absent->detail, "");
}

// Absent options read as none, while absent extra_questions reads as an empty list, so the two
// need different checks.
TEST(ParkInfo, OnlyReasonGivesNoneEverywhere) {
  auto p = read_park_info(parse(R"({"park_reason":"needs_answer"})"));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->park_reason, "needs_answer");
  EXPECT_FALSE(p->question_text);
  EXPECT_FALSE(p->options);
  EXPECT_FALSE(p->required);
  EXPECT_FALSE(p->max_length);
  EXPECT_TRUE(p->extra_questions.empty());
}

TEST(ParkInfo, TriStateAndRanges) {
  auto p = read_park_info(parse(R"({"park_reason":"r","required":null,"essay":false,"options":[],
                                    "max_length":4294967295})"));
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_FALSE(p->required.has_value());  // null is none, not false
  EXPECT_EQ(p->essay, false);
  ASSERT_TRUE(p->options);  // an empty list is not none
  EXPECT_TRUE(p->options->empty());
  EXPECT_EQ(p->max_length, 4294967295u);
}

// Each park is read alone and then inside an otherwise valid record. A null park means none, but a
// malformed one is not dropped: it fails the record. The value 100.0 is refused although it is
// whole, since max_length takes integers only.
TEST(ParkInfo, FailuresFailTheWholeOutcome) {
  const char* parks[] = {
      R"({})",
      R"({"park_reason":"r","required":"true"})",
      R"({"park_reason":"r","max_length":4294967296})",
      R"({"park_reason":"r","max_length":-1})",
      R"({"park_reason":"r","max_length":100.0})",
      R"({"park_reason":"r","extra_questions":null})",
      R"({"park_reason":"r","extra_questions":[{"kind":"text"}]})",
      R"({"park_reason":"r","options":[{"value":"v"}]})",
      R"({"park_reason":"r","options":["plain"]})",
      R"("needs_answer")",
  };
  for (const char* park : parks) {
    EXPECT_FALSE(read_park_info(parse(park))) << park;
    auto outcome = read(std::string(R"({"engine":{},"resume":{},"park":)") + park + "}");
    EXPECT_FALSE(outcome) << park;
  }
  // Both value and label are missing here, and the error must name value.
  auto no_label = read_park_option(parse(R"({})"));
  ASSERT_FALSE(no_label);
  EXPECT_NE(no_label.error().message.find("`value`"), std::string::npos);
  auto q = read_park_question(parse(R"({"kind":"text"})"));
  ASSERT_FALSE(q);
  EXPECT_NE(q.error().message.find("`question_text`"), std::string::npos);
}

TEST(ParkInfo, ExtraQuestionsCarryTheirMembers) {
  auto p = read_park_info(parse(R"({"park_reason":"needs_answer","extra_questions":[
      {"question_text":"Q2","options":[{"value":"1","label":"One"}],"required":true,"max_length":0}]})"));
  ASSERT_TRUE(p) << p.error().message;
  ASSERT_EQ(p->extra_questions.size(), 1u);
  const auto& q = p->extra_questions[0];
  EXPECT_EQ(q.question_text, "Q2");
  ASSERT_TRUE(q.options);
  // The parentheses around ParkOption keep the preprocessor from splitting the macro argument at
  // its comma.
  EXPECT_EQ((*q.options)[0], (ParkOption{"1", "One"}));
  EXPECT_EQ(q.required, true);
  // Zero is kept as a limit of its own and does not turn into none.
  EXPECT_EQ(q.max_length, 0u);
}

}  // namespace
}  // namespace sorvin
