// The job pass's stages for held forms, against the fake backend and scripted stand-in engines: closing a
// held form by its reason, duplicates, expiry by the server's clock, the decision poll's choice, slots that
// serve another pick by now, and an approval that meets an expiry.
#include "worker/job_stages.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <utility>

#include "hold_fixture.hpp"
#include "worker/hold_decisions.hpp"
#include "worker/job_loop.hpp"
#include "worker/receipt.hpp"
#include "worker/shots.hpp"

namespace sorvin {
namespace job_stages_test {
namespace {

using namespace std::chrono_literals;
using fake::Reply;
using test::answer;
using test::engine_error;
using test::kNow;
using test::make_held;

// Builds one row of the backend's decision reply. Leaving `edits` out omits the key altogether,
// while an empty array still writes an edits object with an empty list; the decision poll's cases
// use both, because an empty list must count as no edits. `decided` is true whatever the status,
// so the stages have to tell decisions apart by `status`.
fake::Json decision(const std::string& pick, const std::string& hold, const std::string& status,
                    std::optional<fake::Json> edits = std::nullopt) {
  fake::Json d = {{"hold_id", hold},   {"pick_id", pick},
                  {"status", status},  {"expires_at", "2027-01-15T08:20:00Z"},
                  {"refill_count", 0}, {"decided", true}};
  if (edits) d["edits"] = {{"type", "edits"}, {"edits", *edits}};
  return d;
}
// The field id is derived from the edit id, so "e1" belongs to field "f-e1". The ordinal is 0 in
// every row, so rows built here cannot show an ordering by ordinal.
fake::Json edit_row(const std::string& id, const std::string& label, const std::string& value) {
  return {{"edit_id", id}, {"field_id", "f-" + id}, {"ordinal", 0}, {"label", label}, {"value", value}};
}
// Wraps the rows in the reply the poll reads. An empty list gives a valid reply with no decisions,
// which is a different case from a failed poll.
Reply decisions(std::vector<fake::Json> list) {
  return Reply::json({{"decisions", fake::Json(list)}, {"server_now", "2027-01-15T08:00:00Z"}});
}

// Fixture for calling the stages directly on one app. A test usually puts an engine into slot 0
// with `serve`, places forms in the shared state, calls a stage, and then compares the engine's
// record, the slot, the state and the log.
class JobStages : public test::EngineHoldTest {
 protected:
  // The base set-up has to run first, since the clock and the app used below belong to it. A fatal
  // assertion inside it ends that function alone, so the check after it stops this one from going
  // on with a half-built fixture.
  void SetUp() override {
    EngineHoldTest::SetUp();
    ASSERT_FALSE(HasFatalFailure());
    // The clock is pinned so that every expiry in these tests can be written as an offset from
    // `kNow` and compared to the nanosecond.
    clock_.set_utc(kNow);
    accept_receipts_and_parks();
  }

  // Slot 0 gets a fresh engine following `commands` and serves `pick_id`; the engine record starts empty.
  void serve(const std::string& pick_id, const fake::Json& commands = nullptr) {
    {
      // The guard lives only in this block, so the pool is no longer locked by this helper when
      // `claim_slot` is called on it below. Killing the slot first makes the claim start a new
      // engine that reads the new scenario.
      PoolGuard lock = lock_pool(*app_->pool);
      kill_slot(app_->pool->pool, 0);
    }
    // The record goes after the old engine is killed and before the next one starts, so
    // `commands_sent` afterwards lists what was sent since this call and nothing from an earlier
    // case.
    std::filesystem::remove(record_);
    scenario_ = fake::Json::object();
    // A null `commands` becomes an empty object, meaning no scripted answers. The scenario must be
    // on disk before the claim, as the claim is what brings up the engine that follows it.
    scenario_["commands"] = commands.is_null() ? fake::Json::object() : commands;
    write_scenario();
    // A failed assertion here returns from this helper alone; the calling test carries on, and its
    // own expectations then fail as well.
    ASSERT_TRUE(claim_slot(*app_->pool, pick_id, false));
  }

  // Empties what the stages read and write in the shared state, so that a case in a loop starts
  // clean. It leaves the slot, the engine record, the log and the fake backend's requests and
  // routes as they are; a test that counts those clears them itself.
  void reset_state() {
    auto state = app_->state->lock();
    state->held_picks.clear();
    state->hold_closes.clear();
    state->refills.clear();
    state->wall_codes.clear();
    state->pending_edits.clear();
    state->today_rows.clear();
    state->skipped_rows.clear();
    state->finished_count = 0;
    // A server reading left by an earlier case would shift the expiry checks of the next one.
    state->server_clock.reset();
  }

