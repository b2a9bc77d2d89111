// The resume row writer shared by the panel, resumes.json and the held-pick cache.
#include "api/resume_rows.hpp"

#include <gtest/gtest.h>

namespace sorvin {
namespace {

// Compares the written resume row and the list of rows with their exact JSON text, then reads a
// row back to show which members are not restored.
TEST(ResumeRows, SevenMembersInOrder) {
  const ResumeRendition r{"r1", "Lebenslauf \xc3\xa4.docx", -1, "00ff", "docx", true, "pending"};
  EXPECT_EQ(dump_json(serialize_resume_rendition(r)),
            "{\"id\":\"r1\",\"name\":\"Lebenslauf \xc3\xa4.docx\",\"version\":-1,\"sha256\":\"00ff\","
            "\"format\":\"docx\",\"on_this_device\":true,\"sync_state\":\"pending\"}");

  Json obj = Json::object();
  obj["before"] = 1;
  // The list is added behind the member already there, and an empty list is still written as [].
  serialize_resume_list(obj, "resume_renditions", {});
  serialize_resume_list(obj, "two", {ResumeRendition{"a", "n", 0, "s", "", false, ""}, r});
  const std::string text = dump_json(obj);
  EXPECT_TRUE(
      text.starts_with(R"({"before":1,"resume_renditions":[],"two":[{"id":"a","name":"n","version":0,)"
                       R"("sha256":"s","format":"","on_this_device":false,"sync_state":""},{"id":"r1")"))
      << text;
}

TEST(ResumeRows, WrittenRowReadsBackWithoutThePanelMembers) {
  const ResumeRendition r{"r1", "CV.pdf", 7, "ab", "pdf", true, "local"};
  // The row is written with on_this_device true and sync_state local, but reading gives false and
  // an empty text, so neither can be recovered from a stored row.
  auto back = ResumeRendition::from_json(serialize_resume_rendition(r));
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(*back, (ResumeRendition{"r1", "CV.pdf", 7, "ab", "pdf", false, ""}));
}

}  // namespace
}  // namespace sorvin
