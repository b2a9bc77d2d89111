// held_picks.json (keyed by hold id) and resumes.json.
#include "hold_cache/held_picks.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/file_io.hpp"
#include "support/log_capture.hpp"
#include "support/temp_data_dir.hpp"

namespace sorvin {
namespace {

namespace fs = std::filesystem;

// Fills the id and the job and leaves the other members at their defaults; company is a parameter
// so that two picks with one id can be told apart.
PullPick make_pick(std::string id, std::string company = "Acme") {
  PullPick p;
  p.pick_id = std::move(id);
  p.job = PullJob{std::move(company), "Engineer", "https://acme.example/j", "workday"};
  return p;
}

// A file that cannot be read gives a text no expectation uses, so the comparison fails and shows
// why.
std::string slurp(const fs::path& path) {
  auto text = read_file(path);
  return text ? *text : std::string("<missing>");
}

// Replaces what was there and makes missing folders. Binary mode keeps bytes as given, and the
// temporary stream closes at the end of the statement, so the file is complete on return.
void spit(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

class HeldPicksTest : public test::DataDirTest {};

TEST_F(HeldPicksTest, StoredFormIsExactAndReadsBack) {
  PullPick p = make_pick("p1");
  p.approved_texts = {"a"};
  p.link_bank = {"https://l"};
  // Given out of order on purpose: identity is stored sorted by byte, capitals first (Alpha,
  // alpha, zeta), while bank_by_key keeps the order given (k2, k1).
  p.identity = {{"zeta", "z"}, {"Alpha", "A"}, {"alpha", "a"}};
  p.bank_by_key = {{"k2", "v2"}, {"k1", "v1"}};
  p.record_version = -1;
  p.resume_renditions = {ResumeRendition{"r1", "CV.pdf", 3, "ab", "pdf", true, "local"}};
  p.auto_mode = true;
  p.mode = "handoff";
  remember_held_pick("h1", p);

  // Compared as raw text, since a parsed comparison would miss a change in member order or
  // spacing.
  EXPECT_EQ(
      slurp(temp_.data_dir() / "held_picks.json"),
      R"({"h1":{"pick":{"pick_id":"p1","job":{"company":"Acme","title":"Engineer",)"
      R"("url":"https://acme.example/j","ats":"workday"},"approved_texts":["a"],"link_bank":["https://l"],)"
      R"("identity":{"Alpha":"A","alpha":"a","zeta":"z"},"bank_by_key":{"k2":"v2","k1":"v1"},)"
      R"("record_version":-1,"resume_renditions":[{"id":"r1","name":"CV.pdf","version":3,"sha256":"ab",)"
      R"("format":"pdf","on_this_device":true,"sync_state":"local"}],"auto_mode":true,"mode":"handoff"}}})");

  HeldPickCache cache = load_held_picks(held_picks_path());
  ASSERT_EQ(cache.size(), 1u);
  PullPick expected = p;
  // The panel-only members of a resume are written, never read back.
  expected.resume_renditions[0].on_this_device = false;
  expected.resume_renditions[0].sync_state = "";
  EXPECT_EQ(cache.at("h1").pick, expected);
}

TEST_F(HeldPicksTest, RememberAndForgetByHoldId) {
  remember_held_pick("h1", make_pick("p1"));
  remember_held_pick("h2", make_pick("p2"));
  EXPECT_EQ(load_held_picks(held_picks_path()).size(), 2u);

  forget_held_pick("h1");
  HeldPickCache cache = load_held_picks(held_picks_path());
  ASSERT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.at("h2").pick.pick_id, "p2");

  // An absent hold leaves the file untouched, byte for byte.
  const std::string before = slurp(held_picks_path());
  // The time is compared as well as the bytes, because a rewrite with the same content would pass
  // a check of the bytes alone.
  const auto mtime = fs::last_write_time(held_picks_path());
  forget_held_pick("h3");
  EXPECT_EQ(slurp(held_picks_path()), before);
  EXPECT_EQ(fs::last_write_time(held_picks_path()), mtime);

  // Remembering a hold again keeps only the second pick.
  remember_held_pick("h2", make_pick("p2", "Other"));
  EXPECT_EQ(load_held_picks(held_picks_path()).at("h2").pick.job.company, "Other");

  forget_held_pick("h2");
  // Forgetting the last hold leaves an empty object, not a missing file.
  EXPECT_EQ(slurp(held_picks_path()), "{}");
}

// A missing file is a normal start: loading gives an empty cache, and forgetting has nothing to
// write.
TEST_F(HeldPicksTest, NoFileMeansEmptyAndForgetCreatesNothing) {
  EXPECT_TRUE(load_held_picks(held_picks_path()).empty());
  forget_held_pick("h1");
  EXPECT_FALSE(fs::exists(held_picks_path()));
}

TEST_F(HeldPicksTest, DamagedFilesReadAsEmpty) {
  // The smallest pick these tests expect to be read: the id and the four members of the job, all
  // else absent.
  const std::string good_pick = R"({"pick_id":"p","job":{"company":"c","title":"t","url":"u","ats":"a"}})";
  for (const std::string& text : std::vector<std::string>{
           std::string(R"({"h1":{"other":1}})"),                                // no pick
           R"({"h1":{"pick":)" + good_pick + R"(,"pick":)" + good_pick + "}}",  // member twice
           R"({"h1":{"pick":{"pick_id":"p"}}})",                                // a malformed pick
           std::string("[]"),
           std::string(""),
           std::string("{"),
       }) {
    spit(held_picks_path(), text);
    EXPECT_TRUE(load_held_picks(held_picks_path()).empty()) << text;
  }

  // Text after the end costs no hold: it is set aside by itself.
  spit(held_picks_path(), R"({"h1":{"pick":)" + good_pick + "}} x");
  EXPECT_EQ(load_held_picks(held_picks_path()).size(), 1u);

  // Unknown members are skipped and a hold id given twice keeps the later entry.
  spit(held_picks_path(), R"({"h1":{"pick":)" + good_pick + R"(,"extra":[1]},"h1":{"pick":{"pick_id":"q",)" +
                              R"("job":{"company":"c","title":"t","url":"u","ats":"a"}}}})");
  HeldPickCache cache = load_held_picks(held_picks_path());
  ASSERT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.at("h1").pick.pick_id, "q");
}

// Remembering rewrites the whole file, so text that cannot be parsed must be moved out of the way
// first or it would be lost. The new file then holds h9 alone.
TEST_F(HeldPicksTest, DamagedFileIsMovedAsideBeforeTheFirstRewrite) {
  test::LogCapture logs;
  spit(held_picks_path(), "{not json");
  remember_held_pick("h9", make_pick("p9"));
  EXPECT_EQ(load_held_picks(held_picks_path()).size(), 1u);
  int aside = 0;
  for (const auto& e : fs::directory_iterator(held_picks_path().parent_path())) {
    if (e.path().filename().string().starts_with("held_picks.json.bad-")) ++aside;
  }
  EXPECT_EQ(aside, 1);
}

// Damage to one hold, down to a byte, is said in the log and set aside at once by itself; the other holds are
// adopted as before. What cannot be used at all is said and moved aside whole at once.
TEST_F(HeldPicksTest, DamageIsSaidAndSetAsideAtOnceAndCostsNoOtherHold) {
  const std::string good =
      R"({"pick":{"pick_id":"p","job":{"company":"c","title":"t","url":"u","ats":"a"}}})";
  // The byte 0xff occurs nowhere in valid UTF-8. It is joined on as an ordinary literal because a
  // raw string would keep the escape as four characters.
  const std::string bad_byte = R"("h2":{"pick":{"pick_id":"p2","job":{"company":"caf)" + std::string("\xff") +
                               R"(","title":"t","url":"u","ats":"a"}}})";
  // The 200 brackets are all closed and sit in an unknown member, which would otherwise be
  // skipped, so depth is the one thing wrong with this entry.
  const std::string too_deep = R"("h2":{"pick":{"pick_id":"p2","x":)" + std::string(200, '[') +
                               std::string(200, ']') +
                               R"(,"job":{"company":"c","title":"t","url":"u","ats":"a"}}})";
  // Ends in the middle of a member name. It has to come last in its file, after h1 and h3, because
  // nothing can follow a text that breaks off.
  const std::string cut = R"("h2":{"pick":{"pick_id":"p2","job":{"comp)";
  // One kind of damage with its expected outcome. The damage is made by a function, not up front,
  // because the loop empties the data directory before each case.
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string set_aside;  // B's bytes in the side file; empty when the whole file goes aside
    std::size_t holds;
    const char* warning;
  };
  // Entries are counted from 1 in the warning, so the damaged h2 between h1 and h3 is "entry 2".
  // The first three cases keep both good holds; the last three lose the whole file and keep none.
  const std::vector<Case> cases = {
      {"a byte that is not UTF-8",
       [&] { spit(held_picks_path(), "{\"h1\":" + good + "," + bad_byte + ",\"h3\":" + good + "}"); },
       bad_byte, 2, "entry 2 (hold h2, pick p2) could not be read as held picks"},
      {"nested too deep",
       [&] { spit(held_picks_path(), "{\"h1\":" + good + "," + too_deep + ",\"h3\":" + good + "}"); },
       too_deep, 2, "nesting deeper than"},
      {"cut short", [&] { spit(held_picks_path(), "{\"h1\":" + good + ",\"h3\":" + good + "," + cut); }, cut,
       2, "cut short"},
      {"a folder", [] { fs::create_directories(held_picks_path() / "x"); }, "", 0, "Is a directory"},
      {"a symbolic link to another file",
       [&] {
         spit(held_picks_path().parent_path() / "other.json", "{\"h9\":" + good + "}");
         fs::create_symlink(held_picks_path().parent_path() / "other.json", held_picks_path());
       },
       "", 0, "a symbolic link"},
      {"an empty file", [] { spit(held_picks_path(), ""); }, "", 0, "an empty file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Side files of the previous case would otherwise be counted again below.
    fs::remove_all(temp_.data_dir());
    c.make();
    test::LogCapture logs;
    const HeldPickCache cache = load_held_picks(held_picks_path());
    EXPECT_EQ(cache.size(), c.holds);
    // The count is either 2 or 0, so any hold at all means that both h1 and h3 must be there.
    EXPECT_EQ(cache.contains("h1"), c.holds > 0);
    EXPECT_EQ(cache.contains("h3"), c.holds > 0);
    EXPECT_TRUE(logs.contains(c.warning));
    EXPECT_TRUE(logs.contains("held_picks.json"));
    std::vector<fs::path> sides;
    std::vector<fs::path> whole;
    for (const auto& e : fs::directory_iterator(held_picks_path().parent_path())) {
      const std::string name = e.path().filename().string();
      // The longer prefix is tested first, since a name with "bad-entries-" also starts with
      // "bad-" and would be taken for a whole file moved aside.
      if (name.starts_with("held_picks.json.bad-entries-")) {
        sides.push_back(e.path());
      } else if (name.starts_with("held_picks.json.bad-")) {
        whole.push_back(e.path());
      }
    }
    if (!c.set_aside.empty()) {
      ASSERT_EQ(sides.size(), 1u);
      // The side file holds the entry's bytes exactly as they stood, invalid byte included,
      // followed by a newline.
      EXPECT_EQ(slurp(sides[0]), c.set_aside + "\n");
      EXPECT_TRUE(whole.empty());
      // Loading also rewrites the main file: the damaged entry goes together with its comma, and
      // the good ones keep their bytes and order.
      EXPECT_EQ(slurp(held_picks_path()), "{\"h1\":" + good + ",\"h3\":" + good + "}");
    } else {
      EXPECT_TRUE(sides.empty());
      EXPECT_EQ(whole.size(), 1u);
      // symlink_status looks at the name itself. A plain exists() follows links and would miss a
      // dangling link still in place.
      EXPECT_FALSE(fs::exists(fs::symlink_status(held_picks_path())));
    }
    logs.clear();
    // The first load repaired or removed the file, so a second finds the same holds and has
    // nothing to warn about.
    EXPECT_EQ(load_held_picks(held_picks_path()).size(), c.holds);
    EXPECT_TRUE(logs.lines().empty()) << "said once";
  }
}

