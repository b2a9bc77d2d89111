// The job loop's passes on the fake clock: the order of the stages, the pace, quiet hours and hold windows,
// the missing-resume breaker, refills before new picks, the slot kept for hand-offs, the hold budget and the
// end at shutdown. Fills go through the real fill run with the stand-in engine unless a test needs a fill
// that does something else.
#include "worker/job_loop.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "hold_fixture.hpp"
#include "kit_files/kit_files.hpp"
#include "sidecar/pool.hpp"
#include "worker/fill_run.hpp"
#include "worker/park.hpp"
#include "worker/receipt.hpp"

namespace sorvin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fake::Reply;
using testing_worker::make_pick;

// The breaker test counts log lines by this text, so it has to change together with the message
// the job loop writes.
constexpr std::string_view kBreakerReset =
    "resume file found on disk; resuming job claims after the resume_missing circuit breaker";

// One call of a fill: the pick, and the hold id when it was a refill.
struct FillCall {
  std::string pick_id;
  std::optional<std::string> refill_of;
  // Compares both fields, so a refill of a pick is not equal to a new fill of the same pick. The
  // EXPECT_EQ checks on whole `fills_` lists depend on that.
  friend bool operator==(const FillCall&, const FillCall&) = default;
};
// Lets gtest print a mismatch in readable form, such as "r1 refill of h1" against "q1".
std::ostream& operator<<(std::ostream& out, const FillCall& c) {
  return out << c.pick_id << (c.refill_of ? " refill of " + *c.refill_of : "");
}

// Most tests call job_pass directly and look at the end it returns, so each step is deterministic
// on the fake clock; the last test runs job_loop on a thread of its own. A test sets up the shared
// App state, builds its stages with `stages()`, and then reads `fills_`, the log and the state.
class JobLoop : public test::EngineHoldTest {
 protected:
  void SetUp() override {
    // Every fill's form is submitted at once, so a fill ends with a receipt.
    scenario_ = {{"commands", {{"hold", fake::Json::array({{{"do", "answer"}, {"kind", "submitted"}}})}}}};
    EngineHoldTest::SetUp();
    // A fatal assertion in the base SetUp returns from that function alone, so without this check
    // the lines below would go on with a half-built fixture.
    ASSERT_FALSE(HasFatalFailure());
    accept_receipts_and_parks();
    fs::create_directories(resume_kit_dir());
    // The stream is a temporary and closes at the end of this statement, so the bytes are on disk
    // before the next line hashes the file.
    std::ofstream(resume_kit_dir() / "cv.pdf", std::ios::binary) << "pdf bytes";
    resume_sha_ = *sha256_of_file(resume_kit_dir() / "cv.pdf");
    reset_app();
  }

  // A fresh App that has reached the backend once, so only what a test sets holds a pass back.
  void reset_app() {
    make_app();
    // The guard is a temporary that lets go of the state at the semicolon. The same one-statement
    // form is used throughout, so no test still holds the state when job_pass runs.
    app_->state->lock()->offline = false;
    fills_.clear();
  }

  // A pick in the queue with a resume that is on this computer.
  PullPick queue(std::string id, std::string ats = "greenhouse", std::string mode = "fill") {
    PullPick pick = make_pick(id, "Co " + id, std::move(ats));
    pick.mode = std::move(mode);
    ResumeRendition r;
    r.id = "res-1";
    r.sha256 = resume_sha_;
    pick.resume_renditions = {r};
    app_->state->lock()->pick_queue.push_back(QueuedPick{pick, clock_.steady_now(), true});
    return pick;
  }
  // `count` is the number of refills already made, and the log shows the one about to start: 0
  // reads "refill 1 of 2" and 1 reads "refill 2 of 2".
  void refill(std::string pick_id, std::string hold_id, std::int64_t count = 0) {
    RefillItem item;
    item.pick = make_pick(std::move(pick_id), "Refill Co");
    item.pick.resume_renditions = {ResumeRendition{}};
    item.pick.resume_renditions[0].sha256 = resume_sha_;
    item.hold_id = std::move(hold_id);
    item.refill_count = count;
    app_->state->lock()->refills.push_back(std::move(item));
  }
  // Sets or, with std::nullopt, clears the pick that slot `i` serves. A direct write to a slot is
  // followed by refresh_free_slot under the same pool lock, so the two changes are made as one.
  void busy_slot(unsigned i, std::optional<std::string> pick) {
    PoolGuard lock = lock_pool(*app_->pool);
    app_->pool->pool.slots.at(i).pick = std::move(pick);
    refresh_free_slot(app_->pool->pool);
  }

