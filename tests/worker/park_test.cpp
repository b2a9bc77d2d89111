// Parking against the fake backend: the bytes of the park request for each kind of park, what an accepted
// park removes and writes, that a refused one changes nothing, and the activity row of each reason.
#include "worker/park.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <regex>

#include "api/back_office_fixture.hpp"
#include "common/file_io.hpp"
#include "config/data_dir.hpp"
#include "hold_cache/held_picks.hpp"
#include "portal/host_maps.hpp"
#include "support/lock_violations.hpp"
#include "support/temp_data_dir.hpp"
#include "worker/kept_list.hpp"
#include "worker/shots.hpp"
#include "worker_fixture.hpp"

namespace sorvin {
namespace park_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_api::BackOfficeTest;
using testing_worker::make_pick;
using testing_worker::make_state;

// Every field but the pick and its hold id keeps its default, which is enough for seeding held
// picks and pending hold closes; the tests below look only at which pick an entry belongs to.
HeldPick held(const PullPick& pick, std::string hold_id) {
  HeldPick h;
  h.pick = pick;
  h.hold_id = std::move(hold_id);
  return h;
}

// The capital A is deliberate: the expected portal host further down is
// "acme.wd5.myworkdayjobs.com", so a park that copied the host without lower-casing it would fail
// the table.
constexpr const char* kWorkdayUrl = "https://Acme.wd5.myworkdayjobs.com/en-US/careers/job/123";

// Each test gets its own fixture, so the files that parks leave behind (kept parks, walls, held
// picks, shots) do not carry over from one test to the next. Within a test they do carry over
// between table cases, which is why the loops below remove files and clear requests themselves.
class ParkTest : public BackOfficeTest {
 protected:
  // The one park body sent, with its idempotency key (checked to be a v4 UUID) replaced by "K".
  std::string last_park_body() {
    const auto reqs = sent("worker-hold/park");
    // Returning a text here keeps back() off an empty vector, which would be undefined, and makes
    // the failed comparison in the test say what happened.
    if (reqs.empty()) return "(none sent)";
    std::string body = reqs.back().body;
    // A missing key becomes an empty string, which then fails the pattern check below instead of
    // throwing.
    const std::string key = reqs.back().json().value("idempotency_key", "");
    static const std::regex kUuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    // EXPECT rather than ASSERT, because gtest's fatal checks return without a value and so cannot
    // be used in a function that returns a string.
    EXPECT_TRUE(std::regex_match(key, kUuid)) << key;
    // The empty key has to be ruled out first: find("") succeeds at position 0, and the replace
    // would then put a "K" in front of the body.
    if (auto at = body.find(key); !key.empty() && at != std::string::npos) body.replace(at, key.size(), "K");
    return body;
  }

  // Sets the text and leaves every other member unset, so a question made this way must be written
  // as {"question_text":"Visa?"} and nothing more.
  static ParkQuestion question(std::string text) {
    ParkQuestion q;
    q.question_text = std::move(text);
    return q;
  }