  // Returns a copy made under the state lock, so a test can look at it after the lock is gone. It
  // takes that lock itself, so it is called where the test does not hold it. No value means the
  // pick is not held.
  std::optional<HeldPick> held(const std::string& pick_id) {
    auto state = app_->state->lock();
    auto it = state->held_picks.find(pick_id);
    if (it == state->held_picks.end()) return std::nullopt;
    return it->second;
  }
  // Looks at one log target and one level only, so an empty result says nothing about messages
  // logged elsewhere or at another level.
  std::vector<std::string> warnings() const {
    return logs_.messages_at(log::Level::Warn, "sorvin_worker_lib::worker");
  }
};

TEST_F(JobStages, ClosingAHeldFormByItsReason) {
  // One queued close and what it should leave behind. The defaults describe the ordinary outcome:
  // one more finished form, a slot with no pick, and an engine still running for the next fill, so
  // a case spells out only where it differs.
  struct Case {
    std::string name{};
    HoldCloseReason reason{};
    bool waiting_on_code = false;
    bool engine_closed = false;
    fake::Json commands = nullptr;
    std::vector<std::string> sent{};
    std::string abandon_reason{};  // the reason the abandon carried; "" when none went out
    // A refill expects 0 here, because the form will be filled again and is not done; the other
    // reasons expect 1.
    std::uint64_t finished = 1;
    std::optional<std::string> slot_pick_after{};
    bool alive_after = true;
    std::string warning{};  // the start of the one warning; "" for none
  };
  // One scripted failure serves both failing cases, once as the answer to `abandon` and once to
  // `wall_abandon`.
  const fake::Json stuck = engine_error("E_STUCK");
  // A timed-out hold and a refill tell the engine the same reason, so the finished count is what
  // separates them. The two failing cases expect a dead engine and a free slot: an engine that
  // would not let go of its page must not be given another form.
  const std::vector<Case> cases = {
      {"skipped", HoldCloseReason::Skipped, false, false, nullptr, {"abandon"}, "the reviewer skipped it"},
      {"timed out",
       HoldCloseReason::TimedOut,
       false,
       false,
       nullptr,
       {"abandon"},
       "the review window closed"},
      {"to be filled again: not finished",
       HoldCloseReason::Refill,
       false,
       false,
       nullptr,
       {"abandon"},
       "the review window closed",
       0},
      {"closed by the server",
       HoldCloseReason::Closed,
       false,
       false,
       nullptr,
       {"abandon"},
       "the server closed the hold"},
      {"unpaired", HoldCloseReason::Unpaired, false, false, nullptr, {"abandon"}, "this device was unpaired"},
      {"closed while waiting for a code",
       HoldCloseReason::CodeWindowClosed,
       false,
       false,
       nullptr,
       {"abandon"},
       "the code window closed"},
      {"a code wall is open: its page is closed instead",
       HoldCloseReason::CodeWindowClosed,
       true,
       false,
       nullptr,
       {"wall_abandon"},
       ""},
      {"the engine window was closed already: nothing in the engine",
       HoldCloseReason::TimedOut,
       false,
       true,
       nullptr,
       {},
       "",
       1,
       "p1"},
      {"the abandon fails: the slot is killed",
       HoldCloseReason::Skipped,
       false,
       false,
       {{"abandon", stuck}},
       {"abandon"},
       "the reviewer skipped it",
       1,
       std::nullopt,
       false,
       "abandon could not reach its sidecar: "},
      {"the wall page will not close: the slot is killed",
       HoldCloseReason::Closed,
       true,
       false,
       {{"wall_abandon", stuck}},
       {"wall_abandon"},
       "",
       1,
       std::nullopt,
       false,
       "the held code-wall browser could not be closed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_state();
    logs_.clear();
    serve("p1", c.commands);
    const auto shots = shots_dir("p1");
    ASSERT_TRUE(shots);
    // A picture is put on disk for every case, because the folder has to be gone afterwards even
    // when the engine is not asked for anything or fails to answer.
    std::filesystem::create_directories(*shots);
    // The unnamed stream closes at the end of this statement, so the file is complete before the
    // stage runs.
    std::ofstream(*shots / "final.png") << "png";

    HeldPick form = make_held("p1", "h1", "Acme");
    form.engine_closed = c.engine_closed;
    if (c.waiting_on_code) {
      // The code deadline is what marks the form as waiting on a code. With it set, the page is
      // closed by `wall_abandon` even though `engine_closed` is true; with `engine_closed` alone,
      // as in the case without a wall, nothing is sent.
      form.code_expires_at = kNow + 10min;
      form.engine_closed = true;  // as the wall report leaves it
    }
    // The lock is a temporary that ends with this statement, which leaves the state free for the
    // stage to lock.
    app_->state->lock()->hold_closes.push_back(HoldClose{form, c.reason});

    EXPECT_TRUE(closed_hold_stage(*app_));
    EXPECT_EQ(commands_sent(), c.sent);
    if (!c.abandon_reason.empty()) {
      const auto lines = engine_lines("abandon");
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].value("reason", ""), c.abandon_reason);
      // The engine is addressed by its own hold id, "engine-h1", and not by the backend's "h1".
      EXPECT_EQ(lines[0].value("hold_id", ""), "engine-h1");
    }
    {
      auto state = app_->state->lock();
      EXPECT_TRUE(state->hold_closes.empty());
      EXPECT_EQ(state->finished_count, c.finished);
    }
    // Where the engine window was closed beforehand the slot still reads "p1": the stage does not
    // free a slot for a form whose engine side is already done.
    EXPECT_EQ(slot_pick(0), c.slot_pick_after);
    EXPECT_EQ(engine_alive(0), c.alive_after);
    EXPECT_FALSE(std::filesystem::exists(*shots));
    const auto warned = warnings();
    if (c.warning.empty()) {
      EXPECT_TRUE(warned.empty());
    } else {
      ASSERT_EQ(warned.size(), 1u);
      EXPECT_TRUE(warned[0].starts_with(c.warning)) << warned[0];
    }
  }
  EXPECT_FALSE(closed_hold_stage(*app_)) << "nothing left to close";
}

TEST_F(JobStages, DuplicateClosesOfOnePickShareOneEngineClose) {
  serve("p1");
  HeldPick other = make_held("p2", "h2", "Beta");
  // With its engine window closed, p2 can send no command, so the single `abandon` counted at the
  // end has to be p1's.
  other.engine_closed = true;
  {
    auto state = app_->state->lock();
    state->hold_closes.push_back(HoldClose{make_held("p1", "h1", "Acme"), HoldCloseReason::TimedOut});
    state->hold_closes.push_back(HoldClose{other, HoldCloseReason::Closed});
    // The second close of p1 carries another reason on purpose: duplicates are matched by pick,
    // not by reason. The first stage call takes entries one and three together and counts p1 once;
    // p2, queued between them, stays for the second call.
    state->hold_closes.push_back(HoldClose{make_held("p1", "h1", "Acme"), HoldCloseReason::Closed});
  }
  EXPECT_TRUE(closed_hold_stage(*app_));
  {
    auto state = app_->state->lock();
    ASSERT_EQ(state->hold_closes.size(), 1u);
    EXPECT_EQ(state->hold_closes[0].held.pick.pick_id, "p2");
    EXPECT_EQ(state->finished_count, 1u);
  }
  EXPECT_TRUE(closed_hold_stage(*app_));
  EXPECT_EQ(app_->state->lock()->finished_count, 2u);
  EXPECT_EQ(commands_sent(), std::vector<std::string>{"abandon"});
}

TEST_F(JobStages, ExpiryIsReadOnTheServersClock) {
  struct Case {
    std::string name{};
    // How far the server's clock is ahead of this computer's; a negative value puts it behind.
    std::chrono::nanoseconds offset{};
    SysTime expires_at{};
    bool waiting_on_code = false;
    bool engine_closed = false;
    bool acted = false;
  };
  // The acting case comes last: it is the only one that reaches the engine.
  const std::vector<Case> cases = {
      {"a nanosecond short of the server's now", 90s, kNow + 90s + 1ns},
      {"past by this computer's clock, not by the server's", -60s, kNow - 30s},
      {"a code wall open past its expiry", 0s, kNow - 1h, true},
      {"the engine window closed already", 0s, kNow - 1h, false, true},
      {"exactly the server's now", 90s, kNow + 90s, false, false, true},
  };
  // One engine is enough for the whole loop, since the cases before the last must leave the slot
  // and the engine untouched.
  serve("p1");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_state();
    HeldPick form = make_held("p1", "h1", "Acme");
    form.expires_at = c.expires_at;
    form.engine_closed = c.engine_closed;
    if (c.waiting_on_code) form.code_expires_at = kNow + 10min;
    hold(form);
    // The reading pairs a server time with the boot clock at that moment. The server's now is
    // worked out from the boot clock's progress since then, so setting the wall clock does not
    // move it.
    app_->state->lock()->server_clock = ServerReading{kNow + c.offset, clock_.boot_now()};

    EXPECT_EQ(expired_hold_stage(*app_), c.acted);
    // An expired form stays held; only its engine window is marked closed. The form itself leaves
    // when the server's decision arrives.
    EXPECT_EQ(held("p1")->engine_closed, c.acted || c.engine_closed);
    EXPECT_EQ(slot_pick(0), c.acted ? std::nullopt : std::optional<std::string>("p1"));
    EXPECT_EQ(commands_sent(), c.acted ? std::vector<std::string>{"abandon"} : std::vector<std::string>{});
  }
  const auto lines = engine_lines("abandon");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].value("reason", ""), "the review window closed");
  EXPECT_TRUE(engine_alive(0)) << "a closed window leaves its engine for the next fill";
  EXPECT_TRUE(logs_.contains("engine window closed for Acme; waiting on the server's decision"));
  EXPECT_TRUE(warnings().empty());
  EXPECT_FALSE(expired_hold_stage(*app_)) << "its window is closed now";
}