  // The real stages; the fill is recorded and then run by `fill` (the real fill run unless given).
  JobStages stages(FillRunFn fill = fill_run) {
    JobStages s = JobStages::real();
    s.fill = [this, fill = std::move(fill)](App& app, PullPick pick, std::optional<RefillItem> r) {
      // Recorded before the fill runs, so a fill that fails or blocks is counted too and can read
      // its own number from `fills_`. The ids are also copied here because the next line moves the
      // pick and the refill away.
      fills_.push_back(FillCall{pick.pick_id, r ? std::optional<std::string>(r->hold_id) : std::nullopt});
      return fill(app, std::move(pick), std::move(r));
    };
    return s;
  }
  // Fails without touching the state, so whatever a test finds changed afterwards was done by the
  // pass and not by the fill.
  static FillRunFn failing_fill(std::string why) {
    return [why](App&, PullPick, std::optional<RefillItem>) -> std::expected<void, std::string> {
      return std::unexpected(why);
    };
  }
  // Reports success but leaves the pick in the queue and writes no receipt, for tests that look
  // only at whether a fill was started.
  static FillRunFn quiet_fill() {
    return [](App&, PullPick, std::optional<RefillItem>) -> std::expected<void, std::string> { return {}; };
  }

  std::size_t lines(std::string_view text) const { return static_cast<std::size_t>(logs_.count(text)); }

  std::string resume_sha_;
  // Written on the thread that runs the pass. The shutdown test therefore reads the final count
  // only after the loop has ended.
  std::vector<FillCall> fills_;
};

// --- the order of the stages ---

TEST_F(JobLoop, StagesRunInOrderAndTheFirstThatWorksEndsThePass) {
  // What each stubbed stage reports. The sweep and the receipts have no flag because they return
  // nothing and so cannot end a pass.
  struct Found {
    bool closed = false, code = false, edits = false, poll = false, expired = false;
  };
  struct Case {
    std::string name;
    Found found;
    std::function<void(AppState&)> setup;
    std::vector<std::string> calls;
    JobPassEnd end;
  };
  // The stages of a pass in which none before the last finds work. The expired-hold case expects
  // exactly this list, and the fill cases add their fill to a copy of it through `then`.
  const std::vector<std::string> holds = {"closed", "sweep", "receipts", "code", "edits", "poll", "expired"};
  auto then = [&holds](std::string last) {
    auto v = holds;
    v.push_back(std::move(last));
    return v;
  };
  auto none = [](AppState&) {};
  // The three gated cases each give a later stage work to find, yet expect the calls to stop after
  // the sweep. That places the gate for paused, unpaired and offline between the sweep and the
  // receipts, while a closed hold is still handled when paused.
  const std::vector<Case> cases = {
      {"nothing held: the queued pick is filled", {}, none, then("fill q1"), JobPassEnd::new_fill},
      {"a closed hold comes before the sweep",
       {.closed = true, .code = true},
       none,
       {"closed"},
       JobPassEnd::closed_hold},
      {"paused: the closed hold still",
       {.closed = true},
       [](AppState& s) { s.paused = true; },
       {"closed"},
       JobPassEnd::closed_hold},
      {"paused: closed holds and the sweep only",
       {.code = true},
       [](AppState& s) { s.paused = true; },
       {"closed", "sweep"},
       JobPassEnd::gated},
      {"unpaired",
       {.poll = true},
       [](AppState& s) { s.client.clear_device_token(); },
       {"closed", "sweep"},
       JobPassEnd::gated},
      {"offline",
       {.expired = true},
       [](AppState& s) { s.offline = true; },
       {"closed", "sweep"},
       JobPassEnd::gated},
      {"a relayed code before edits and the poll",
       {.code = true, .edits = true, .poll = true},
       none,
       {"closed", "sweep", "receipts", "code"},
       JobPassEnd::relayed_code},
      {"edits before the poll",
       {.edits = true, .poll = true, .expired = true},
       none,
       {"closed", "sweep", "receipts", "code", "edits"},
       JobPassEnd::reviewer_edits},
      {"the poll before expired holds",
       {.poll = true, .expired = true},
       none,
       {"closed", "sweep", "receipts", "code", "edits", "poll"},
       JobPassEnd::decision_poll},
      {"an expired hold before refills", {.expired = true}, none, holds, JobPassEnd::expired_hold},
      {"a refill before the queued pick", {}, none, then("refill r1 of h1"), JobPassEnd::refill},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_app();
    queue("q1");
    // Added after q1, so the refill case shows that refills go first whatever the order of
    // arrival. In the other cases q1 alone waits behind the stages.
    if (c.end == JobPassEnd::refill) refill("r1", "h1");
    // The temporary guard lives until `setup` returns, so the change is made under the lock, which
    // is free again before job_pass.
    c.setup(*app_->state->lock());
    std::vector<std::string> calls;
    JobStages s;
    // Builds a stub that notes its name and returns the given answer. The name and the answer are
    // copied into it because it runs after this call has returned; `calls` is shared by reference
    // and belongs to this case.
    auto stage = [&calls](std::string name, bool found) {
      return [&calls, name, found](App&) {
        calls.push_back(name);
        return found;
      };
    };
    s.closed_hold = stage("closed", c.found.closed);
    s.handoff_sweep = [&calls](App&, std::stop_token) { calls.push_back("sweep"); };
    s.retry_receipts = [&calls](App&) { calls.push_back("receipts"); };
    s.relayed_code = stage("code", c.found.code);
    s.reviewer_edits = stage("edits", c.found.edits);
    s.decision_poll = stage("poll", c.found.poll);
    s.expired_hold = stage("expired", c.found.expired);
    s.fill = [&calls](App&, PullPick pick, std::optional<RefillItem> r) -> std::expected<void, std::string> {
      calls.push_back(r ? "refill " + pick.pick_id + " of " + r->hold_id : "fill " + pick.pick_id);
      return {};
    };
    EXPECT_EQ(job_pass(*app_, s), c.end);
    EXPECT_EQ(calls, c.calls);
  }
}

