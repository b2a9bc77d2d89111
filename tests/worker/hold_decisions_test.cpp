// The hold decision loop: the close labels, a reply's effect on the state as a status table, the pause rule,
// bad replies, one pass against the fake backend, and the loop's sleeps on a fake clock.
#include "worker/hold_decisions.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "hold_fixture.hpp"
#include "support/lock_violations.hpp"

namespace sorvin {
namespace {

using namespace std::chrono_literals;
using test::kNow;
using test::make_held;

// The fixed expiry is 08:00:00, exactly kNow, while make_held gives 08:10:00. That ten-minute gap
// lets a test see whether a reply's expiry replaced the held one.
Decision decision(std::string pick, std::string hold, std::string status, std::int64_t refills = 0,
                  bool decided = true) {
  Decision d;
  d.pick_id = std::move(pick);
  d.hold_id = std::move(hold);
  d.status = std::move(status);
  d.expires_at = "2027-01-15T08:00:00Z";
  d.refill_count = refills;
  d.decided = decided;
  return d;
}

// The default server time lies twenty minutes behind the fake clock's start, so a server reading
// taken from a reply can't be mistaken for this computer's own time.
DecisionResponse reply_of(std::vector<Decision> decisions, std::string server_now = "2027-01-15T07:40:00Z") {
  return DecisionResponse{std::move(decisions), std::move(server_now)};
}

// Pins three things for each reason: its byte value, its Today row if it has one, and the text
// given when the engine's form is abandoned.
TEST(HoldCloseLabel, ReasonTable) {
  struct Case {
    HoldCloseReason reason;
    std::optional<std::string> row;
    LogMark mark;
    const char* abandon;
  };
  // The rows must stay in the enum's order, because the loop compares each reason's value with its
  // index. Refill has no label here. The row a refill does write, "Timed out, filling again",
  // comes from applying the reply and is checked in StatusTable.
  const Case cases[] = {
      {HoldCloseReason::Skipped, "Skipped by you \u00b7 Acme", LogMark::skipped, "the reviewer skipped it"},
      {HoldCloseReason::TimedOut, "Timed out \u00b7 Acme", LogMark::asked, "the review window closed"},
      {HoldCloseReason::Refill, std::nullopt, LogMark::receipt, "the review window closed"},
      {HoldCloseReason::Closed, "Closed \u00b7 Acme", LogMark::skipped, "the server closed the hold"},
      {HoldCloseReason::Unpaired, std::nullopt, LogMark::receipt, "this device was unpaired"},
      {HoldCloseReason::CodeWindowClosed, "Paused for code \u00b7 Acme", LogMark::code,
       "the code window closed"},
  };
  // c has to be a reference into the array: the index is found by subtracting addresses, which a
  // copy would break.
  for (const auto& c : cases) {
    const auto label = hold_close_label(c.reason, "Acme");
    EXPECT_EQ(static_cast<int>(c.reason), &c - cases) << "the byte values are fixed";
    // Fatal on a mismatch, since the block below dereferences c.row whenever there is a label.
    ASSERT_EQ(label.has_value(), c.row.has_value()) << c.abandon;
    if (label) {
      EXPECT_EQ(label->first, *c.row);
      EXPECT_EQ(label->second, c.mark);
    }
    // Checked for every reason, including the two that write no label.
    EXPECT_EQ(hold_abandon_reason(c.reason), c.abandon);
  }
  // A value outside the enum's table gives no label rather than some neighbour's text.
  EXPECT_FALSE(hold_close_label(static_cast<HoldCloseReason>(9), "Acme").has_value());
}

// Runs each test body with the state lock held, as apply_decision_reply expects of its caller. p1
// is an ordinary hold and p2 is one waiting for a code, so the same status can be tried on both.
class DecisionReply : public test::HoldTest {
 protected:
  // Goes through the optional and then the guard, so it may only be called while guard_ is filled,
  // not from inside a step given to unlocked().
  AppState& state() { return **guard_; }
  void SetUp() override {
    HoldTest::SetUp();
    // hold() takes the state lock itself, so both picks have to go in before guard_ is filled
    // below.
    hold(make_held("p1", "h1", "Acme"));
    HeldPick waiting = make_held("p2", "h2", "Beta");
    waiting.code_expires_at = kNow + 600s;
    hold(waiting);
    guard_.emplace(app_->state->lock());
  }
  // The lock goes first, so that the base teardown runs without it.
  void TearDown() override {
    guard_.reset();
    HoldTest::TearDown();
  }
  // Lets the lock go for `step` (a file written), as the loop does after applying a reply.
  template <class Step>
  void unlocked(Step step) {
    // The guard is dropped for the step and a new one taken afterwards, which makes state() usable
    // again. Steps that write files or take the state lock themselves belong in here.
    guard_.reset();
    step();
    guard_.emplace(app_->state->lock());
  }
  // Reads the ids back from the file, not from memory. They come in the cache's own iteration
  // order, which the comparisons with {h1, h2} rely on.
  std::vector<std::string> cached_holds() const {
    std::vector<std::string> ids;
    for (const auto& [id, entry] : load_held_picks(held_picks_path())) ids.push_back(id);
    return ids;
  }