// The worker's clock jumps with forms held (a correction at boot, a person setting it), before the expired
// stage looks or while an approved form's submit is still being finished: no engine window closes before
// the backend's expiry, and none stays open past it.
TEST_F(JobStages, AStepOfTheWallClockClosesNoWindowEarlyAndKeepsNoneLate) {
  struct Case {
    std::string name{};
    std::chrono::minutes step{};
    bool during_submit = false;
  };
  const std::vector<Case> cases = {
      {"two hours ahead", 2h},
      {"ninety minutes ahead", 90min},
      {"two hours back", -2h},
      {"two hours ahead while a submit is in flight", 2h, true},
      {"two hours back while a submit is in flight", -2h, true},
  };
  // Eighteen minutes is shorter than every step, so a check on the wall clock would go wrong in
  // both directions: two hours ahead lands 102 minutes past the expiry, and two hours back leaves
  // the expiry 138 minutes away.
  const SysTime expiry = kNow + 18min;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_state();
    fake_->clear_requests();
    // The case before has stepped and advanced the clock, so it is set back before new expiries
    // and a new server reading are made from it.
    clock_.set_utc(kNow);
    serve("p1");
    for (const auto& [pick, company] : {std::pair{"p1", "Acme"}, {"p2", "Beta"}, {"p3", "Gamma"}}) {
      // The hold id takes the digit of the pick id, so "p2" is held as "h2".
      HeldPick form = make_held(pick, std::string("h") + pick[1], company);
      form.expires_at = expiry;
      form.slot = pick == std::string("p1") ? 0 : 1;  // only p1's engine is in this test's pool
      hold(form);
    }
    // The reading has to be taken before the step; the check that server time did not move
    // compares against it.
    note_server_now(*app_->state->lock(), format_rfc3339(kNow), clock_);
    const SysTime server_before = server_now(*app_->state->lock(), clock_);

    if (c.during_submit) {
      // This route approves p1 on every poll and never mentions p2 or p3, so those two stay held
      // and still have to expire on time after the submit.
      fake_->route("POST", path("worker-hold/decision"), [](const fake::RecordedRequest&) {
        return decisions({decision("p1", "h1", "approved")});
      });
      // The step comes while the submitted form's receipt is being filed, before the submit returns.
      fake_->route("POST", path("worker-receipt"), [&](const fake::RecordedRequest&) {
        clock_.set_utc(clock_.utc_now() + c.step);
        return fake::Reply::json({{"receipt_id", "r1"}, {"ok", true}});
      });
      EXPECT_TRUE(decision_poll_stage(*app_));
      EXPECT_EQ(commands_sent(), std::vector<std::string>{"submit"}) << "the approved page was still there";
      EXPECT_FALSE(held("p1")) << "submitted";
      // Replaces the stepping receipt route, so that a receipt filed in a later case does not move
      // the clock again.
      accept_receipts_and_parks();
    } else {
      clock_.set_utc(clock_.utc_now() + c.step);
    }
    EXPECT_EQ(server_now(*app_->state->lock(), clock_), server_before) << "a step moves no server time";

    EXPECT_FALSE(expired_hold_stage(*app_)) << "closed before the backend's expiry";
    // Moves time to one nanosecond before the expiry, where nothing may close yet; the further
    // nanosecond below makes all the held forms due at once.
    clock_.advance(expiry - server_before - 1ns);
    EXPECT_FALSE(expired_hold_stage(*app_)) << "closed before the backend's expiry";
    clock_.advance(1ns);
    // The stage closes one form per call, so it is called once for each form left: three, or two
    // when p1 was submitted. The call after the loop must then find nothing.
    const std::size_t open = c.during_submit ? 2 : 3;
    for (std::size_t i = 0; i < open; ++i) EXPECT_TRUE(expired_hold_stage(*app_)) << "kept past its expiry";
    EXPECT_FALSE(expired_hold_stage(*app_));
    for (const auto& pick : {"p1", "p2", "p3"}) {
      if (auto form = held(pick)) {
        EXPECT_TRUE(form->engine_closed) << pick;
      }
    }
  }
}

