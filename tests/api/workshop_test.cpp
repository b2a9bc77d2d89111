// The workshop endpoints: the text body (left-out members, the character cut), both paragraph readers, the
// file reply, the failure report's name-based key, and the calls against the fake backend.
#include "api/workshop.hpp"

#include <gtest/gtest.h>

#include <string>

#include "back_office_fixture.hpp"

namespace sorvin {
namespace {

using testing_api::BackOfficeTest;
using testing_api::read_text;

// Compares the whole dumped text, so the order of the members is pinned along with their presence.
// An absent optional must vanish from the body; a member sent as null would fail here. The key
// stays last in all three shapes.
TEST(ResumeTextBodyTest, ParagraphsAndFormatAreLeftOutWhenAbsent) {
  ResumeTextRequest pdf{"w1", "sha", "text", std::nullopt, std::string("pdf")};
  EXPECT_EQ(dump_json(resume_text_request_json(pdf, "k")),
            R"({"workshop_id":"w1","sha256":"sha","text":"text","format":"pdf","idempotency_key":"k"})");
  ResumeTextRequest bare{"w1", "sha", "text", std::nullopt, std::nullopt};
  EXPECT_EQ(dump_json(resume_text_request_json(bare, "k")),
            R"({"workshop_id":"w1","sha256":"sha","text":"text","idempotency_key":"k"})");
  // The second paragraph has index 7 right after 0, which shows that "i" carries the paragraph's
  // own number and not its position in the list.
  ResumeTextRequest docx{"w1", "sha", "t", std::vector<WorkshopParagraph>{{0, "a"}, {7, "b"}},
                         std::string("docx")};
  EXPECT_EQ(
      dump_json(resume_text_request_json(docx, "k")),
      R"({"workshop_id":"w1","sha256":"sha","text":"t","paragraphs":[{"i":0,"text":"a"},{"i":7,"text":"b"}],)"
      R"("format":"docx","idempotency_key":"k"})");
  // An empty list still writes as an array, so a present but empty list can be told from a
  // left-out one.
  EXPECT_EQ(dump_json(write_workshop_paragraphs({})), "[]");
}

// The limit counts characters. The first text holds exactly kMaxResumeTextChars two-byte
// characters, so it is twice the limit in bytes and must still pass whole; a cut by bytes would
// keep half of it.
TEST(ResumeTextBodyTest, TheTextIsCutByCharactersNotBytes) {
  const std::string e_acute = "\xC3\xA9";  // two bytes, one character
  std::string exact;
  for (std::size_t i = 0; i < kMaxResumeTextChars; ++i) exact += e_acute;
  ResumeTextRequest r{"w", "s", exact, std::nullopt, std::nullopt};
  EXPECT_EQ(resume_text_request_json(r, "k")["text"], exact);
  // One character over the limit: the trailing "x" goes and everything before it stays.
  r.text = exact + "x";
  EXPECT_EQ(resume_text_request_json(r, "k")["text"], exact);
  // One character over again, now with the boundary next to two-byte characters. The first one is
  // the last character that fits and must stay whole, giving limit + 1 bytes. A cut at the byte
  // limit would leave a lone 0xC3, which is not valid UTF-8.
  r.text = std::string(kMaxResumeTextChars - 1, 'a') + e_acute + e_acute;
  EXPECT_EQ(resume_text_request_json(r, "k")["text"], std::string(kMaxResumeTextChars - 1, 'a') + e_acute);
}

// The list is taken whole or not at all: one entry without text, or with a negative or fractional
// index, drops its good neighbours too. An empty list counts as a list, while a missing or null
// one gives none. A bad list is never an error here, unlike in the file reply below.
TEST(WorkshopParagraphsTest, TheExtractorsListIsReadLeniently) {
  struct Case {
    const char* output;
    bool some;
  } cases[] = {
      {R"({"text":"t"})", false},
      {R"({"paragraphs":null})", false},
      {R"({"paragraphs":[]})", true},
      {R"({"paragraphs":[{"i":0,"text":"a"},{"i":1,"text":"b"}]})", true},
      {R"({"paragraphs":[{"i":0,"text":"a"},{"i":1}]})", false},
      {R"({"paragraphs":[{"i":-1,"text":"a"}]})", false},
      {R"({"paragraphs":[{"i":1.5,"text":"a"}]})", false},
      {R"({"paragraphs":[{"i":1,"text":5}]})", false},
      {R"({"paragraphs":{"i":1,"text":"a"}})", false},
      {R"([])", false},
  };
  // The parse result is dereferenced unchecked, so a row added to the table must be well-formed
  // JSON; what is tested is the shape, not the syntax.
  for (const auto& c : cases) {
    EXPECT_EQ(read_extractor_paragraphs(*parse_json(c.output)).has_value(), c.some) << c.output;
  }
  // An entry may be an object with its members in any order or an [index, text] pair, and both
  // forms may stand in one list.
  auto two = read_extractor_paragraphs(*parse_json(R"({"paragraphs":[{"text":"a","i":3},[4,"b"]]})"));
  ASSERT_TRUE(two);
  EXPECT_EQ(*two, (std::vector<WorkshopParagraph>{{3, "a"}, {4, "b"}}));
}

// Only the docx link and the name are required; the rest falls back to empty or none.
TEST(WorkshopRepliesTest, FileReplyReaderTable) {
  auto minimal = read_text<WorkshopFileResponse>(R"({"download_url_docx":"d","name":"n"})");
  ASSERT_TRUE(minimal);
  EXPECT_EQ(minimal->download_url_pdf, "");
  EXPECT_FALSE(minimal->version_hint);
  EXPECT_TRUE(minimal->result_paragraphs.empty());
  EXPECT_FALSE(minimal->source_format);
  EXPECT_FALSE(minimal->source_sha256);

  // Both paragraph forms are read here as well, and a null source_sha256 does not fail the reply.
  auto full = read_text<WorkshopFileResponse>(
      R"({"download_url_docx":"d","download_url_pdf":"p","name":"n","version_hint":3,)"
      R"("result_paragraphs":[{"i":1,"text":"x"},[2,"y"]],"source_format":"docx","source_sha256":null})");
  ASSERT_TRUE(full) << full.error().message;
  EXPECT_EQ(full->result_paragraphs, (std::vector<WorkshopParagraph>{{1, "x"}, {2, "y"}}));
  EXPECT_EQ(full->source_format, "docx");

  // Here a paragraph list that is present must be good: an entry without text, or null in place of
  // the list, fails the whole reply instead of reading as no paragraphs.
  EXPECT_FALSE(read_text<WorkshopFileResponse>(R"({"name":"n"})"));
  EXPECT_FALSE(read_text<WorkshopFileResponse>(R"({"download_url_docx":"d"})"));
  EXPECT_FALSE(read_text<WorkshopFileResponse>(
      R"({"download_url_docx":"d","name":"n","result_paragraphs":[{"i":1}]})"));
  EXPECT_FALSE(
      read_text<WorkshopFileResponse>(R"({"download_url_docx":"d","name":"n","result_paragraphs":null})"));

  // An empty object is a valid reply with all three flags false.
  auto failed = read_text<WorkshopFailedResponse>("{}");
  ASSERT_TRUE(failed);
  EXPECT_FALSE(failed->ok);
  EXPECT_FALSE(failed->ignored);
  EXPECT_FALSE(failed->refunded);
}

// The keys are written out because comparing two calls with each other would miss a change that
// alters both. The 5 opening the third group marks a name-based UUID (version 5), so the same
// workshop and reason give the same key in any run, with nothing stored.
TEST(WorkshopFailedTest, TheKeyIsNameBasedAndStable) {
  EXPECT_EQ(workshop_failed_key("W", "too_short"), "e7ab3669-7ecc-5b95-ad63-dcb4f5a6c5eb");
  EXPECT_EQ(workshop_failed_key("w1", "resume_missing"), "be1f57a1-df13-5370-95b3-9bbc32f26acc");
  EXPECT_EQ(workshop_failed_key("w1", "unreadable"), "ac77919f-83ad-5400-980a-7a4a82a3cb33");
}

// Codes match exactly, case included, and an unknown one gives no reason instead of a default.
// Failed extraction and empty text share one reason, and since the key is built from the reason,
// both give the same key for one workshop.
TEST(WorkshopFailedTest, ExtractorCodesMapToReasonWords) {
  struct Case {
    std::string_view code;
    std::optional<std::string_view> reason;
  } cases[] = {
      {codes::kFileNotFound, workshop_reason::kResumeMissing},
      {codes::kExtractFailed, workshop_reason::kUnreadable},
      {codes::kEmptyText, workshop_reason::kUnreadable},
      {codes::kTooShort, workshop_reason::kTooShort},
      {codes::kUnsupportedFormat, workshop_reason::kUnsupportedFormat},
      {"e_too_short", std::nullopt},
      {"E_SOMETHING_ELSE", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(workshop_reason_for_extractor_error(c.code), c.reason) << c.code;
}

class WorkshopCallsTest : public BackOfficeTest {};

// The scripted 500 hits the first attempt, and the call still succeeds because it retries by
// itself.
TEST_F(WorkshopCallsTest, AFailureReportCarriesTheSameKeyOnEveryAttemptAndCall) {
  BackendClient c = client();
  fake_->script("POST", fn("worker-register/resume/workshop-failed"), fake::Reply::error(500, "E_INTERNAL"));
  auto first = post_workshop_failed(c, "w1", workshop_reason::kUnreadable);
  ASSERT_TRUE(first) << first.error().debug();
  EXPECT_TRUE(first->refunded);
  auto second = post_workshop_failed(c, "w1", workshop_reason::kUnreadable);
  ASSERT_TRUE(second);
  // Three requests: the failed attempt, its retry, and the second call. Comparing the first with
  // the last covers separate calls; a key drawn afresh per call would differ there.
  const auto reqs = sent("worker-register/resume/workshop-failed");
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].body, reqs[2].body);
  EXPECT_EQ(reqs[0].body, R"({"workshop_id":"w1","error_code":"unreadable","idempotency_key":")" +
                              workshop_failed_key("w1", "unreadable") + R"("})");
  EXPECT_EQ(office_->workshop_failures().size(), 1u);  // the backend saw one report
}