// --- the pace ---

TEST_F(JobLoop, NewFillsFollowThePace) {
  struct Case {
    std::uint32_t pace;
    std::chrono::seconds interval;
  };
  // The interval is 3600 divided by the pace, rounded down: 12 gives 300 s and 7 gives 514 s from
  // 514.28. A pace of 0 is treated as 1, so it neither divides by zero nor stops the fills.
  const std::vector<Case> cases = {{12, 300s}, {7, 514s}, {0, 3600s}, {1, 3600s}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pace);
    EXPECT_EQ(std::chrono::seconds{pace_interval_seconds(c.pace)}, c.interval);
    reset_app();
    app_->state->lock()->config.pace_per_hour = c.pace;
    queue("a");
    queue("b");
    const JobStages s = stages();
    const SteadyTime start = clock_.steady_now();
    EXPECT_EQ(job_pass(*app_, s), JobPassEnd::new_fill) << "the first fill needs no wait";
    EXPECT_EQ(app_->state->lock()->next_fill_at, start + c.interval);
    EXPECT_EQ(job_pass(*app_, s), JobPassEnd::pace);
    // One second short of the interval still holds the pick back, and the next second lets it
    // start, so the limit itself counts as due: for a pace of 12, 299 s is too early and 300 s is
    // enough.
    clock_.advance(c.interval - 1s);
    EXPECT_EQ(job_pass(*app_, s), JobPassEnd::pace);
    clock_.advance(1s);
    EXPECT_EQ(job_pass(*app_, s), JobPassEnd::new_fill);
    EXPECT_EQ(fills_, (std::vector<FillCall>{{"a", {}}, {"b", {}}}));
    EXPECT_TRUE(app_->state->lock()->pick_queue.empty()) << "both fills ran to their receipts";
  }
}