TEST_F(JobStages, AnExpiredFormWhoseEngineIsGoneIsKilledAndMarkedClosed) {
  {
    PoolGuard lock = lock_pool(*app_->pool);
    // Recording the pick gets the form past the check that its slot still serves it. The stage
    // therefore goes on to the engine, finds none, and takes the failure path.
    set_slot_pick(app_->pool->pool, 1, "p1");  // the slot records the form, with no engine in it
  }
  HeldPick form = make_held("p1", "h1", "Acme");
  form.slot = 1;
  form.expires_at = kNow - 1s;
  hold(form);

  EXPECT_TRUE(expired_hold_stage(*app_));
  EXPECT_EQ(warnings(),
            std::vector<std::string>{"could not close the expired engine hold: sidecar slot 1 is gone"});
  EXPECT_EQ(slot_pick(1), std::nullopt) << "the slot was killed";
  EXPECT_TRUE(held("p1")->engine_closed);
}

// A held form's stored slot index is acted on only while that slot still serves the form's pick: here
// another fill has taken slot 0 since, and none of the stages may touch its engine.
TEST_F(JobStages, ASlotServingAnotherPickIsLeftAlone) {
  struct Case {
    std::string name{};
    // Gets the form by reference and puts a copy in the state, so whatever a case changes has to
    // be set before it holds or queues the form.
    std::function<void(HeldPick&)> arrange;  // the form is held (and queued) after this
    std::function<bool(App&)> stage;
    std::function<void()> check;
  };
  // In each case the stage still does its bookkeeping: queued closes are used up, the expired
  // window is marked closed, and a form whose page is lost is dropped. Only the engine is left
  // out.
  const std::vector<Case> cases = {
      {"closing a held form",
       [&](HeldPick& f) {
         app_->state->lock()->hold_closes.push_back(HoldClose{f, HoldCloseReason::Skipped});
       },
       closed_hold_stage,
       [&] {
         EXPECT_TRUE(app_->state->lock()->hold_closes.empty());
         EXPECT_EQ(app_->state->lock()->finished_count, 1u);
       }},
      {"closing a code-wall page",
       [&](HeldPick& f) {
         // The code deadline sends this close down the code-wall path, so the slot check is tried
         // for `wall_abandon` as well as for `abandon`.
         f.code_expires_at = kNow + 10min;
         app_->state->lock()->hold_closes.push_back(HoldClose{f, HoldCloseReason::CodeWindowClosed});
       },
       closed_hold_stage, [&] { EXPECT_TRUE(app_->state->lock()->hold_closes.empty()); }},
      {"closing an expired window",
       [&](HeldPick& f) {
         f.expires_at = kNow - 1min;
         hold(f);
       },
       expired_hold_stage, [&] { EXPECT_TRUE(held("p1")->engine_closed); }},
      {"entering a relayed code",
       [&](HeldPick& f) {
         f.code_expires_at = kNow + 10min;
         hold(f);
         app_->state->lock()->wall_codes.push_back(RelayedCode{"p1", "h1", "123456"});
       },
       relayed_code_stage, [&] { EXPECT_FALSE(held("p1")); }},
      {"applying reviewer edits",
       [&](HeldPick& f) {
         hold(f);
         app_->state->lock()->pending_edits.push_back(
             RelayedEdits{"p1", "h1", {EditRelay{"e1", "f1", std::nullopt, 0, "City", "Lyon"}}});
       },
       reviewer_edits_stage, [&] { EXPECT_FALSE(held("p1")->applying_edits); }},
      {"finishing an approval",
       [&](HeldPick& f) {
         hold(f);
         fake_->script("POST", path("worker-hold/decision"), decisions({decision("p1", "h1", "approved")}));
       },
       decision_poll_stage,
       [&] {
         EXPECT_FALSE(held("p1"));
         EXPECT_EQ(fake_->count("POST", path("worker-hold/park")), 1u) << "the approved page is lost";
       }},
  };
  // Slot 0 is set up once with p2. No case may change it, so a stage that touched the engine would
  // show in the record of its own case and of those after it.
  serve("p2");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_state();
    fake_->clear_requests();
    HeldPick form = make_held("p1", "h1", "Acme");
    form.slot = 0;
    c.arrange(form);
    // True although no command went out: the stage did take up the form, and the pass counts that
    // as its action.
    EXPECT_TRUE(c.stage(*app_));
    c.check();
    EXPECT_TRUE(commands_sent().empty());
    EXPECT_EQ(slot_pick(0), "p2");
    EXPECT_TRUE(engine_alive(0));
  }
  EXPECT_TRUE(logs_.contains("slot 0 no longer serves p1; its engine is left alone"));
}