  test::TempDataDir temp_;
  FakeClock clock_;
};

// Bodies are compared as whole strings, not as parsed JSON, so the order of members and whether an
// unset one is left out are both part of what is checked. Adding or moving a member in the request
// means changing these texts.
TEST_F(ParkTest, RequestBodiesTable) {
  ParkInfo full;
  full.park_reason = "needs_answer";
  full.question_text = "Why us?";
  full.question_key = "why";
  full.field_label = "Motivation";
  full.blocked_reason = "free text";
  full.kind = "select";
  full.options = std::vector<ParkOption>{{"a", "Yes"}, {"b", "No"}};
  full.options_truncated = false;
  full.required = true;
  full.essay = false;
  // The largest unsigned 32-bit value: it must appear in the body as 4294967295, which a signed
  // 32-bit conversion on the way would turn into -1.
  full.max_length = 4294967295u;
  ParkQuestion extra = question("Start date?");
  extra.question_key = "start";
  extra.field_label = "Start";
  extra.kind = "date";
  // A list that is set but empty, unlike one that is not set: it must be written as "options":[].
  // The false and 0 below are the same kind of case, present values that must not be dropped as if
  // they were missing.
  extra.options = std::vector<ParkOption>{};
  extra.options_truncated = true;
  extra.required = false;
  extra.essay = true;
  extra.max_length = 0;
  full.extra_questions = {extra, question("Visa?")};

  // Two empty lists with different rules: options is set to an empty list and is written, while
  // extra_questions has no entries and its member is left out altogether.
  ParkInfo empty_lists;
  empty_lists.park_reason = "needs_answer";
  empty_lists.options = std::vector<ParkOption>{};

  ParkInfo captcha;
  captcha.park_reason = "captcha";
  ParkInfo wall;
  wall.park_reason = "account_wall";
  wall.blocked_reason = "sign-in page";
  // A copy of the wall park with only the reason changed, so a missing portal host in its case can
  // come from nothing but the reason.
  ParkInfo locked = wall;
  locked.park_reason = "portal_locked";

  struct Case {
    const char* name;
    ParkInfo info;
    PullPick pick;
    std::string body;
  };
  // Ends in a comma, so each case goes on directly with its next member. The "K" is what
  // last_park_body puts in place of the random key.
  const std::string head = R"({"pick_id":"p1","idempotency_key":"K",)";
  // The portal host needs three things at once: the reason account_wall, a tracking system equal
  // to "workday" whatever its capitals, and a link with a Workday job-site host. "Workday" passes,
  // "workday " with its trailing space does not, and jobs.example.com gives no host. Each later
  // case breaks one of the three.
  const Case cases[] = {
      {"only the three that are always there", captcha, make_pick("p1"),
       head + R"("park_reason":"captcha"})"},
      {"every member in order", full, make_pick("p1"),
       head +
           R"("park_reason":"needs_answer","question_text":"Why us?","question_key":"why",)"
           R"("field_label":"Motivation","blocked_reason":"free text","kind":"select",)"
           R"("options":[{"value":"a","label":"Yes"},{"value":"b","label":"No"}],"options_truncated":false,)"
           R"("required":true,"essay":false,"max_length":4294967295,"extra_questions":[)"
           R"({"question_text":"Start date?","question_key":"start","field_label":"Start","kind":"date",)"
           R"("options":[],"options_truncated":true,"required":false,"essay":true,"max_length":0},)"
           R"({"question_text":"Visa?"}]})"},
      {"empty options written, empty extra questions left out", empty_lists, make_pick("p1"),
       head + R"("park_reason":"needs_answer","options":[]})"},
      {"account wall on a Workday job names its host", wall, make_pick("p1", "Acme", "Workday", kWorkdayUrl),
       head +
           R"("park_reason":"account_wall","blocked_reason":"sign-in page","portal_host":"acme.wd5.myworkdayjobs.com"})"},
      {"account wall on another tracking system", wall, make_pick("p1", "Acme", "greenhouse", kWorkdayUrl),
       head + R"("park_reason":"account_wall","blocked_reason":"sign-in page"})"},
      {"a Workday job whose link has no job-site host", wall,
       make_pick("p1", "Acme", "WORKDAY", "https://jobs.example.com/1"),
       head + R"("park_reason":"account_wall","blocked_reason":"sign-in page"})"},
      {"tracking system names only look alike", wall, make_pick("p1", "Acme", "workday ", kWorkdayUrl),
       head + R"("park_reason":"account_wall","blocked_reason":"sign-in page"})"},
      {"another reason on a Workday job", locked, make_pick("p1", "Acme", "workday", kWorkdayUrl),
       head + R"("park_reason":"portal_locked","blocked_reason":"sign-in page"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->clear_requests();
    // The wall recorded by an earlier case would otherwise still be in the file, and the cases
    // that expect no walls would fail. Removing a file that is not there is no error.
    fs::remove(data_dir() / kLockboxWallsFile);
    auto state = make_state(client());
    ASSERT_TRUE(park_pick(c.info, *state, c.pick, clock_));
    EXPECT_EQ(last_park_body(), c.body);
    const HostMap walls = load_int_map(kLockboxWallsFile);
    // The expected body decides what the file must hold: a host sent to the backend is also
    // recorded on disk with the clock's time in whole seconds, and a park without a host records
    // nothing.
    if (c.body.find("portal_host") != std::string::npos) {
      EXPECT_EQ(walls, (HostMap{{"acme.wd5.myworkdayjobs.com", unix_seconds(clock_.utc_now())}}));
    } else {
      EXPECT_TRUE(walls.empty());
    }
  }

  // The park after an engine failure.
  fake_->clear_requests();
  // No ParkInfo is passed here: the function fills one in itself, with the reason engine_error and
  // the given text as blocked_reason.
  auto state = make_state(client());
  park_engine_error(*state, make_pick("p1"), "the engine stopped before the form was held", clock_);
  EXPECT_EQ(
      last_park_body(),
      head +
          R"("park_reason":"engine_error","blocked_reason":"the engine stopped before the form was held"})");
}

TEST_F(ParkTest, AnAcceptedParkForgetsThePickEverywhere) {
  auto state = make_state(client());
  const PullPick p1 = make_pick("p1", "Acme");
  const PullPick p2 = make_pick("p2", "Globex");
  {
    // The block lets the lock go before park_pick runs, since that call changes the same state.
    auto g = state->lock();
    // p1 stands in the queue twice, so removing just the first match would leave one behind and
    // fail the size check below.
    g->pick_queue = {QueuedPick{p1}, QueuedPick{p2}, QueuedPick{p1}};
    g->held_picks["p1"] = held(p1, "h1");
    g->held_picks["p2"] = held(p2, "h2");
    // The two p1 refills carry different holds, h0 and h1, and only h1 is the one held now. Both
    // must go, so the match has to be by pick id and not by hold id; the same holds for the h0
    // close on the next line.
    g->refills = {RefillItem{p1, "h0"}, RefillItem{p2, "h2"}, RefillItem{p1, "h1"}};
    g->hold_closes = {HoldClose{held(p1, "h0")}, HoldClose{held(p2, "h9")}};
  }
  // The cache on disk is keyed by hold id, while held_picks in memory is keyed by pick id, so the
  // park has to clear the pick from both.
  remember_held_pick("h1", p1);
  remember_held_pick("h2", p2);
  fs::create_directories(shots_root() / "p1");
  std::ofstream(shots_root() / "p1" / "shot.png") << "png";

  ParkInfo info;
  info.park_reason = "captcha";
  info.blocked_reason = "hCaptcha";
  ASSERT_TRUE(park_pick(info, *state, p1, clock_));

  // This lock is held to the end of the test, so nothing after it may call a function that takes
  // the state lock.
  auto g = state->lock();
  EXPECT_EQ(g->finished_count, 1u);
  ASSERT_EQ(g->pick_queue.size(), 1u);
  EXPECT_EQ(g->pick_queue[0].pick.pick_id, "p2");
  EXPECT_FALSE(g->held_picks.contains("p1"));
  EXPECT_TRUE(g->held_picks.contains("p2"));
  ASSERT_EQ(g->refills.size(), 1u);
  EXPECT_EQ(g->refills[0].pick.pick_id, "p2");
  ASSERT_EQ(g->hold_closes.size(), 1u);
  EXPECT_EQ(g->hold_closes[0].held.pick.pick_id, "p2");
  const HeldPickCache cache = load_held_picks(held_picks_path());
  EXPECT_FALSE(cache.contains("h1"));
  EXPECT_TRUE(cache.contains("h2"));
  ASSERT_EQ(g->today_rows.size(), 1u);
  EXPECT_EQ(g->today_rows[0].text, "Skipped, not guessed \u00b7 Acme");
  EXPECT_EQ(g->today_rows[0].mark, LogMark::skipped);
  ASSERT_EQ(g->skipped_rows.size(), 1u);
  // The skipped row is the same entry as today's row, tied to it by a shared id.
  EXPECT_EQ(g->skipped_rows[0].id, g->today_rows[0].id);
  EXPECT_TRUE(logs_.contains("parked Acme as captcha: hCaptcha"));
  EXPECT_FALSE(fs::exists(shots_root() / "p1"));
  // The pictures are moved and not deleted: after the park they are found under the last-parked
  // folder, in a subfolder named after the pick.
  EXPECT_TRUE(fs::exists(last_parked_root() / "p1" / "shot.png"));
}

TEST_F(ParkTest, ARefusedParkChangesNothing) {
  struct Case {
    fake::Reply reply;
    int times;
    const char* error;
  };
  // The refusal is scripted once, as one answer settles it. The closed connection is scripted six
  // times so that repeated tries inside one park meet it too; a try that got past the script could
  // be accepted.
  const Case cases[] = {
      {fake::Reply::error(409, "E_PICK_STATE"), 1, "park refused: E_PICK_STATE"},
      {fake::Reply::close_connection(), 6, "park refused: E_UNREACHABLE"},
  };
  // A Workday job with a usable link, parked below as an account wall: accepted, it would record
  // its host. That gives the check for a missing walls file its meaning.
  const PullPick pick = make_pick("p1", "Acme", "workday", kWorkdayUrl);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    fake_->script("POST", fn("worker-hold/park"), c.reply, c.times);
    auto state = make_state(client());
    {
      auto g = state->lock();
      g->pick_queue = {QueuedPick{pick}};
      g->held_picks["p1"] = held(pick, "h1");
      g->refills = {RefillItem{pick, "h1"}};
    }
    remember_held_pick("h1", pick);
    fs::create_directories(shots_root() / "p1");
    ParkInfo info;
    info.park_reason = "account_wall";

    auto parked = park_pick(info, *state, pick, clock_);
    ASSERT_FALSE(parked);
    EXPECT_EQ(parked.error(), c.error);

    auto g = state->lock();
    EXPECT_EQ(g->finished_count, 0u);
    EXPECT_EQ(g->pick_queue.size(), 1u);
    EXPECT_TRUE(g->held_picks.contains("p1"));
    EXPECT_EQ(g->refills.size(), 1u);
    EXPECT_TRUE(g->today_rows.empty());
    EXPECT_TRUE(load_held_picks(held_picks_path()).contains("h1"));
    EXPECT_TRUE(fs::exists(shots_root() / "p1"));
    EXPECT_FALSE(fs::exists(data_dir() / kLockboxWallsFile));
  }

  EXPECT_TRUE(picks_with_kept_parks().empty()) << "a plain park keeps nothing: its caller still has the pick";
}

// A park the worker must not lose (the pick has left the queue) is kept until the backend takes it, and sent
// again on later passes with its first idempotency key.
TEST_F(ParkTest, AKeptParkIsSentAgainUntilTaken) {
  struct Case {
    const char* name;
    std::function<void(SharedState&, const PullPick&)> park;
    const char* reason;
  };
  const Case cases[] = {
      {"an engine failure",
       [&](SharedState& s, const PullPick& p) { park_engine_error(s, p, "the engine stopped", clock_); },
       "engine_error"},
      {"a park the engine asked for",
       [&](SharedState& s, const PullPick& p) {
         ParkInfo info;
         info.park_reason = "needs_answer";
         info.question_text = "Why us?";
         // False means the backend has not taken the park; the entry kept on disk is what carries
         // it on.
         EXPECT_FALSE(park_pick_kept(info, s, p, clock_));
       },
       "needs_answer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both cases use the pick p1, so an entry left by the first would be mistaken for one made by
    // the second.
    fs::remove(kept_parks_path());
    fake_->clear_requests();
    // Scripted for one request only: the first send is refused, and the retry below meets the
    // fake's normal answer, which accepts.
    fake_->script("POST", fn("worker-hold/park"), fake::Reply::error(409, "E_PICK_STATE"));
    auto state = make_state(client());
    const PullPick pick = make_pick("p1");
    c.park(*state, pick);
    EXPECT_EQ(state->lock()->finished_count, 0u);
    EXPECT_EQ(picks_with_kept_parks(), (TextSet{"p1"}));
    const auto first = sent("worker-hold/park");
    ASSERT_EQ(first.size(), 1u);

    // The next pass sends it again, unchanged, and the backend takes it.
    retry_kept_parks(*state, clock_);
    const auto again = sent("worker-hold/park");
    ASSERT_EQ(again.size(), 2u);
    // Equal bodies mean an equal idempotency key as well, so the key must be stored with the kept
    // park and not made anew for each send.
    EXPECT_EQ(again[1].body, first[0].body);
    EXPECT_EQ(again[1].json()["park_reason"], c.reason);
    EXPECT_TRUE(picks_with_kept_parks().empty());
    // The pick counts as finished only now; after the refused send the count was still 0.
    EXPECT_EQ(state->lock()->finished_count, 1u);

    // Nothing is left to send.
    retry_kept_parks(*state, clock_);
    EXPECT_EQ(sent("worker-hold/park").size(), 2u);
  }
}

TEST_F(ParkTest, AKeptParkOfAPickAFillIsWorkingOnIsLeftToTheFill) {
  fake_->script("POST", fn("worker-hold/park"), fake::Reply::error(409, "E_PICK_STATE"));
  auto state = make_state(client());
  park_engine_error(*state, make_pick("p1"), "the engine stopped", clock_);
  ASSERT_EQ(picks_with_kept_parks(), (TextSet{"p1"}));
  fake_->clear_requests();
  {
    // Needs a name: the trace works through its lifetime, and an unnamed temporary would end on
    // this line, before the retry runs. The retry itself would be accepted, as the scripted
    // refusal is already used up, so an empty request list shows that the pick was passed over.
    FillParkTrace running(make_pick("p1"), "the worker stopped");  // a new fill of the same pick
    retry_kept_parks(*state, clock_);
    EXPECT_TRUE(sent("worker-hold/park").empty()) << "the fill's pick is left to the fill";
  }
  EXPECT_TRUE(picks_with_kept_parks().empty()) << "the fill's end settled it";
}

// While a fill runs its pick's park is kept; the fill's end drops it, unless a park replaced it meanwhile.
TEST_F(ParkTest, AFillTraceKeepsThePickUntilTheFillEnds) {
  {
    FillParkTrace trace(make_pick("p1"), "the worker stopped before the form was held");
    // Reads the file while the trace is alive, because a crash would leave just what is on disk at
    // that moment. The dereference relies on the trace having written the file in its constructor.
    const auto kept = parse_kept_entries(*read_file(kept_parks_path()));
    ASSERT_TRUE(kept);
    ASSERT_EQ(kept->entries.size(), 1u);
    EXPECT_EQ(kept->entries[0].body["park_reason"], "engine_error");
    EXPECT_EQ(kept->entries[0].body["blocked_reason"], "the worker stopped before the form was held");
  }
  EXPECT_TRUE(picks_with_kept_parks().empty());

  auto state = make_state(client());
  // With this set, the engine failure below is kept without being sent, so no scripted reply is
  // needed.
  state->lock()->shutting_down = true;
  {
    FillParkTrace trace(make_pick("p1"), "the worker stopped before the form was held");
    park_engine_error(*state, make_pick("p1"), "the engine stopped before the form was held", clock_);
  }
  EXPECT_EQ(picks_with_kept_parks(), (TextSet{"p1"})) << "the shutdown's park outlives the trace";
}

// The panel's push and the tray's Pause take the state lock: no park waits on the disk while it is held. Each
// way a park is kept writes it with the lock let go, under the pairing's account all the same.
TEST_F(ParkTest, NoParkIsWrittenUnderTheStateLock) {
  struct Case {
    const char* name;
    bool shutting_down;
    std::function<void(SharedState&, const PullPick&)> park;
  };
  ParkInfo asked;
  asked.park_reason = "needs_answer";
  // The return values differ: park_pick_kept gives false when the backend refuses, while
  // park_engine_error gives true both after a refusal and during the shutdown, when the park is
  // merely kept.
  const Case cases[] = {
      {"a park the engine asked for", false,
       [&](SharedState& s, const PullPick& p) { EXPECT_FALSE(park_pick_kept(asked, s, p, clock_)); }},
      {"an engine failure", false,
       [&](SharedState& s, const PullPick& p) { EXPECT_TRUE(park_engine_error(s, p, "stopped", clock_)); }},
      {"an engine failure during the shutdown", true,
       [&](SharedState& s, const PullPick& p) { EXPECT_TRUE(park_engine_error(s, p, "stopped", clock_)); }},
  };
  // Lives across all cases and is read after each one, so a write under the lock is reported with
  // the name of the case that made it.
  test::LockViolations violations;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(kept_parks_path());
    fake_->script("POST", fn("worker-hold/park"), fake::Reply::error(409, "E_PICK_STATE"));
    auto state = make_state(client());
    {
      auto s = state->lock();
      // Set so that the check on the kept entry can tell whether the account was read from the
      // state before the lock was let go for the write.
      s->config.account_id = "acct-1";
      s->shutting_down = c.shutting_down;
    }
    c.park(*state, make_pick("p1"));
    EXPECT_TRUE(violations.taken().empty());
    const auto kept = parse_kept_entries(*read_file(kept_parks_path()));
    ASSERT_TRUE(kept);
    ASSERT_EQ(kept->entries.size(), 1u);
    EXPECT_EQ(kept->entries[0].account_id, "acct-1");
  }
  // The shutdown case sends nothing, so its scripted refusal is still waiting here.
  fake_->clear_scripts();
}

TEST_F(ParkTest, AWallThatCannotBeRecordedLeavesTheParkAccepted) {
  // A folder at that path makes the write fail, which stands for any failure to save the wall.
  fs::create_directories(data_dir() / kLockboxWallsFile);  // a folder where the file belongs
  auto state = make_state(client());
  ParkInfo info;
  info.park_reason = "account_wall";
  ASSERT_TRUE(park_pick(info, *state, make_pick("p1", "Acme", "workday", kWorkdayUrl), clock_));
  // The text stops after the colon because what follows is the error's own wording.
  EXPECT_TRUE(logs_.contains("could not persist lockbox_walls.json: "));
  EXPECT_EQ(state->lock()->finished_count, 1u);
}

TEST_F(ParkTest, AnIdThatIsNotPlainIsParkedWithoutTouchingAnyFolder) {
  fs::create_directories(shots_root() / "keep");
  fs::create_directories(data_dir() / "resumes");
  auto state = make_state(client());
  ParkInfo info;
  info.park_reason = "captcha";
  // Joined to the shots folder as they are, the first two would lead out of it. The third holds no
  // dots or slashes and is still an id for which no folder may be moved.
  for (const char* id : {"..", "../resumes", "last-parked"}) {
    ASSERT_TRUE(park_pick(info, *state, make_pick(id), clock_)) << id;
  }
  // The odd ids change only the handling of folders: all three parks still reach the backend.
  EXPECT_EQ(office_->parks().size(), 3u);
  EXPECT_TRUE(fs::exists(shots_root() / "keep"));
  EXPECT_TRUE(fs::exists(data_dir() / "resumes"));
  EXPECT_FALSE(fs::exists(last_parked_root() / "resumes"));
}

// Uses no fixture, as park_row works from the reason, the number of extra questions and the
// company name alone.
TEST(ParkRowTest, TextAndMarkByReason) {
  struct Case {
    std::string reason;
    std::size_t extras;
    std::string text;
    LogMark mark;
  };
  // The count in the text is the main question plus the extras, so 2 extras give "3 questions" and
  // 0 give the plain wording. Extras count only for needs_answer: the captcha with one reads as
  // usual. Reasons are matched exactly, so "Needs_Answer" falls to the general skipped row, as
  // engine_error does.
  const Case cases[] = {
      {"needs_answer", 0, "Asked you \u00b7 Acme", LogMark::asked},
      {"needs_answer", 2, "Asked you 3 questions \u00b7 Acme", LogMark::asked},
      {"resume_missing", 0, "No resume on this computer yet. Add one in the Sorvin app. \u00b7 Acme",
       LogMark::skipped},
      {"email_code_wall", 0, "Paused for code \u00b7 Acme", LogMark::code},
      {"captcha", 1, "Skipped, not guessed \u00b7 Acme", LogMark::skipped},
      {"engine_error", 0, "Skipped, not guessed \u00b7 Acme", LogMark::skipped},
      {"Needs_Answer", 0, "Skipped, not guessed \u00b7 Acme", LogMark::skipped},
  };
  for (const auto& c : cases) {
    ParkInfo info;
    info.park_reason = c.reason;
    // Adds blank questions, since only their number matters to the row.
    info.extra_questions.resize(c.extras);
    EXPECT_EQ(park_row(info, "Acme"), (ParkRow{c.text, c.mark})) << c.reason << " " << c.extras;
  }
}

// The shutdown ends the engines: an engine failure then is not the job's, and nothing is sent. The pick has
// already left the queue (the fill's engine phase ended), so its park is kept and sent after the next start.
TEST_F(ParkTest, AnEngineFailureDuringTheShutdownIsParkedAfterTheNextStart) {
  auto state = make_state(client());
  state->lock()->shutting_down = true;
  park_engine_error(*state, make_pick("p1"), "the engine stopped before the form was held", clock_);
  EXPECT_EQ(fake_->count("POST", fn("worker-hold/park")), 0u);
  EXPECT_TRUE(logs_.contains("shutting down: Acme is kept to be parked after the next start"));
  EXPECT_EQ(picks_with_kept_parks(), (TextSet{"p1"}));

  // A new state on the same data folder plays the restarted worker: it shares no memory with the
  // first, so the park can only have come from the file. It is not shutting down, so the retry may
  // send.
  auto next_start = make_state(client());
  retry_kept_parks(*next_start, clock_);
  ASSERT_EQ(office_->parks().size(), 1u);
  EXPECT_TRUE(picks_with_kept_parks().empty());
  // The finished pick is counted by the state that got the park accepted, not by the one that kept
  // it.
  EXPECT_EQ(next_start->lock()->finished_count, 1u);
}

}  // namespace
}  // namespace park_test
}  // namespace sorvin
