// The onboarding checklist's four rows from a fake computer: a temporary engine folder, Chrome placed (or
// not) on a private PATH, and its profile folder under a private HOME.
#include "panel/onboarding_checklist.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "command_fixture.hpp"
#include "panel/control_commands.hpp"
#include "support/scoped_ownership.hpp"

namespace sorvin {
namespace {

namespace fs = std::filesystem;

class ChecklistTest : public test::PanelCommandTest {
 protected:
  void SetUp() override {
    PanelCommandTest::SetUp();
    root_ = data_dir_root() / "probe";
    fs::create_directories(root_ / "resources" / "sidecar" / "engine");
    fs::create_directories(root_ / "bin");
    fs::create_directories(root_ / "home");
    where_.resource_dir = root_ / "resources";
    where_.data_dir = root_ / "data";
    where_.chrome_fixed_paths = {root_ / "opt" / "chrome"};
    touch(root_ / "resources" / "sidecar" / "engine" / "gate.py");
    where_.env = {"PATH=" + (root_ / "bin").string(), "HOME=" + (root_ / "home").string()};
  }
  fs::path data_dir_root() const {
    return fs::temp_directory_path() / ("panel-checklist-" + std::to_string(::getpid()));
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(data_dir_root(), ec);
    PanelCommandTest::TearDown();
  }
  static void touch(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
  }
  void SetUpCheck() { ASSERT_EQ(where_.engine_dir(), root_ / "resources" / "sidecar" / "engine"); }
  std::vector<std::string> statuses(App& app) {
    std::vector<std::string> out;
    for (const Json& row : get_onboarding_checklist(app, where_)) out.push_back(row["status"]);
    return out;
  }

