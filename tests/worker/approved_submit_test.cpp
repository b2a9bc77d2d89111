// Finishing approved holds against the fake backend and a scripted stand-in engine in slot 0: the submit,
// the code wall's waiting state, codes refused and taken, the fall-back, failures, and approvals that race a
// hold closing meanwhile.
#include "worker/approved_submit.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "hold_fixture.hpp"
#include "worker/hold_decisions.hpp"
#include "worker/receipt.hpp"

namespace sorvin {
namespace {

using namespace std::chrono_literals;
using fake::Reply;
using test::answer;
using test::engine_error;
using test::kNow;
using test::make_held;

// Builds the backend's acceptance of a wall report. The default server time is 30 seconds ahead of
// kNow, 08:00:00Z, so a test can see whether the clock difference was learned from the reply.
Reply wall_reply(std::string deadline, std::string server_now = "2027-01-15T08:00:30Z") {
  return Reply::json({{"hold_id", "h1"},
                      {"status", "waiting_code"},
                      {"code_expires_at", std::move(deadline)},
                      {"server_now", std::move(server_now)}});
}

// Keeps a script of one step a JSON array with one element, so the step object is not taken for
// the list itself.
fake::Json steps(std::initializer_list<fake::Json> list) {
  return fake::Json(list);
}

// Runs the approval code against a fake backend, a scripted engine and a clock that stands at
// kNow. A test calls start to put p1 on hold with an engine behind it, then acts, then reads back
// the commands, receipts, rows and slot. The app lives for the whole test, so tests that loop over
// cases must clear what earlier ones left.
class ApprovedSubmit : public test::EngineHoldTest {
 protected:
  void SetUp() override {
    EngineHoldTest::SetUp();
    // A failed ASSERT in the base SetUp returns only from that function, so without this check the
    // setup would go on with a half-built fixture.
    ASSERT_FALSE(HasFatalFailure());
    clock_.set_utc(kNow);
    accept_receipts_and_parks();
  }

  // Slot 0 gets a fresh engine following `commands`, serving p1, which is held with that slot.
  HeldPick start(const fake::Json& commands, std::uint64_t slot = 0) {
    {
      // The old engine is killed first, so it can neither go on with the previous script nor add
      // to the record removed below. The block ends the guard before claim_slot works on the same
      // pool.
      PoolGuard lock = lock_pool(*app_->pool);
      kill_slot(app_->pool->pool, 0);
    }
    // Starts the command record afresh, so commands_sent shows just what this start's engine
    // received.
    std::filesystem::remove(record_);
    scenario_ = fake::Json::object();
    scenario_["commands"] = commands.is_null() ? fake::Json::object() : commands;
    write_scenario();
    EXPECT_TRUE(claim_slot(*app_->pool, "p1", false));
    HeldPick held = make_held("p1", "h1", "Acme");
    // The engine is always claimed in slot 0, while the held pick may name another slot. Passing 7
    // or 1 therefore gives a hold whose slot has no engine for p1, with slot 0 there to show that
    // it is left untouched.
    held.slot = slot;
    hold(held);
    return held;
  }