  // Optional, so that unlocked() and TearDown can let the lock go before the fixture is destroyed.
  std::optional<StateGuard> guard_;
};

// Each row starts from the same two holds in memory and on disk, applies one decision, checks that
// the file is still untouched, then runs the file step with the lock released and checks what is
// left.
TEST_F(DecisionReply, StatusTable) {
  struct Case {
    const char* name;
    Decision decision;
    std::optional<HoldCloseReason> close;  // none: still held
    // None means that the decision adds nothing to today's rows, and then mark isn't looked at.
    std::optional<std::string> row;
    LogMark mark;
    // True when a RefillItem must be queued. It also decides whether the hold's entry stays in the
    // file.
    bool refill;
  };
  // An expired hold is filled again at counts 0 and 1 and times out from 2 on. A code window
  // overrides this: p2 at count 0 still closes as CodeWindowClosed. Statuses match by exact case,
  // so "Skipped" is unknown and changes only the expiry and the count.
  const Case cases[] = {
      {"skipped", decision("p1", "h1", "skipped"), HoldCloseReason::Skipped, "Skipped by you \u00b7 Acme",
       LogMark::skipped, false},
      {"parked", decision("p1", "h1", "parked"), HoldCloseReason::TimedOut, "Timed out \u00b7 Acme",
       LogMark::asked, false},
      {"expired, 0 refills", decision("p1", "h1", "expired", 0), HoldCloseReason::Refill,
       "Timed out, filling again \u00b7 Acme", LogMark::asked, true},
      {"expired, 1 refill", decision("p1", "h1", "expired", 1), HoldCloseReason::Refill,
       "Timed out, filling again \u00b7 Acme", LogMark::asked, true},
      {"expired, a negative count compares signed", decision("p1", "h1", "expired", -3),
       HoldCloseReason::Refill, "Timed out, filling again \u00b7 Acme", LogMark::asked, true},
      {"expired, 2 refills", decision("p1", "h1", "expired", 2), HoldCloseReason::TimedOut,
       "Timed out \u00b7 Acme", LogMark::asked, false},
      {"expired, many refills", decision("p1", "h1", "expired", 40), HoldCloseReason::TimedOut,
       "Timed out \u00b7 Acme", LogMark::asked, false},
      {"closed", decision("p1", "h1", "closed"), HoldCloseReason::Closed, "Closed \u00b7 Acme",
       LogMark::skipped, false},
      {"closed while a code is awaited", decision("p2", "h2", "closed"), HoldCloseReason::CodeWindowClosed,
       "Paused for code \u00b7 Beta", LogMark::code, false},
      // Its form went out with the approval: never filled again, whatever the refill count.
      {"expired while a code is awaited", decision("p2", "h2", "expired", 0),
       HoldCloseReason::CodeWindowClosed, "Paused for code \u00b7 Beta", LogMark::code, false},
      {"abandoned", decision("p1", "h1", "abandoned"), HoldCloseReason::Closed, "Closed \u00b7 Acme",
       LogMark::skipped, false},
      {"approved is the job loop's", decision("p1", "h1", "approved"), std::nullopt, std::nullopt,
       LogMark::receipt, false},
      {"an unknown status", decision("p1", "h1", "Skipped"), std::nullopt, std::nullopt, LogMark::receipt,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The lists are emptied because the checks below count entries, and one row's leftovers would
    // be counted in the next.
    state().held_picks.clear();
    state().hold_closes.clear();
    state().refills.clear();
    state().today_rows.clear();
    HeldPick p1 = make_held("p1", "h1", "Acme");
    HeldPick p2 = make_held("p2", "h2", "Beta");
    p2.code_expires_at = kNow + 600s;
    // Writing the file has to happen without the state lock. It also restores the entry that an
    // earlier row's close removed.
    unlocked([&] {
      for (const auto& h : {p1, p2}) remember_held_pick(h.hold_id, h.pick);
    });
    for (const auto& h : {p1, p2}) state().held_picks[h.pick.pick_id] = h;
    const std::string pick = c.decision.pick_id;

    apply_decision_reply(state(), reply_of({c.decision}), clock_);
    EXPECT_EQ(cached_holds(), (std::vector<std::string>{"h1", "h2"})) << "no file is written under the lock";
    // Takes the shared state rather than a guard, so the lock must be free here. Applying the
    // reply only notes which holds left; this step takes them out of the file.
    unlocked([&] { forget_left_holds(*app_->state); });

    // Expected on both paths: a hold that stays and one that closes each carry the expiry from the
    // reply.
    const auto expected_expiry = *parse_rfc3339("2027-01-15T08:00:00Z");
    // The held forms have no refills yet; a lower count never replaces a higher one.
    const std::int64_t held_refills = std::max<std::int64_t>(0, c.decision.refill_count);
    if (!c.close) {
      // Fatal, because the at() calls below would throw for a pick that is gone.
      ASSERT_TRUE(state().held_picks.contains(pick));
      EXPECT_EQ(state().held_picks.at(pick).expires_at, expected_expiry);
      EXPECT_EQ(state().held_picks.at(pick).refill_count, held_refills);
      EXPECT_TRUE(state().hold_closes.empty());
      EXPECT_EQ(cached_holds(), (std::vector<std::string>{"h1", "h2"}));
    } else {
      EXPECT_FALSE(state().held_picks.contains(pick));
      ASSERT_EQ(state().hold_closes.size(), 1u);
      EXPECT_EQ(state().hold_closes[0].reason, *c.close);
      // The close entry carries the whole held form, so it can still be dealt with after the pick
      // has left held_picks.
      EXPECT_EQ(state().hold_closes[0].held.hold_id, c.decision.hold_id);
      EXPECT_EQ(state().hold_closes[0].held.expires_at, expected_expiry) << "updated before the close";
      EXPECT_EQ(state().hold_closes[0].held.refill_count, held_refills);
      // A hold closed to be filled again stays on disk until the refill holds it anew.
      EXPECT_EQ(load_held_picks(held_picks_path()).contains(c.decision.hold_id), c.refill);
      // The other hold is never touched, so one entry is left after a plain close and two when the
      // closed hold waits for its refill.
      EXPECT_EQ(cached_holds().size(), c.refill ? 2u : 1u);
    }
    if (c.row) {
      ASSERT_EQ(state().today_rows.size(), 1u);
      EXPECT_EQ(state().today_rows[0].text, *c.row);
      EXPECT_EQ(state().today_rows[0].mark, c.mark);
    } else {
      EXPECT_TRUE(state().today_rows.empty());
    }
    ASSERT_EQ(state().refills.size(), c.refill ? 1u : 0u);
    if (c.refill) {
      const RefillItem& r = state().refills[0];
      EXPECT_EQ(r.pick.pick_id, pick);
      EXPECT_EQ(r.hold_id, c.decision.hold_id);
      // The queued item carries the count as the server sent it. In the row with -3 the item holds
      // -3, while the held form, where max(0, -3) applies, keeps 0.
      EXPECT_EQ(r.refill_count, c.decision.refill_count);
      // The flag is for holds that ran out while this computer was offline; an expiry learned from
      // a reply is not one of those.
      EXPECT_FALSE(r.expired_offline);
    }
  }
}

// A hold may have at most one queued refill, whether its expiry is reported twice in one reply or
// again in a later one.
TEST_F(DecisionReply, OneRefillPerHold) {
  // Two expiries of one hold in one reply: the second finds nothing held.
  apply_decision_reply(
      state(), reply_of({decision("p1", "h1", "expired", 0), decision("p1", "h1", "expired", 1)}), clock_);
  ASSERT_EQ(state().refills.size(), 1u);
  // The count is the first decision's 0. The second decision, with 1, came after the pick was gone
  // and left no trace.
  EXPECT_EQ(state().refills[0].refill_count, 0);
  EXPECT_EQ(state().hold_closes.size(), 1u);
  EXPECT_EQ(state().today_rows.size(), 1u);

  // Held again while its refill (say, the offline recovery's) is still queued: closed again, nothing more.
  state().refills[0].expired_offline = true;
  // Puts the pick back as held while its refill is still in the queue, which is the state the next
  // reply has to cope with.
  state().held_picks["p1"] = make_held("p1", "h1", "Acme");
  apply_decision_reply(state(), reply_of({decision("p1", "h1", "expired", 1)}), clock_);
  EXPECT_FALSE(state().held_picks.contains("p1"));
  // The form is closed a second time, since it was held again and its engine side must still be
  // dealt with. Only the refill and the row are held back.
  EXPECT_EQ(state().hold_closes.size(), 2u);
  EXPECT_EQ(state().hold_closes[1].reason, HoldCloseReason::Refill);
  ASSERT_EQ(state().refills.size(), 1u);
  EXPECT_TRUE(state().refills[0].expired_offline) << "the queued entry is kept";
  EXPECT_EQ(state().today_rows.size(), 1u) << "no second row";
}

// The return value asks for a pause only when every decision in the reply is decided and at least
// one pick it names is still held after the statuses are applied.
TEST_F(DecisionReply, PauseOnlyWhenAllDecidedAndOneStillHeld) {
  struct Case {
    const char* name;
    std::vector<Decision> decisions;
    bool pause;
  };
  // Only the picks named in the reply count. With p9 alone the result is false although p1 and p2
  // are held, and with p1 approved and p2 skipped it is true because p1 remains.
  const std::vector<Case> cases = {
      {"approved, decided", {decision("p1", "h1", "approved")}, true},
      {"approved, undecided", {decision("p1", "h1", "approved", 0, false)}, false},
      {"approved and skipped, both decided",
       {decision("p1", "h1", "approved"), decision("p2", "h2", "skipped")},
       true},
      {"approved and skipped, one undecided",
       {decision("p1", "h1", "approved"), decision("p2", "h2", "skipped", 0, false)},
       false},
      {"every named pick closed", {decision("p1", "h1", "skipped"), decision("p2", "h2", "parked")}, false},
      {"a decision for a pick not held", {decision("p9", "h9", "approved")}, false},
      {"no decisions", {}, false},
  };
  for (const auto& c : cases) {
    // Only held_picks is rebuilt. Closes and rows pile up from case to case, which is harmless as
    // just the return value is checked.
    state().held_picks.clear();
    state().held_picks["p1"] = make_held("p1", "h1", "Acme");
    state().held_picks["p2"] = make_held("p2", "h2", "Beta");
    EXPECT_EQ(apply_decision_reply(state(), reply_of(c.decisions), clock_), c.pause) << c.name;
  }
}

// One unreadable time must not cost the rest of the decision: the count and the status still take
// effect, and the previous expiry and server clock stay.
TEST_F(DecisionReply, BadTimesAreIgnoredAndTheRestApplied) {
  const auto old_expiry = state().held_picks.at("p1").expires_at;
  // Seeds a reading seven seconds ahead of kNow. The fake clock isn't advanced until later, so
  // server_now must keep giving exactly that until a readable time replaces it.
  state().server_clock = ServerReading{kNow + 7s, clock_.boot_now()};
  Decision bad = decision("p1", "h1", "approved", 1);
  bad.expires_at = "2027-01-15 08:00:00";  // no offset: not a time
  apply_decision_reply(state(), reply_of({bad}, "soon"), clock_);
  EXPECT_EQ(state().held_picks.at("p1").expires_at, old_expiry);
  // The count from the same decision is taken even though its expiry was not.
  EXPECT_EQ(state().held_picks.at("p1").refill_count, 1);
  EXPECT_EQ(server_now(state(), clock_), kNow + 7s);

  Decision skipped = decision("p1", "h1", "skipped");
  skipped.expires_at = "";
  // 09:40:00.5 at +02:00 is 07:40:00.5 UTC, so this checks both the offset and the kept fraction.
  apply_decision_reply(state(), reply_of({skipped}, "2027-01-15T09:40:00.5+02:00"), clock_);
  ASSERT_EQ(state().hold_closes.size(), 1u) << "the status is still acted on";
  EXPECT_EQ(state().hold_closes[0].held.expires_at, old_expiry);
  EXPECT_EQ(server_now(state(), clock_), *parse_rfc3339("2027-01-15T07:40:00.5Z"));

  // A server clock at the end of the range: time passing on it saturates instead of wrapping.
  apply_decision_reply(state(), reply_of({}, "2262-04-11T23:47:16Z"), clock_);
  // The reading just applied lies less than a second before the end of the range, so one more
  // second would overflow it.
  clock_.advance(1s);
  EXPECT_EQ(server_now(state(), clock_), SysTime::max());

  // An expiry with an offset of its own, converted to UTC first.
  Decision moved = decision("p2", "h2", "approved");
  // 10:00 at +02:00 is 08:00 UTC. Ignoring the offset would hold the form two hours too long.
  moved.expires_at = "2027-01-15T10:00:00+02:00";
  apply_decision_reply(state(), reply_of({moved}), clock_);
  EXPECT_EQ(state().held_picks.at("p2").expires_at, *parse_rfc3339("2027-01-15T08:00:00Z"));
}

// Ids that hold path parts or are empty are refused before anything is done with the decision: no
// close, no relay, no say in the pause.
TEST_F(DecisionReply, DecisionsWithUnusableIdsAreSkippedWithOneLine) {
  Decision climb = decision("../p1", "h1", "skipped");
  Decision empty = decision("p1", "", "skipped");
  // Undecided on purpose, and with a code for p2, which is waiting for one. Had this decision been
  // counted, the pause would be false and the code would be queued.
  Decision undecided = decision("p2", "h2/..", "approved", 0, false);
  undecided.wall_code = WallCodeRelay{"wall_code", "123456"};
  const bool pause = apply_decision_reply(
      state(), reply_of({climb, empty, undecided, decision("p1", "h1", "approved")}), clock_);
  EXPECT_TRUE(pause) << "skipped decisions do not count";
  EXPECT_EQ(state().held_picks.size(), 2u);
  EXPECT_TRUE(state().hold_closes.empty());
  EXPECT_TRUE(state().wall_codes.empty());
  EXPECT_EQ(cached_holds(), (std::vector<std::string>{"h1", "h2"}));
  // One line for each of the three refused decisions; the good one for p1 adds none.
  EXPECT_EQ(logs_.count("skipped a hold decision whose ids are not plain ids"), 3);
}

// The order matters for p2: closing it first would drop the hold that waits for the code, and the
// code would be discarded like the one for p9.
TEST_F(DecisionReply, RelaysRunBeforeTheStatusAndForPicksNotHeld) {
  Decision code = decision("p2", "h2", "closed");
  code.wall_code = WallCodeRelay{"wall_code", "123456"};
  Decision stray = decision("p9", "h9", "skipped");
  stray.wall_code = WallCodeRelay{"wall_code", "999999"};
  apply_decision_reply(state(), reply_of({code, stray}), clock_);
  ASSERT_EQ(state().wall_codes.size(), 1u) << "queued while the form still waited on it";
  EXPECT_EQ(state().wall_codes[0].hold_id, "h2");
  // The close still follows in the same reply, so a queued code can belong to a hold that has just
  // closed.
  EXPECT_EQ(state().hold_closes.at(0).reason, HoldCloseReason::CodeWindowClosed);
  EXPECT_EQ(logs_.count("a relayed code arrived for a hold that is not waiting on one; discarded"), 1);
}

// --- one pass against the fake backend ---

class DecisionPassTest : public test::HoldTest {
 protected:
  // Runs a single pass and records what it hands to the token check. Context and code are copied
  // into strings, since the context arrives only as a view.
  DecisionPass pass() {
    return hold_decision_pass(*app_, [this](std::string_view context, const ApiError& error) {
      rejected_.emplace_back(std::string(context), std::string(error.code()));
    });
  }
  void state_without_token() { app_->state->lock()->client.clear_device_token(); }
  std::vector<std::pair<std::string, std::string>> rejected_;
};

// With no holds the pass ends before any request, even though a device token is set.
TEST_F(DecisionPassTest, NothingHeldSendsNothing) {
  EXPECT_EQ(pass().wait, DecisionWait::Idle);
  EXPECT_EQ(fake_->requests().size(), 0u);
}

TEST_F(DecisionPassTest, AReplyIsAppliedWhole) {
  // Set up before the pass so that it sees the file write made during it.
  test::LockViolations violations;
  hold(make_held("p1", "h1", "Acme"));
  hold(make_held("p2", "h2", "Beta"));
  fake_->script("POST", path("worker-hold/decision"),
                fake::Reply::json({{"decisions",
                                    {{{"hold_id", "h1"},
                                      {"pick_id", "p1"},
                                      {"status", "approved"},
                                      {"expires_at", "2027-01-15T08:00:00Z"},
                                      {"refill_count", 0},
                                      {"decided", true}},
                                     {{"hold_id", "h2"},
                                      {"pick_id", "p2"},
                                      {"status", "skipped"},
                                      {"expires_at", "2027-01-15T08:00:00Z"},
                                      {"refill_count", 0},
                                      {"decided", true}}}},
                                   {"server_now", "2027-01-15T07:40:00Z"}}));
  const DecisionPass result = pass();
  // h1 is approved and decided but still held, so the pass asks for the pause.
  EXPECT_EQ(result.wait, DecisionWait::DecidedPause);
  // next_decision_poll measures the gap after a quick answer from this time.
  ASSERT_TRUE(result.poll_started.has_value());

  const auto sent = fake_->requests_to("POST", path("worker-hold/decision"));
  ASSERT_EQ(sent.size(), 1u);
  const fake::Json body = sent[0].json();
  EXPECT_EQ(body["max_wait_seconds"], 25);
  auto ids = body["hold_ids"].get<std::vector<std::string>>();
  // The order in which the ids are sent is not promised, so they are sorted before the comparison.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"h1", "h2"}));
  // Looks at the raw text, because the parsed body would not show which key was written first.
  EXPECT_TRUE(sent[0].body.starts_with("{\"hold_ids\":[")) << sent[0].body;

  const HeldPickCache cached = load_held_picks(held_picks_path());
  EXPECT_TRUE(cached.contains("h1"));
  EXPECT_FALSE(cached.contains("h2")) << "the skipped hold leaves the file";
  EXPECT_TRUE(violations.taken().empty()) << "the file is written with the state lock let go";

  auto state = app_->state->lock();
  EXPECT_TRUE(state->held_picks.contains("p1"));
  EXPECT_FALSE(state->held_picks.contains("p2"));
  // The list of holds to take out of the file is emptied once that has been done, so a later pass
  // has nothing to repeat.
  EXPECT_TRUE(state->holds_leaving.empty());
  EXPECT_EQ(server_now(*state, clock_), *parse_rfc3339("2027-01-15T07:40:00Z"));
}

// Every failure ends in Retry with the hold intact in memory and on disk. Only the refused device
// token reaches the callback; the 403 does not.
TEST_F(DecisionPassTest, FailuresChangeNothingAndOnlyARefusedTokenIsHandedOn) {
  struct Case {
    const char* name;
    fake::Reply reply;
    bool token_check;
  };
  // A reply with one incomplete decision is rejected whole. The row without an expiry says
  // "skipped", so acting on it anyway would show up as a missing p1.
  const Case cases[] = {
      {"refused token", fake::Reply::error(401, "E_DEVICE_TOKEN_INVALID"), true},
      {"another refusal", fake::Reply::error(403, "E_FORBIDDEN"), false},
      {"server trouble", fake::Reply::error(503, "E_INTERNAL"), false},
      {"malformed: a decision without its status",
       fake::Reply::json({{"decisions", {{{"hold_id", "h1"}, {"pick_id", "p1"}}}}, {"server_now", "x"}}),
       false},
      {"malformed: a decision without its expiry",
       fake::Reply::json({{"decisions",
                           {{{"hold_id", "h1"},
                             {"pick_id", "p1"},
                             {"status", "skipped"},
                             {"refill_count", 0},
                             {"decided", true}}}},
                          {"server_now", "2027-01-15T07:40:00Z"}}),
       false},
      {"malformed: not an object", fake::Reply::text(200, "[1,2]", "application/json"), false},
      {"connection dropped", fake::Reply::close_connection(), false},
  };
  // Held once for all rows: since no failure may remove it, each row finds it in place.
  hold(make_held("p1", "h1", "Acme"));
  for (const auto& c : cases) {
    rejected_.clear();
    fake_->script("POST", path("worker-hold/decision"), c.reply);
    EXPECT_EQ(pass().wait, DecisionWait::Retry) << c.name;
    EXPECT_EQ(rejected_.size(), c.token_check ? 1u : 0u) << c.name;
    if (c.token_check) {
      EXPECT_EQ(rejected_[0].first, "worker-hold-decision");
      EXPECT_EQ(rejected_[0].second, "E_DEVICE_TOKEN_INVALID");
    }
    EXPECT_TRUE(app_->state->lock()->held_picks.contains("p1")) << c.name;
    EXPECT_EQ(load_held_picks(held_picks_path()).size(), 1u) << c.name;
  }
}

// Without a device token (the credential store has not answered, a locked keyring, a pairing of another
// address) a poll could only be refused by the client itself: nothing is sent, nothing goes to the token
// check, and the loop sleeps until the pairing is known, then asks at once.
TEST_F(DecisionPassTest, WithoutATokenNothingIsAskedUntilThePairingIsKnown) {
  hold(make_held("p1", "h1", "Acme"));
  state_without_token();
  // Unpaired is kept apart from Retry, so the loop can wait for the pairing instead of trying
  // again every 20 seconds.
  EXPECT_EQ(pass().wait, DecisionWait::Unpaired);
  EXPECT_TRUE(rejected_.empty());
  EXPECT_TRUE(fake_->requests().empty());

  fake_->script(
      "POST", path("worker-hold/decision"),
      fake::Reply::json({{"decisions", fake::Json::array()}, {"server_now", "2027-01-15T07:40:00Z"}}), -1);
  std::jthread loop([&](std::stop_token stop) {
    hold_decision_loop(
        *app_, [&](std::string_view context, const ApiError&) { rejected_.emplace_back(context, ""); }, stop);
  });
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  hold(make_held("p2", "h2", "Beta"));  // a change of state that brings no pairing
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  // An hour on the clock causes no poll, which shows that this wait has no time limit.
  clock_.advance(1h);
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  EXPECT_TRUE(fake_->requests().empty());
  // Logged once, although the loop was already woken by the second hold.
  EXPECT_EQ(logs_.count("held forms wait until this computer's pairing is known"), 1);

  // The clock isn't moved after this, so the request that follows can only come from the token
  // being set.
  app_->state->lock()->client.set_device_token(SecretString(std::string_view("sdt_test_token")));
  ASSERT_TRUE(fake_->wait_for_requests(1));
  loop.request_stop();
  // Joined before rejected_ is read, because the callback fills it on the loop's thread. The stop
  // must end a sleep on the fake clock by itself, or this would hang.
  loop.join();
  EXPECT_TRUE(rejected_.empty());
}

TEST(DecisionSleeps, NextPollTable) {
  Timings t;
  // Any fixed point would do; an hour leaves room to subtract the poll starts below.
  const SteadyTime now{std::chrono::hours{1}};
  struct Case {
    const char* name;
    DecisionPass pass;
    SteadyTime next;
  };
  // Idle, Retry and DecidedPause count from now: a poll that started 3 s ago still waits the full
  // 20 s. None counts one second from the poll's start but never before now, so 100 ms ago leaves
  // 900 ms and 25 s ago leaves nothing.
  const Case cases[] = {
      {"nothing held", {DecisionWait::Idle, std::nullopt}, now + 5s},
      {"held, waiting for the pairing", {DecisionWait::Unpaired, std::nullopt}, now},
      {"failed poll", {DecisionWait::Retry, now - 3s}, now + 20s},
      {"decided, still held", {DecisionWait::DecidedPause, now - 25s}, now + 20s},
      {"long poll answered late", {DecisionWait::None, now - 25s}, now},
      {"answered at once", {DecisionWait::None, now - 100ms}, now + 900ms},
  };
  for (const auto& c : cases) EXPECT_EQ(next_decision_poll(c.pass, now, t), c.next) << c.name;
}

// The loop on a fake clock: idle wake-ups, then polls spaced by their sleeps.
TEST_F(DecisionPassTest, LoopSleepsAsThePassesSay) {
  // Three answers used in turn: an empty reply, a failure, then an empty reply again, so each kind
  // of sleep comes up once.
  fake_->script(
      "POST", path("worker-hold/decision"),
      fake::Reply::json({{"decisions", fake::Json::array()}, {"server_now", "2027-01-15T07:40:00Z"}}));
  fake_->script("POST", path("worker-hold/decision"), fake::Reply::error(503, "E_INTERNAL"));
  fake_->script(
      "POST", path("worker-hold/decision"),
      fake::Reply::json({{"decisions", fake::Json::array()}, {"server_now", "2027-01-15T07:40:00Z"}}), -1);
  const auto polls = [&] { return fake_->count("POST", path("worker-hold/decision")); };
  std::jthread loop([&](std::stop_token stop) { hold_decision_loop(*app_, {}, stop); });

  ASSERT_TRUE(clock_.wait_for_sleepers(1));  // nothing held: the 5 s idle sleep
  EXPECT_EQ(polls(), 0u);
  hold(make_held("p1", "h1", "Acme"));
  // Holding a pick doesn't cut the idle sleep short: one millisecond before the 5 s are over there
  // is still no poll.
  clock_.advance(4999ms);
  // Waits until the loop is asleep before the count is read; otherwise a poll about to be sent
  // could be missed.
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  EXPECT_EQ(polls(), 0u);
  clock_.advance(1ms);
  ASSERT_TRUE(fake_->wait_for_requests(1));
  ASSERT_TRUE(clock_.wait_for_sleepers(1));  // an empty reply at once: the 1 s gap
  clock_.advance(999ms);
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  EXPECT_EQ(polls(), 1u);
  clock_.advance(1ms);
  ASSERT_TRUE(fake_->wait_for_requests(2));  // the failure: 20 s
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  // The 20 s are split into 19 and 1 to show that a failed poll isn't followed by the 1 s gap.
  clock_.advance(19s);
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  EXPECT_EQ(polls(), 2u);
  clock_.advance(1s);
  ASSERT_TRUE(fake_->wait_for_requests(3));

  loop.request_stop();
  loop.join();
}

}  // namespace
}  // namespace sorvin