TEST_F(JobStages, TheDecisionPollChoosesTheFirstApprovalOrSkipWithoutEdits) {
  // Two edits in one decision are expected as one batch in `pending_edits`, because the queue
  // holds an entry per decision and not per edited field.
  const fake::Json two_edits =
      fake::Json::array({edit_row("e1", "City", "Paris"), edit_row("e2", "Name", "Ann")});
  struct Case {
    std::string name{};
    std::vector<Reply> replies{};  // to the poll; none: the poll is not sent
    bool p1_waits_on_code = false;
    // True when the poll closed a hold or finished an approval. Storing edits alone is not what
    // makes it true; in the first case that is the skip of p2.
    bool acted = false;
    std::vector<std::string> sent{};
    std::vector<std::string> still_held{};
    std::vector<std::pair<std::string, HoldCloseReason>> closed{};  // queued to be closed, in order
    std::size_t edit_batches = 0;
    std::size_t refills = 0;
  };
  // The approval that submits comes last: it is the only one that reaches the engine.
  const std::vector<Case> cases = {
      {"an approval bringing edits is passed over; the skip after it is taken",
       {decisions({decision("p1", "h1", "approved", two_edits), decision("p2", "h2", "skipped")})},
       false,
       true,
       {},
       {"p1"},
       {{"p2", HoldCloseReason::Skipped}},
       1},
      {"expired and parked close as the decision loop closes them",
       {decisions({decision("p1", "h1", "expired"), decision("p2", "h2", "parked")})},
       false,
       true,
       {},
       {},
       {{"p1", HoldCloseReason::Refill}, {"p2", HoldCloseReason::TimedOut}},
       0,
       1},
      {"statuses are matched exactly",
       {decisions({decision("p1", "h1", "Approved"), decision("p2", "h2", "SKIPPED")})},
       false,
       false,
       {},
       {"p1", "p2"},
       {}},
      {"the poll fails: silently nothing",
       {Reply::error(503, "E_UNAVAILABLE")},
       false,
       false,
       {},
       {"p1", "p2"},
       {}},
      {"an approval seen again while its code is awaited is passed over",
       {decisions({decision("p1", "h1", "approved")})},
       true,
       false,
       {},
       {"p1", "p2"},
       {}},
      {"an approval with an empty edits list is finished; the skip beside it closes",
       {decisions({decision("p1", "h1", "approved", fake::Json::array()), decision("p2", "h2", "skipped")})},
       false,
       true,
       {"submit"},
       {},
       {{"p2", HoldCloseReason::Skipped}}},
  };
  serve("p1");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_state();
    logs_.clear();
    // Drops replies an earlier case may not have used, so each case hears only its own.
    fake_->clear_scripts();
    for (const auto& r : c.replies) fake_->script("POST", path("worker-hold/decision"), r);
    HeldPick first = make_held("p1", "h1", "Acme");
    if (c.p1_waits_on_code) {
      first.code_expires_at = kNow + 10min;
      first.engine_closed = true;
    }
    hold(first);
    HeldPick second = make_held("p2", "h2", "Beta");
    // Slot 1 keeps p2 apart from p1, whose engine is in slot 0.
    second.slot = 1;
    hold(second);

    EXPECT_EQ(decision_poll_stage(*app_), c.acted);
    EXPECT_EQ(commands_sent(), c.sent);
    // The lock is kept to the end of the iteration, so the checks below read the state directly
    // and call no helper that locks it again.
    auto state = app_->state->lock();
    std::vector<std::string> still_held;
    for (const auto& [id, h] : state->held_picks) still_held.push_back(id);
    // Sorted so that the comparison does not depend on the order in which the container yields its
    // picks. The queued closes further down are left unsorted, as their order is part of what is
    // checked.
    std::sort(still_held.begin(), still_held.end());
    EXPECT_EQ(still_held, c.still_held);
    std::vector<std::pair<std::string, HoldCloseReason>> closed;
    for (const auto& h : state->hold_closes) closed.emplace_back(h.held.pick.pick_id, h.reason);
    EXPECT_EQ(closed, c.closed);
    EXPECT_EQ(state->pending_edits.size(), c.edit_batches);
    EXPECT_EQ(state->refills.size(), c.refills);
    if (!c.closed.empty() && c.closed.front().second == HoldCloseReason::Skipped) {
      ASSERT_FALSE(state->skipped_rows.empty());
      EXPECT_EQ(state->skipped_rows.front().text, "Skipped by you \u00b7 Beta");
    }
    EXPECT_TRUE(warnings().empty());
  }
  // Requests pile up over the loop, so one receipt in total means that one case, the last,
  // submitted a form.
  EXPECT_EQ(fake_->requests_to("POST", path("worker-receipt")).size(), 1u);

  reset_state();
  fake_->clear_requests();
  EXPECT_FALSE(decision_poll_stage(*app_)) << "nothing held: no poll";
  EXPECT_EQ(fake_->count("POST", path("worker-hold/decision")), 0u);
}