// The first fill starts at 0 s and sets the next time to 300 s, then takes 301 s. The second pass
// is therefore already due at 301 s and sets 601 s. Were the time set after the fill, the first
// value seen would not be start + 300 s and the second pass would have to wait.
TEST_F(JobLoop, TheNextFillTimeIsSetBeforeTheFillSoALongFillLetsTheNextStartAtOnce) {
  queue("a");
  queue("b");
  const SteadyTime start = clock_.steady_now();
  std::vector<SteadyTime> seen;
  const JobStages s = stages([&](App& app, PullPick pick, std::optional<RefillItem> r) {
    seen.push_back(app.state->lock()->next_fill_at);
    clock_.advance(301s);  // longer than the 300 s of 12 an hour
    return fill_run(app, std::move(pick), std::move(r));
  });
  EXPECT_EQ(job_pass(*app_, s), JobPassEnd::new_fill);
  EXPECT_EQ(job_pass(*app_, s), JobPassEnd::new_fill);
  EXPECT_EQ(seen, (std::vector<SteadyTime>{start + 300s, start + 601s}));
}

TEST_F(JobLoop, AFailedFillIsLoggedAndTheDisplayCleared) {
  queue("a");
  // Set by hand because the failing stub shows nothing itself; the checks below then prove that
  // the pass clears the display after a failure.
  app_->state->lock()->phase = kPhaseFilling;
  app_->state->lock()->activity_company = "Co a";
  EXPECT_EQ(job_pass(*app_, stages(failing_fill("the engine went away"))), JobPassEnd::new_fill);
  EXPECT_EQ(lines("hold failed: the engine went away"), 1u);
  auto state = app_->state->lock();
  EXPECT_EQ(state->phase, kPhaseIdle);
  EXPECT_FALSE(state->activity_company);
  EXPECT_EQ(state->pick_queue.size(), 1u) << "the pick stays where the fill left it";
  EXPECT_GT(state->next_fill_at, clock_.steady_now()) << "and waits for the next turn of the pace";
}

// --- which queued pick may start ---

TEST_F(JobLoop, QuietHoursLetOnlyPicksWithStatelessHoldWindowsStart) {
  // The fake clock's wall time is 08:00 UTC.
  const QuietHours quiet{"07:00", "09:00", "UTC"};
  // Does not cover 08:00, so cases with this window run outside quiet hours, while `quiet` spans
  // the current time.
  const QuietHours later{"10:00", "11:00", "UTC"};
  auto windows = [](std::initializer_list<std::pair<const char*, bool>> list) {
    AtsHoldWindows out;
    for (auto [ats, stateless] : list) {
      AtsHoldWindow w;
      w.stateless = stateless;
      out[ats] = w;
    }
    return out;
  };
  struct Queued {
    std::string id;
    std::string ats;
    std::string mode = "fill";
  };
  struct Case {
    std::string name;
    QuietHours window;
    AtsHoldWindows holds;
    std::vector<Queued> queue;
    // The pick expected to start; std::nullopt means that the pass must end with nothing_to_pick.
    std::optional<std::string> chosen;
  };
  // In the second case greenhouse has its own window, which is not stateless, so g is passed over;
  // lever has none, takes the stateless `other`, and l starts although it is younger. "Greenhouse"
  // with a capital finds neither the greenhouse entry nor an `other`, so it may not start.
  const std::vector<Case> cases = {
      {"outside quiet hours the oldest pick", later, {}, {{"g", "greenhouse"}, {"l", "lever"}}, "g"},
      {"a system missing from the map falls back to other",
       quiet,
       windows({{"greenhouse", false}, {"other", true}}),
       {{"g", "greenhouse"}, {"l", "lever"}},
       "l"},
      {"a stateless window of its own",
       quiet,
       windows({{"greenhouse", true}, {"other", false}}),
       {{"g", "greenhouse"}, {"l", "lever"}},
       "g"},
      {"its own window wins over other",
       quiet,
       windows({{"lever", false}, {"other", true}}),
       {{"l", "lever"}},
       std::nullopt},
      {"the tracking system by exact text",
       quiet,
       windows({{"greenhouse", true}}),
       {{"G", "Greenhouse"}},
       std::nullopt},
      {"an empty map starts nothing", quiet, {}, {{"g", "greenhouse"}, {"l", "lever"}}, std::nullopt},
      {"hand-off picks are never started here", later, {}, {{"h", "greenhouse", "handoff"}}, std::nullopt},
      {"a hand-off is passed over for a later pick",
       later,
       {},
       {{"h", "greenhouse", "handoff"}, {"g", "greenhouse"}},
       "g"},
  };
  const JobStages s = stages();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fills_.clear();
    {
      // The cases share one App, so what an earlier one left is undone here: picks that were
      // passed over stay in the queue, and a fill moves next_fill_at ahead, which would end this
      // pass at the pace. The block frees the state before queue() locks it again.
      auto state = app_->state->lock();
      state->pick_queue.clear();
      state->quiet_window = c.window;
      state->ats_hold_windows = c.holds;
      state->next_fill_at = clock_.steady_now();
    }
    for (const Queued& q : c.queue) queue(q.id, q.ats, q.mode);
    const JobPassEnd end = job_pass(*app_, s);
    if (c.chosen) {
      EXPECT_EQ(end, JobPassEnd::new_fill);
      EXPECT_EQ(fills_, (std::vector<FillCall>{FillCall{*c.chosen, {}}}));
    } else {
      EXPECT_EQ(end, JobPassEnd::nothing_to_pick);
      EXPECT_TRUE(fills_.empty());
    }
  }
}

