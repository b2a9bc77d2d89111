// The panel state builder: precedence of the screen and header, the held card and queue countdowns, the
// needs-you rows, the resume kit against a real kit folder, the update offer, and inputs that are broken.
#include "panel/panel_builder.hpp"

#include <fmt/format.h>
#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "api/http.hpp"
#include "common/file_io.hpp"
#include "config/config.hpp"
#include "kit_files/kit_files.hpp"
#include "support/temp_data_dir.hpp"

namespace sorvin {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A whole second in the years both clocks can express, so a case can put a deadline exactly on,
// one second before or one second after a boundary and get the same text on every run.
const SysTime kNow{1'800'000'000s};

// Paired here means only that a device token is set, which is what moves the builder off the
// pairing screen. These tests build snapshots and send nothing, so no server has to listen at the
// address.
BackendClient make_client(bool paired) {
  BackendClient client("http://127.0.0.1:9", std::string("anon"), std::make_shared<HttpClient>(Timings{}));
  if (paired) client.set_device_token(SecretString(std::string_view("dt_0123456789abcdef")));
  return client;
}

// The mode decides which lists a queued pick reaches: "fill" gives a queue row only, while
// "handoff" gives a queue row and also a needs-you row. The default ats is lower case because the
// builder capitalizes it for display.
PullPick make_pick(std::string id, std::string company, std::string title = "Engineer",
                   std::string mode = "fill", std::string ats = "greenhouse") {
  PullPick pick;
  pick.pick_id = std::move(id);
  pick.job.company = std::move(company);
  pick.job.title = std::move(title);
  pick.job.ats = std::move(ats);
  pick.mode = std::move(mode);
  return pick;
}

// A negative `left` or `code_left` makes a deadline that has already passed. Leaving `code_left`
// out keeps code_expires_at unset, and that is what separates an ordinary held form from one
// waiting for a code.
HeldPick make_held(PullPick pick, std::chrono::seconds left,
                   std::optional<std::chrono::seconds> code_left = {}) {
  HeldPick held;
  held.pick = std::move(pick);
  held.expires_at = kNow + left;
  if (code_left) held.code_expires_at = kNow + *code_left;
  return held;
}

// parked_at, kind and handed_off stay unset, so a plain row has no age that grows with time, no
// chip, and is treated as handed off only if its reason text says so. Tests that need one of these
// set it themselves.
NeedsYouRow make_row(std::string pick_id, std::optional<std::string> park_reason = "needs_answer") {
  NeedsYouRow row;
  row.pick_id = std::move(pick_id);
  row.company = "Acme";
  row.title = "Engineer";
  row.url = "https://acme.example/jobs/1";
  row.park_reason = std::move(park_reason);
  row.reason_text = "We need one answer";
  return row;
}

// Labels are plain ASCII, so label_chars is both the byte and the character count; a test of the
// difference has to write its own label. Values are the indexes as text, so the fiftieth option
// has the value "49".
std::vector<ParkOption> options(std::size_t n, std::size_t label_chars = 5) {
  std::vector<ParkOption> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back({std::to_string(i), std::string(label_chars, 'x')});
  return out;
}

class PanelBuilderTest : public ::testing::Test {
 protected:
  // These three settings take away what would otherwise cover the part under test: the onboarding
  // screen, the "Offline" headline and the Google sign-in nudge. A test that wants one of them
  // turns it back on.
  PanelBuilderTest() : state_(default_config(), make_client(true), SteadyTime{}) {
    state_.config.onboarding_seen = true;
    state_.offline = false;
    disk_.chrome_found = true;
  }
  // As the panel push builds it: at the backend's clock now.
  PanelState build() const { return build_panel_state(state_, server_now(state_, clock_), disk_); }
  // The map key comes from the pick itself, so the two ids cannot differ. It is copied out first
  // because the same call that needs it as the key gives `held` away.
  void hold(HeldPick held) {
    std::string id = held.pick.pick_id;
    state_.held_picks.emplace(std::move(id), std::move(held));
  }
  // Picks are appended, so the order of the calls is the queue order the row tests expect.
  void queue(PullPick pick) { state_.pick_queue.push_back(QueuedPick{std::move(pick)}); }

  // Until a test sets state_.server_clock, build() works from this clock and its time is kNow,
  // which is why deadlines written as kNow plus something come out as round countdowns.
  FakeClock clock_{kNow};
  AppState state_;
  PanelDisk disk_;
};

// Screen, run state and headline each have their own order of precedence. The screen goes setup,
// pairing, onboarding, panel. For a paired worker the headline goes offline, paused, on. The run
// state goes paused, filling, error, idle. One input can therefore win in one field and lose in
// another.
TEST_F(PanelBuilderTest, ScreenConnectionRunStateAndHeadlineFollowTheirPrecedence) {
  struct Case {
    const char* name;
    bool setup, paired, onboarding_seen, offline, paused;
    std::uint8_t phase;
    bool handoff, error;
    PanelScreen screen;
    RunState run;
    const char* headline;
  };
  // The "paused and offline" case sets nearly everything at once: the pause wins the run state
  // over the hand-off and the error, while offline wins the headline over the pause. In "unpaired"
  // the worker is offline and paused too, yet the headline still asks for pairing, because that
  // comes before both.
  const Case cases[] = {
      {"setup wins over pairing", true, false, false, false, false, 0, false, false, PanelScreen::setup,
       RunState::idle, "Pair this computer"},
      {"unpaired", false, false, true, true, true, 0, false, false, PanelScreen::pairing, RunState::paused,
       "Pair this computer"},
      {"onboarding", false, true, false, false, false, 1, false, false, PanelScreen::onboarding,
       RunState::idle, "Worker is on"},
      {"paused and offline", false, true, true, true, true, 2, true, true, PanelScreen::panel,
       RunState::paused, "Offline"},
      {"paused", false, true, true, false, true, 1, false, false, PanelScreen::panel, RunState::paused,
       "Worker is paused"},
      {"error while a hand-off fills", false, true, true, false, false, 1, true, true, PanelScreen::panel,
       RunState::filling, "Worker is on"},
      {"error while a held form is worked on", false, true, true, false, false, 3, false, true,
       PanelScreen::panel, RunState::filling, "Worker is on"},
      {"error alone", false, true, true, false, false, 1, false, true, PanelScreen::panel, RunState::error,
       "Worker is on"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh state for each case instead of state_, since whether the client is paired is fixed
    // when the state is made here and nothing of the case before may stay set.
    AppState s(default_config(), make_client(c.paired), SteadyTime{});
    if (c.setup) s.setup = SetupState{"Setting up Sorvin", "body", std::nullopt, std::nullopt, true};
    s.config.onboarding_seen = c.onboarding_seen;
    s.offline = c.offline;
    s.paused = c.paused;
    s.phase = c.phase;
    // The hand-off counts as filling by its presence alone: its case runs with the same phase
    // value as "error alone", and only this member turns the expected run state from error to
    // filling.
    if (c.handoff) s.handoff_fill = HandoffFill{"p1", "Engineer", "step 1 of 3, Opening", 0.25f};
    if (c.error) s.error_code = "E_UNREACHABLE";
    const PanelState out = build_panel_state(s, kNow, disk_);
    EXPECT_EQ(out.screen, c.screen);
    // The connection follows the offline flag and nothing else, so the unpaired case reports
    // offline here although its headline says to pair.
    EXPECT_EQ(out.connection, c.offline ? PanelConnection::offline : PanelConnection::online);
    EXPECT_EQ(out.run_state, c.run);
    EXPECT_EQ(out.headline, c.headline);
    EXPECT_EQ(out.paused, c.paused);
  }
}

// Only the flag is set and state_.error_code is left empty, so both the code shown and the error
// run state have to be derived from the flag.
TEST_F(PanelBuilderTest, TheEngineUnavailableCodeShowsAsTheErrorUntilAnEngineStarts) {
  state_.engine_unavailable = true;
  const PanelState out = build();
  EXPECT_EQ(out.error_code, "E_ENGINE_UNAVAILABLE");
  EXPECT_EQ(out.run_state, RunState::error);
}

// The three sources are added one on top of the other without clearing the earlier ones, so each
// step shows that the newer source wins while the older one is still filled in, not merely that it
// works alone.
TEST_F(PanelBuilderTest, TheHandOffFillWinsTheCurrentCardOverTheOrdinaryFill) {
  state_.phase = kPhaseFilling;
  state_.activity_company = "Acme";
  state_.current_label = "Engineer";
  state_.status_line = "step 2 of 4, Résumé";
  state_.fill_progress = 0.5f;
  PanelState out = build();
  ASSERT_TRUE(out.current);
  EXPECT_EQ(out.current->title, "Applying to Acme");
  EXPECT_EQ(out.current->status_line, "step 2 of 4, Résumé");
  EXPECT_FALSE(out.current->note);
  EXPECT_FALSE(out.current->handoff);

  // Only the flag changes. The title now takes its name from current_label, "Engineer", where the
  // ordinary fill took it from activity_company, "Acme", and the note tells the person to keep
  // their hands off.
  state_.handoff_filling = true;
  out = build();
  EXPECT_EQ(out.current->title, "Getting Engineer ready for you");
  EXPECT_EQ(out.current->note, "Filling it in on your computer. Wait until it stops.");

  // handoff_fill brings its own title and status line, and both replace the ordinary ones. Its
  // empty title is used as it is: current_label still holds "Engineer" and is not taken as a
  // fallback.
  state_.handoff_fill = HandoffFill{"p9", "", "Opening the posting", 0.0f};
  out = build();
  EXPECT_EQ(out.current->title, "Getting  ready for you");  // an empty title leaves two spaces
  EXPECT_EQ(out.current->status_line, "Opening the posting");
  EXPECT_TRUE(out.current->handoff);

  // Replacing the whole state is the simplest way to drop all the sources at once; with none left
  // there is no card at all, not an empty one.
  state_ = AppState(default_config(), make_client(true), SteadyTime{});
  EXPECT_FALSE(build().current);
}

// Both limits are inclusive: a held form turns urgent at 300 s left and a code at 120 s. Card and
// row are checked together because they word the same deadline differently and have to agree on
// the digits and on urgency.
TEST_F(PanelBuilderTest, HeldCardAndHeldRowCountdownsAndUrgency) {
  struct Case {
    const char* name;
    std::chrono::seconds left;
    std::optional<std::chrono::seconds> code_left;
    const char* line;
    bool urgent;
    const char* trailing;
    TrailingTone tone;
  };
  // Minutes are not folded into hours, so 7800 s reads 130:00, and a passed deadline stops at
  // 00:00. Once a code is awaited its own deadline drives text and urgency: with 900 s left on the
  // form, 120 s on the code is already urgent, and a code 10 s late still shows the code line at
  // 00:00.
  const Case cases[] = {
      {"301 s is not urgent",
       301s,
       {},
       "Acme \u00B7 05:01 left",
       false,
       "held \u00B7 05:01",
       TrailingTone::steel},
      {"300 s is", 300s, {}, "Acme \u00B7 05:00 left", true, "held \u00B7 05:00", TrailingTone::warning},
      {"130 minutes", 7800s, {}, "Acme \u00B7 130:00 left", false, "held \u00B7 130:00", TrailingTone::steel},
      {"passed", -5s, {}, "Acme \u00B7 00:00 left", true, "held \u00B7 00:00", TrailingTone::warning},
      {"code 121 s", 900s, 121s, "Waiting for the code from your phone \u00B7 02:01", false,
       "code \u00B7 02:01", TrailingTone::steel},
      {"code 120 s", 900s, 120s, "Waiting for the code from your phone \u00B7 02:00", true,
       "code \u00B7 02:00", TrailingTone::warning},
      {"code passed 10 s ago", 900s, -10s, "Waiting for the code from your phone \u00B7 00:00", true,
       "code \u00B7 00:00", TrailingTone::warning},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one state and one pick id, so the form of the case before has to go first;
    // exactly one held form is what makes the single queue row below certain.
    state_.held_picks.clear();
    hold(make_held(make_pick("p1", "Acme"), c.left, c.code_left));
    const PanelState out = build();
    ASSERT_TRUE(out.held);
    EXPECT_EQ(out.held->line, c.line);
    EXPECT_EQ(out.held->urgent, c.urgent);
    EXPECT_EQ(out.held->awaiting_code, c.code_left.has_value());
    // The held form is also the first row of the queue, even with nothing queued behind it.
    ASSERT_EQ(out.queue.size(), 1u);
    EXPECT_EQ(out.queue[0].trailing, c.trailing);
    EXPECT_EQ(out.queue[0].trailing_tone, c.tone);
  }
}

// The time now is the server's last reading plus what the boot clock has counted since. With 600 s
// to go and a server 247 s ahead, 353 s are left, which reads 05:53; 13 s later it is 340 s, or
// 05:40.
TEST_F(PanelBuilderTest, CountdownsRunOnTheServersClock) {
  hold(make_held(make_pick("p1", "Acme"), 600s));
  state_.server_clock = ServerReading{kNow + 247s, clock_.boot_now()};  // the server is ahead: less is left
  EXPECT_EQ(build().held->line, "Acme \u00B7 05:53 left");
  // This moves the boot clock along, so the reading taken above ages by 13 s without a new one
  // from the server.
  clock_.advance(13s);
  EXPECT_EQ(build().held->line, "Acme \u00B7 05:40 left");
  // Steps of this computer's clock, either way, move no countdown.
  for (const auto step : {2h, -2h}) {
    // Only the wall clock jumps here. A countdown read from it would drop to 00:00 on the step
    // forward.
    clock_.set_utc(kNow + step);
    EXPECT_EQ(build().held->line, "Acme \u00B7 05:40 left") << step.count();
  }
}

// Held forms come before queued picks. They are put in with "late" ahead of "code", so the
// expected order cannot come from insertion; both forms end in 900 s, but the code of "code" runs
// out in 100 s and that row is expected first.
TEST_F(PanelBuilderTest, QueueRowsHeldByDeadlineThenQueuedWithTheNextRule) {
  hold(make_held(make_pick("late", "Zed", "Dev", "fill", "lever"), 900s));
  HeldPick code = make_held(make_pick("code", "Beta", "Dev", "fill", "ashby"), 900s, 100s);
  hold(std::move(code));
  HeldPick editing = make_held(make_pick("edit", "Gamma", "Dev", "fill", "Greenhouse"), 1000s);
  // An edit being applied takes the place of the countdown in the row's trailing text; the
  // deadline of 1000 s still gives the row its place in the order.
  editing.applying_edits = true;
  hold(std::move(editing));
  // This company begins with a letter whose upper case is two letters, and the ats is empty. The
  // row is expected to show "SS" as its letter and to keep the separator in its meta line with
  // nothing after it.
  HeldPick edited = make_held(make_pick("edited", "ßeta", "Dev", "fill", ""), 2000s);
  // One second ahead of now is enough for the edited mark to show instead of the countdown.
  edited.edited_until = kNow + 1s;
  hold(std::move(edited));
  queue(make_pick("q1", "Acme", "Engineer", "handoff", "workday"));
  queue(make_pick("q2", "Bolt"));

  PanelState out = build();
  // Four held forms and two queued picks. counts.queued takes in all six, while the subhead counts
  // only the four that wait for the person.
  ASSERT_EQ(out.queue.size(), 6u);
  std::vector<std::string> ids;
  for (const auto& row : out.queue) ids.push_back(row.pick_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"code", "late", "edit", "edited", "q1", "q2"}));
  EXPECT_EQ(out.queue[0].meta, "Beta \u00B7 Ashby");
  EXPECT_EQ(out.queue[1].meta, "Zed \u00B7 Lever");
  EXPECT_EQ(out.queue[2].trailing, "Applying your edit\u2026");
  EXPECT_EQ(out.queue[2].meta, "Gamma \u00B7 Greenhouse");  // an ATS key of other case keeps its letters
  EXPECT_EQ(out.queue[3].trailing, "Edited on the page");
  EXPECT_EQ(out.queue[3].letter, "SS");
  EXPECT_EQ(out.queue[3].meta, "\u00DFeta \u00B7 ");
  EXPECT_EQ(out.queue[4].title, "Getting Engineer ready for you");
  EXPECT_EQ(out.queue[4].meta, "Acme \u00B7 Workday");
  // "next" goes to the first queued pick, not to the first row: the held rows above it are not
  // waiting for the worker.
  EXPECT_EQ(out.queue[4].trailing, "next");
  EXPECT_EQ(out.queue[5].title, "Applying to Bolt");
  EXPECT_EQ(out.queue[5].trailing, "");
  EXPECT_EQ(out.counts.queued, 6u);
  EXPECT_EQ(out.subhead, "4 waiting for you");
  // The held card shows the form of the first queue row, and 100 s on its code reads 01:40.
  EXPECT_EQ(out.held->line, "Waiting for the code from your phone \u00B7 01:40");

  // With that pick already being filled, "next" disappears from its row and does not move on to
  // the pick behind it.
  state_.activity_company = "Acme";  // the first queued pick's company is being filled
  out = build();
  EXPECT_EQ(out.queue[4].trailing, "");
  EXPECT_EQ(out.queue[5].trailing, "");
}

// No subhead at all when nothing is held, instead of a line that counts zero.
TEST_F(PanelBuilderTest, SubheadAndCounts) {
  EXPECT_FALSE(build().subhead);
  hold(make_held(make_pick("p1", "Acme"), 600s));
  EXPECT_EQ(build().subhead, "1 waiting for you");
  // Three log rows but a count of two for today: only rows marked as a receipt are counted, while
  // the list itself keeps the asked row as well.
  state_.today_rows = {LogRow{"a", "9:07a", "Submitted", LogMark::receipt},
                       LogRow{"b", "9:08a", "Asked", LogMark::asked},
                       LogRow{"c", "9:09a", "Submitted", LogMark::receipt}};
  // One setting feeds two places in the snapshot, the counts and the settings, and both have to
  // follow it.
  state_.config.pace_per_hour = 20;
  const PanelState out = build();
  EXPECT_EQ(out.counts.today, 2u);
  EXPECT_EQ(out.counts.per_hour, 20u);
  EXPECT_EQ(out.settings.pace_per_hour, 20u);
  EXPECT_EQ(out.today.size(), 3u);
}

// Ages are cut down to whole units, so the last second before a step still shows the smaller
// number: 3599 s is 59 minutes, and 172799 s is still "yesterday" because the days text starts at
// two full days. A time in the future counts as "just now".
TEST(PanelTextTest, RelativeTimeAndCountdownBoundaries) {
  const std::pair<std::int64_t, const char*> ages[] = {
      {-3600, "just now"},   {0, "just now"},    {59, "just now"},   {60, "1m ago"},
      {3599, "59m ago"},     {3600, "1h ago"},   {86399, "23h ago"}, {86400, "yesterday"},
      {172799, "yesterday"}, {172800, "2d ago"},
  };
  for (auto [seconds, text] : ages) {
    EXPECT_EQ(relative_time_text(kNow, kNow - std::chrono::seconds(seconds)), text) << seconds;
  }
  // 59.9 s rounds toward zero.
  EXPECT_EQ(relative_time_text(kNow, kNow - 59'900ms), "just now");
  // Times at the ends of the clock's range never overflow.
  EXPECT_EQ(relative_time_text(SysTime::max(), SysTime::min()),
            fmt::format("{}d ago", std::numeric_limits<std::int64_t>::max() / 1'000'000'000 / 86400));
  // The other way round the difference is far below zero, and it has to end as a time in the
  // future does, not wrap into a huge age.
  EXPECT_EQ(relative_time_text(SysTime::min(), SysTime::max()), "just now");

  // Both parts have at least two digits, and the minutes may grow to three: 247 s is 4 times 60
  // plus 7, so 04:07, and 7800 s is 130:00. Below zero the text stays at 00:00.
  const std::pair<std::int64_t, const char*> countdowns[] = {{247, "04:07"}, {7800, "130:00"}, {0, "00:00"},
                                                             {-10, "00:00"}, {59, "00:59"},    {60, "01:00"}};
  for (auto [seconds, text] : countdowns) EXPECT_EQ(countdown_text(seconds), text) << seconds;
  // Whole seconds are cut toward zero on both sides of the deadline: 1.999 s left gives 1, and
  // 1.999 s past gives -1, where rounding down would give -2.
  EXPECT_EQ(seconds_left(kNow + 1'999ms, kNow), 1);
  EXPECT_EQ(seconds_left(kNow - 1'999ms, kNow), -1);
}

// When a text reads differently with nothing but time passing: a relative age at its next step, a countdown
// at once, a snooze at its end, a hand-off's words (which read the engine pool's flag) at once; none when
// only a change of the state can change the snapshot. The push sleeps on it.
TEST_F(PanelBuilderTest, TheSnapshotSaysWhenItChangesByItself) {
  // The time goes in as RFC 3339 text, as in a backend row, so the case also covers reading it
  // back. kNow is a whole second, so nothing is lost on the way.
  const auto parked = [](std::string id, std::chrono::seconds ago) {
    NeedsYouRow row = make_row(std::move(id));
    row.parked_at = format_rfc3339(kNow - ago);
    return row;
  };
  // `changes` is the first moment at which the snapshot would read differently with the state
  // untouched. kNow itself means at once, and no value means never by time alone.
  struct Case {
    const char* name;
    std::function<void(AppState&)> setup;
    std::optional<SysTime> changes;
  };
  // The earliest change wins. A row parked 90 s ago says "1m ago" until it is 120 s old, which is
  // 30 s from now; the row parked 2 h ago keeps its text for another hour, so the expected answer
  // is kNow + 30s. The 30 s old row gets the same answer from the other side, as "just now" ends
  // at 60 s.
  const std::vector<Case> cases = {
      {"a still panel",
       [](AppState& s) {
         // Queued fills, a row without a parked time and an update that is not snoozed have no
         // text that depends on the clock, so together they still give no time of change.
         s.pick_queue.push_back(QueuedPick{make_pick("q1", "Acme")});
         s.needs_you_rows.push_back(make_row("n1"));
         s.update_shown = UpdateShown{"0.1.40", ""};
       },
       std::nullopt},
      {"a held form's countdown",
       [](AppState& s) { s.held_picks.emplace("h1", make_held(make_pick("h1", "A"), 600s)); }, kNow},
      {"a row parked 30 s ago", [&](AppState& s) { s.needs_you_rows.push_back(parked("n1", 30s)); },
       kNow + 30s},
      {"a row parked 90 s ago, and one 2 h ago",
       [&](AppState& s) {
         s.needs_you_rows.push_back(parked("n1", 7200s));
         s.needs_you_rows.push_back(parked("n2", 90s));
       },
       kNow + 30s},
      {"a snoozed update",
       [](AppState& s) {
         // The snooze names the version on offer, so the offer is hidden now and comes back by
         // itself when the hour is over.
         s.update_shown = UpdateShown{"0.1.40", ""};
         s.config.update_snoozed = UpdateSnooze{"0.1.40", kNow + 3600s};
       },
       kNow + 3600s},
      {"a handed-off row waiting for a browser",
       [](AppState& s) {
         NeedsYouRow row = make_row("n1");
         row.handed_off = true;
         s.needs_you_rows.push_back(row);
       },
       kNow},
      {"a queued hand-off",
       [](AppState& s) { s.pick_queue.push_back(QueuedPick{make_pick("q1", "A", "E", "handoff")}); }, kNow},
  };
  // It outlives the cases on purpose. The held form leaves kNow in it, earlier than the kNow + 30s
  // the next case expects, so an earliest time carried over from the last build would show up.
  PanelState reused;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AppState s(default_config(), make_client(true), SteadyTime{});
    s.config.onboarding_seen = true;
    c.setup(s);
    build_panel_state(s, kNow, disk_, reused);  // built into the last one's storage, as the push does
    EXPECT_EQ(reused.changes_by_itself, c.changes);
    // The overload that returns a new snapshot has to give the same answer as the one that builds
    // into old storage.
    EXPECT_EQ(build_panel_state(s, kNow, disk_).changes_by_itself, c.changes);
  }
}

// Checks the predicted step from both sides: one nanosecond before it the text is still today's,
// and at it the text is new. An age of 61 s reads "1m ago" until 120 s, so the step lies 59 s
// ahead; a time one hour in the future stays "just now" until 60 s after it, 3660 s ahead.
TEST(PanelTextTest, ARelativeAgeChangesExactlyWhenItSaysItDoes) {
  const std::int64_t ages[] = {-3600, 0, 59, 60, 61, 3599, 3600, 86399, 86400, 172799, 172800, 900000};
  for (std::int64_t age : ages) {
    SCOPED_TRACE(age);
    const SysTime then = kNow - std::chrono::seconds(age);
    const SysTime at = relative_time_changes(kNow, then);
    // Strictly later than now, also for ages that sit exactly on a step such as 60 or 3600. A
    // moment equal to now would leave a push that sleeps until it with no time to sleep.
    ASSERT_GT(at, kNow);
    EXPECT_EQ(relative_time_text(at - 1ns, then), relative_time_text(kNow, then));
    EXPECT_NE(relative_time_text(at, then), relative_time_text(kNow, then));
  }
  EXPECT_EQ(relative_time_changes(SysTime::max(), SysTime::min()), SysTime::max()) << "past the clock's end";
}

// The result is the first character alone in upper case, not the whole word: "acme" gives "A". It
// can be longer than one letter, as with "SS", and a character without an upper case comes back
// unchanged.
TEST(PanelTextTest, CapitalizeFirstUsesTheFullUpperCaseMapping) {
  // The input with the broken first byte is written as two literals because a, b and c are hex
  // digits and would be read as part of the \xFF escape. A byte that is not valid UTF-8 comes back
  // as the replacement character, and an empty name gives an empty letter.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"acme", "A"},
      {"\u00DF", "SS"},
      {"\u00E9lan", "\u00C9"},
      {"\u6771\u4EAC", "\u6771"},
      {"", ""},
      {"1password", "1"},
      {"\xFF"
       "abc",
       "\uFFFD"},
      {"\u03C9mega", "\u03A9"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(capitalize_first(in), out) << in;
  // Every ASCII first character maps as GLib maps it in this locale.
  for (int c = 1; c < 0x80; ++c) {
    const std::string first(1, static_cast<char>(c));
    // GLib allocates the result and the caller has to free it. The check below is an EXPECT, which
    // lets the loop go on after a mismatch, so g_free is still reached.
    gchar* upper = g_utf8_strup(first.c_str(), 1);
    EXPECT_EQ(capitalize_first(first + "bc"), upper) << c;
    g_free(upper);
  }

  // A display name keeps everything after its first character as it came: "smartRecruiters"
  // changes only its s, and "GreenHouse" is not brought to the usual spelling.
  const std::pair<std::string_view, std::string_view> names[] = {
      {"greenhouse", "Greenhouse"}, {"ashby", "Ashby"},
      {"lever", "Lever"},           {"", ""},
      {"GreenHouse", "GreenHouse"}, {"workday", "Workday"},
      {"\u00DFfoo", "SSfoo"},       {"smartRecruiters", "SmartRecruiters"},
  };
  for (auto [in, out] : names) EXPECT_EQ(ats_display_name(in), out) << in;
}

// A snooze hides the offer only while both of its parts hold: the version is the one on offer and
// its end is still ahead. The steps below break one part at a time.
TEST_F(PanelBuilderTest, TheUpdateOfferHidesWhileSnoozedForTheSameVersion) {
  EXPECT_FALSE(build().update);
  state_.update_shown = UpdateShown{"0.1.40", "Faster fills."};
  // A failed install does not take the offer away; the code is shown with it so that the person
  // can try again.
  state_.update_error = "E_UPDATE_INSTALL_FAILED";
  PanelState out = build();
  ASSERT_TRUE(out.update);
  EXPECT_EQ(out.update->version, "0.1.40");
  EXPECT_EQ(out.update->error_code, "E_UPDATE_INSTALL_FAILED");
  EXPECT_FALSE(out.update->busy);
  EXPECT_FALSE(out.update->ready);

  state_.config.update_snoozed = UpdateSnooze{"0.1.40", kNow + 3600s};
  EXPECT_FALSE(build().update);
  state_.server_clock =
      ServerReading{kNow + 3601s, clock_.boot_now()};  // the snooze is on the server's clock
  EXPECT_TRUE(build().update);
  // Without the reading, now is kNow again and the snooze is running once more, so the offer can
  // only come back because of the new version set next.
  state_.server_clock.reset();
  state_.update_shown = UpdateShown{"0.1.41", ""};  // a newer version shows at once
  EXPECT_TRUE(build().update);

  // A form held for the person makes the offer busy, although nothing is being filled at that
  // moment.
  hold(make_held(make_pick("p1", "Acme"), 600s));
  EXPECT_TRUE(build().update->busy);
  // The held form goes first, so the busy flag checked next can come only from the hand-off.
  state_.held_picks.clear();
  state_.handoff_fill = HandoffFill{"p2", "Dev", "", 0.0f};
  EXPECT_TRUE(build().update->busy);
}

// The layout depends on the park reason, the kind and the options; the chip depends on the kind
// and options alone. A captcha row with a text question therefore still says "Type an answer"
// while offering no input for it.
TEST_F(PanelBuilderTest, AnswerLayoutAndKindChip) {
  struct Case {
    const char* name;
    std::optional<std::string> park_reason;
    std::optional<std::string> kind;
    std::optional<std::vector<ParkOption>> offered;
    AnswerLayout layout;
    std::optional<std::string> chip;
  };
  // Four labels of 28 characters sit on both limits for chips. A fifth option or a label of 29
  // turns the question into a select.
  std::vector<ParkOption> four = options(4, 28);
  std::vector<ParkOption> four_long = four;
  // A single label that is too long is enough to change the layout of the whole question.
  four_long[2].label = std::string(29, 'y');
  std::vector<ParkOption> accented = options(3);
  // Limits are measured in characters. Counted in bytes this label would be 56 long and would
  // wrongly turn the chips into a select.
  accented[0].label.clear();
  for (int i = 0; i < 28; ++i) accented[0].label += "\u00E9";  // 28 characters, 56 bytes
  // A missing list and an empty one are treated alike: a single choice becomes a text field and
  // its chip loses the number. An unknown kind also falls back to text but has no chip. Park
  // reasons are compared exactly, so "Needs_Answer" gets no input.
  const Case cases[] = {
      {"single, 3 short", "needs_answer", "single_select", options(3), AnswerLayout::chips, "Pick one of 3"},
      {"single, 5 short", "needs_answer", "single_select", options(5), AnswerLayout::select, "Pick one of 5"},
      {"single, one label of 29", "needs_answer", "single_select", four_long, AnswerLayout::select,
       "Pick one of 4"},
      {"single, labels of 28", "needs_answer", "single_select", four, AnswerLayout::chips, "Pick one of 4"},
      {"single, 28 two-byte characters", "needs_answer", "single_select", accented, AnswerLayout::chips,
       "Pick one of 3"},
      {"single, no options", "needs_answer", "single_select", std::nullopt, AnswerLayout::text, "Pick one"},
      {"single, empty options", "needs_answer", "single_select", std::vector<ParkOption>{},
       AnswerLayout::text, "Pick one"},
      {"multi, no options", "needs_answer", "multi_select", std::nullopt, AnswerLayout::text, "Pick any"},
      {"multi, options", "needs_answer", "multi_select", options(2), AnswerLayout::multi, "Pick any"},
      {"file", "needs_answer", "file", std::nullopt, AnswerLayout::none, "Attach a file"},
      {"no kind", "needs_answer", std::nullopt, std::nullopt, AnswerLayout::text, std::nullopt},
      {"text", "needs_answer", "text", std::nullopt, AnswerLayout::text, "Type an answer"},
      {"date", "needs_answer", "date", std::nullopt, AnswerLayout::date, "Pick a date"},
      {"boolean", "needs_answer", "boolean", std::nullopt, AnswerLayout::yes_no, "Yes or no"},
      {"unknown kind", "needs_answer", "signature", std::nullopt, AnswerLayout::text, std::nullopt},
      {"another park reason", "captcha", "text", std::nullopt, AnswerLayout::none, "Type an answer"},
      {"no park reason", std::nullopt, "text", std::nullopt, AnswerLayout::none, "Type an answer"},
      {"park reason of other case", "Needs_Answer", "text", std::nullopt, AnswerLayout::none,
       "Type an answer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NeedsYouRow row = make_row("p1", c.park_reason);
    row.kind = c.kind;
    row.options = c.offered;
    state_.needs_you_rows = {row};
    const PanelState out = build();
    ASSERT_EQ(out.needs_you.rows.size(), 1u);
    EXPECT_EQ(out.needs_you.rows[0].answer_layout, c.layout);
    EXPECT_EQ(out.needs_you.rows[0].kind_chip, c.chip);
  }
}

// The cut applies to the options sent to the panel, while the chip and the layout work from the
// full list; counting after the cut would tell the person there are 50 choices.
TEST_F(PanelBuilderTest, SixtyOptionsAreCutToFiftyWhileTheChipCountsAll) {
  NeedsYouRow row = make_row("p1");
  row.kind = "single_select";
  row.options = options(60);
  state_.needs_you_rows = {row};
  const NeedsYouPanelRow out = build().needs_you.rows.at(0);
  EXPECT_EQ(out.options.size(), 50u);
  // The values count up from 0, so "49" at the end shows that the first fifty were kept, in order.
  EXPECT_EQ(out.options.back().value, "49");
  EXPECT_EQ(out.kind_chip, "Pick one of 60");
  EXPECT_EQ(out.answer_layout, AnswerLayout::select);
}

// The first matching rung gives the text. A missing resume comes before everything else, even a
// hand-off; then come the words for a handed-off pick; then the backend's own text, or a general
// sentence when it sent none.
TEST_F(PanelBuilderTest, ReasonTextLadder) {
  struct Case {
    const char* name;
    std::optional<std::string> park_reason;
    std::optional<std::string> reason;
    // Three answers, not two: when the backend sent nothing, the reason text decides, so "Opening
    // on your Mac" makes the row a handed-off one and is reworded for this computer. A false that
    // was sent is final, even if the text reads like a hand-off.
    std::optional<bool> handed_off;
    bool kit_has_file, queued, slot, browser_free;
    const char* text;
    bool handed, needs_resume;
  };
  const Case cases[] = {
      {"no resume", "resume_missing", "x", std::nullopt, false, false, false, true,
       "No resume on this computer yet.", false, true},
      {"no resume, even handed off", "resume_missing", "x", true, false, false, false, true,
       "No resume on this computer yet.", true, true},
      {"resume found", "resume_missing", "x", std::nullopt, true, false, false, true,
       "Resume found. Trying again on the next run.", false, false},
      {"backend text", "needs_answer", "We need one answer", false, false, false, false, true,
       "We need one answer", false, false},
      {"no backend text", "captcha", std::nullopt, std::nullopt, false, false, false, true,
       "Something went wrong on our end", false, false},
      {"inferred from the Mac text", "needs_answer", "Opening on your Mac", std::nullopt, false, false, false,
       true, "Opening on your computer", true, false},
      {"inferred from the computer text", "x", "Opening on your computer", std::nullopt, false, false, false,
       false,
       "Waiting for a free browser. Close your other Sorvin window, or approve or skip a held application.",
       true, false},
      {"sent false wins over the text", "x", "Opening on your computer", false, false, false, false, true,
       "Opening on your computer", false, false},
      {"handed off, queued", "x", "r", true, false, true, false, true, "Opening on your computer", true,
       false},
      {"handed off, window open", "x", "r", true, false, false, true, false,
       "Ready on your computer. Check anything in an orange box, then press Submit.", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Queue and slots live in state_ from case to case. A slot left over from an earlier case
    // would turn a later row into "Ready on your computer".
    state_.pick_queue.clear();
    state_.handoff_slots.clear();
    NeedsYouRow row = make_row("p1", c.park_reason);
    row.reason_text = c.reason;
    row.handed_off = c.handed_off;
    // Set in each case, but expected in the snapshot only for a handed-off row, whose own reason
    // is replaced by the words about the hand-off.
    row.original_reason_text = "A question came up";
    state_.needs_you_rows = {row};
    disk_.kit_has_file = c.kit_has_file;
    if (c.queued) queue(make_pick("p1", "Acme"));
    if (c.slot) state_.handoff_slots.push_back(HandoffSlot{"p1", "Acme", "Engineer", "hold-1"});
    // The flag is shared through a pointer, so the test writes it in place, and it stays as set
    // until the next write. An open window wins over it: the last case has no free browser and
    // still reads as ready.
    state_.free_slot->store(c.browser_free);
    const NeedsYouPanelRow out = build().needs_you.rows.at(0);
    EXPECT_EQ(out.reason_text, c.text);
    EXPECT_EQ(out.handed_off, c.handed);
    EXPECT_EQ(out.needs_resume, c.needs_resume);
    EXPECT_EQ(out.original_reason_text.has_value(), c.handed);
    EXPECT_EQ(out.show_it, c.slot);
    // Once handed off, the question is answered in the browser window, so the row offers no input
    // even when its park reason is "needs_answer".
    if (c.handed) {
      EXPECT_EQ(out.answer_layout, AnswerLayout::none);
    }
  }
}

// No backend row is set up, so the row comes from the queued pick alone, and its text follows that
// pick through waiting, filling and the hand-off's own fill.
TEST_F(PanelBuilderTest, ActivityOfAHandedOffPick) {
  queue(make_pick("p1", "Acme", "Dev", "handoff"));
  // Builds a new snapshot on each call, so it sees whatever the lines above it have just changed.
  auto text = [&] { return build().needs_you.rows.at(0).reason_text; };
  EXPECT_EQ(text(), "Opening on your computer");
  state_.free_slot->store(false);
  EXPECT_EQ(
      text(),
      "Waiting for a free browser. Close your other Sorvin window, or approve or skip a held application.");
  // The browser is free again before the pick is marked as waiting, so the mark alone has to bring
  // back the waiting text.
  state_.free_slot->store(true);
  state_.handoff_waiting_logged.insert("p1");
  EXPECT_EQ(
      text(),
      "Waiting for a free browser. Close your other Sorvin window, or approve or skip a held application.");
  // The waiting mark is still set; a pick that is being filled goes before it. Both members
  // matter, since the phase alone does not say which pick is meant.
  state_.current_pick = "p1";
  state_.phase = kPhaseFilling;
  EXPECT_EQ(text(), "Filling it in on your computer. Wait until it stops.");
  // current_pick still names this pick, but outside the filling phase it no longer counts. The
  // text then has to come from the id in handoff_fill.
  state_.phase = kPhaseIdle;
  state_.handoff_fill = HandoffFill{"p1", "Dev", "", 0.0f};
  EXPECT_EQ(text(), "Filling it in on your computer. Wait until it stops.");
}

// The host sent by the backend is used only if it is already in lower-case form; it is never
// repaired. Otherwise the host is taken from the posting's address and put in lower case, and only
// if it is a Workday one: acme.example gives no host.
TEST_F(PanelBuilderTest, AccountWallHostIsTakenVerbatimOnlyWhenCanonical) {
  struct Case {
    std::optional<std::string> portal_host;
    std::string url;
    std::optional<std::string> host;
  };
  const Case cases[] = {
      {"acme.wd5.myworkdayjobs.com", "https://other.example/", "acme.wd5.myworkdayjobs.com"},
      {"ACME.wd5.myworkdayjobs.com", "https://beta.wd1.myworkdayjobs.com/en-US/jobs/1",
       "beta.wd1.myworkdayjobs.com"},
      {"ACME.wd5.myworkdayjobs.com", "https://acme.example/jobs/1", std::nullopt},
      {std::nullopt, "https://Beta.WD1.myworkdayjobs.com/x", "beta.wd1.myworkdayjobs.com"},
  };
  for (const Case& c : cases) {
    NeedsYouRow row = make_row("p1", "account_wall");
    row.portal_host = c.portal_host;
    row.url = c.url;
    // This row has a perfectly good host but another park reason, so it shows that the host
    // belongs to account walls only.
    NeedsYouRow other = make_row("p2", "needs_answer");
    other.portal_host = "acme.wd5.myworkdayjobs.com";
    state_.needs_you_rows = {row, other};
    const PanelState out = build();
    EXPECT_TRUE(out.needs_you.rows[0].account_wall);
    EXPECT_EQ(out.needs_you.rows[0].portal_host, c.host) << c.url;
    EXPECT_FALSE(out.needs_you.rows[1].account_wall);
    EXPECT_FALSE(out.needs_you.rows[1].portal_host);
  }
}

// "b1" has a slot but is listed by the backend, so it takes its place among the backend's rows;
// "s1" is known only from its slot and comes first. "b2" is listed twice and queued as well and
// still gives one row, while "q2" is an ordinary fill and gives none.
TEST_F(PanelBuilderTest, SlotRowsFirstQueuedHandOffsLastOneRowPerPick) {
  // The last member decides show_it: "s1" has no hold id and cannot be shown, "b1" has one and
  // can.
  state_.handoff_slots = {HandoffSlot{"s1", "Solo", "Designer", std::nullopt},
                          HandoffSlot{"b1", "Acme", "Engineer", "hold-b1"}};
  NeedsYouRow b1 = make_row("b1");
  b1.handed_off = true;
  NeedsYouRow b2 = make_row("b2");
  b2.parked_at = "2027-01-15T07:59:00Z";  // kNow is 2027-01-15T08:00:00Z
  NeedsYouRow b2_again = make_row("b2");
  b2_again.reason_text = "the second copy";
  NeedsYouRow b3 = make_row("b3");
  // Text that is not a time leaves the age empty; the row itself stays.
  b3.parked_at = "yesterday at noon";
  state_.needs_you_rows = {b1, b2, b2_again, b3};
  queue(make_pick("q1", "Queue Co", "Analyst", "handoff"));
  queue(make_pick("b2", "Acme", "Engineer", "handoff"));
  queue(make_pick("q2", "Fill Co"));

  const NeedsYouPanel out = build().needs_you;
  std::vector<std::string> ids;
  for (const auto& row : out.rows) ids.push_back(row.pick_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"s1", "b1", "b2", "b3", "q1"}));
  EXPECT_EQ(out.count, 5u);
  EXPECT_EQ(out.rows[0].role, "Designer");
  EXPECT_EQ(out.rows[0].reason_text,
            "Ready on your computer. Check anything in an orange box, then press Submit.");
  EXPECT_FALSE(out.rows[0].show_it);
  EXPECT_TRUE(out.rows[0].handed_off);
  EXPECT_TRUE(out.rows[1].show_it);
  // The first copy's text survives: neither the second copy nor the queued hand-off of the same
  // pick replaces it.
  EXPECT_EQ(out.rows[2].reason_text, "We need one answer");
  EXPECT_EQ(out.rows[2].parked_ago, "1m ago");
  EXPECT_EQ(out.rows[3].parked_ago, "");
  EXPECT_EQ(out.rows[4].role, "Analyst");
  EXPECT_EQ(out.rows[4].reason_text, "Opening on your computer");
  EXPECT_TRUE(out.loading);  // no refresh has ended yet
}

// Rows come from the slots the backend does not list, then the backend, then the queued hand-offs; each pick
// keeps its first row, whatever list its other rows come from.
TEST_F(PanelBuilderTest, EachPickHasOneRowWhicheverListsHoldIt) {
  // The first four lists hold the pick ids to put in each place, and `ids` is the exact order of
  // rows expected from them.
  struct Case {
    const char* name;
    std::vector<std::string> slots, backend, handoffs, fills;
    std::vector<std::string> ids;
  };
  std::vector<std::string> many;
  for (int i = 0; i < 40; ++i) many.push_back("q" + std::to_string(i));
  std::vector<std::string> many_twice = many;
  // The second round is added in reverse, so keeping the last copy instead of the first would turn
  // the expected order around and be noticed.
  many_twice.insert(many_twice.end(), many.rbegin(), many.rend());
  const Case cases[] = {
      {"two slots of one pick", {"s", "s"}, {}, {}, {}, {"s"}},
      {"a slot the backend lists gives way, even when first", {"b", "s"}, {"b"}, {}, {}, {"s", "b"}},
      {"a slot also queued as a hand-off", {"s"}, {}, {"s"}, {}, {"s"}},
      {"a backend row also queued as a hand-off", {}, {"b"}, {"b", "q"}, {}, {"b", "q"}},
      {"a hand-off queued twice", {}, {}, {"q", "q"}, {}, {"q"}},
      {"fills are no rows", {}, {}, {"q"}, {"f", "q"}, {"q"}},
      {"the backend twice keeps its first row", {}, {"b", "c", "b"}, {}, {}, {"b", "c"}},
      {"an empty id is an id too", {""}, {""}, {""}, {}, {""}},
      {"many hand-offs queued twice", {}, {}, many_twice, {}, many},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state_.handoff_slots.clear();
    state_.needs_you_rows.clear();
    state_.pick_queue.clear();
    for (const std::string& id : c.slots)
      state_.handoff_slots.push_back(HandoffSlot{id, "Solo", "Designer", std::nullopt});
    for (const std::string& id : c.backend) {
      NeedsYouRow row = make_row(id);
      row.reason_text = "backend";
      state_.needs_you_rows.push_back(row);
    }
    for (const std::string& id : c.handoffs) queue(make_pick(id, "Queue Co", "Analyst", "handoff"));
    for (const std::string& id : c.fills) queue(make_pick(id, "Fill Co"));
    const NeedsYouPanel out = build().needs_you;
    std::vector<std::string> ids;
    for (const auto& row : out.rows) ids.push_back(row.pick_id);
    EXPECT_EQ(ids, c.ids);
    EXPECT_EQ(out.count, c.ids.size());
    for (const auto& row : out.rows) {
      // Tells which list the surviving row came from. A pick the backend lists must show the
      // backend's text even if it is also in a slot or queued, as in the case with the empty id,
      // where all three lists hold it.
      const bool listed = std::find(c.backend.begin(), c.backend.end(), row.pick_id) != c.backend.end();
      EXPECT_EQ(row.reason_text == "backend", listed) << row.pick_id;
    }
  }
}

// The kit folder is real: files are hashed where they lie.
class PanelKitTest : public test::DataDirTest {
 protected:
  // The bytes are written outside the kit folder and only their hash goes into the entry, so the
  // resume is known but not yet found in the kit. It counts as present once place() writes the
  // same bytes there.
  ResumeRendition entry(std::string id, const std::string& content) {
    const fs::path source = temp_.path() / ("src-" + id);
    EXPECT_TRUE(write_file_atomic(source, content).has_value());
    auto sha = sha256_of_file(source);
    return ResumeRendition{std::move(id), "Resume.pdf", 3, sha.value_or(""), "pdf", false, ""};
  }
  // The name is free because files are matched by their hash. A failed ASSERT in here leaves this
  // helper only; the test that called it goes on.
  void place(const std::string& content, const std::string& name) {
    fs::create_directories(resume_kit_dir());
    ASSERT_TRUE(write_file_atomic(resume_kit_dir() / name, content).has_value());
  }
};

TEST_F(PanelKitTest, SyncStateAndBannerFollowTheKitFolder) {
  AppState state(default_config(), make_client(true), SteadyTime{});
  state.resume_kit = {entry("r1", "first resume"), entry("r2", "second resume"), entry("r3", "third resume")};
  // Names both the id and the hash of the rendition the backend has no bytes for, so only "r2"
  // reads "no_bytes" while its neighbours stay pending.
  state.no_bytes_resumes = {{"r2", state.resume_kit[1].sha256}};
  NeedsYouRow missing = make_row("p1", "resume_missing");
  state.needs_you_rows = {missing};

  // The folder is looked at again before each build. A PanelDisk is a picture of one moment and
  // would not notice files placed after it was taken.
  PanelState out = build_panel_state(state, kNow, look_at_panel_disk());  // no folder at all
  ASSERT_EQ(out.resume_kit.size(), 3u);
  EXPECT_EQ(out.resume_kit[0].sync_state, "pending");
  EXPECT_EQ(out.resume_kit[1].sync_state, "no_bytes");
  EXPECT_EQ(out.resume_kit[2].sync_state, "pending");
  ASSERT_TRUE(out.resume_kit_banner);
  EXPECT_EQ(out.resume_kit_banner->title, "Add your resume on this computer.");
  EXPECT_TRUE(out.needs_you.rows[0].needs_resume);

  fs::create_directories(resume_kit_dir() / "a folder");  // a folder is no kit file
  out = build_panel_state(state, kNow, look_at_panel_disk());
  EXPECT_TRUE(out.needs_you.rows[0].needs_resume);

  // The same bytes as "r3" under a name no entry has. One file is enough to take the banner away
  // and to change the row's text, although "r1" is still missing.
  place("third resume", "mine.pdf");
  out = build_panel_state(state, kNow, look_at_panel_disk());
  EXPECT_TRUE(out.resume_kit[2].on_this_device);
  EXPECT_EQ(out.resume_kit[2].sync_state, "local");
  EXPECT_FALSE(out.resume_kit[0].on_this_device);
  EXPECT_FALSE(out.resume_kit_banner);
  EXPECT_FALSE(out.needs_you.rows[0].needs_resume);
  EXPECT_EQ(out.needs_you.rows[0].reason_text, "Resume found. Trying again on the next run.");

  state.resume_kit = {};
  EXPECT_FALSE(build_panel_state(state, kNow, look_at_panel_disk()).resume_kit_banner);
}

// Independent parts of the snapshot are checked one after the other on the same state; what an
// earlier step set stays set and has no effect on the later ones.
TEST_F(PanelBuilderTest, BannersBreakerAndCopies) {
  disk_.chrome_found = false;
  PanelState out = build();
  ASSERT_TRUE(out.google_signin_nudge);
  EXPECT_EQ(out.google_signin_nudge->title, "Sign into Google once");
  state_.config.google_signin_nudge_seen = true;
  EXPECT_FALSE(build().google_signin_nudge);

  // One miss is not enough; the message starts with the second in a row.
  state_.resume_missing_streak = 1;
  EXPECT_FALSE(build().resume_breaker_message);
  state_.resume_missing_streak = 2;
  EXPECT_EQ(build().resume_breaker_message, "Add your resume to keep going.");

  // One notice untouched, one read and one dismissed without being read. Only the first counts as
  // unread, so dismissing has to take a notice out of the count by itself.
  state_.notices.push_back(Notice{});
  state_.notices.push_back(Notice{});
  state_.notices.back().read = true;
  state_.notices.push_back(Notice{});
  state_.notices.back().dismissed = true;
  state_.active_tab = PanelTab::skipped;
  state_.pairing_submitting = true;
  state_.pairing_error = "E_PAIRING_INVALID";
  state_.pulled_once = true;
  out = build();
  EXPECT_EQ(out.notices_unread, 1u);
  EXPECT_EQ(out.active_tab, PanelTab::skipped);
  EXPECT_TRUE(out.pairing.submitting);
  EXPECT_EQ(out.pairing.error_code, "E_PAIRING_INVALID");
  EXPECT_FALSE(out.loading);
}

// A snapshot built into again reads exactly as a fresh one: nothing stays of the state it showed before,
// whichever member that state had set, however many rows either had, whatever a row was before.
TEST(PanelRebuildTest, BuildingIntoAnEarlierSnapshotLeavesNothingOfIt) {
  using Filler = void (*)(AppState&, PanelDisk&);
  // The empty state matters in both directions: built over a full snapshot it must clear
  // everything, and as the start it gives the full one no storage to reuse.
  const Filler nothing = [](AppState&, PanelDisk&) {};
  // Every member that may be left unset set, long texts everywhere.
  const Filler everything = [](AppState& s, PanelDisk& disk) {
    // Forty characters do not fit the short-string buffers of the common standard libraries, so
    // these texts own heap memory that a rebuild may reuse, and any leftover would be long enough
    // to see.
    const std::string long_text(40, 'L');
    s.error_code = "E_SOMETHING_" + long_text;
    s.activity_company = "Filling Company " + long_text;
    s.status_line = "step 3 " + long_text;
    s.phase = kPhaseFilling;
    s.handoff_filling = true;
    s.current_label = "Label " + long_text;
    HeldPick coded = make_held(make_pick("held-coded-" + long_text, "Coded " + long_text), 600s, 90s);
    // Key and value both come from `coded`, so it is copied here instead of moved.
    s.held_picks.emplace(coded.pick.pick_id, coded);
    HeldPick edited = make_held(make_pick("held-edited", "Edited " + long_text), 100s);
    edited.edited_until = kNow + 60s;
    s.held_picks.emplace(edited.pick.pick_id, edited);
    s.handoff_slots.push_back(
        HandoffSlot{"slot-" + long_text, "Slot Co " + long_text, "Slot title", "hold-1"});
    // The rows alternate between account walls, which have a portal host, and questions, which
    // have an answer layout. The last is handed off as well, so each kind of optional member is
    // set somewhere in the rows.
    for (int i = 0; i < 6; ++i) {
      NeedsYouRow row =
          make_row("row-" + std::to_string(i) + long_text, i % 2 == 0 ? "account_wall" : "needs_answer");
      row.url = "https://acme.wd5.myworkdayjobs.com/en-US/jobs/" + std::to_string(i);
      row.parked_at = "2027-01-15T06:12:00Z";
      row.question_text = "Question " + long_text;
      row.kind = "single_select";
      // Labels of 40 characters are too long for chips, so the question rows that are not handed
      // off get the select layout.
      row.options = options(3, 40);
      row.question_id = "q-" + long_text;
      row.handed_off = i == 5;
      row.original_reason_text = "Original " + long_text;
      s.needs_you_rows.push_back(std::move(row));
    }
    // The fourth pick is a hand-off and adds a needs-you row too. In all this state gives eight
    // needs-you rows (one slot, six from the backend, one hand-off) and six queue rows.
    for (int i = 0; i < 4; ++i) {
      s.pick_queue.push_back(
          QueuedPick{make_pick("queued-" + std::to_string(i) + long_text, "Queued " + long_text,
                               "Title " + long_text, i == 3 ? "handoff" : "fill")});
    }
    s.today_rows.push_back(LogRow{"today-" + long_text, "9:07a", "Submitted " + long_text, LogMark::receipt});
    s.skipped_rows.push_back(
        LogRow{"skipped-" + long_text, "9:08a", "Skipped " + long_text, LogMark::skipped});
    s.resume_kit.push_back(ResumeRendition{"r1", "Resume.pdf", 4, std::string(64, 'a'), "pdf", false, ""});
    s.resume_kit_error = "E_KIT_" + long_text;
    s.resume_missing_streak = 5;
    s.setup = SetupState{"Setting up " + long_text, "Body " + long_text, 40, "E_SETUP", true};
    s.update_shown = UpdateShown{"9.9.9", "Notes " + long_text};
    s.pulled_once = true;
    disk.chrome_found = false;
  };
  // Fewer rows, each with less set, where the rows above were.
  const Filler little = [](AppState& s, PanelDisk&) {
    // Three needs-you rows and two queue rows now stand where there were eight and six, so the
    // rebuild has to drop the surplus rows and also clear members inside the ones it keeps.
    s.pick_queue.push_back(QueuedPick{make_pick("q", "Co")});
    NeedsYouRow handed = make_row("handed", "needs_answer");
    handed.handed_off = true;
    s.needs_you_rows.push_back(std::move(handed));
    NeedsYouRow bare = make_row("bare", std::nullopt);
    // make_row fills in a reason, so it is taken out again; the row then shows the general
    // sentence and must not keep the text of the row that stood here before.
    bare.reason_text.reset();
    s.needs_you_rows.push_back(std::move(bare));
    s.pick_queue.push_back(QueuedPick{make_pick("later", "Co", "T", "handoff")});
  };
  const struct {
    const char* name;
    Filler before;
    Filler after;
  } cases[] = {
      {"everything, then little", everything, little},
      {"little, then everything", little, everything},
      {"everything, then nothing", everything, nothing},
      {"nothing, then everything", nothing, everything},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The common settings are made before the filler runs, so a filler can overrule them, as the
    // full one does with chrome_found.
    const auto state = [](Filler fill, PanelDisk& disk) {
      auto s = std::make_unique<AppState>(default_config(), make_client(true), SteadyTime{});
      s->config.onboarding_seen = true;
      s->offline = false;
      disk.chrome_found = true;
      fill(*s, disk);
      return s;
    };
    PanelDisk disk_before, disk_after;
    const auto before = state(c.before, disk_before);
    const auto after = state(c.after, disk_after);
    // The first build only leaves its contents in `kept`; the second one goes into the same object
    // and is the one under test.
    PanelState kept = build_panel_state(*before, kNow, disk_before);
    build_panel_state(*after, kNow, disk_after, kept);
    // Comparing the serialized text covers whatever serialize_panel_state writes, without a list
    // of members to keep up to date here.
    EXPECT_EQ(serialize_panel_state(kept),
              serialize_panel_state(build_panel_state(*after, kNow, disk_after)));
  }
}

// Sizes and values far outside normal use: the builder may show little or nothing for a broken
// part, but it must finish and keep the good parts.
TEST_F(PanelBuilderTest, BrokenAndHugeInputsDegradeWithoutThrowing) {
  const std::string huge(1 << 20, 'a');
  for (int i = 0; i < 3000; ++i) {
    // Each id appears twice, 1500 rows apart, so 3000 backend rows give 1500 rows in the panel and
    // finding a repeat has to work across a long list.
    NeedsYouRow row = make_row("p" + std::to_string(i % 1500));
    row.company = i == 0 ? huge : "";
    // Every third row has a time in the right shape with impossible numbers; the others have an
    // empty text, which is not the same as no value.
    row.parked_at = i % 3 == 0 ? "9999-99-99T99:99:99Z" : "";
    row.kind = "single_select";
    row.options = options(i % 70, i % 40);
    state_.needs_you_rows.push_back(std::move(row));
  }
  for (int i = 0; i < 2000; ++i)
    queue(make_pick("q" + std::to_string(i), i == 1 ? "" : "\xC3", "", "handoff"));
  HeldPick held =
      make_held(make_pick("far", huge), std::chrono::seconds(std::numeric_limits<std::int32_t>::max()));
  // The largest time the clock can hold replaces the deadline set above, so working out the
  // seconds left starts from the very end of the range.
  held.expires_at = SysTime::max();
  hold(std::move(held));
  state_.handoff_fill = HandoffFill{"h", huge, huge, std::numeric_limits<float>::quiet_NaN()};
  PanelState out;
  ASSERT_NO_THROW(out = build());
  // Neither list is cut: the 1500 different backend picks and all 2000 queued hand-offs are
  // counted.
  EXPECT_EQ(out.needs_you.count, 1500u + 2000u);
  // The value is passed on as it came, neither replaced nor clamped. It has to be tested with
  // isnan because NaN is not equal to itself.
  EXPECT_TRUE(std::isnan(out.current->progress));
  // Row 0 is the held form, so row 1 is the first queued pick, whose company is half of a two-byte
  // character, and row 2 is the pick with an empty company.
  EXPECT_EQ(out.queue[1].letter, "\uFFFD");
  EXPECT_EQ(out.queue[2].letter, "");
  // Building is only half of it: the same snapshot holds a NaN and broken UTF-8, and writing it
  // out must not throw on either.
  EXPECT_NO_THROW((void)serialize_panel_state(out));
}

}  // namespace
}  // namespace sorvin