// A backend may tell a decision to one poll only, and the job loop's quick poll may be the one: it acts on
// what it hears as the long poll would. A decision both polls hear closes its hold once.
TEST_F(JobStages, ADecisionTheQuickPollHearsIsActedOnOnce) {
  // Guards `news` and `standing`, which the test sets and the route's handler reads while
  // answering a poll.
  std::mutex mu;
  std::vector<fake::Json> news;  // what the next poll is told
  bool standing = false;         // false: each decision is told once, to whichever poll asks first
  fake_->route("POST", path("worker-hold/decision"), [&](const fake::RecordedRequest&) {
    std::lock_guard lock(mu);
    // In told-once mode the exchange hands over the list and leaves it empty, so the second poll
    // hears a valid reply without decisions.
    return decisions(standing ? news : std::exchange(news, {}));
  });
  auto tell = [&](std::vector<fake::Json> list, bool keep) {
    std::lock_guard lock(mu);
    news = std::move(list);
    standing = keep;
  };
  // Checks every trace of a close together: the form is no longer held, and there is one queued
  // close, one row for the day and the expected number of refills. A second handling of the same
  // decision would show as a second entry in one of them.
  auto check_closed_once = [&](HoldCloseReason reason, std::size_t refills, const std::string& row) {
    auto state = app_->state->lock();
    EXPECT_FALSE(state->held_picks.contains("p2"));
    ASSERT_EQ(state->hold_closes.size(), 1u);
    EXPECT_EQ(state->hold_closes.front().held.pick.pick_id, "p2");
    EXPECT_EQ(state->hold_closes.front().reason, reason);
    EXPECT_EQ(state->refills.size(), refills);
    ASSERT_EQ(state->today_rows.size(), 1u);
    EXPECT_EQ(state->today_rows.front().text, row);
    EXPECT_TRUE(state->held_picks.contains("p1")) << "the other held form is left alone";
  };
  auto hold_both = [&] {
    reset_state();
    hold(make_held("p1", "h1", "Acme"));
    HeldPick second = make_held("p2", "h2", "Beta");
    second.slot = 1;
    hold(second);
  };

  // A decision told once, to the quick poll (while the long poll waits out an approval): the close, and
  // whether the pick stays on disk (a refill keeps it until it holds again).
  struct ToldOnce {
    const char* status;
    HoldCloseReason reason;
    std::size_t refills;
    const char* row;
    bool kept_on_disk;
  };
  for (const ToldOnce& c :
       {ToldOnce{"expired", HoldCloseReason::Refill, 1, "Timed out, filling again \u00b7 Beta", true},
        ToldOnce{"closed", HoldCloseReason::Closed, 0, "Closed \u00b7 Beta", false}}) {
    SCOPED_TRACE(std::string("told once, to the quick poll: ") + c.status);
    hold_both();
    tell({decision("p2", "h2", c.status)}, false);
    // The quick poll uses up the decision, and the long poll's pass that follows hears an empty
    // list and must change nothing.
    EXPECT_TRUE(decision_poll_stage(*app_));
    hold_decision_pass(*app_, {});
    check_closed_once(c.reason, c.refills, c.row);
    // The held picks on disk are looked up by hold id, "h2", while the ones in memory are looked
    // up by pick id, "p2".
    EXPECT_EQ(load_held_picks(held_picks_path()).contains("h2"), c.kept_on_disk);
  }
  for (const bool quick_first : {true, false}) {
    SCOPED_TRACE(quick_first ? "an expiry both polls hear, the quick one first"
                             : "an expiry both polls hear, the long one first");
    hold_both();
    // The decision stands here, so the second poll hears the same expiry for a form that is no
    // longer held and has to pass over it.
    tell({decision("p2", "h2", "expired")}, true);
    if (quick_first) {
      EXPECT_TRUE(decision_poll_stage(*app_));
      hold_decision_pass(*app_, {});
    } else {
      hold_decision_pass(*app_, {});
      EXPECT_FALSE(decision_poll_stage(*app_)) << "nothing left to close";
    }
    check_closed_once(HoldCloseReason::Refill, 1, "Timed out, filling again \u00b7 Beta");
  }
  EXPECT_TRUE(commands_sent().empty()) << "the engine side is the closed-hold stage's";
  EXPECT_TRUE(warnings().empty());
}

