// The activity rows: the local time text under set zones, the two lists and their caps.
#include "worker/activity.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <set>

#include "api/http.hpp"
#include "support/scoped_env.hpp"

namespace sorvin {
namespace {

using namespace std::chrono;

// The fields are taken as UTC: sys_days counts days from the Unix epoch without a zone, so the
// result is the same instant whatever TZ a test has set.
SysTime utc(int y, unsigned mo, unsigned d, int h, int mi, int s = 0) {
  const sys_days date{year{y} / month{mo} / std::chrono::day{d}};
  return SysTime{date} + hours{h} + minutes{mi} + seconds{s};
}

AppState empty_state() {
  return AppState(default_config(),
                  BackendClient("http://127.0.0.1:9", std::nullopt, std::make_shared<HttpClient>(Timings{})),
                  SteadyTime{});
}

TEST(RowTime, LocalClockTextTable) {
  struct Case {
    const char* zone;
    SysTime at;
    const char* text;
  };
  // The rows pin a 12-hour clock in which hours 0 and 12 both print as 12, the hour has no leading
  // zero, and seconds are cut, not rounded: 10:03:59 gives "10:03a". For Kolkata, 18:30 UTC plus
  // 5:30 is exactly 24:00, so the text is "12:00a".
  const Case cases[] = {
      {"UTC", utc(2026, 3, 1, 0, 0), "12:00a"},
      {"UTC", utc(2026, 3, 1, 0, 5), "12:05a"},
      {"UTC", utc(2026, 3, 1, 9, 7), "9:07a"},
      {"UTC", utc(2026, 3, 1, 10, 3, 59), "10:03a"},
      {"UTC", utc(2026, 3, 1, 11, 59, 59), "11:59a"},
      {"UTC", utc(2026, 3, 1, 12, 0), "12:00p"},
      {"UTC", utc(2026, 3, 1, 23, 59), "11:59p"},
      // Local, not UTC: 23:30 UTC is 08:30 the next morning in Tokyo.
      {"Asia/Tokyo", utc(2026, 3, 1, 23, 30), "8:30a"},
      // The spring change in New York (07:00 UTC): 01:59 EST, then 03:00 EDT one minute later.
      {"America/New_York", utc(2026, 3, 8, 6, 59), "1:59a"},
      {"America/New_York", utc(2026, 3, 8, 7, 0), "3:00a"},
      // The autumn change: 01:30 EDT, then 01:30 EST an hour later.
      {"America/New_York", utc(2026, 11, 1, 5, 30), "1:30a"},
      {"America/New_York", utc(2026, 11, 1, 6, 30), "1:30a"},
      {"America/New_York", utc(2026, 11, 1, 17, 0), "12:00p"},
      // Half-hour zone at local midnight.
      {"Asia/Kolkata", utc(2026, 6, 30, 18, 30), "12:00a"},
  };
  for (const auto& c : cases) {
    {
      // Changing TZ alone does not reliably reach localtime-style calls; tzset makes the C library
      // read it again. The inner block limits the variable to one case.
      test::ScopedEnv tz("TZ", std::string(c.zone));
      tzset();
      EXPECT_EQ(row_time_text(c.at), c.text) << c.zone << " " << format_rfc3339(c.at);
    }
    // Runs after the block has ended, so the C library picks up the restored TZ and not the zone
    // of the last case.
    tzset();
  }
}

TEST(ActivityRows, SkippedRowsAreTwinnedAndOthersAreNot) {
  // The zone is fixed because the expected "2:05p" below is local text for 14:05 UTC.
  test::ScopedEnv tz("TZ", std::string("UTC"));
  tzset();
  AppState state = empty_state();
  const SysTime at = utc(2026, 3, 1, 14, 5);
  push_log_row(state, "Held for you \u00b7 Acme", LogMark::asked, at);
  push_log_row(state, "Skipped by you \u00b7 Acme", LogMark::skipped, at);
  push_log_row(state, "Sent \u00b7 Beta", LogMark::receipt, at);
  push_log_row(state, "Paused for code \u00b7 Beta", LogMark::code, at);
  tzset();

  ASSERT_EQ(state.today_rows.size(), 4u);
  EXPECT_EQ(state.today_rows[0].text, "Paused for code \u00b7 Beta") << "newest first";
  EXPECT_EQ(state.today_rows[3].mark, LogMark::asked);
  ASSERT_EQ(state.skipped_rows.size(), 1u);
  const LogRow& twin = state.skipped_rows.front();
  // Rows are newest first, so the four pushes sit at indexes 3, 2, 1 and 0; the skipped row was
  // pushed second and is at index 2.
  const LogRow& original = state.today_rows[2];
  EXPECT_EQ(twin.id, original.id);
  EXPECT_EQ(twin.time, "2:05p");
  EXPECT_EQ(twin.time, original.time);
  EXPECT_EQ(twin.text, original.text);
  EXPECT_EQ(twin.mark, LogMark::skipped);

  std::set<std::string> ids;
  for (const auto& r : state.today_rows) {
    EXPECT_EQ(r.id.size(), 36u);
    // In the 36-character UUID text the hyphens are at 8, 13, 18 and 23, so index 14 opens the
    // third group, which is where the version digit stands.
    EXPECT_EQ(r.id[14], '4') << "version 4";
    ids.insert(r.id);
  }
  EXPECT_EQ(ids.size(), 4u);
}

TEST(ActivityRows, CapsDropTheOldestOfEachListIndependently) {
  AppState state = empty_state();
  const SysTime at = utc(2026, 3, 1, 8, 0);
  // 101 skipped rows, then 199 others: `today` reaches 300 pushes, `skipped` 101.
  for (int i = 0; i < 101; ++i) push_log_row(state, "s" + std::to_string(i), LogMark::skipped, at);
  // Pushing s0 to s100 makes 101 rows; with s100 in front and s1 at the back, 100 remain and only
  // s0 was dropped.
  EXPECT_EQ(state.skipped_rows.size(), kMaxSkippedRows);
  EXPECT_EQ(state.skipped_rows.front().text, "s100");
  EXPECT_EQ(state.skipped_rows.back().text, "s1") << "the oldest skipped row fell out";
  EXPECT_EQ(state.today_rows.size(), 101u);

  for (int i = 0; i < 199; ++i) push_log_row(state, "r" + std::to_string(i), LogMark::receipt, at);
  // The list has now seen 101 + 199 = 300 pushes. The 199 receipts r0 to r198 leave room for one
  // more row under the cap of 200, which is s100.
  ASSERT_EQ(state.today_rows.size(), kMaxTodayRows);
  EXPECT_EQ(state.today_rows.front().text, "r198");
  EXPECT_EQ(state.today_rows.back().text, "s100") << "only the newest skipped row is still in today";
  EXPECT_EQ(state.skipped_rows.size(), kMaxSkippedRows) << "receipts never enter skipped";
  EXPECT_EQ(state.skipped_rows.back().text, "s1") << "rows gone from today stay in skipped";
}

TEST(ActivityRows, MarkNamesAndPhrases) {
  EXPECT_EQ(log_mark_name(LogMark::receipt), "receipt");
  EXPECT_EQ(log_mark_name(LogMark::skipped), "skipped");
  EXPECT_EQ(log_mark_name(LogMark::asked), "asked");
  EXPECT_EQ(log_mark_name(LogMark::code), "code");
  // The bytes c2 b7 are the UTF-8 form of U+00B7, the middle dot. The space after them also ends
  // the hex escape, which would otherwise take in the A of Acme as another digit.
  EXPECT_EQ(pick_phrase("Timed out", "Acme"), "Timed out \xc2\xb7 Acme");
  EXPECT_EQ(now_rfc3339(utc(2026, 3, 1, 14, 5, 9)), "2026-03-01T14:05:09+00:00");
  // A fraction is written when there is one, in contrast to the whole second above, and UTC is
  // spelled +00:00, not Z.
  EXPECT_EQ(now_rfc3339(utc(2026, 3, 1, 14, 5, 9) + milliseconds{250}), "2026-03-01T14:05:09.250+00:00");
}

}  // namespace
}  // namespace sorvin
