// The record of submitted picks: what it keeps (30 days, and the last 2,000 whatever their age), and that a
// damaged entry costs only itself.
#include "worker/submitted_picks.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "common/json.hpp"
#include "support/log_capture.hpp"
#include "support/temp_data_dir.hpp"

namespace sorvin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The tests write the record file directly, then add or load picks through the real functions and
// check which entries survive. Ages are counted back from this fixed instant, which is also passed
// in as the current time, so the real clock has no say in the result.
const SysTime kRecordNow = SysTime{} + std::chrono::seconds{1'800'000'000};

std::int64_t days_ago(int days) {
  return unix_seconds(kRecordNow - std::chrono::hours(24 * days));
}

// Despite its name, `ages` holds times in Unix seconds, written unchanged as "at". The index makes
// each pick id distinct, so no entry replaces another.
void write_record(const std::vector<std::int64_t>& ages) {
  Json list = Json::array();
  for (std::size_t i = 0; i < ages.size(); ++i) {
    list.push_back({{"pick_id", "old-" + std::to_string(i)},
                    {"company", "Acme"},
                    {"receipt_id", nullptr},
                    {"at", ages[i]}});
  }
  std::ofstream(submitted_picks_path()) << dump_json(list);
}

class SubmittedPicks : public ::testing::Test {
 protected:
  // The data folder must exist first, because an output stream does not create it and would fail
  // without an error.
  void SetUp() override { fs::create_directories(temp_.data_dir()); }
  test::TempDataDir temp_;
  test::LogCapture logs_;
};

TEST_F(SubmittedPicks, AnEntryStaysThirtyDaysAndTheLastTwoThousandStayWhateverTheirAge) {
  struct Case {
    const char* name;
    std::size_t old_ones;     // 40 days old
    std::size_t recent_ones;  // a day old
    std::size_t kept;         // after one more is added
  };
  // With the floor at 2,000, the second case makes 2,000 + 1 entries and drops one old one. The
  // third makes 5 + 2,010 + 1 = 2,016; the five old ones are past both the 30 days and the last
  // 2,000, which leaves 2,011.
  const Case cases[] = {
      {"fewer than the floor: old ones stay", 10, 0, 11},
      {"at the floor: the oldest goes for the new one", kSubmittedPicksKeptAtLeast, 0,
       kSubmittedPicksKeptAtLeast},
      {"recent ones stay past the floor", 5, kSubmittedPicksKeptAtLeast + 10,
       kSubmittedPicksKeptAtLeast + 11},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::int64_t> ages(c.old_ones, days_ago(40));
    // Recent entries go after the old ones, so the file runs from oldest to newest.
    ages.insert(ages.end(), c.recent_ones, days_ago(1));
    write_record(ages);
    ASSERT_TRUE(
        remember_submitted_pick(SubmittedPick{"p-new", "Bolt", "r-1", unix_seconds(kRecordNow)}, kRecordNow));
    const auto all = load_submitted_picks();
    EXPECT_EQ(all.size(), c.kept);
    EXPECT_EQ(submitted_pick("p-new"), (SubmittedPick{"p-new", "Bolt", "r-1", unix_seconds(kRecordNow)}));
  }
}

TEST_F(SubmittedPicks, ADamagedEntryCostsOnlyItself) {
  // The middle entry has a number for its id and no company. The last one's null receipt is valid
  // and must load as no value.
  std::ofstream(submitted_picks_path())
      << R"([{"pick_id":"p1","company":"Acme","receipt_id":"r1","at":1},{"pick_id":5,"at":2},)"
      << R"({"pick_id":"p3","company":"Bolt","receipt_id":null,"at":3}])";
  const auto all = load_submitted_picks();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all.at("p1").receipt_id, std::optional<std::string>("r1"));
  EXPECT_FALSE(all.at("p3").receipt_id.has_value());
  // The rejected entry is kept in a file of its own beside the record; only the start of that
  // file's name is checked.
  bool set_aside = false;
  for (const auto& e : fs::directory_iterator(temp_.data_dir()))
    set_aside |= e.path().filename().string().starts_with("submitted_picks.json.bad-entries-");
  EXPECT_TRUE(set_aside);
  // The first load has already repaired the file, so a second one finds the same two picks.
  EXPECT_EQ(load_submitted_picks().size(), 2u) << "the file was rewritten with the entries that read";
}

}  // namespace
}  // namespace sorvin