// However an approval and the end of the hold's time meet, the form is sent at most once and never filled
// again after it was sent.
TEST_F(JobStages, AnApprovalMeetingAnExpirySubmitsAtMostOnce) {
  {
    SCOPED_TRACE("the approval is seen again while the code wall waits, past the hold's time");
    // The engine answers the submit with a code wall, so the form has been sent but its result
    // depends on a code.
    serve("p1", {{"submit", answer("code_wall")}});
    fake_->route("POST", path("worker-hold/code-wall"), [](const fake::RecordedRequest&) {
      return Reply::json({{"hold_id", "h1"},
                          {"status", "waiting_code"},
                          {"code_expires_at", "2027-01-15T08:15:00Z"},
                          {"server_now", "2027-01-15T08:00:00Z"}});
    });
    fake_->route("POST", path("worker-hold/decision"),
                 [](const fake::RecordedRequest&) { return decisions({decision("p1", "h1", "approved")}); });
    HeldPick form = make_held("p1", "h1", "Acme");
    // The hold's time is already over when the approval is heard. The approval still wins as long
    // as the page is open, and the expired stage must then leave the waiting page alone.
    form.expires_at = kNow - 1min;
    hold(form);
    EXPECT_TRUE(decision_poll_stage(*app_));
    ASSERT_TRUE(held("p1") && held("p1")->code_expires_at) << "the page waits for a code";
    EXPECT_FALSE(decision_poll_stage(*app_));
    EXPECT_FALSE(expired_hold_stage(*app_));
    EXPECT_EQ(commands_sent(), std::vector<std::string>{"submit"});
    EXPECT_EQ(slot_pick(0), "p1");

    // The hold then expires while the code is awaited: it is closed as a code window that closed, never
    // filled again, and its receipt is filed with the key kept when the submit went out.
    const std::string key = submit_trace_of("p1").value_or("");
    EXPECT_FALSE(key.empty());
    const fake::Json reply = {{"decisions", fake::Json::array({decision("p1", "h1", "expired")})},
                              {"server_now", "2027-01-15T08:00:00Z"}};
    // The route keeps answering "approved", so this expiry is parsed with the worker's own reader
    // and applied by hand instead of being polled.
    auto expired = DecisionResponse::from_json(*parse_json(reply.dump()));
    ASSERT_TRUE(expired);
    // The function is given the state itself and not its lock; the temporary guard lasts to the
    // end of the statement and so covers the whole call.
    apply_decision_reply(*app_->state->lock(), *expired, clock_);
    EXPECT_TRUE(app_->state->lock()->refills.empty()) << "a sent form is never filled again";
    EXPECT_TRUE(closed_hold_stage(*app_));
    EXPECT_EQ(commands_sent(), (std::vector<std::string>{"submit", "wall_abandon"}));
    const auto receipts = fake_->requests_to("POST", path("worker-receipt"));
    ASSERT_EQ(receipts.size(), 1u);
    EXPECT_EQ(receipts[0].json()["idempotency_key"], key);
    EXPECT_EQ(app_->state->lock()->finished_count, 1u);
    // An accepted receipt leaves nothing waiting on disk to be sent again.
    EXPECT_TRUE(load_pending_receipts().empty());
  }
  {
    SCOPED_TRACE("the window closed at expiry and another fill took the slot before the approval came");
    reset_state();
    // Clears the first part's receipt from the counts. The route that approves p1 stays in place,
    // and the poll below relies on it.
    fake_->clear_requests();
    serve("p1");
    HeldPick form = make_held("p1", "h1", "Acme");
    form.expires_at = kNow - 1min;
    hold(form);
    // Closing the expired window frees slot 0, which is what lets p2 claim it before the approval
    // is heard.
    EXPECT_TRUE(expired_hold_stage(*app_));
    ASSERT_TRUE(claim_slot(*app_->pool, "p2", false));
    ASSERT_EQ(slot_pick(0), "p2");
    EXPECT_TRUE(decision_poll_stage(*app_));
    EXPECT_EQ(commands_sent(), std::vector<std::string>{"abandon"}) << "nothing was submitted";
    EXPECT_EQ(slot_pick(0), "p2");
    EXPECT_TRUE(engine_alive(0));
    EXPECT_FALSE(held("p1"));
    EXPECT_EQ(fake_->count("POST", path("worker-hold/park")), 1u);
    EXPECT_TRUE(fake_->requests_to("POST", path("worker-receipt")).empty());
  }
}

TEST_F(JobStages, AnApprovalThatCannotBeFinishedIsWarnedAndTheDisplayCleared) {
  // The form's slot holds nothing by now, so the page is lost; the park that follows is refused.
  fake_->script("POST", path("worker-hold/decision"), decisions({decision("p1", "h1", "approved")}));
  fake_->script("POST", path("worker-hold/park"), Reply::error(409, "E_PICK_GONE"), -1);
  hold(make_held("p1", "h1", "Acme"));

  EXPECT_TRUE(decision_poll_stage(*app_));
  const auto warned = warnings();
  // The order is part of the check: the refused park is reported where it is kept for later, and
  // the failed finish is reported after it by the caller.
  ASSERT_EQ(warned.size(), 2u);
  EXPECT_TRUE(warned[0].starts_with("the park of Acme is kept and sent again later: ")) << warned[0];
  EXPECT_TRUE(warned[1].starts_with("finishing p1 failed: ")) << warned[1];
  {
    auto state = app_->state->lock();
    EXPECT_EQ(state->phase, kPhaseIdle);
    EXPECT_FALSE(state->activity_company);
    EXPECT_FALSE(state->current_label);
  }
  // The lost page is let go all the same: the approval the backend keeps reporting must not take over
  // every later pass with another park.
  EXPECT_FALSE(held("p1"));
  // The form has to go from disk as well as from memory, or it would be held again when the file
  // is next loaded.
  EXPECT_FALSE(load_held_picks(held_picks_path()).contains("h1"));
  // With nothing held the poll is not even sent, which is why both counts below still stand at 1.
  EXPECT_FALSE(decision_poll_stage(*app_));
  EXPECT_EQ(fake_->count("POST", path("worker-hold/park")), 1u);
  EXPECT_EQ(fake_->count("POST", path("worker-hold/decision")), 1u);
}