// Each remember reads the file, adds an entry and writes it back; two that overlapped would drop
// one of the entries. All 40 must survive.
TEST_F(HeldPicksTest, ConcurrentRemembersLoseNoEntry) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([i] {
      // The ids cannot collide: j stays below 10, so thread 0 writes h0 to h4 and thread 7 writes
      // h70 to h74.
      for (int j = 0; j < 5; ++j) remember_held_pick("h" + std::to_string(i * 10 + j), make_pick("p"));
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(load_held_picks(held_picks_path()).size(), 40u);
}

// remember_held_pick returns normally when it cannot store the pick; the failure shows as a single
// warning.
TEST_F(HeldPicksTest, WriteFailureIsLoggedAndLeavesNoFile) {
  test::LogCapture logs;
  // A regular file where the data directory should be: the folder cannot be made.
  fs::create_directories(temp_.data_dir().parent_path());
  spit(temp_.data_dir(), "x");
  remember_held_pick("h1", make_pick("p1"));
  EXPECT_EQ(logs.count("could not create "), 1);
  EXPECT_EQ(logs.records_at(log::Level::Warn, kHoldCacheLogTarget).size(), 1u);
}

TEST_F(HeldPicksTest, ResumeKitFile) {
  // Needed here because save_resume_kit does not make the folder itself.
  fs::create_directories(temp_.data_dir());
  // An empty list is still written, as an empty array.
  save_resume_kit({});
  EXPECT_EQ(slurp(resume_kit_path()), "[]");

  save_resume_kit({ResumeRendition{"r1", "CV.pdf", -1, "ab", "pdf", true, "local"},
                   ResumeRendition{"r2", "Old.docx", 2, "cd", "docx", false, "no_bytes"}});
  EXPECT_EQ(slurp(resume_kit_path()),
            R"([{"id":"r1","name":"CV.pdf","version":-1,"sha256":"ab","format":"pdf","on_this_device":true,)"
            R"("sync_state":"local"},{"id":"r2","name":"Old.docx","version":2,"sha256":"cd","format":"docx",)"
            R"("on_this_device":false,"sync_state":"no_bytes"}])");

  const std::vector<ResumeRendition> loaded = load_resume_kit();
  ASSERT_EQ(loaded.size(), 2u);
  // The device flag and the sync state come back at their defaults although the file holds true
  // and "local"; the version -1 survives.
  EXPECT_EQ(loaded[0], (ResumeRendition{"r1", "CV.pdf", -1, "ab", "pdf", false, ""}));

  // This entry lacks version and format, and the list then reads as empty.
  spit(resume_kit_path(), R"([{"id":"r1","name":"n","sha256":"s"}])");
  EXPECT_TRUE(load_resume_kit().empty());
}

TEST_F(HeldPicksTest, ResumeKitWriteFailureIsLogged) {
  test::LogCapture logs;
  // The folder is not created for resumes.json: without it the write fails with a warning.
  save_resume_kit({});
  EXPECT_EQ(logs.count("could not persist the resume kit list: "), 1);
  EXPECT_FALSE(fs::exists(resume_kit_path()));
}

}  // namespace
}  // namespace sorvin
