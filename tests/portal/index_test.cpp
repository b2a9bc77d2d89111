// Reading the job-site index: every row or none.
#include "portal/index.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "portal/host_maps.hpp"
#include "portal/rows_changed.hpp"
#include "portal/signing_in_hosts.hpp"
#include "sidecar/run_outcome.hpp"
#include "support/log_capture.hpp"
#include "support/temp_data_dir.hpp"

namespace sorvin {
namespace {

// A complete row with all six members. The parser and loading tests wrap it in brackets, so when a
// text built on it is refused, the cause is what the case added around it.
const char* kRow = R"({"host":"acme.wd1.example","username":"me@x","status":"failed","reason":"locked",)"
                   R"("source":"phone","updated_at":"2026-03-01T09:30:00Z"})";

TEST(PortalIndex, ReadsEveryRow) {
  // The second row has a null reason and a member the index does not know, holding a nested
  // object. Null reads as no reason, and the unknown member is skipped without costing the row.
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
  // The first text, a plain empty array, is valid and simply has no rows. It gives the same result
  // as the refused ones, so a caller cannot tell the two apart from the returned list. The last
  // text puts a good row before a null, which shows that rows already read are dropped too.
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
  // No index file exists yet, and that reads as an empty list, not as an error.
  EXPECT_TRUE(load_portal_index().empty());
  std::filesystem::create_directories(temp.data_dir());
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the load below opens the file.
  std::ofstream(temp.data_dir() / "portals.json") << "[" << kRow << "]";
  EXPECT_EQ(load_portal_index().size(), 1u);
  // These words are the file format: the parser has to accept the same spelling that the writer
  // puts out, so changing one here means old files stop reading.
  EXPECT_EQ(portal_status_word(PortalStatus::SigningIn), "signing_in");
  EXPECT_EQ(portal_fail_reason_word(PortalFailReason::WrongPassword), "wrong_password");
  EXPECT_EQ(portal_source_word(PortalSource::Web), "web");
}

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::StartsWith;

// Both hosts are in lower case, the form that rows and map keys hold. The outcome table passes a
// link in mixed case and still expects this spelling.
const std::string kHostA = "alpha.wd1.myworkdayjobs.com";
const std::string kHostB = "beta.wd5.myworkdayjobs.com";

// The fixed time equals the start of the fixture's clock. A row stamped after the clock has been
// advanced therefore differs from this one, while an untouched row compares equal.
PortalRow row_of(const std::string& host, const std::string& user, PortalStatus status = PortalStatus::Never,
                 std::optional<PortalFailReason> reason = std::nullopt) {
  return PortalRow{host, user, status, reason, PortalSource::Panel, "2026-03-01T09:30:00Z"};
}

// Gives each test its own data directory, with raw access to the index file beside the library
// calls, so that tests can check exact bytes as well as parsed rows.
class PortalIndexFiles : public test::DataDirTest {
 protected:
  // The folder is created first because an output stream does not create missing folders and would
  // drop the text without a word.
  void write_raw(const std::string& text) {
    fs::create_directories(temp_.data_dir());
    std::ofstream(portal_index_path(), std::ios::binary) << text;
  }
  // A missing file gives an empty string, the same as an empty file, so tests that care about
  // existence ask the file system instead.
  std::string read_raw(const fs::path& path) const {
    std::ifstream in(path, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
  }
  std::string read_raw() const { return read_raw(portal_index_path()); }
  // Collects the copies put aside under a name that starts with "portals.json.bad-". Directory
  // order is unspecified, so callers check the count before they take an element. The early return
  // is needed because iterating over a missing folder throws.
  std::vector<fs::path> set_aside() const {
    std::vector<fs::path> out;
    if (!fs::exists(temp_.data_dir())) return out;
    for (const auto& entry : fs::directory_iterator(temp_.data_dir())) {
      if (entry.path().filename().string().starts_with("portals.json.bad-")) out.push_back(entry.path());
    }
    return out;
  }
  // A folder where the temporary file should go makes every save fail.
  void block_saves() {
    // The name has to match the temporary name that the save uses, process id included; otherwise
    // saves would go through and the failure tests would not test a failure.
    fs::create_directories(temp_.data_dir() / ("portals.json." + std::to_string(::getpid()) + ".tmp"));
  }

  // Capturing starts with the fixture, so the tests that expect exactly one warning also count
  // anything logged during their own setup.
  test::LogCapture logs;
  FakeClock clock{SysTime{std::chrono::seconds{1'772'357'400}}};  // 2026-03-01T09:30:00Z
};

TEST_F(PortalIndexFiles, WritesCompactRowsAndReadsThemBack) {
  // No rows still makes a file, holding an empty array.
  ASSERT_TRUE(save_portal_index({}));
  EXPECT_EQ(read_raw(), "[]");
  // One row with a reason and one without: the expected bytes below show that an absent reason is
  // left out of the object, not written as null.
  const std::vector<PortalRow> rows = {
      row_of(kHostA, "me@x", PortalStatus::Failed, PortalFailReason::Captcha),
      PortalRow{kHostB, "you", PortalStatus::Ok, std::nullopt, PortalSource::Web, "2026-03-02T00:00:00Z"},
  };
  ASSERT_TRUE(save_portal_index(rows));
  EXPECT_EQ(
      read_raw(),
      R"([{"host":"alpha.wd1.myworkdayjobs.com","username":"me@x","status":"failed","reason":"captcha",)"
      R"("source":"panel","updated_at":"2026-03-01T09:30:00Z"},)"
      R"({"host":"beta.wd5.myworkdayjobs.com","username":"you","status":"ok","source":"web",)"
      R"("updated_at":"2026-03-02T00:00:00Z"}])");
  EXPECT_EQ(load_portal_index(), rows);
  // The temporary file must be gone after a good save. This is the same path that block_saves
  // occupies.
  EXPECT_FALSE(fs::exists(temp_.data_dir() / ("portals.json." + std::to_string(::getpid()) + ".tmp")));
}

TEST_F(PortalIndexFiles, UpsertKeepsThePlaceAndDropsWhatItDoesNotKnow) {
  // The old file holds an unknown member and a null reason. Both vanish on the first rewrite,
  // because the rows are parsed and then written again from their known members.
  write_raw(
      R"([{"host":"alpha.wd1.myworkdayjobs.com","username":"old","status":"failed","reason":"locked",)"
      R"("source":"phone","updated_at":"2026-01-01T00:00:00Z","extra":1},)"
      R"({"host":"beta.wd5.myworkdayjobs.com","username":"b","status":"ok","reason":null,"source":"web",)"
      R"("updated_at":"2026-01-01T00:00:00Z"}])");
  // The host already has a row, so that row is replaced whole at its old position: "failed" with
  // "locked" becomes "never" with no reason at all.
  ASSERT_TRUE(persist_portal_row(kHostA, row_of(kHostA, "new")));
  // This host has no row yet, so its row goes to the end, after beta.
  ASSERT_TRUE(persist_portal_row("gamma.wd2.myworkdayjobs.com", row_of("gamma.wd2.myworkdayjobs.com", "c")));
  EXPECT_EQ(read_raw(),
            R"([{"host":"alpha.wd1.myworkdayjobs.com","username":"new","status":"never","source":"panel",)"
            R"("updated_at":"2026-03-01T09:30:00Z"},)"
            R"({"host":"beta.wd5.myworkdayjobs.com","username":"b","status":"ok","source":"web",)"
            R"("updated_at":"2026-01-01T00:00:00Z"},)"
            R"({"host":"gamma.wd2.myworkdayjobs.com","username":"c","status":"never","source":"panel",)"
            R"("updated_at":"2026-03-01T09:30:00Z"}])");
}

TEST_F(PortalIndexFiles, AFileTheReaderRefusesIsMovedAsideBeforeItIsReplaced) {
  // Two ways to be refused: text that breaks off in the middle, and well-formed JSON with a status
  // word the reader does not know. Both must survive as a copy.
  for (const std::string& broken :
       {std::string("[{\"host\":"), std::string(R"([{"host":"h","username":"u","status":"newer_word",)"
                                                R"("source":"web","updated_at":"t"}])")}) {
    // Clears the copy of the previous pass, so that the count of one below is about this pass
    // alone.
    for (const auto& path : set_aside()) fs::remove(path);
    write_raw(broken);
    ASSERT_TRUE(persist_portal_row(kHostA, row_of(kHostA, "me")));
    const auto aside = set_aside();
    ASSERT_EQ(aside.size(), 1u) << broken;
    // The copy keeps the refused text byte for byte. The new index holds just the new row, since
    // nothing could be taken over from the old one.
    EXPECT_EQ(read_raw(aside[0]), broken);
    EXPECT_EQ(load_portal_index(), std::vector<PortalRow>{row_of(kHostA, "me")});
  }
}

TEST_F(PortalIndexFiles, AFailedSaveIsLoggedAndReturnedAndLeavesTheFile) {
  // A good save comes before the block, so there is a file whose bytes can be compared afterwards.
  ASSERT_TRUE(save_portal_index({row_of(kHostA, "me")}));
  const std::string before = read_raw();
  block_saves();
  auto saved = persist_portal_row(kHostB, row_of(kHostB, "you"));
  EXPECT_FALSE(saved);
  EXPECT_EQ(read_raw(), before);
  const auto warns = logs.records_at(log::Level::Warn, "sorvin_worker_lib::portal");
  // The failure is both returned and logged, and logged once, not by each layer it passes through.
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_THAT(warns[0].message, StartsWith("could not persist the job site index: "));
}

// Sets the job-site part of a run's outcome and leaves the rest at its defaults; nullopt is a run
// that reported no such status.
RunOutcome outcome_with(std::optional<SidecarPortalStatus> status) {
  RunOutcome outcome;
  outcome.portal_status = std::move(status);
  return outcome;
}

TEST_F(PortalIndexFiles, SignInOutcomeTable) {
  // The last member tells whether kHostA's entry in the walls map must be gone after the outcome
  // is recorded.
  struct Case {
    SidecarPortalOutcome outcome;
    PortalStatus status;
    std::optional<PortalFailReason> reason;
    bool wall_removed;
  };
  // Both signed-in outcomes give Ok, no reason, and remove the entry. The other outcomes each give
  // Failed with their own reason and leave the entry in place.
  const std::vector<Case> cases = {
      {SidecarPortalOutcome::signed_in, PortalStatus::Ok, std::nullopt, true},
      {SidecarPortalOutcome::already_signed_in, PortalStatus::Ok, std::nullopt, true},
      {SidecarPortalOutcome::wrong_password, PortalStatus::Failed, PortalFailReason::WrongPassword, false},
      {SidecarPortalOutcome::no_account, PortalStatus::Failed, PortalFailReason::NoAccount, false},
      {SidecarPortalOutcome::locked, PortalStatus::Failed, PortalFailReason::Locked, false},
      {SidecarPortalOutcome::captcha, PortalStatus::Failed, PortalFailReason::Captcha, false},
      {SidecarPortalOutcome::unknown, PortalStatus::Failed, PortalFailReason::Unknown, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(portal_outcome_name(c.outcome)));
    // Each pass starts from the same rows. kHostA is second, so the row has to be found by host
    // and not by position, and it starts as Failed and Locked, so an Ok outcome must also clear
    // the old reason.
    ASSERT_TRUE(save_portal_index(
        {row_of(kHostB, "b"), row_of(kHostA, "a", PortalStatus::Failed, PortalFailReason::Locked)}));
    ASSERT_TRUE(save_int_map(kLockboxWallsFile, {{kHostA, 1}, {kHostB, 2}}));
    // Moves the time on by more than a minute, giving 09:31:01 in the first pass and 09:32:02 in
    // the second. In the "locked" case the status and reason stay equal, so the new time is what
    // shows the write.
    clock.advance(std::chrono::seconds{61});
    // The link has capitals and a path, and must still come down to the lower-case host of the
    // row.
    record_portal_status("https://Alpha.WD1.myworkdayjobs.com/en-US/job/42",
                         outcome_with({{kHostA, c.outcome}}), clock);
    const auto rows = load_portal_index();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0], row_of(kHostB, "b"));
    EXPECT_EQ(rows[1].status, c.status);
    EXPECT_EQ(rows[1].reason, c.reason);
    EXPECT_EQ(rows[1].updated_at, portal_time_text(clock.utc_now()));
    EXPECT_EQ(load_int_map(kLockboxWallsFile).contains(kHostA), !c.wall_removed);
    EXPECT_TRUE(load_int_map(kLockboxWallsFile).contains(kHostB));
  }
  // Fractions are cut off, not rounded: 999 ms past 09:30:00 is still written as 09:30:00.
  EXPECT_EQ(portal_time_text(SysTime{std::chrono::milliseconds{1'772'357'400'999}}), "2026-03-01T09:30:00Z");
}

TEST_F(PortalIndexFiles, OutcomesThatRecordNothing) {
  struct Case {
    std::string name;
    std::string link;
    std::optional<SidecarPortalStatus> status;
    bool wall_removed;
  };
  // The host in the link is brought to lower case, but the host the engine reports has to match it
  // exactly, so the one in capitals records nothing. In the last two cases there is no row to
  // change, yet a sign-in still removes the host's walls entry.
  const std::vector<Case> cases = {
      {"no portal status", "https://" + kHostA, std::nullopt, false},
      {"link not a job site", "https://example.com/job",
       SidecarPortalStatus{kHostA, SidecarPortalOutcome::locked}, false},
      {"engine reported another host", "https://" + kHostA,
       SidecarPortalStatus{kHostB, SidecarPortalOutcome::signed_in}, false},
      {"engine reported the host in capitals", "https://" + kHostA,
       SidecarPortalStatus{"ALPHA.wd1.myworkdayjobs.com", SidecarPortalOutcome::signed_in}, false},
      {"host without a row, locked", "https://gamma.wd2.myworkdayjobs.com",
       SidecarPortalStatus{"gamma.wd2.myworkdayjobs.com", SidecarPortalOutcome::locked}, false},
      {"host without a row, signed in", "https://gamma.wd2.myworkdayjobs.com",
       SidecarPortalStatus{"gamma.wd2.myworkdayjobs.com", SidecarPortalOutcome::signed_in}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(save_portal_index({row_of(kHostA, "a")}));
    const auto before = fs::last_write_time(portal_index_path());
    const std::string text = read_raw();
    // The map holds this one host, so an empty map afterwards means that its entry was removed.
    ASSERT_TRUE(save_int_map(kLockboxWallsFile, {{"gamma.wd2.myworkdayjobs.com", 1}}));
    // Make sure a rewrite would show in the modification time.
    fs::last_write_time(portal_index_path(), before - std::chrono::hours(1));
    record_portal_status(c.link, outcome_with(c.status), clock);
    EXPECT_EQ(read_raw(), text);
    // Equal bytes alone would not rule out a rewrite with the same content; the file time, set
    // back by an hour, would have jumped forward.
    EXPECT_EQ(fs::last_write_time(portal_index_path()), before - std::chrono::hours(1));
    EXPECT_EQ(load_int_map(kLockboxWallsFile).empty(), c.wall_removed);
  }
}

TEST_F(PortalIndexFiles, AnOutcomeNeverWipesAnIndexTheReaderRefuses) {
  // The word "paused" makes the reader refuse the whole file, so kHostA counts as having no row,
  // although the text names it.
  const std::string broken = R"([{"host":"alpha.wd1.myworkdayjobs.com","username":"a","status":"paused",)"
                             R"("source":"panel","updated_at":"t"}])";
  write_raw(broken);
  record_portal_status("https://" + kHostA, outcome_with({{kHostA, SidecarPortalOutcome::signed_in}}), clock);
  // Unlike persist_portal_row, which moves a refused file aside and writes a new one, recording an
  // outcome leaves the file where it is and makes no copy.
  EXPECT_EQ(read_raw(), broken);
  EXPECT_TRUE(set_aside().empty());
}

TEST_F(PortalIndexFiles, AFailedOutcomeSaveIsLogged) {
  ASSERT_TRUE(save_portal_index({row_of(kHostA, "a")}));
  block_saves();
  record_portal_status("https://" + kHostA, outcome_with({{kHostA, SidecarPortalOutcome::locked}}), clock);
  // The row keeps its old status. The call hands nothing back to check, so the failure shows in
  // the warning below.
  EXPECT_EQ(load_portal_index(), std::vector<PortalRow>{row_of(kHostA, "a")});
  const auto warns = logs.records_at(log::Level::Warn, "sorvin_worker_lib::portal");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_THAT(warns[0].message, StartsWith("could not persist the job site index: "));
}

// What the page is told: the rows may read differently after a written index or a sign-in begun or ended,
// and only then, for as long as the listener lives.
TEST_F(PortalIndexFiles, TheListenerHearsEachChangeOfTheRowsAndNothingElse) {
  // The counters are declared before the listeners that hold references to them, so they outlive
  // them when the test ends.
  int heard = 0;
  // An optional lets the test end this listener early, while a newer one is in place.
  std::optional<PortalRowsListening> listening;
  listening.emplace([&heard] { ++heard; });
  ASSERT_TRUE(persist_portal_row(kHostA, row_of(kHostA, "me")));
  EXPECT_EQ(heard, 1);
  record_portal_status("https://" + kHostA, outcome_with({{kHostA, SidecarPortalOutcome::locked}}), clock);
  EXPECT_EQ(heard, 2);
  // A site with no row: nothing written, nothing to tell.
  record_portal_status("https://" + kHostB, outcome_with({{kHostB, SidecarPortalOutcome::locked}}), clock);
  EXPECT_EQ(heard, 2);

  // The add brings the count to 3 and the first remove to 4; the second remove finds nothing to
  // take away and tells nobody.
  signing_in_hosts().add(kHostA);
  signing_in_hosts().remove(kHostA);
  signing_in_hosts().remove(kHostA);  // no mark of its own left: the rows read as before
  EXPECT_EQ(heard, 4);

  block_saves();
  EXPECT_FALSE(persist_portal_row(kHostB, row_of(kHostB, "you")));
  EXPECT_EQ(heard, 4) << "a save that failed changed nothing";

  // A newer listener replaces it; the older one's end leaves the newer one listening.
  int newer = 0;
  PortalRowsListening replacing([&newer] { ++newer; });
  // Ending the older listener must not unregister the newer one. The add and the remove that
  // follow reach the newer listener twice, and the older count stays at 4.
  listening.reset();
  signing_in_hosts().add(kHostB);
  signing_in_hosts().remove(kHostB);
  EXPECT_EQ(heard, 4);
  EXPECT_EQ(newer, 2);
}

}  // namespace
}  // namespace sorvin
