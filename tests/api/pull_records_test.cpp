// The pull and acknowledgement replies and the pick records they carry, read under the strict rules.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "api/picks.hpp"
#include "api/reply.hpp"

namespace sorvin {
namespace {

// Feeds reply texts to read_reply and read_pull_item and checks which are accepted, which defaults
// fill the gaps and which are refused whole. The texts are built from the inside out: this job
// goes into pick(), whose result goes into pull(), and a case adds just the members it is about.
// Most cases sit in one table run by a single parameterized test. The tests after it cover
// acknowledgement replies, single picks and the request bodies written in the other direction.
const char* kJob =
    R"("job":{"company":"Acme","title":"Engineer","url":"https://acme.example/1","ats":"workday"})";

// The extra text is pasted in after the job, so it has to start with its own comma, as in
// ,"mode":null.
std::string pick(const std::string& extra = "") {
  return std::string(R"({"pick_id":"p1",)") + kJob + extra + "}";
}
// Takes the picks as ready JSON, separated by commas if there are several. The extra text lands at
// the top level of the reply, not in a pick, and also needs a leading comma.
std::string pull(const std::string& picks, const std::string& extra = "") {
  return R"({"picks":[)" + picks + R"(],"server_now":"2026-03-01T09:30:00Z")" + extra + "}";
}

struct ReadCase {
  const char* name;
  std::string text;
  // Whether the whole reply must be accepted; there is no partly accepted result.
  bool ok;
  // May be empty, written {} in the table, when accepting or refusing is all there is to check.
  std::function<void(const PullResponse&)> check;
};
// GoogleTest finds this through the namespace of ReadCase and prints the name; without it, a
// failure would show the raw bytes of the struct.
void PrintTo(const ReadCase& c, std::ostream* os) {
  *os << c.name;
}

class PullReplyTable : public ::testing::TestWithParam<ReadCase> {};

TEST_P(PullReplyTable, ReadsOrRefusesTheWholeReply) {
  const ReadCase& c = GetParam();
  auto r = read_reply<PullResponse>(c.text);
  // The refused text goes into the failure message, and the return keeps the check from running on
  // a result without a value.
  if (!c.ok) {
    EXPECT_FALSE(r.has_value()) << "accepted: " << c.text;
    return;
  }
  ASSERT_TRUE(r.has_value()) << r.error().message;
  // Calling an empty std::function throws, hence the test first.
  if (c.check) c.check(*r);
}

// No name generator is given, so the cases are numbered in the test names, and the text from
// PrintTo tells them apart. A case that expects a refusal differs from an accepted one by a small
// change where possible, so that the refusal has one cause.
INSTANTIATE_TEST_SUITE_P(
    Cases, PullReplyTable,
    ::testing::Values(
        ReadCase{"only_server_now", R"({"server_now":"2026-03-01T09:30:00Z"})", true,
                 [](const PullResponse& r) {
                   // server_now is the one member a reply must have; lists that are left out read
                   // as empty and the count as 0.
                   EXPECT_TRUE(r.picks.empty());
                   EXPECT_TRUE(r.tasks.empty());
                   EXPECT_EQ(r.lockbox_pending, 0u);
                 }},
        ReadCase{"no_server_now_even_with_picks", R"({"picks":[)" + pick() + "]}", false, {}},
        ReadCase{"server_now_null", R"({"server_now":null})", false, {}},
        ReadCase{"pick_defaults", pull(pick()), true,
                 [](const PullResponse& r) {
                   // Fatal, because the next line indexes the list.
                   ASSERT_EQ(r.picks.size(), 1u);
                   const PullPick& p = r.picks[0];
                   EXPECT_EQ(p.pick_id, "p1");
                   EXPECT_EQ(p.job.company, "Acme");
                   EXPECT_EQ(p.job.ats, "workday");
                   // The default applies only when the member is absent: "mode":null is refused,
                   // not replaced by "fill".
                   EXPECT_EQ(p.mode, "fill");
                   EXPECT_FALSE(p.auto_mode);
                   // Absent gives 0 and negative numbers are allowed, but the text must be a plain
                   // integer: 1.0 and 1e3 are refused although their values are whole.
                   // 9223372036854775808 is one more than a signed 64-bit integer can hold.
                   EXPECT_EQ(p.record_version, 0);
                   EXPECT_TRUE(p.identity.empty());
                   EXPECT_TRUE(p.bank_by_key.empty());
                   EXPECT_TRUE(p.approved_texts.empty());
                   EXPECT_TRUE(p.resume_renditions.empty());
                 }},
        ReadCase{"mode_null", pull(pick(R"(,"mode":null)")), false, {}},
        ReadCase{"mode_handoff", pull(pick(R"(,"mode":"handoff")")), true,
                 [](const PullResponse& r) { EXPECT_EQ(r.picks[0].mode, "handoff"); }},
        ReadCase{"record_version_negative", pull(pick(R"(,"record_version":-5)")), true,
                 [](const PullResponse& r) { EXPECT_EQ(r.picks[0].record_version, -5); }},
        ReadCase{"record_version_float", pull(pick(R"(,"record_version":1.0)")), false, {}},
        ReadCase{"record_version_exponent", pull(pick(R"(,"record_version":1e3)")), false, {}},
        ReadCase{"record_version_null", pull(pick(R"(,"record_version":null)")), false, {}},
        ReadCase{
            "record_version_beyond_i64", pull(pick(R"(,"record_version":9223372036854775808)")), false, {}},
        ReadCase{"identity_number_value", pull(pick(R"(,"identity":{"a":1})")), false, {}},
        ReadCase{"identity_null_value", pull(pick(R"(,"identity":{"a":null})")), false, {}},
        ReadCase{"identity_null", pull(pick(R"(,"identity":null)")), false, {}},
        ReadCase{"identity_repeated_name_keeps_last", pull(pick(R"(,"identity":{"b":"1","a":"x","b":"2"})")),
                 true,
                 [](const PullResponse& r) {
                   // Names inside identity are data, so a repeat is accepted and the last value
                   // stays: b is "1", then "2". A repeated record member such as mode is refused
                   // even when both values are equal.
                   const auto& id = r.picks[0].identity;
                   ASSERT_EQ(id.size(), 2u);
                   EXPECT_EQ(id.at("b"), "2");
                   EXPECT_EQ(id.begin()->first, "a");  // held sorted by name
                 }},
        ReadCase{"bank_repeated_name_keeps_last_in_first_place",
                 pull(pick(R"(,"bank_by_key":{"z":"1","y":"2","z":"3"})")), true,
                 [](const PullResponse& r) {
                   // Unlike identity, this keeps the order of the text. The second z overwrites
                   // the value in the place of the first, so z, y, z reads as z=3, y=2.
                   const auto& bank = r.picks[0].bank_by_key;
                   ASSERT_EQ(bank.size(), 2u);
                   EXPECT_EQ(bank[0], (std::pair<std::string, std::string>{"z", "3"}));
                   EXPECT_EQ(bank[1], (std::pair<std::string, std::string>{"y", "2"}));
                 }},
        ReadCase{"duplicate_member_in_pick", pull(pick(R"(,"mode":"fill","mode":"fill")")), false, {}},
        ReadCase{"duplicate_member_at_top", R"({"server_now":"a","server_now":"b"})", false, {}},
        ReadCase{"missing_job", pull(R"({"pick_id":"p1"})"), false, {}},
        ReadCase{"job_missing_ats",
                 pull(R"({"pick_id":"p1","job":{"company":"A","title":"T","url":"U"}})"),
                 false,
                 {}},
        ReadCase{"job_in_array_form", pull(R"({"pick_id":"p1","job":["A","T","U","W"]})"), true,
                 [](const PullResponse& r) {
                   // In array form the position decides: company, title, url, ats. A fifth element
                   // has no member to go to, and the next case but one refuses it.
                   EXPECT_EQ(r.picks[0].job.company, "A");
                   EXPECT_EQ(r.picks[0].job.ats, "W");
                 }},
        ReadCase{"job_array_too_long", pull(R"({"pick_id":"p1","job":["A","T","U","W","X"]})"), false, {}},
        ReadCase{"pick_in_array_form_with_identity_repeat",
                 pull(R"(["p2",["A","T","U","W"],["ok"],[],{"k":"1","k":"2"}])"), true,
                 [](const PullResponse& r) {
                   // A pick can be an array too, with its job nested as another. This one stops
                   // after five elements; the members beyond them take their defaults, which is
                   // why mode is still "fill".
                   EXPECT_EQ(r.picks[0].pick_id, "p2");
                   EXPECT_EQ(r.picks[0].approved_texts, std::vector<std::string>{"ok"});
                   EXPECT_EQ(r.picks[0].identity.at("k"), "2");
                   EXPECT_EQ(r.picks[0].mode, "fill");
                 }},
        ReadCase{"approved_texts_null", pull(pick(R"(,"approved_texts":null)")), false, {}},
        ReadCase{"link_bank_non_text", pull(pick(R"(,"link_bank":["a",2])")), false, {}},
        ReadCase{"one_bad_pick_loses_all", pull(pick() + "," + R"({"pick_id":"p2"})"), false, {}},
        ReadCase{
            "unknown_members_skipped", pull(pick(R"(,"shiny":{"x":[1,2]})"), R"(,"later":true)"), true, {}},
        ReadCase{"trailing_text", pull(pick()) + " x", false, {}},
        ReadCase{"trailing_space", pull(pick()) + " \n", true, {}},
        ReadCase{
            "resume_without_format",
            pull(pick(R"(,"resume_renditions":[{"id":"r1","name":"CV.pdf","version":2,"sha256":"ab"}])")),
            true,
            [](const PullResponse& r) {
              // A missing format reads as empty text, whereas the next case shows that a missing
              // version is refused.
              const auto& rr = r.picks[0].resume_renditions.at(0);
              EXPECT_EQ(rr.format, "");
              EXPECT_EQ(rr.version, 2);
              EXPECT_FALSE(rr.on_this_device);
            }},
        ReadCase{"resume_without_version",
                 pull(pick(R"(,"resume_renditions":[{"id":"r1","name":"CV.pdf","sha256":"ab"}])")),
                 false,
                 {}},
        ReadCase{
            "resume_written_members_skipped",
            pull(pick(R"(,"resume_renditions":[{"id":"r","name":"n","version":1,"sha256":"s","format":"pdf",)"
                      R"("on_this_device":true,"sync_state":"local"}])")),
            true,
            [](const PullResponse& r) {
              // The text sets on_this_device to true and sync_state to "local", yet both keep
              // their defaults: a reply can't set them, and trying to is no error.
              const auto& rr = r.picks[0].resume_renditions.at(0);
              EXPECT_FALSE(rr.on_this_device);
              EXPECT_EQ(rr.sync_state, "");
            }},
        ReadCase{"task_text",
                 R"({"tasks":[{"workshop_id":"w1","rendition_sha256":"s","kind":"workshop_text"}],)"
                 R"("server_now":"x"})",
                 true,
                 [](const PullResponse& r) {
                   // The kind stands last in this task, so the reader can't depend on seeing it
                   // before the other members.
                   ASSERT_EQ(r.tasks.size(), 1u);
                   // The kind decides what is required: a text task needs rendition_sha256, a file
                   // task does without. An unknown or missing kind refuses the whole reply, not
                   // just that task.
                   EXPECT_EQ(r.tasks[0].kind, WorkshopTask::Kind::Text);
                   EXPECT_EQ(r.tasks[0].rendition_sha256, "s");
                 }},
        ReadCase{"task_file",
                 R"({"tasks":[{"kind":"workshop_file","workshop_id":"w2","x":1}],"server_now":"x"})", true,
                 [](const PullResponse& r) { EXPECT_EQ(r.tasks.at(0).kind, WorkshopTask::Kind::File); }},
        ReadCase{"task_text_without_sha",
                 R"({"tasks":[{"kind":"workshop_text","workshop_id":"w1"}],"server_now":"x"})",
                 false,
                 {}},
        ReadCase{"task_unknown_kind",
                 R"({"tasks":[{"kind":"workshop_other","workshop_id":"w1"}],"server_now":"x"})",
                 false,
                 {}},
        ReadCase{"task_without_kind", R"({"tasks":[{"workshop_id":"w1"}],"server_now":"x"})", false, {}},
        ReadCase{"lockbox_pending", R"({"lockbox_pending":3,"server_now":"x"})", true,
                 [](const PullResponse& r) { EXPECT_EQ(r.lockbox_pending, 3u); }},
        ReadCase{"lockbox_pending_negative", R"({"lockbox_pending":-1,"server_now":"x"})", false, {}},
        ReadCase{
            "lockbox_pending_beyond_u32", R"({"lockbox_pending":4294967296,"server_now":"x"})", false, {}},
        ReadCase{"reply_in_array_form", R"([[],[],1,"x"])", true,
                 [](const PullResponse& r) { EXPECT_EQ(r.lockbox_pending, 1u); }},
        ReadCase{"reply_not_object", R"("x")", false, {}}, ReadCase{"empty_body", "", false, {}}));

TEST(AckReply, AServerNowOfAnyTextAcknowledgesNothing) {
  // server_now is required but not parsed as a time, so "x" will do. The two lists may be left
  // out.
  auto r = read_reply<AckResponse>(R"({"server_now":"x"})");
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_TRUE(r->acked.empty());
  EXPECT_TRUE(r->unknown.empty());

  auto full = read_reply<AckResponse>(R"({"acked":["a"],"unknown":["b","c"],"server_now":"t"})");
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->acked, std::vector<std::string>{"a"});
  EXPECT_EQ(full->unknown, (std::vector<std::string>{"b", "c"}));