// Through the job pass: one hold action per pass, closed holds first, and the decision poll finding nothing
// lets the same pass go on to the expired window.
TEST_F(JobStages, PassesWorkHeldFormsOneActionAtATime) {
  fake_->route("POST", path("worker-hold/decision"),
               [](const fake::RecordedRequest&) { return decisions({}); });
  fake_->route("POST", path("worker-hold/edits-applied"), [](const fake::RecordedRequest&) {
    return Reply::json({{"ok", true}, {"applied_count", 1}, {"server_now", "2027-01-15T08:00:00Z"}});
  });
  serve("p1");
  HeldPick closed = make_held("p2", "h2", "Beta");
  // Lets the first pass finish without a command, so the record can show that the edits are the
  // first thing to reach the engine.
  closed.engine_closed = true;
  HeldPick form = make_held("p1", "h1", "Acme");
  // The form is expired and has edits waiting at the same time, which shows that edits are applied
  // before an expired window is closed.
  form.expires_at = kNow - 1min;
  hold(form);
  {
    auto state = app_->state->lock();
    state->offline = false;  // the pull loop has reached the backend
    state->hold_closes.push_back(HoldClose{closed, HoldCloseReason::Closed});
    state->pending_edits.push_back(
        RelayedEdits{"p1", "h1", {EditRelay{"e1", "f1", std::nullopt, 0, "City", "Lyon"}}});
  }

  EXPECT_EQ(job_pass(*app_, std::stop_token{}), JobPassEnd::closed_hold);
  EXPECT_TRUE(commands_sent().empty());
  EXPECT_EQ(job_pass(*app_, std::stop_token{}), JobPassEnd::reviewer_edits);
  EXPECT_EQ(commands_sent(), std::vector<std::string>{"edits"});
  EXPECT_EQ(job_pass(*app_, std::stop_token{}), JobPassEnd::expired_hold);
  EXPECT_EQ(commands_sent(), (std::vector<std::string>{"edits", "abandon"}));
  // The first two passes ended at an earlier stage, before the poll. The third polls, hears
  // nothing, and goes on to the expired window in the same pass.
  EXPECT_EQ(fake_->count("POST", path("worker-hold/decision")), 1u) << "polled once, on the third pass";
  // What the fourth pass ends with is left open here; it only must not close the window a second
  // time.
  EXPECT_NE(job_pass(*app_, std::stop_token{}), JobPassEnd::expired_hold) << "nothing is left to close";
  EXPECT_EQ(commands_sent().size(), 2u);
}

// A backend that keeps a refused code on its decision must not have it typed into the page again; a new code
// from the phone still is.
TEST_F(JobStages, ARefusedCodeRelayedAgainIsNotTypedAgain) {
  std::string relayed = "111111";
  // The handler holds `relayed` by reference, so assigning to it further down changes what the
  // backend reports from the next poll on.
  fake_->route("POST", path("worker-hold/decision"), [&relayed](const fake::RecordedRequest&) {
    fake::Json d = decision("p1", "h1", "approved");
    d["wall_code"] = {{"type", "wall_code"}, {"code", relayed}};
    return decisions({d});
  });
  // Two refusals are scripted, one for each code that should be typed.
  serve("p1", {{"wall_code", fake::Json::array({answer("code_retry"), answer("code_retry")})}});
  HeldPick form = make_held("p1", "h1", "Acme");
  form.code_expires_at = kNow + 10min;
  hold(form);

  // False here does not mean that nothing was stored: the same poll queues the relayed code, which
  // the next stage then types.
  EXPECT_FALSE(decision_poll_stage(*app_)) << "the approval is passed over while the code is awaited";
  EXPECT_TRUE(relayed_code_stage(*app_));
  EXPECT_EQ(commands_sent(), std::vector<std::string>{"wall_code"});
  // Each round hears the refused code again. It must not be typed, and the stage must return false
  // too, or a standing code would take up every pass.
  for (int pass = 0; pass < 3; ++pass) {
    EXPECT_FALSE(decision_poll_stage(*app_));
    EXPECT_FALSE(relayed_code_stage(*app_)) << "pass " << pass;
  }
  relayed = "222222";
  EXPECT_FALSE(decision_poll_stage(*app_));
  EXPECT_TRUE(relayed_code_stage(*app_));
  EXPECT_EQ(commands_sent(), (std::vector<std::string>{"wall_code", "wall_code"}));
  EXPECT_EQ(engine_lines("wall_code").back()["code"], "222222");
  auto state = app_->state->lock();
  EXPECT_EQ(state->today_rows.size(), 2u) << "one row per code the page refused";
  EXPECT_TRUE(state->held_picks.at("p1").code_expires_at) << "still waiting on a code";
}

TEST_F(JobStages, RelayedCodesAreTakenOneAtATime) {
  // An empty queue is no action, so a pass would go on to its next stage.
  EXPECT_FALSE(relayed_code_stage(*app_));
  {
    auto state = app_->state->lock();
    state->wall_codes.push_back(RelayedCode{"p9", "h9", "111111"});
    // Neither pick is held, so both codes would be used up without typing. That the second is
    // still queued after one call shows the stage takes a single entry from the front.
    state->wall_codes.push_back(RelayedCode{"p1", "h1", "222222"});
  }
  EXPECT_TRUE(relayed_code_stage(*app_)) << "a code for a pick not held is used up";
  auto state = app_->state->lock();
  ASSERT_EQ(state->wall_codes.size(), 1u);
  EXPECT_EQ(state->wall_codes[0].pick_id, "p1");
  EXPECT_TRUE(commands_sent().empty());
}

}  // namespace
}  // namespace job_stages_test
}  // namespace sorvin
