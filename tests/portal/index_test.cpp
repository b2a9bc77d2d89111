// Reading the job-site index: every row or none.
#include "portal/index.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/temp_data_dir.hpp"

namespace sorvin {
namespace {

const char* kRow = R"({"host":"acme.wd1.example","username":"me@x","status":"failed","reason":"locked",)"
                   R"("source":"phone","updated_at":"2026-03-01T09:30:00Z"})";

TEST(PortalIndex, ReadsEveryRow) {
  auto rows = parse_portal_index(std::string("[") + kRow +
                                 R"(,{"host":"b","username":"u","status":"never","source":"panel",)"
                                 R"("updated_at":"t","reason":null,"extra":{"x":1}}])");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (PortalRow{"acme.wd1.example", "me@x", PortalStatus::Failed, PortalFailReason::Locked,
                                PortalSource::Phone, "2026-03-01T09:30:00Z"}));
  EXPECT_FALSE(rows[1].reason.has_value());
  EXPECT_EQ(rows[1].status, PortalStatus::Never);
  // The panel's overlay word still reads.
  EXPECT_EQ(parse_portal_index(
                R"([{"host":"h","username":"u","status":"signing_in","source":"web","updated_at":"t"}])")
                .at(0)
                .status,
            PortalStatus::SigningIn);
}

TEST(PortalIndex, AnyBrokenRowGivesAnEmptyList) {
  for (
      const std::string& text : std::vector<std::string>{
          std::string("[]"),
          std::string(""),
          std::string("{}"),
          std::string("[") + kRow + "] x",
          R"([{"host":"h","username":"u","status":"great","source":"web","updated_at":"t"}])",
          R"([{"host":"h","username":"u","status":"ok","source":"mail","updated_at":"t"}])",
          R"([{"host":"h","username":"u","status":"ok","reason":"bad_luck","source":"web","updated_at":"t"}])",
          R"([{"host":"h","username":"u","status":"ok","source":"web"}])",
          R"([{"host":"h","host":"h","username":"u","status":"ok","source":"web","updated_at":"t"}])",
          R"([{"host":1,"username":"u","status":"ok","source":"web","updated_at":"t"}])",
          std::string("[") + kRow + ",null]",
      }) {
    EXPECT_TRUE(parse_portal_index(text).empty()) << text;
  }
}

TEST(PortalIndex, LoadsFromTheDataDirectory) {
  test::TempDataDir temp;
  EXPECT_TRUE(load_portal_index().empty());
  std::filesystem::create_directories(temp.data_dir());
  std::ofstream(temp.data_dir() / "portals.json") << "[" << kRow << "]";
  EXPECT_EQ(load_portal_index().size(), 1u);
  EXPECT_EQ(portal_status_word(PortalStatus::SigningIn), "signing_in");
  EXPECT_EQ(portal_fail_reason_word(PortalFailReason::WrongPassword), "wrong_password");
  EXPECT_EQ(portal_source_word(PortalSource::Web), "web");
}

}  // namespace
}  // namespace sorvin