// An unknown workshop comes back as an error with the backend's own code, not as an empty file.
TEST_F(WorkshopCallsTest, FileAndText) {
  BackendClient c = client();
  auto gone = post_workshop_file(c, "w-unknown");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code(), codes::kWorkshopState);

  // The inner braces in the array make one object with two members; with one pair fewer the array
  // would hold two name and value pairs instead.
  office_->set_workshop_file("w1", {{"download_url_docx", "/storage/v1/object/sign/ws/w1.docx?token=t"},
                                    {"name", "CV edited.docx"},
                                    {"result_paragraphs", Json::array({{{"i", 0}, {"text", "Hello"}}})},
                                    {"source_format", "docx"}});
  auto file = post_workshop_file(c, "w1");
  ASSERT_TRUE(file) << file.error().debug();
  EXPECT_EQ(file->name, "CV edited.docx");
  EXPECT_EQ(file->result_paragraphs.at(0).text, "Hello");

  ASSERT_TRUE(post_resume_text(c, {"w1", "sha", "text", std::nullopt, std::nullopt}));
  ASSERT_EQ(office_->resume_texts().size(), 1u);
  // Checks on the receiving side what the body tests check on the text: the absent members never
  // reached the backend.
  EXPECT_FALSE(office_->resume_texts()[0].contains("paragraphs"));
  EXPECT_FALSE(office_->resume_texts()[0].contains("format"));
}

}  // namespace
}  // namespace sorvin