  fs::path root_;
  EngineLocations where_;
};

TEST_F(ChecklistTest, UnpairedWithoutChromeWithTheEngine) {
  SetUpCheck();
  auto app = make_app(/*paired=*/false);
  touch(where_.engine_dir() / "ENGINE_COMMIT");
  const Json rows = get_onboarding_checklist(*app, where_);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(
      dump_json(rows[0]),
      "{\"label\":\"Paired with your account\",\"status\":\"fail\",\"detail\":\"Not paired yet \u2014 enter "
      "the code from your phone.\",\"action_label\":null,\"action_url\":null}");
  EXPECT_EQ(rows[1]["label"], "Device key is stored");
  EXPECT_EQ(rows[1]["status"], "ok");
  EXPECT_EQ(rows[2]["status"], "warn");
  EXPECT_EQ(rows[2]["action_label"], "Get Chrome");
  EXPECT_EQ(rows[2]["action_url"], std::string(kChromeDownloadUrl));
  EXPECT_TRUE(external_url_allowed(rows[2]["action_url"].get<std::string>()));
  EXPECT_EQ(dump_json(rows[3]),
            R"({"label":"Application engine is installed","status":"ok","detail":"Installed and ready.",)"
            R"("action_label":null,"action_url":null})");
  EXPECT_EQ(app->state_pushes.load(), 0u);
}

// The device key row says "without asking" only when the keyring did not ask: one that prompted for its
// password (a new keyring, a locked one) may ask again.
TEST(ChecklistRows, TheDeviceKeyRowSaysWhetherTheKeyringAsked) {
  for (const bool asked : {false, true}) {
    SCOPED_TRACE(asked ? "asked" : "did not ask");
    ChecklistFacts facts;
    facts.paired = true;
    facts.keyring_asked = asked;
    const auto rows = build_checklist(facts);
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[1].label, "Device key is stored");
    EXPECT_EQ(rows[1].status, ChecklistStatus::ok);
    EXPECT_EQ(rows[1].detail,
              asked
                  ? "Your desktop's keyring (Secret Service) stores this. It asked you for its password and "
                    "may ask again when it is locked."
                  : "Your desktop's keyring (Secret Service) stores this without asking.");
  }
}

TEST_F(ChecklistTest, ChromeAndEngineRowsFollowTheDisk) {
  SetUpCheck();
  auto app = make_app();
  // Chrome on PATH, profile never created: found but not readable.
  touch(root_ / "bin" / "google-chrome");
  fs::create_directories(where_.engine_dir() / "ENGINE_COMMIT");  // a folder, not the file
  const Json rows = get_onboarding_checklist(*app, where_);
  EXPECT_EQ(rows[0]["detail"], "This computer is paired.");
  EXPECT_EQ(rows[2]["detail"],
            "Found, but your Chrome profile could not be read yet \u2014 open Chrome at least once.");
  EXPECT_EQ(rows[2]["action_label"], nullptr);
  EXPECT_EQ(rows[3]["status"], "fail");
  EXPECT_EQ(rows[3]["detail"], "Missing from this build \u2014 reinstall Sorvin Worker.");

  // The profile appears; the engine marker becomes a link to a file (still not a regular file).
  fs::create_directories(root_ / "home" / ".config" / "google-chrome");
  fs::remove(where_.engine_dir() / "ENGINE_COMMIT");
  touch(root_ / "elsewhere");
  fs::create_symlink(root_ / "elsewhere", where_.engine_dir() / "ENGINE_COMMIT");
  EXPECT_THAT(statuses(*app), ::testing::ElementsAre("ok", "ok", "ok", "fail"));
  // Asked twice, the same answer; and the fixed Chrome path counts too.
  EXPECT_THAT(statuses(*app), ::testing::ElementsAre("ok", "ok", "ok", "fail"));
  fs::remove(root_ / "bin" / "google-chrome");
  touch(root_ / "opt" / "chrome");
  EXPECT_THAT(statuses(*app), ::testing::ElementsAre("ok", "ok", "ok", "fail"));
}

// A browser folder of the engine that is not the person's own is not used, and the engine row says why.
TEST_F(ChecklistTest, TheEngineRowSaysWhenTheBrowserFolderIsNotThePersonsOwn) {
  SetUpCheck();
  // No group is the person's private group here, so a group that can write the folder is a shared one.
  test::ScopedOwnership as_the_person;
  auto app = make_app();
  touch(where_.engine_dir() / "ENGINE_COMMIT");
  const fs::path own = where_.data_dir / "ms-playwright";
  const fs::path shared = root_ / "shared";
  const fs::path given = root_ / "given";
  for (const fs::path& folder : {own, shared / "browsers", given, root_ / "mine"})
    fs::create_directories(folder);
  fs::permissions(own, fs::perms::owner_all | fs::perms::group_all);
  fs::permissions(shared, fs::perms::all);
  const bool root = ::geteuid() == 0;  // giving a folder away needs root, as CI runs
  if (root) {
    ASSERT_EQ(::chown(given.c_str(), 65534, 65534), 0);
  }
  struct Case {
    std::optional<fs::path> named;  // PLAYWRIGHT_BROWSERS_PATH
    std::string status;
    std::string detail;
  };
  std::vector<Case> cases = {
      {std::nullopt, "fail",
       "Sorvin won't use its browser folder " + own.string() + ": other users can change it."},
      {shared / "browsers", "fail",
       "Sorvin won't use its browser folder " + (shared / "browsers").string() +
           ": other users can change the folder it is in."},
      {root_ / "mine", "ok", "Installed and ready."},
  };
  if (root) {
    cases.push_back(
        {given, "fail", "Sorvin won't use its browser folder " + given.string() + ": another user owns it."});
  }
  const auto env = where_.env;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.named ? c.named->string() : "the default folder");
    where_.env = env;
    if (c.named) where_.env.push_back("PLAYWRIGHT_BROWSERS_PATH=" + c.named->string());
    const Json rows = get_onboarding_checklist(*app, where_);
    EXPECT_EQ(rows[3]["label"], "Application engine is installed");
    EXPECT_EQ(rows[3]["status"], c.status);
    EXPECT_EQ(rows[3]["detail"], c.detail);
  }
}

}  // namespace
}  // namespace sorvin
