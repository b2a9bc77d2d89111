// The outage state: when the offline notice is raised, how it is resolved, and the clock times it shows.
#include "worker/reachability.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <vector>

#include "config/notices.hpp"
#include "loop_fixture.hpp"

namespace sorvin {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(ClockText, LocalHourWithoutLeadingZeroAndAmPm) {
  test::ScopedZone zone("America/New_York");
  struct Case {
    const char* utc;
    const char* text;
  };
  const Case cases[] = {
      {"2027-01-15T05:05:00Z", "12:05 AM"},  // midnight hour, winter (UTC-5)
      {"2027-01-15T14:09:59Z", "9:09 AM"},  {"2027-01-15T17:00:00Z", "12:00 PM"},
      {"2027-01-16T04:59:00Z", "11:59 PM"}, {"2027-07-15T17:30:00Z", "1:30 PM"},  // summer (UTC-4)
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.utc);
    EXPECT_EQ(clock_text(*parse_rfc3339(c.utc)), c.text);
  }
}

class ReachabilityTest : public test::LoopTest {
 protected:
  void report_unreachable_at(std::chrono::seconds at) {
    clock_.advance(at - (clock_.steady_now() - start_));
    mark_unreachable(*state(), clock_);
  }
  std::vector<Notice> offline_notices() {
    auto s = state();
    std::vector<Notice> out;
    for (const Notice& n : s->notices)
      if (n.kind == NoticeKind::offline) out.push_back(n);
    return out;
  }
  fs::path notices_file() const { return temp_.data_dir() / "notices.json"; }

  test::ScopedZone zone_{"UTC"};  // the fake clock starts at 08:00:00 UTC
  SteadyTime start_ = clock_.steady_now();
};

TEST_F(ReachabilityTest, TheNoticeComesWithTheFirstReportAMinuteIntoTheOutage) {
  struct Case {
    const char* name;
    std::vector<int> reports;       // seconds into the outage
    std::optional<std::size_t> at;  // the report that raises the notice
  };
  const Case cases[] = {
      {"0/20/40/61", {0, 20, 40, 61}, 3},
      {"exactly a minute", {0, 60}, 1},
      {"last report before the minute", {0, 30, 59}, std::nullopt},
      {"later reports change nothing", {0, 61, 90, 200}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(notices_file());
    make_app(true);
    start_ = clock_.steady_now();
    const SysTime began = clock_.utc_now();
    for (std::size_t i = 0; i < c.reports.size(); ++i) {
      report_unreachable_at(std::chrono::seconds{c.reports[i]});
      const bool raised = c.at && i >= *c.at;
      ASSERT_EQ(offline_notices().size(), raised ? 1u : 0u) << "after report " << i;
    }
    if (c.at) {
      const Notice n = offline_notices().front();
      // The clock time of the first report.
      EXPECT_EQ(n.title, "Can't reach Sorvin since " + clock_text(began) + ".");
      EXPECT_EQ(n.detail, "We'll keep trying. Jobs pick up again on their own.");
      EXPECT_EQ(n.severity, NoticeSeverity::info);
      EXPECT_EQ(state()->offline_notice_id, n.id);
    }
    EXPECT_EQ(logs_.count("network: can't reach Sorvin (outage started)"), 1);
    logs_.clear();
    mark_reachable(*state(), clock_);
    clock_.advance(1h);  // past the duplicate window, so the next case starts clean
  }
}

// After Ctrl+C the loops' requests are cut short: the log must not call that an outage.
TEST_F(ReachabilityTest, RequestsCutShortByTheShutdownAreNoOutage) {
  fs::remove(notices_file());
  state()->shutting_down = true;
  report_unreachable_at(0s);
  report_unreachable_at(90s);
  EXPECT_FALSE(state()->outage);
  EXPECT_EQ(logs_.count("outage started"), 0);
  EXPECT_TRUE(offline_notices().empty());
}

TEST_F(ReachabilityTest, AShortOutageEndsWithALogLineOnly) {
  fs::remove(notices_file());
  report_unreachable_at(0s);
  report_unreachable_at(30s);
  mark_reachable(*state(), clock_);
  EXPECT_TRUE(logs_.contains("network: reached Sorvin again after 30 s"));
  EXPECT_FALSE(state()->outage);
  EXPECT_FALSE(fs::exists(notices_file()));
  // A second report of reachability is nothing.
  logs_.clear();
  mark_reachable(*state(), clock_);
  EXPECT_TRUE(logs_.lines().empty());
}

TEST_F(ReachabilityTest, TheEndOfAnAnnouncedOutageRewritesItsNotice) {
  report_unreachable_at(0s);
  report_unreachable_at(61s);
  const std::string id = *state()->offline_notice_id;
  clock_.advance(120s);
  mark_reachable(*state(), clock_);
  const Notice n = offline_notices().front();
  EXPECT_EQ(n.id, id);
  EXPECT_EQ(n.title, "Couldn't reach Sorvin from 8:00 AM to 8:03 AM.");
  EXPECT_EQ(n.detail, "Jobs picked up again on their own.");
  EXPECT_EQ(n.resolved_at, clock_.utc_now());
  EXPECT_FALSE(n.read);
  EXPECT_FALSE(state()->offline_notice_id);
  EXPECT_TRUE(logs_.contains("network: reached Sorvin again after 181 s"));
  auto saved = load_notices();
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved.front().title, n.title);
  // The next outage gets a notice of its own: the resolved one does not hold it back.
  report_unreachable_at(200s);
  report_unreachable_at(260s);
  EXPECT_EQ(offline_notices().size(), 2u);
}

TEST_F(ReachabilityTest, AnOutageWhoseNoticeWasDismissedAndPrunedStillEnds) {
  report_unreachable_at(0s);
  report_unreachable_at(70s);
  {
    auto s = state();
    s->notices.front().dismissed = true;
    prune_notices(s->notices, clock_.utc_now());
    ASSERT_TRUE(s->notices.empty());
  }
  fs::remove(notices_file());
  mark_reachable(*state(), clock_);
  EXPECT_FALSE(state()->outage);
  EXPECT_FALSE(state()->offline_notice_id);
  EXPECT_TRUE(fs::exists(notices_file()));
}

TEST_F(ReachabilityTest, AnUnresolvedOutageNoticeStillShownIsAdoptedNotDoubled) {
  // An outage noticed, then the process lost track of it (e.g. the mark was cleared by a restart).
  report_unreachable_at(0s);
  report_unreachable_at(61s);
  state()->offline_notice_id.reset();
  report_unreachable_at(100s);
  EXPECT_EQ(offline_notices().size(), 1u);
  EXPECT_EQ(state()->offline_notice_id, offline_notices().front().id);
}

}  // namespace
}  // namespace sorvin