// --- the missing-resume breaker ---

TEST_F(JobLoop, TheTrippedBreakerResetsOnlyOnceAResumeIsOnDisk) {
  struct Case {
    std::string name;
    std::uint32_t streak;
    bool resume_on_disk;
    JobPassEnd end;
    std::uint32_t streak_after;
    std::size_t reset_lines;
  };
  // The breaker trips at a streak of 2. A streak of 1 lets the fill through and also ends at 0,
  // but without the reset line, since there was no tripped breaker to reset.
  const std::vector<Case> cases = {
      {"tripped with a resume on disk", 2, true, JobPassEnd::new_fill, 0, 1},
      {"tripped with none", 2, false, JobPassEnd::breaker, 2, 0},
      {"tripped long ago with none", 7, false, JobPassEnd::breaker, 7, 0},
      {"not tripped", 1, true, JobPassEnd::new_fill, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_app();
    logs_.clear();
    // Moved away rather than deleted, and put back at the end of the case for the next one. The
    // checks in between are EXPECTs, so a failed one does not skip the move back.
    if (!c.resume_on_disk) fs::rename(resume_kit_dir() / "cv.pdf", temp_.path() / "cv.pdf");
    app_->state->lock()->resume_missing_streak = c.streak;
    queue("a");
    const JobStages s = stages();
    // Several passes: a tripped breaker holds every one back, and the reset is logged once.
    EXPECT_EQ(job_pass(*app_, s), c.end);
    for (int pass = 0; pass < 2; ++pass) job_pass(*app_, s);
    EXPECT_EQ(app_->state->lock()->resume_missing_streak, c.streak_after);
    EXPECT_EQ(lines(kBreakerReset), c.reset_lines);
    EXPECT_EQ(fills_.size(), c.end == JobPassEnd::new_fill ? 1u : 0u);
    if (!c.resume_on_disk) fs::rename(temp_.path() / "cv.pdf", resume_kit_dir() / "cv.pdf");
  }
}

// --- refills and free slots ---

TEST_F(JobLoop, ARefillGoesBeforeAQueuedPickWhichStartsOnTheNextPass) {
  // One refill was made before, so this one is logged as the second of two.
  refill("r1", "h1", 1);
  queue("q1");
  const JobStages s = stages();
  EXPECT_EQ(job_pass(*app_, s), JobPassEnd::refill);
  EXPECT_EQ(lines("refilling Refill Co (refill 2 of 2)"), 1u);
  EXPECT_EQ(fills_, (std::vector<FillCall>{{"r1", "h1"}}));
  EXPECT_EQ(app_->state->lock()->pick_queue.size(), 1u);
  EXPECT_EQ(job_pass(*app_, s), JobPassEnd::new_fill) << "a refill does not use up the pace";
  EXPECT_EQ(fills_, (std::vector<FillCall>{{"r1", "h1"}, {"q1", {}}}));
}

// Whichever road queued it, a refill of a pick whose form went out, or whose park is kept, is never filled:
// it leaves the list and the queued pick after it starts on the next pass.
TEST_F(JobLoop, ARefillOfAPickSentOrParkedIsDroppedUnfilled) {
  fake_->script("POST", path("worker-hold/park"), fake::Reply::error(409, "E_CONFLICT"), -1);
  // The two refills cover the two reasons to drop one: r1 has a trace of a sent form, and r2 has a
  // park that the backend answers with a conflict and that is therefore kept.
  keep_submit_trace(*app_, test::make_pick("r1", "Refill Co"), std::string("h1"));
  ParkInfo info;
  info.park_reason = "needs_answer";
  ASSERT_FALSE(park_pick_kept(info, *app_->state, test::make_pick("r2", "Refill Co"), app_->clock));
  refill("r1", "h1");
  refill("r2", "h2");
  queue("q1");
  const JobStages s = stages();
  // Each dropped refill takes a pass of its own and ends it as `refill` although no fill ran, so
  // q1 starts on the third pass.
  EXPECT_EQ(job_pass(*app_, s), JobPassEnd::refill);
  EXPECT_EQ(job_pass(*app_, s), JobPassEnd::refill);
  EXPECT_TRUE(app_->state->lock()->refills.empty());
  EXPECT_EQ(lines("Refill Co was sent or parked already; hold h1 is not filled again"), 1u);
  EXPECT_EQ(lines("Refill Co was sent or parked already; hold h2 is not filled again"), 1u);
  EXPECT_EQ(job_pass(*app_, s), JobPassEnd::new_fill);
  EXPECT_EQ(fills_, (std::vector<FillCall>{{"q1", {}}}));
}

TEST_F(JobLoop, ARefillWaitingForABrowserSaysSoOnceUntilItStarts) {
  const std::string waiting = "refill for Refill Co waiting for a free browser (refill 1 of 2)";
  refill("r1", "h1");
  // Slot 0 is the one browser open to the job loop here, as the other slot is kept for hand-offs;
  // occupying it makes the refill wait.
  busy_slot(0, "other");
  const JobStages s = stages(failing_fill("no engine"));
  // With no pick queued, a waiting refill does not end the pass itself; the pass goes on and finds
  // nothing to pick.
  for (int pass = 0; pass < 3; ++pass) EXPECT_EQ(job_pass(*app_, s), JobPassEnd::nothing_to_pick);
  EXPECT_EQ(lines(waiting), 1u);
  EXPECT_TRUE(fills_.empty());

  busy_slot(0, std::nullopt);
  app_->state->lock()->phase = kPhaseFilling;
  EXPECT_EQ(job_pass(*app_, s), JobPassEnd::refill);
  EXPECT_EQ(lines("refill failed: no engine"), 1u);
  EXPECT_EQ(app_->state->lock()->phase, kPhaseIdle);
  EXPECT_EQ(app_->state->lock()->refills.size(), 1u) << "the refill stays for a later pass";

  // The failed refill is still in the list, so with the slot taken again it starts a second wait,
  // and the line is written once more.
  busy_slot(0, "other");
  EXPECT_EQ(job_pass(*app_, s), JobPassEnd::nothing_to_pick);
  EXPECT_EQ(lines(waiting), 2u) << "a new wait after a start is told again";
}

TEST_F(JobLoop, NothingStartsInTheSlotKeptForHandOffs) {
  struct Case {
    std::string name;
    std::optional<std::string> pick;
    bool in_use;
  };
  // A slot can be taken in two ways, by the pick it serves or by a loan that names no pick, and
  // either must keep the job loop out.
  const std::vector<Case> cases = {{"slot 0 serves another pick", "other", false},
                                   {"slot 0 is on loan", std::nullopt, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_app();
    refill("r1", "h1");
    queue("q1");
    {
      PoolGuard lock = lock_pool(*app_->pool);
      SidecarPool& pool = app_->pool->pool;
      // The test proves something only with two slots of which the last is reserved. With any
      // other pool the pass could end differently for reasons unrelated to the kept slot.
      ASSERT_EQ(pool.slots.size(), 2u);
      ASSERT_TRUE(pool.reserve_last);
      pool.slots[0].pick = c.pick;
      pool.slots[0].in_use = c.in_use;
      refresh_free_slot(pool);
    }
    const SteadyTime next = app_->state->lock()->next_fill_at;
    EXPECT_EQ(job_pass(*app_, stages()), JobPassEnd::no_free_slot);
    EXPECT_TRUE(fills_.empty());
    EXPECT_EQ(app_->state->lock()->next_fill_at, next) << "the pace is not spent";
    // Slot 1 was free the whole time and still has no pick, so neither the refill nor q1 borrowed
    // it.
    EXPECT_EQ(slot_pick(1), std::nullopt);
  }
}

TEST_F(JobLoop, NoNewFillWhileHeldFormsAndRefillsFillTheHoldBudget) {
  struct Case {
    std::uint64_t max_holds;
    std::size_t held;
    std::size_t refills;
    JobPassEnd end;
  };
  // Held forms and waiting refills count together: with a budget of 2, 1 + 1 is full, while 0 + 1
  // leaves room and the pass gets as far as the busy slot. The budget is checked before the slot,
  // since 1 + 1 ends as hold_budget with slot 0 busy too. A setting of 100 is cut to 5, so 4 held
  // forms let a fill start and 5 do not; 0 does not mean unlimited.
  const std::vector<Case> cases = {
      {2, 1, 0, JobPassEnd::new_fill},      {2, 2, 0, JobPassEnd::hold_budget},
      {2, 1, 1, JobPassEnd::hold_budget},   {2, 0, 1, JobPassEnd::no_free_slot},
      {0, 1, 0, JobPassEnd::hold_budget},   {100, 4, 0, JobPassEnd::new_fill},
      {100, 5, 0, JobPassEnd::hold_budget},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.max_holds << " " << c.held << " " << c.refills);
    reset_app();
    app_->state->lock()->config.max_holds = c.max_holds;
    for (std::size_t i = 0; i < c.held; ++i) {
      const std::string n = std::to_string(i);
      app_->state->lock()->held_picks["held" + n] = test::make_held("held" + n, "hh" + n, "Held Co");
    }
    for (std::size_t i = 0; i < c.refills; ++i) refill("r" + std::to_string(i), "h" + std::to_string(i));
    // A waiting refill keeps slot 0 busy, so it does not start in this pass.
    if (c.refills > 0) busy_slot(0, "other");
    queue("q1");
    EXPECT_EQ(job_pass(*app_, stages(quiet_fill())), c.end);
    EXPECT_EQ(fills_.size(), c.end == JobPassEnd::new_fill ? 1u : 0u);
  }
}

// --- the loop ---

TEST_F(JobLoop, ShutdownDuringAFillEndsTheLoopOnceTheFillReturns) {
  app_->state->lock()->config.pace_per_hour = 3600;  // a fill every second, so only the shutdown stops more
  queue("q1");
  std::promise<void> started;
  std::promise<void> release;
  // Shared so that the wait can be repeated: a second fill, should one wrongly start, would pass
  // straight through and be counted.
  std::shared_future<void> released = release.get_future().share();
  JobStages s = stages([&](App&, PullPick, std::optional<RefillItem>) -> std::expected<void, std::string> {
    // A promise can be set only once and throws the second time. The fill is already in `fills_`
    // when this runs, so a size of 1 marks the first.
    if (fills_.size() == 1) started.set_value();
    released.wait();
    return {};
  });
  std::stop_source stop;
  auto loop = std::async(std::launch::async, [&] { job_loop(*app_, s, stop.get_token()); });
  ASSERT_TRUE(clock_.wait_for_sleepers(1)) << "the first pass begins with its sleep";
  clock_.advance(2s);
  ASSERT_EQ(started.get_future().wait_for(10s), std::future_status::ready);
  // Set while the fill is blocked on `release`, so the shutdown surely arrives in the middle of a
  // fill and not between two passes.
  app_->state->lock()->shutting_down = true;
  release.set_value();
  ASSERT_TRUE(clock_.wait_for_sleepers(1)) << "the fill returned and the loop sleeps before its next pass";
  // Ends the sleep before the next pass. The 2 s also exceed the one-second pace, so the pace is
  // not what holds back a second fill.
  clock_.advance(2s);
  const bool ended = loop.wait_for(10s) == std::future_status::ready;
  // If the loop missed the shutdown, the stop token ends it, so the wait below returns and the
  // test fails with a message instead of hanging.
  if (!ended) stop.request_stop();
  loop.wait();
  EXPECT_TRUE(ended) << "the loop ends at the start of the pass after the shutdown";
  // The stub left q1 in the queue, so a loop that ignored the shutdown could have filled it again;
  // a count of 1 shows that it did not.
  EXPECT_EQ(fills_.size(), 1u);
}

}  // namespace
}  // namespace sorvin