  // The list is fine here; the refusal comes from the missing server_now.
  EXPECT_FALSE(read_reply<AckResponse>(R"({"acked":["a"]})").has_value());
  // Null is not the same as absent: a list that may be left out still can't be null.
  EXPECT_FALSE(read_reply<AckResponse>(R"({"acked":null,"server_now":"t"})").has_value());
}

TEST(PullItem, NullIsNoPickAndAnObjectIsOne) {
  // The result has two layers: the outer one says whether the item could be read, the inner one
  // whether there is a pick.
  auto none = read_pull_item(Json(nullptr));
  ASSERT_TRUE(none.has_value());
  // The arrow reaches the inner layer, so this checks for no pick rather than for an error.
  EXPECT_FALSE(none->has_value());

  auto one = read_pull_item(Json::parse(pick()));
  ASSERT_TRUE(one.has_value()) << one.error().message;
  ASSERT_TRUE(one->has_value());
  EXPECT_EQ((*one)->pick_id, "p1");

  // An object without its job is an error in the outer layer; it is not taken for "no pick".
  EXPECT_FALSE(read_pull_item(Json::parse(R"({"pick_id":"p1"})")).has_value());
}

TEST(PullBodies, AreWrittenInOrderAndCompact) {
  // Compared as text, so a changed member order or an added space fails.
  EXPECT_EQ(dump_json(pull_request_json(25, 3)), R"({"max_wait_seconds":25,"capacity":3})");
  // Zeros are written out, not left off.
  EXPECT_EQ(dump_json(pull_request_json(0, 0)), R"({"max_wait_seconds":0,"capacity":0})");
  EXPECT_EQ(dump_json(ack_request_json({"p1", "p2"})), R"({"action":"ack","pick_ids":["p1","p2"]})");
  // With nothing to acknowledge, the list is still present as [].
  EXPECT_EQ(dump_json(ack_request_json({})), R"({"action":"ack","pick_ids":[]})");
}

}  // namespace
}  // namespace sorvin