  std::vector<std::string> rows() {
    std::vector<std::string> out;
    for (const auto& r : app_->state->lock()->today_rows) out.push_back(r.text);
    return out;
  }
  std::vector<fake::Json> receipts() const {
    std::vector<fake::Json> out;
    for (const auto& r : fake_->requests_to("POST", path("worker-receipt"))) out.push_back(r.json());
    return out;
  }
  // Empties the state that would leak from one case into the next, such as rows that pile up in
  // today_rows. Requests, scripts and the engine are not covered; clear_requests, clear_scripts
  // and start deal with those.
  void reset_state() {
    auto state = app_->state->lock();
    state->held_picks.clear();
    state->today_rows.clear();
    state->refills.clear();
    state->hold_closes.clear();
    state->error_code.reset();
  }
};

TEST_F(ApprovedSubmit, ScenariosFromApprovalToReceipt) {
  struct Case {
    std::string name;
    fake::Json commands;             // the engine's script
    std::vector<Reply> wall;         // replies to the wall report
    std::vector<std::string> codes;  // entered one by one after the submit
    std::uint64_t slot = 0;          // the held pick's slot
    // what is left
    std::vector<std::string> sent;  // engine commands, in order
    bool held = false;
    bool waiting = false;
    // The pick that slot 0 serves at the end, with nullopt for a free or killed slot; engine_alive
    // tells those two apart. When the hold names slot 7, slot 0 keeps p1.
    std::optional<std::string> slot_pick;
    bool engine_alive = true;
    std::vector<std::string> receipt_outcomes;
    std::size_t parks = 0;
    std::vector<std::string> rows;  // newest first
    // Matched as a part of a log record, so a case can give only the stable beginning, as the one
    // with the unreadable result does.
    std::string log_line;           // "" for none to check
  };
  // Written with an offset on purpose: 10:15 at +02:00 is 08:15Z, which is kNow plus 15 minutes.
  // Code that ignored the offset would be two hours out.
  const std::string deadline = "2027-01-15T10:15:00+02:00";
  // The cases follow three roads. A page lost during the submit, or an engine missing before it,
  // is parked without a receipt. A submit without a wall files its receipt at once. A wall either
  // waits with hold and slot kept, or ends in a receipt: from the accepted code, or from the
  // result kept at the wall if the report is refused, its deadline cannot be read, or the code
  // cannot be entered.
  const std::vector<Case> cases = {
      {"no wall: the receipt is filed and the slot freed",
       nullptr,
       {},
       {},
       0,
       {"submit"},
       false,
       false,
       std::nullopt,
       true,
       {"submitted_confirmed"},
       0,
       {"Receipt · Acme"},
       ""},
      {"a result without code_wall_open counts as no wall",
       {{"submit",
         steps({{{"do", "result"},
                 {"result",
                  {{"engine", {{"outcome", "submitted_unknown"}}}, {"resume", fake::Json::object()}}}}})}},
       {},
       {},
       0,
       {"submit"},
       false,
       false,
       std::nullopt,
       true,
       {"submitted_unknown"},
       0,
       {"Sent, no confirmation shown · Acme"},
       ""},
      {"no engine in the held slot: parked",
       nullptr,
       {},
       {},
       7,
       {},
       false,
       false,
       "p1",
       true,
       {},
       1,
       {},
       "submit lost its browser: sidecar slot 7 is gone"},
      {"the submit fails: the slot is killed and the pick parked",
       {{"submit", engine_error("E_BOOM")}},
       {},
       {},
       0,
       {"submit"},
       false,
       false,
       std::nullopt,
       false,
       {},
       1,
       {},
       "submit lost its browser: engine error: E_BOOM"},
      {"a submit result that does not read is a lost page",
       {{"submit", steps({{{"do", "result"},
                           {"result",
                            {{"engine", fake::Json::object()},
                             {"resume", fake::Json::object()},
                             {"code_wall_open", "yes"}}}}})}},
       {},
       {},
       0,
       {"submit"},
       false,
       false,
       std::nullopt,
       false,
       {},
       1,
       {},
       "submit lost its browser: "},
      {"a reported wall waits with the slot kept",
       {{"submit", answer("code_wall")}},
       {wall_reply(deadline)},
       {},
       0,
       {"submit"},
       true,
       true,
       "p1",
       true,
       {},
       0,
       {"Waiting for your code · Acme"},
       "Acme is holding a code wall open, waiting on the phone"},
      {"a refused wall report falls back: page closed, receipt filed",
       {{"submit", answer("code_wall")}},
       {Reply::error(409, "E_HOLD_NOT_OPEN")},
       {},
       0,
       {"submit", "wall_abandon"},
       false,
       false,
       std::nullopt,
       true,
       {"code_blocked"},
       0,
       {"Paused for code · Acme"},
       "Acme hit a code wall but the server would not take it (E_HOLD_NOT_OPEN); falling back to the E66 "
       "park"},
      {"a refused device token falls back like any failure",
       {{"submit", answer("code_wall")}},
       {Reply::error(401, "E_DEVICE_TOKEN_INVALID")},
       {},
       0,
       {"submit", "wall_abandon"},
       false,
       false,
       std::nullopt,
       true,
       {"code_blocked"},
       0,
       {"Paused for code · Acme"},
       "Acme hit a code wall but the server would not take it (E_DEVICE_TOKEN_INVALID); falling back to the "
       "E66 park"},
      {"a deadline without an offset falls back",
       {{"submit", answer("code_wall")}},
       {wall_reply("2027-01-15T10:15:00")},
       {},
       0,
       {"submit", "wall_abandon"},
       false,
       false,
       std::nullopt,
       true,
       {"code_blocked"},
       0,
       {"Paused for code · Acme"},
       "code-wall deadline was not RFC 3339; falling back to the E66 park"},
      {"a fall-back whose page will not close frees the slot, never kills it",
       {{"submit", answer("code_wall")}, {"wall_abandon", engine_error("E_STUCK")}},
       {wall_reply("soon")},
       {},
       0,
       {"submit", "wall_abandon"},
       false,
       false,
       std::nullopt,
       true,
       {"code_blocked"},
       0,
       {"Paused for code · Acme"},
       "the held code-wall browser could not be closed: engine error: E_STUCK"},
      {"refused codes keep waiting; the accepted one files the receipt",
       {{"submit", answer("code_wall")},
        {"wall_code", fake::Json::array({answer("code_retry"), answer("code_retry"), answer("submitted")})}},
       {wall_reply(deadline)},
       {"111111", "222222", "333333"},
       0,
       {"submit", "wall_code", "wall_code", "wall_code"},
       false,
       false,
       std::nullopt,
       true,
       {"submitted_confirmed"},
       0,
       {"Receipt · Acme", "That code did not work · Acme", "That code did not work · Acme",
        "Waiting for your code · Acme"},
       "Acme: the page refused that code; still waiting"},
      {"an entry failure kills the slot and files the kept result",
       {{"submit", answer("code_wall")}, {"wall_code", engine_error("E_GONE")}},
       {wall_reply(deadline)},
       {"111111"},
       0,
       {"submit", "wall_code"},
       false,
       false,
       std::nullopt,
       false,
       {"code_blocked"},
       0,
       {"Paused for code · Acme", "Waiting for your code · Acme"},
       "the code could not be entered: engine error: E_GONE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_state();
    fake_->clear_requests();
    fake_->clear_scripts();
    // Server errors are retried by the wall report, so such a reply is queued six times to outlast
    // the attempts; other replies are final and needed once.
    for (const auto& r : c.wall)
      fake_->script("POST", path("worker-hold/code-wall"), r, r.status >= 500 ? 6 : 1);
    start(c.commands, c.slot);

    // Success here means the approval was dealt with, not that the form was sent: the parked cases
    // return it too. An error comes back when the park itself is refused, as the race test below
    // shows.
    EXPECT_TRUE(submit_approved(*app_, "p1"));
    for (const auto& code : c.codes) enter_wall_code(*app_, RelayedCode{"p1", "h1", code});

    EXPECT_EQ(commands_sent(), c.sent);
    {
      auto state = app_->state->lock();
      auto it = state->held_picks.find("p1");
      ASSERT_EQ(it != state->held_picks.end(), c.held);
      if (c.held) {
        EXPECT_EQ(it->second.code_expires_at.has_value(), c.waiting);
        if (c.waiting) {
          EXPECT_EQ(*it->second.code_expires_at, kNow + 15min);
          EXPECT_TRUE(it->second.engine_closed);
          // The engine's result from the submit must stay with the hold, because it is what the
          // receipt is made from if entering the code fails later.
          ASSERT_NE(it->second.wall_outcome, nullptr);
          // The reply said 08:00:30Z while the local clock stood at 08:00:00Z, so server time is
          // the local clock plus 30 seconds from then on.
          EXPECT_EQ(server_now(*state, clock_), clock_.utc_now() + 30s);
        }
      }
      EXPECT_EQ(state->phase, kPhaseIdle) << "the display is cleared on every road";
      EXPECT_FALSE(state->current_label.has_value());
    }
    // The saved file must agree with memory, or a restart would bring back a finished hold. It is
    // keyed by hold id, h1, whereas the map in memory is keyed by pick, p1.
    EXPECT_EQ(load_held_picks(held_picks_path()).contains("h1"), c.held);
    EXPECT_EQ(slot_pick(0), c.slot_pick);
    EXPECT_EQ(engine_alive(0), c.engine_alive);
    std::vector<std::string> outcomes;
    for (const auto& r : receipts()) {
      outcomes.push_back(r.value("outcome", ""));
      EXPECT_EQ(r["hold_id"], "h1");
      EXPECT_FALSE(r.contains("post_click_wall"));
    }
    EXPECT_EQ(outcomes, c.receipt_outcomes);
    EXPECT_EQ(fake_->count("POST", path("worker-hold/park")), c.parks);
    if (c.parks == 1) {
      EXPECT_EQ(fake_->requests_to("POST", path("worker-hold/park"))[0].json()["blocked_reason"],
                "the approved page was lost before it could be submitted");
    }
    if (c.parks == 0) {
      EXPECT_EQ(rows(), c.rows);
    }
    if (!c.log_line.empty()) {
      EXPECT_TRUE(logs_.contains(c.log_line)) << c.log_line;
    }
  }
}

TEST_F(ApprovedSubmit, TheSubmitAndTheWallReportCarryWhatTheyShould) {
  start({{"submit", answer("code_wall")}});
  // Scripted replies are used up in order: the first report meets the 503, and the retry gets the
  // accepting reply queued next.
  fake_->script("POST", path("worker-hold/code-wall"), Reply::error(503, "E_INTERNAL"));
  fake_->script("POST", path("worker-hold/code-wall"), wall_reply("2027-01-15T08:15:00Z"));
  ASSERT_TRUE(submit_approved(*app_, "p1"));

  const auto submits = engine_lines("submit");
  ASSERT_EQ(submits.size(), 1u);
  // The engine knows the hold under its own id, engine-h1, while the report to the backend carries
  // h1; the two must not be swapped.
  EXPECT_EQ(submits[0]["hold_id"], "engine-h1");
  EXPECT_EQ(submits[0]["llm"]["api_base"], fake_->url());
  EXPECT_EQ(submits[0]["llm"]["anon_key"], "anon-key");
  const auto reports = fake_->requests_to("POST", path("worker-hold/code-wall"));
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].body, reports[1].body) << "one key for every attempt";
  const std::string key = reports[0].json()["idempotency_key"].get<std::string>();
  // Compared as raw text, not as parsed JSON, so the order of the fields and the absence of spaces
  // are pinned along with the values.
  EXPECT_EQ(reports[0].body,
            R"({"hold_id":"h1","idempotency_key":")" + key + R"(","wall":"email_code_wall"})");
}

TEST_F(ApprovedSubmit, WhatIsNotWaitingIsLeftAlone) {
  start(nullptr);
  // Approved but no longer held.
  app_->state->lock()->held_picks.clear();
  // An approval can arrive after its hold has gone. It counts as done, without a command to the
  // engine, since there is no held page left to submit.
  EXPECT_TRUE(submit_approved(*app_, "p1"));
  // A code for a pick not held, and one for a held pick without a wall.
  enter_wall_code(*app_, RelayedCode{"p9", "h9", "123456"});
  hold(make_held("p1", "h1", "Acme"));
  enter_wall_code(*app_, RelayedCode{"p1", "h1", "123456"});
  // The late approval and both stray codes leave no command, row or warning behind, and slot 0
  // still serves p1 because none of them may free it.
  EXPECT_TRUE(commands_sent().empty());
  EXPECT_TRUE(rows().empty());
  EXPECT_TRUE(logs_.records_at(log::Level::Warn, "sorvin_worker_lib::worker").empty());
  EXPECT_EQ(slot_pick(0), "p1");
}

TEST_F(ApprovedSubmit, AnEntryFailureWithoutAKeptResultFilesNothingThenAndLeavesItsKeptReceipt) {
  HeldPick held = start({{"wall_code", engine_error("E_GONE")}});
  held.code_expires_at = kNow + 10min;
  // submit_approved does not run in this test, so the trace that a sent submit leaves is kept by
  // hand. Its key is saved to prove that the later receipt is this one and not a new one.
  const std::string key = keep_submit_trace(*app_, held.pick, held.hold_id)->key;
  // Replaces the hold that start registered with one that has a code deadline but no kept engine
  // result, the combination under test.
  hold(held);
  enter_wall_code(*app_, RelayedCode{"p1", "h1", "123456"});
  EXPECT_TRUE(receipts().empty());
  EXPECT_FALSE(app_->state->lock()->held_picks.contains("p1"));
  EXPECT_FALSE(engine_alive(0));
  EXPECT_TRUE(logs_.contains("no engine result was kept for this wall; its kept receipt will be filed"));
  // The receipt kept when the submit was sent goes out on the next retry pass, with its key.
  retry_pending_receipts(*app_);
  ASSERT_EQ(receipts().size(), 1u);
  EXPECT_EQ(receipts()[0]["idempotency_key"], key);
  // Without an engine result nobody can say whether the form went through, so the outcome is
  // unknown, unlike the code_blocked filed when a result was kept.
  EXPECT_EQ(receipts()[0]["outcome"], "submitted_unknown");
}

TEST_F(ApprovedSubmit, ClosingAWaitingWallFreesOrKillsTheSlot) {
  struct Case {
    std::string name;
    fake::Json commands;
    std::uint64_t slot;
    bool closed;
    std::optional<std::string> pick_after;
    bool alive_after;
  };
  const std::vector<Case> cases = {
      {"closed: the slot is free", nullptr, 0, true, std::nullopt, true},
      {"the close fails: the slot is killed",
       {{"wall_abandon", engine_error("E_STUCK")}},
       0,
       false,
       std::nullopt,
       false},
      {"the held slot serves no pick by now: nothing is touched", nullptr, 1, false, "p1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeldPick held = start(c.commands, c.slot);
    // Only the local copy gets the deadline. close_waiting_wall works from the pick it is handed,
    // so the copy in the shared state does not need to match.
    held.code_expires_at = kNow + 10min;
    EXPECT_EQ(close_waiting_wall(*app_, held), c.closed);
    // With slot 1 in the hold, no command may reach the engine in slot 0, even though that one
    // does serve p1: the slot named by the hold decides.
    EXPECT_EQ(commands_sent(),
              c.slot == 0 ? std::vector<std::string>{"wall_abandon"} : std::vector<std::string>{});
    EXPECT_EQ(slot_pick(0), c.pick_after);
    EXPECT_EQ(engine_alive(0), c.alive_after);
  }
  EXPECT_TRUE(logs_.contains("slot 1 no longer serves p1; its engine is left alone"));
}

// The hold decision loop closes the hold while the approval is being finished, and queues its refill: the
// form that was just sent must never be filled again, nor its closed slot abandoned.
TEST_F(ApprovedSubmit, AnApprovalRacingAnExpiryNeverLeadsToASecondSubmission) {
  // Closes the hold and queues its refill under one lock, as the decision loop would. If the hold
  // is already closed, close_hold yields nothing and no refill is queued.
  auto expire_now = [this] {
    auto state = app_->state->lock();
    auto closed = close_hold(*state, "p1", HoldCloseReason::TimedOut, clock_.utc_now());
    if (closed) state->refills.push_back(RefillItem{closed->pick, closed->hold_id, 1, false});
  };
  // A refill left in the queue would fill the sent form a second time, and a close left in
  // hold_closes would act on a slot that the approval has already dealt with. Both must be gone
  // when the approval finishes.
  auto nothing_left_to_fill = [this] {
    auto state = app_->state->lock();
    EXPECT_TRUE(state->refills.empty());
    EXPECT_TRUE(state->hold_closes.empty());
    EXPECT_FALSE(state->held_picks.contains("p1"));
  };

  {
    SCOPED_TRACE("the hold expires while the wall is reported");
    start({{"submit", answer("code_wall")}});
    // The handler runs while submit_approved waits for the reply, which puts the expiry between
    // the engine's submit and the accepted wall. It takes the state lock, so the report has to be
    // sent without holding that lock.
    fake_->route("POST", path("worker-hold/code-wall"), [&](const fake::RecordedRequest&) {
      expire_now();
      return wall_reply("2027-01-15T08:15:00Z");
    });
    ASSERT_TRUE(submit_approved(*app_, "p1"));
    nothing_left_to_fill();
    // The backend accepted the wall, but the hold is gone and no code can be matched to it any
    // more, so the page is closed instead of left waiting.
    EXPECT_EQ(commands_sent(), (std::vector<std::string>{"submit", "wall_abandon"}));
    ASSERT_EQ(receipts().size(), 1u) << "the sent form still gets its receipt";
    EXPECT_EQ(slot_pick(0), std::nullopt);
  }
  {
    SCOPED_TRACE("the hold expires while the engine submits, and the page is then lost");
    reset_state();
    fake_->clear_requests();
    // The engine never answers this submit, so it can end only when the time budget runs out on
    // the test clock.
    start({{"submit", fake::Json::array({{{"do", "hang"}}})}});
    fake_->script("POST", path("worker-hold/park"), Reply::error(409, "E_PICK_GONE"));
    std::expected<void, std::string> finished;
    std::thread approval([&] { finished = submit_approved(*app_, "p1"); });
    // Expiring earlier could remove the hold before the submit begins, and the approval would then
    // return without sending anything. A sleeper on the clock shows that the wait is under way.
    ASSERT_TRUE(clock_.wait_for_sleepers(1)) << "the submit waits for the engine";
    expire_now();
    // One second past the budget makes the submit give up. The hung engine is then killed, and the
    // park that follows meets the scripted 409.
    clock_.advance(timings_.engine_submit_budget + 1s);
    // The thread writes finished, so it must be joined before the result is read.
    approval.join();
    EXPECT_FALSE(finished) << "the refused park is returned";
    nothing_left_to_fill();
    EXPECT_FALSE(engine_alive(0));
  }
}

}  // namespace
}  // namespace sorvin
