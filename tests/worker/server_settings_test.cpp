// The account's settings: the time-of-day reader, the quiet window in its own zone, and pull_config's
// adoption of pause, auto mode, pace, windows and expired holds.
#include "worker/server_settings.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "config/config.hpp"
#include "hold_cache/held_picks.hpp"
#include "loop_fixture.hpp"
#include "worker_fixture.hpp"

namespace sorvin {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Turns a literal into a time point. A bad literal is recorded as a failure, and the epoch is
// returned so that the empty optional is never dereferenced; ASSERT cannot be used in a function
// that returns a value.
SysTime utc(const char* text) {
  auto t = parse_rfc3339(text);
  EXPECT_TRUE(t.has_value()) << text;
  return t ? *t : SysTime{};
}

TEST(TimeOfDay, TheThreeFormsAndNothingElse) {
  struct Case {
    const char* text;
    std::optional<std::chrono::nanoseconds> value;
  };
  // The hour may have one digit but the minute may not, so "7:05" is read and "12:0" is refused. A
  // fraction counts by position, making .5 into 500ms, and may have up to nine digits; the tenth
  // is refused rather than cut off. Signs and surrounding spaces are refused as well.
  const Case cases[] = {
      {"22:00", 22h},
      {"07:05", 7h + 5min},
      {"7:05", 7h + 5min},
      {"06:59:59", 6h + 59min + 59s},
      {"06:59:59.5", 6h + 59min + 59s + 500ms},
      {"23:59:59.123456789", 23h + 59min + 59s + 123456789ns},
      {"00:00", 0h},
      {"25:00", std::nullopt},
      {"24:00", std::nullopt},
      {"12:60", std::nullopt},
      {"12:00:60", std::nullopt},
      {"12", std::nullopt},
      {"12:0", std::nullopt},
      {"12:00:", std::nullopt},
      {"12:00:00.", std::nullopt},
      {"12:00:00.1234567890", std::nullopt},
      {" 12:00", std::nullopt},
      {"12:00 ", std::nullopt},
      {"1200", std::nullopt},
      {"+1:00", std::nullopt},
      {"", std::nullopt},
      {"ab:cd", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Optionals are compared, so midnight, a value of zero, stays distinct from text that could
    // not be read.
    EXPECT_EQ(parse_time_of_day(c.text), c.value);
  }
}

TEST(QuietWindow, InsideOrOutsideInTheWindowsZone) {
  // The start is later than the end, so this window runs over midnight and has to be read as two
  // stretches of the day.
  const QuietHours night{"22:00", "07:00", "America/New_York"};
  const QuietHours day{"09:00", "17:00", std::nullopt};
  struct Case {
    const char* name;
    std::optional<QuietHours> window;
    const char* at;
    bool inside;
  };
  // The start belongs to the window and the end does not. Times are converted before comparing:
  // 04:30Z less five hours is 23:30 in New York, and on 14 March 10:59:59Z less four is 06:59:59.
  // An end that cannot be read counts as inside, which holds work back, whereas a missing end
  // means no window. Tokyo, nine hours ahead, turns 01:00Z into 10:00, inside 09-17, although UTC
  // alone would put it outside.
  const Case cases[] = {
      // Winter in New York is UTC-5.
      {"23:30 local", night, "2027-01-16T04:30:00Z", true},
      {"06:59:59 local", night, "2027-01-15T11:59:59Z", true},
      {"07:00:00 local", night, "2027-01-15T12:00:00Z", false},
      {"21:59:59 local", night, "2027-01-16T02:59:59Z", false},
      {"22:00:00 local", night, "2027-01-16T03:00:00Z", true},
      // The day clocks spring forward (14 March 2027): the morning end is already in UTC-4.
      {"spring: 06:59:59 EDT", night, "2027-03-14T10:59:59Z", true},
      {"spring: 07:00 EDT", night, "2027-03-14T11:00:00Z", false},
      {"spring: 03:30 EDT, right after the jump", night, "2027-03-14T07:30:00Z", true},
      // The day clocks fall back (7 November 2027): the morning end is in UTC-5 again.
      {"fall: 01:30 EDT, before the repeat", night, "2027-11-07T05:30:00Z", true},
      {"fall: 06:59:59 EST", night, "2027-11-07T11:59:59Z", true},
      {"fall: 07:00 EST", night, "2027-11-07T12:00:00Z", false},
      {"day start is inside", day, "2027-01-15T09:00:00Z", true},
      {"day end is outside", day, "2027-01-15T17:00:00Z", false},
      {"just before the day start", day, "2027-01-15T08:59:59.999999999Z", false},
      {"start equals end", QuietHours{"08:00", "08:00:00", std::nullopt}, "2027-01-15T08:00:00Z", false},
      {"an unreadable end is always inside", QuietHours{"22:00", "25:00", std::nullopt},
       "2027-01-15T12:00:00Z", true},
      {"no end is never inside", QuietHours{"22:00", std::nullopt, std::nullopt}, "2027-01-15T23:00:00Z",
       false},
      {"no window", std::nullopt, "2027-01-15T23:00:00Z", false},
      // A zone that is not found, by any spelling, is UTC: 09-17 UTC holds 12:00Z but not 17:30Z.
      {"wrong case", QuietHours{"09:00", "17:00", "america/new_york"}, "2027-01-15T12:00:00Z", true},
      {"wrong case, UTC evening", QuietHours{"09:00", "17:00", "america/new_york"}, "2027-01-15T17:30:00Z",
       false},
      {"unknown zone", QuietHours{"09:00", "17:00", "Mars/Olympus_Mons"}, "2027-01-15T12:00:00Z", true},
      {"a path for a zone", QuietHours{"09:00", "17:00", "../../../etc/passwd"}, "2027-01-15T12:00:00Z",
       true},
      {"a zone east of UTC", QuietHours{"09:00", "17:00", "Asia/Tokyo"}, "2027-01-15T01:00:00Z", true},
      {"a zone east of UTC, evening", QuietHours{"09:00", "17:00", "Asia/Tokyo"}, "2027-01-15T12:00:00Z",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(in_quiet_window(c.window, utc(c.at)), c.inside);
  }
}

TEST(QuietWindow, TheServerClockMovesTheWindow) {
  FakeClock clock(utc("2027-01-15T21:58:29Z"));
  AppState state(Config{}, testing_worker::offline_client(), clock.steady_now());
  state.quiet_window = QuietHours{"22:00", "23:00", std::nullopt};
  // The local 21:58:29 plus 90 seconds is 21:59:59 on the server, one second before the window
  // opens. The reading is paired with the boot clock, which measures the time passed since.
  state.server_clock = ServerReading{clock.utc_now() + 90s, clock.boot_now()};  // the server's clock is ahead
  EXPECT_FALSE(in_quiet_hours(state, clock));
  clock.advance(1s);
  EXPECT_TRUE(in_quiet_hours(state, clock));
  // Going by the local clock plus the old offset would now give 20:00:00, outside the window. The
  // result stays true because server time is counted on from the boot clock.
  clock.set_utc(clock.utc_now() - 2h);  // a step of this computer's clock moves no window
  EXPECT_TRUE(in_quiet_hours(state, clock));
}

// Fixture for pull_config against the fake server: a test sets the account's reply, pulls once,
// and compares the state, the log and the config file on disk.
class PullConfigTest : public test::LoopTest {
 protected:
  void SetUp() override {
    test::LoopTest::SetUp();
    if (HasFatalFailure()) return;
    make_app(true, config_);
  }
  // The file's presence shows whether a pull saved anything, since an adopted pace is written here
  // and an unchanged one is not.
  fs::path config_file() const { return temp_.data_dir() / "config.json"; }
  Config config_;
};

TEST_F(PullConfigTest, AppliesTheAccountsSettings) {
  {
    // Starts from values the reply must overturn, so the checks cannot pass on what was there
    // before. The block frees the state before pull_config needs it.
    auto s = state();
    s->offline = true;
    s->quiet_window = QuietHours{"01:00", "02:00", std::nullopt};
  }
  road_->set_state(
      {{"paused", true},
       {"auto_mode", true},
       {"held_count", 2},
       {"poll_interval_seconds", 15},
       {"quiet_hours", {{"start", "00:00"}, {"end", "23:59:59.999999999"}}},
       {"ats_hold_windows",
        {{"greenhouse", {{"window_seconds", 900}, {"stateless", true}, {"keepalive_extends", false}}},
         {"lever", {{"window_seconds", 600}, {"stateless", false}, {"keepalive_extends", true}}}}}});
  // The window in this reply covers the whole day, so "quiet=true" in the log line below does not
  // depend on the hour of the fake clock.
  pull_config(*app_);
  {
    auto s = state();
    EXPECT_TRUE(s->paused);
    EXPECT_TRUE(s->auto_mode);
    EXPECT_FALSE(s->offline);
    EXPECT_EQ(s->quiet_window, (QuietHours{"00:00", "23:59:59.999999999", std::nullopt}));
    ASSERT_EQ(s->ats_hold_windows.size(), 2u);
    EXPECT_TRUE(s->ats_hold_windows.at("greenhouse").stateless);
  }
  EXPECT_TRUE(logs_.contains("config: paused=true auto_mode=true held=2 poll=15s quiet=true ats_windows=2"));
  const Json body = fake_->requests_to("POST", endpoint("worker-queue/state")).at(0).json();
  EXPECT_EQ(body.dump(), R"({"action":"pull_config","source":"worker"})");

  // A later pull without a window clears it; an old window never lingers.
  road_->set_state({{"paused", false}, {"quiet_hours", nullptr}});
  pull_config(*app_);
  auto s = state();
  // Settings are replaced, not merged: the null clears the quiet window, and the hold windows,
  // which this reply leaves out, are emptied too.
  EXPECT_FALSE(s->quiet_window);
  EXPECT_FALSE(s->paused);
  EXPECT_TRUE(s->ats_hold_windows.empty());
}

TEST_F(PullConfigTest, PaceAdoption) {
  struct Case {
    const char* name;
    std::optional<std::string> profile;
    bool chosen_here;
    std::uint32_t before;
    std::uint32_t after;
    const char* line;  // at info, or at warn for an unknown profile
    bool written;
  };
  // The profiles stand for 6, 12 and 20 an hour. A pace is adopted and saved when it differs from
  // the current one and was not chosen on this device: human moves 6 to 12, but leaves 12 alone
  // without a log line or a write. Names must match exactly, so "Human" is unknown and merely
  // draws a warning.
  const Case cases[] = {
      {"own pace stands", "human", true, 6, 6, "account pace is human; this device's own pace stands", false},
      {"adopted", "human", false, 6, 12, "adopting the account's pace: human (12/h)", true},
      {"brisk", "brisk", false, 12, 20, "adopting the account's pace: brisk (20/h)", true},
      {"slow", "slow", false, 12, 6, "adopting the account's pace: slow (6/h)", true},
      {"already equal", "human", false, 12, 12, nullptr, false},
      {"other case is unknown", "Human", false, 6, 6, R"(unknown pace profile "Human"; leaving pace alone)",
       false},
      {"no profile", std::nullopt, false, 6, 6, nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An earlier round may have saved its pace, and that file would make this round look as if it
    // had written one.
    fs::remove(config_file());
    Config config;
    config.pace_chosen_here = c.chosen_here;
    config.pace_per_hour = c.before;
    make_app(true, config);
    Json settings = {{"paused", false}};
    if (c.profile) settings["pace_profile"] = *c.profile;
    road_->set_state(settings);
    // Cleared after make_app so that the counts below cover the pull alone.
    logs_.clear();
    pull_config(*app_);
    EXPECT_EQ(state()->config.pace_per_hour, c.after);
    EXPECT_EQ(fs::exists(config_file()), c.written);
    if (c.written) {
      // Reads the file back, so the saved value is checked and not just the one in memory.
      EXPECT_EQ(load_config().pace_per_hour, c.after);
    }
    if (c.line) {
      EXPECT_EQ(logs_.count(c.line), 1);
    } else {
      EXPECT_EQ(logs_.count("pace"), 0);
    }
  }
}

TEST_F(PullConfigTest, BadSettingsChangeNothingUnsafeAndWarnOnce) {
  struct Case {
    const char* name;
    Json settings;
    const char* warning;  // the one warn line
    bool applied;         // whether the rest of the reply was taken
    bool quiet_now;       // in_quiet_hours afterwards (the fake clock's 08:00 UTC)
  };
  // Two kinds of bad reply: a value of the right type that makes no sense costs only itself, and
  // the rest is applied; a value of the wrong type rejects the whole reply, so the valid
  // paused=true beside the numeric start is not taken either. The newline and the quote in the bad
  // end time must come out escaped, which keeps the warning on one line.
  const Case cases[] = {
      {"hour out of range",
       {{"paused", true}, {"quiet_hours", {{"start", "22:00"}, {"end", "25:00\n\"x"}}}},
       R"(quiet hours could not be parsed (start="22:00" end="25:00\n\"x"); treating the window as ACTIVE (no new fills) until this is fixed)",
       true,
       true},
      {"unknown zone",
       {{"paused", true},
        {"quiet_hours", {{"start", "07:00"}, {"end", "09:00"}, {"timezone", "Nowhere/Land"}}}},
       R"(quiet hours name an unknown time zone "Nowhere/Land"; the window is read in UTC)",
       true,
       true},
      {"wrong kind", {{"paused", "yes"}}, "could not pull config: E_INTERNAL", false, false},
      {"wrong kind deep inside",
       {{"paused", true}, {"quiet_hours", {{"start", 22}}}},
       "could not pull config: E_INTERNAL",
       false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make_app(true);
    road_->set_state(c.settings);
    logs_.clear();
    pull_config(*app_);
    EXPECT_EQ(worker_lines(log::Level::Warn), std::vector<std::string>{c.warning});
    auto s = state();
    EXPECT_EQ(s->paused, c.applied);
    // At 08:00 the unreadable window counts as active, and 07:00 to 09:00 read in UTC holds that
    // hour. The rejected replies leave no window at all.
    EXPECT_EQ(in_quiet_hours(*s, clock_), c.quiet_now);
  }
}

TEST_F(PullConfigTest, NothingIsAskedWhileUnpairedAndAFailedPullChangesNothing) {
  make_app(false);
  pull_config(*app_);
  EXPECT_EQ(fake_->requests().size(), 0u);

  make_app(true);
  state()->paused = true;
  fake_->script("POST", endpoint("worker-queue/state"), fake::Reply::error(503, "E_BUSY"), -1);
  // The reply behind the scripted error would unpause the worker and bring back a hold, so either
  // change would show that a failed pull had been used.
  road_->set_state(
      {{"paused", false}, {"expired_holds", Json::array({{{"hold_id", "h1"}, {"pick_id", "p1"}}})}});
  pull_config(*app_);
  EXPECT_EQ(worker_lines(log::Level::Warn), std::vector<std::string>{"could not pull config: E_BUSY"});
  EXPECT_TRUE(state()->paused);
  EXPECT_TRUE(state()->refills.empty());
}

TEST_F(PullConfigTest, ExpiredHoldsComeBackInReplyOrderAndADuplicateOnce) {
  // The reply names expired holds by id alone. The job itself comes from what was remembered here,
  // which is how "Globex" can appear in the queued refill below.
  remember_held_pick("h1", pick("p1", "Acme"));
  remember_held_pick("h2", pick("p2", "Globex"));
  road_->set_state(
      {{"paused", false},
       {"expired_holds", Json::array({{{"hold_id", "h1"}, {"pick_id", "p1"}, {"refill_count", 1}},
                                      {{"hold_id", "h2"}, {"pick_id", "p2"}},
                                      {{"hold_id", "h1"}, {"pick_id", "p1"}, {"refill_count", 1}}})}});
  pull_config(*app_);
  auto s = state();
  // The third entry repeats h1 and is skipped, leaving h1 and h2 in the order of the reply.
  ASSERT_EQ(s->refills.size(), 2u);
  EXPECT_EQ(s->refills[0].hold_id, "h1");
  EXPECT_EQ(s->refills[0].refill_count, 1);
  EXPECT_EQ(s->refills[1].hold_id, "h2");
  EXPECT_EQ(s->refills[1].pick.job.company, "Globex");
  // Two recoveries within the duplicate window: one notice.
  EXPECT_EQ(std::count_if(s->notices.begin(), s->notices.end(),
                          [](const Notice& n) { return n.kind == NoticeKind::hold_expired_offline; }),
            1);
}

}  // namespace
}  // namespace sorvin
