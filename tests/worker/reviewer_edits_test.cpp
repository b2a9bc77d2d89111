// Reviewer edits reaching a held form: one value per label, what the page read back and how it is reported,
// the failures that leave the form held, and Workday forms, which are filled again from the saved answer.
#include <gtest/gtest.h>

#include <thread>

#include "hold_fixture.hpp"
#include "main_road.hpp"
#include "worker/hold_decisions.hpp"
#include "worker/job_stages.hpp"
#include "worker/relays.hpp"

namespace sorvin {
namespace {

using namespace std::chrono_literals;
using fake::Reply;
using test::kNow;
using test::make_held;

// Shorthand for a relayed edit: the tests vary the id, the label and the value, the three things
// the stage groups, applies and reports by.
EditRelay edit(std::string id, std::string label, std::string value) {
  return EditRelay{std::move(id), "f-" + id, std::nullopt, 0, std::move(label), std::move(value)};
}

// The engine's answer to "edits": one result per entry of `results`.
fake::Json edits_answer(fake::Json results) {
  // The scripted answer is a list of steps. This one holds a single "result" step, so the engine
  // replies at once; the failure tests use "error" and "hang" steps instead.
  return fake::Json::array(
      {{{"do", "result"},
        {"result",
         {{"engine", {{"outcome", "edited"}}}, {"resume", fake::Json::object()}, {"edits", results}}}}});
}

// The count stays 1 however many edits were posted. The three-edit test still expects three ids
// recorded, so the stage must not take its count from this reply.
Reply applied_ok() {
  return Reply::json({{"ok", true}, {"applied_count", 1}, {"server_now", "2027-01-15T08:00:00Z"}});
}

// Fixture for driving reviewer_edits_stage: start() queues a relay for a form held in slot 0, the
// test runs the stage once, and then the engine's command lines, the posted reports, the log and
// the held pick show what happened.
class ReviewerEdits : public test::EngineHoldTest {
 protected:
  void SetUp() override {
    EngineHoldTest::SetUp();
    // A fatal failure in the base SetUp returns from that function alone. Without this check the
    // lines below would run on members that may never have been set up.
    ASSERT_FALSE(HasFatalFailure());
    clock_.set_utc(kNow);
    // This is the standing reply. A test that wants a refusal scripts one over it, and
    // clear_scripts() brings this one back.
    fake_->route("POST", path("worker-hold/edits-applied"),
                 [](const fake::RecordedRequest&) { return applied_ok(); });
  }

  // Slot 0 gets a fresh engine whose "edits" answers `answer` (the stand-in's default when null), serving p1,
  // which is held there with `ats`; `edits` are queued for it.
  void start(const fake::Json& answer, std::vector<EditRelay> edits, const std::string& ats = "greenhouse") {
    {
      // The old engine goes before the new scenario is written, and the lock ends with this block,
      // before claim_slot is handed the same pool.
      PoolGuard lock = lock_pool(*app_->pool);
      kill_slot(app_->pool->pool, 0);
    }
    std::filesystem::remove(record_);
    scenario_ = {{"commands", fake::Json::object()}};
    if (!answer.is_null()) scenario_["commands"]["edits"] = answer;
    write_scenario();
    ASSERT_TRUE(claim_slot(*app_->pool, "p1", false));
    HeldPick held = make_held("p1", "h1", "Acme");
    held.pick.job.ats = ats;
    // An id from an earlier round is planted so that the tests can tell adding to the set from
    // replacing it: success must leave e0 beside the new ids, and failure must leave e0 alone.
    held.applied_edit_ids = {"e0"};
    held.refill_count = 1;
    hold(held);
    auto state = app_->state->lock();
    state->pending_edits.clear();
    state->pending_edits.push_back(RelayedEdits{"p1", "h1", std::move(edits)});
  }

  // Returns a copy, so the lock is held for this one expression and the caller may compare fields
  // at leisure. If p1 is no longer held, at() throws and the test fails.
  HeldPick held_p1() { return app_->state->lock()->held_picks.at("p1"); }
  // What the edits-applied reports said, as (edit id, read-back value) per report.
  std::vector<std::vector<std::pair<std::string, std::string>>> reports() const {
    // One outer entry per POST, in the order received, so the size counts attempts. A report that
    // the server refused is counted too, because the request still arrived; an empty result means
    // that nothing was posted.
    std::vector<std::vector<std::pair<std::string, std::string>>> out;
    for (const auto& r : fake_->requests_to("POST", path("worker-hold/edits-applied"))) {
      const fake::Json body = r.json();
      EXPECT_EQ(body.value("hold_id", ""), "h1");
      auto& rows = out.emplace_back();
      for (const auto& a : body["applied"]) rows.emplace_back(a["edit_id"], a["readback_value"]);
    }
    return out;
  }
  // Filtering by the worker's own target lets a test demand the exact list of warnings without
  // being upset by lines from other modules.
  std::vector<std::string> worker_lines(log::Level level) const {
    return logs_.messages_at(level, "sorvin_worker_lib::worker");
  }
};

TEST_F(ReviewerEdits, OneValuePerLabelTheLaterWinning) {
  // The server's clock is put 30 seconds ahead of the local one so that the stamp checked below
  // shows which of the two was used.
  app_->state->lock()->server_clock = ServerReading{kNow + 30s, clock_.boot_now()};
  start(nullptr,
        {edit("e1", "City", "Paris"), edit("e2", "Address", "1 Main St"), edit("e3", "City", "Lyon")});
  EXPECT_TRUE(reviewer_edits_stage(*app_));

  const auto lines = engine_lines("edits");
  // Three relayed edits make one command, not three: the batch is reduced to a value per label
  // before the engine sees it.
  ASSERT_EQ(lines.size(), 1u);
  // The engine knows the form by its own hold id, while the report to the server, checked inside
  // reports(), must carry h1. Mixing up the two would address a hold the other side does not know.
  EXPECT_EQ(lines[0].value("hold_id", ""), "engine-h1");
  EXPECT_EQ(dump_json(lines[0]["edits"]), R"({"Address":"1 Main St","City":"Lyon"})");
  using Rows = std::vector<std::pair<std::string, std::string>>;
  // Every relayed id is reported with what its label now holds. So e1, which asked for Paris, is
  // reported as Lyon, because e3 came later for the same label and Lyon is what the page read
  // back.
  EXPECT_EQ(reports(), std::vector<Rows>{Rows({{"e1", "Lyon"}, {"e2", "1 Main St"}, {"e3", "Lyon"}})});

  const HeldPick after = held_p1();
  EXPECT_EQ(after.applied_edit_ids, (std::set<std::string>{"e0", "e1", "e2", "e3"}));
  EXPECT_EQ(after.edited_until, kNow + 30s + 4s) << "the server's clock, a little ahead";
  EXPECT_FALSE(after.applying_edits);
  EXPECT_TRUE(logs_.contains("applied 3 reviewer edit(s) on hold h1"));
  EXPECT_TRUE(app_->state->lock()->pending_edits.empty());
  EXPECT_EQ(slot_pick(0), "p1") << "the form stays held in its slot";
}

TEST_F(ReviewerEdits, TheReadBackIsReportedAsText) {
  struct Row {
    const char* label;
    fake::Json after{};
    std::string readback{};
  };
  // Text is passed on as it is, without quotes, and null becomes empty text. Other kinds become
  // compact JSON: true gives "true", 2.5 gives "2.5" and the array gives [1,"a"].
  const std::vector<Row> rows = {
      {"text", "Lyon", "Lyon"},
      {"empty text", "", ""},
      {"yes", true, "true"},
      {"no", false, "false"},
      {"nothing", nullptr, ""},
      {"whole", 12, "12"},
      {"fraction", 2.5, "2.5"},
      {"list", fake::Json::array({1, "a"}), R"([1,"a"])"},
      {"object", {{"k", "v"}, {"n", 1}}, R"({"k":"v","n":1})"},
  };
  fake::Json results = fake::Json::array();
  std::vector<EditRelay> relayed;
  std::vector<std::pair<std::string, std::string>> expected;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // The nine rows take e1 to e9, which leaves e20 and above free for the special cases added
    // after the loop.
    const std::string id = "e" + std::to_string(i + 1);
    results.push_back({{"label", rows[i].label}, {"ok", true}, {"after", rows[i].after}});
    // The typed value matches none of the expected read-backs, so a report that merely echoed the
    // edit would fail.
    relayed.push_back(edit(id, rows[i].label, "typed"));
    expected.emplace_back(id, rows[i].readback);
  }
  // A result without "after" reads back empty; a refused edit and a label with no result are left out.
  results.push_back({{"label", "absent"}, {"ok", true}});
  relayed.push_back(edit("e20", "absent", "typed"));
  expected.emplace_back("e20", "");
  results.push_back({{"label", "locked"}, {"ok", false}, {"detail", "the field is read-only"}});
  relayed.push_back(edit("e21", "locked", "typed"));
  relayed.push_back(edit("e22", "unanswered", "typed"));

  start(edits_answer(results), relayed);
  EXPECT_TRUE(reviewer_edits_stage(*app_));
  // Guards the index below: with no report at all, reports()[0] would read past the end of an
  // empty vector.
  ASSERT_EQ(reports().size(), 1u);
  EXPECT_EQ(reports()[0], expected);
  EXPECT_EQ(
      worker_lines(log::Level::Warn),
      (std::vector<std::string>{"the sidecar could not apply the edit to locked: the field is read-only",
                                "no result came back for edit label unanswered on hold h1"}));
  // A refused edit must not be recorded as applied, even though others in the same batch were.
  EXPECT_FALSE(held_p1().applied_edit_ids.contains("e21"));
}

TEST_F(ReviewerEdits, FailuresLeaveTheFormHeld) {
  struct Case {
    std::string name{};
    fake::Json answer{};
    std::optional<Reply> report{};  // the edits-applied reply, when scripted
    std::size_t reports = 0;
    // Whether edited_until is set. It follows the page, not the report: when the engine applied
    // the edit but the server refused the report, the stamp is there although e1 is not among the
    // applied ids.
    bool stamped = false;
    std::string warning{};
  };
  const std::vector<Case> cases = {
      {"nothing applied: no report, no stamp",
       edits_answer(fake::Json::array({{{"label", "City"}, {"ok", false}, {"detail", "no such field"}}})),
       std::nullopt, 0, false, "the sidecar could not apply the edit to City: no such field"},
      {"the report is refused: the edits count as not applied", nullptr, Reply::error(409, "E_HOLD_CLOSED"),
       1, true, "edits-applied POST failed for hold h1: E_HOLD_CLOSED"},
      {"the engine fails: its slot is kept", fake::Json::array({{{"do", "error"}, {"code", "E_PAGE"}}}),
       std::nullopt, 0, false, "applying reviewer edits failed for hold h1: "},
  };
  // The rounds share one fixture, so logs, requests and scripts are wiped first; otherwise the
  // exact counts below would include the round before.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs_.clear();
    fake_->clear_requests();
    fake_->clear_scripts();
    if (c.report) fake_->script("POST", path("worker-hold/edits-applied"), *c.report);
    start(c.answer, {edit("e1", "City", "Lyon")});

    EXPECT_TRUE(reviewer_edits_stage(*app_));
    EXPECT_EQ(reports().size(), c.reports);
    const HeldPick after = held_p1();
    EXPECT_EQ(after.applied_edit_ids, std::set<std::string>{"e0"});
    EXPECT_EQ(after.edited_until.has_value(), c.stamped);
    EXPECT_FALSE(after.applying_edits);
    EXPECT_EQ(slot_pick(0), "p1");
    EXPECT_TRUE(engine_alive(0));
    const auto warned = worker_lines(log::Level::Warn);
    ASSERT_EQ(warned.size(), 1u);
    // Compared by its beginning because the engine failure's line goes on with the error's own
    // text after the hold id.
    EXPECT_TRUE(warned[0].starts_with(c.warning)) << warned[0];
    // Drops this round's hold, with its stamp and ids, before the next round holds p1 again.
    app_->state->lock()->held_picks.clear();
  }
}

// While the engine applies a batch, edits relayed for the same form wait for a later decision rather than
// queue a second batch for a page that is changing.
TEST_F(ReviewerEdits, AFormBeingEditedTakesNoFurtherEdits) {
  // A "hang" step gives no answer, so nothing but the stage's own time budget can end the wait.
  start(fake::Json::array({{{"do", "hang"}}}), {edit("e1", "City", "Lyon")});
  // The stage blocks until the fake clock moves, so it needs its own thread while the test
  // inspects the state and then advances the time.
  std::thread stage([&] { EXPECT_TRUE(reviewer_edits_stage(*app_)); });
  // Waiting for a sleeper on the fake clock proves that the stage has reached its timed wait.
  // Checking applying_edits or advancing the clock any earlier would race with the thread.
  ASSERT_TRUE(clock_.wait_for_sleepers(1)) << "the stage waits for the engine";
  EXPECT_TRUE(held_p1().applying_edits);
  Decision more;
  more.pick_id = "p1";
  more.hold_id = "h1";
  more.status = "pending";
  more.edits = EditsRelay{"edits", {edit("e2", "Name", "Ann")}};
  // The lock is a temporary that lives to the end of this statement, so it covers the whole relay
  // and is free again for the check that follows.
  relay_edits(*app_->state->lock(), more);
  EXPECT_TRUE(app_->state->lock()->pending_edits.empty());

  // One second beyond the budget puts the deadline clearly in the past. This has to come before
  // join(), which would otherwise wait on a stage that cannot finish.
  clock_.advance(timings_.engine_edits_budget + 1s);
  stage.join();
  // The flag must be cleared on the failure path too. Left set, it would make relay_edits turn
  // away later edits for this form.
  EXPECT_FALSE(held_p1().applying_edits);
  EXPECT_TRUE(reports().empty());
  EXPECT_EQ(slot_pick(0), "p1") << "a failed edit never costs the form its slot";
}

TEST_F(ReviewerEdits, EditsForAPickNoLongerHeldAreDropped) {
  // With nothing queued the stage returns false; below, a relay that is merely dropped still
  // counts as work done and returns true.
  EXPECT_FALSE(reviewer_edits_stage(*app_));
  app_->state->lock()->pending_edits.push_back(RelayedEdits{"p9", "h9", {edit("e1", "City", "Lyon")}});
  EXPECT_TRUE(reviewer_edits_stage(*app_));
  EXPECT_TRUE(app_->state->lock()->pending_edits.empty());
  EXPECT_TRUE(commands_sent().empty());
  EXPECT_TRUE(reports().empty());
}

// A form that waits on a code has been sent with its approval: an edit arriving now neither changes the page
// nor, for Workday, closes the hold to fill the form again.
TEST_F(ReviewerEdits, EditsAfterTheSubmitAreDropped) {
  // With a live engine in the slot, the absence of commands below comes from the stage's decision
  // and not from a lack of somewhere to send them.
  ASSERT_TRUE(claim_slot(*app_->pool, "p1", false)) << "the code-wall page stays open in its slot";
  // The two systems take different routes through the stage, an edit on the page and a save
  // followed by a refill, and the check for a sent form has to stop both.
  for (const std::string ats : {"greenhouse", "workday"}) {
    SCOPED_TRACE(ats);
    HeldPick form = make_held("p1", "h1", "Acme");
    form.pick.job.ats = ats;
    form.code_expires_at = kNow + 10min;
    form.engine_closed = true;
    hold(form);
    app_->state->lock()->pending_edits.push_back(RelayedEdits{"p1", "h1", {edit("e1", "City", "Lyon")}});

    EXPECT_TRUE(reviewer_edits_stage(*app_));
    EXPECT_TRUE(commands_sent().empty());
    // Covers the edit report, the refill fetch and the park at once: the server hears nothing
    // about a dropped edit.
    EXPECT_TRUE(fake_->requests().empty());
    auto state = app_->state->lock();
    EXPECT_TRUE(state->held_picks.contains("p1"));
    EXPECT_TRUE(state->hold_closes.empty());
    EXPECT_TRUE(state->refills.empty());
    EXPECT_TRUE(state->pending_edits.empty());
  }
}

// A Workday edit never touches the page. The stage checks that refills remain, reports the edit so
// that it is saved, fetches the saved answer, then closes the hold and queues a refill. The cases
// break this chain at different links, and where it breaks decides between leaving the form held
// and parking it.
TEST_F(ReviewerEdits, AWorkdayEditIsSavedAndTheFormFilledAgain) {
  struct Case {
    std::string name{};
    std::string ats{};
    std::optional<Reply> refill{};  // the refill reply; none: the saved answer with a new company
    bool already_queued = false;
    std::optional<Reply> report{};
    // what is left
    bool closed = true;
    std::string refill_company{};  // the pick queued to be filled again
    std::string warning{};
    // Taken from the fetch's reply: the usual reply says 1, and the reply that has no refill_count
    // leaves the form's own 0.
    std::int64_t queued_count = 1;  // the refill count the queued entry carries
    bool fetched = false;           // a fetch went out though the hold stays
    // Saving an edit takes two refills, one for the fetch and one for filling the form. From 0 the
    // fetch makes 1 and the fill 2; from 1 the fetch would already reach 2, so the stage parks
    // before it reports anything.
    std::int64_t form_refills = 0;  // the held form's refills so far
    bool parked = false;            // the form, which lacks the edit, is parked and closed, never sent
    bool reported = true;           // the edit was reported applied
  };
  const fake::Json used_up = {{"hold_id", "h1"},
                              {"expires_at", "2027-01-15T08:20:00Z"},
                              {"refill_count", 2},
                              {"server_now", "2027-01-15T08:00:00Z"}};
  // Some entries are positional and depend on the order of the fields in Case. A new field belongs
  // at the end of the struct, or those entries will shift silently or stop compiling.
  const std::vector<Case> cases = {
      {"mixed case: the saved answer is filled", "WorkDay", std::nullopt, false, std::nullopt, true,
       "Acme Saved"},
      {.name = "a reply without the saved pick: the held pick is filled",
       .ats = "workday",
       .refill = Reply::json({{"hold_id", "h1"},
                              {"expires_at", "2027-01-15T08:20:00Z"},
                              {"server_now", "2027-01-15T08:00:00Z"}}),
       .refill_company = "Acme",
       .queued_count = 0},
      {"a refill queued already: no second one", "workday", std::nullopt, true, std::nullopt, true,
       "Acme Queued"},
      // The form cannot be filled again with the edit: it lacks it, so it is never sent as it is.
      {.name = "the saved answer cannot be fetched: the form is parked",
       .ats = "workday",
       .refill = Reply::close_connection(),
       .closed = false,
       .warning = "could not fetch the saved answer for hold h1: E_UNREACHABLE; the pick is parked",
       .fetched = true,
       .parked = true},
      {.name = "the fetch used the last refill: the form is parked",
       .ats = "workday",
       .refill = Reply::json(used_up),
       .closed = false,
       .warning = "the fetch of hold h1 used its last refill; the pick is parked",
       .fetched = true,
       .parked = true},
      {.name = "no refill left for the fetch and the refill: not reported applied, parked",
       .ats = "workday",
       .closed = false,
       .warning = "no refill left to fill hold h1 again with the saved edit; the edit is not applied and the "
                  "pick is parked",
       .form_refills = 1,
       .parked = true,
       .reported = false},
      {"the edit cannot be saved: nothing closes", "workday", std::nullopt, false,
       Reply::error(409, "E_HOLD_CLOSED"), false, "",
       "saving a Workday edit failed for hold h1: E_HOLD_CLOSED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs_.clear();
    fake_->clear_requests();
    fake_->clear_scripts();
    accept_receipts_and_parks();
    // The saved pick has a company name of its own, so the queued refill shows its source: "Acme
    // Saved" from this reply, "Acme" from the held form, "Acme Queued" from an entry that was
    // there before.
    fake_->route("POST", path("worker-hold/refill"), [](const fake::RecordedRequest&) {
      return Reply::json({{"hold_id", "h1"},
                          {"expires_at", "2027-01-15T08:20:00Z"},
                          {"refill_count", 1},
                          {"server_now", "2027-01-15T08:00:00Z"},
                          {"pull_item", fake::MainRoad::demo_pick("p1", "Acme Saved")}});
    });
    if (c.refill) fake_->script("POST", path("worker-hold/refill"), *c.refill, -1);
    if (c.report) fake_->script("POST", path("worker-hold/edits-applied"), *c.report, -1);
    {
      // Earlier rounds leave closes, refills and rows behind, which would break the exact sizes
      // and the front() checks below. The block releases the lock before the form is held.
      auto state = app_->state->lock();
      state->held_picks.clear();
      state->hold_closes.clear();
      state->refills.clear();
      state->today_rows.clear();
    }
    HeldPick form = make_held("p1", "h1", "Acme");
    form.pick.job.ats = c.ats;
    form.refill_count = c.form_refills;
    hold(form);
    {
      auto state = app_->state->lock();
      if (c.already_queued) {
        state->refills.push_back(RefillItem{test::make_pick("p1", "Acme Queued"), "h1", 1, false});
      }
      state->pending_edits.clear();
      // Two edits of one label in the first relay, and a second relay for the same hold, show what
      // happens to a superseded value and to batches that were still waiting.
      state->pending_edits.push_back(
          RelayedEdits{"p1", "h1", {edit("e1", "City", "Paris"), edit("e2", "City", "Lyon")}});
      state->pending_edits.push_back(RelayedEdits{"p1", "h1", {edit("e3", "Name", "Ann")}});
    }

    EXPECT_TRUE(reviewer_edits_stage(*app_));
    EXPECT_TRUE(commands_sent().empty()) << "the page itself is not edited";
    using Rows = std::vector<std::pair<std::string, std::string>>;
    // Here both City edits keep their typed values, Paris and Lyon, unlike the page route, where
    // both ids would carry the one value read back.
    EXPECT_EQ(reports(),
              c.reported ? std::vector<Rows>{Rows({{"e1", "Paris"}, {"e2", "Lyon"}})} : std::vector<Rows>{});
    const auto refill_requests = fake_->requests_to("POST", path("worker-hold/refill"));
    if (c.closed) {
      ASSERT_FALSE(refill_requests.empty());
      const fake::Json body = refill_requests[0].json();
      EXPECT_EQ(body.value("hold_id", ""), "h1");
      // The "-" default tells a missing field from an empty one: the field has to be present and
      // empty.
      EXPECT_EQ(body.value("snapshot_sha256", "-"), "");
      EXPECT_FALSE(body.contains("fields"));
      EXPECT_EQ(body.value("idempotency_key", "").size(), 36u);
    } else {
      // Checks both directions: a fetch must be seen when one is expected, and none when the stage
      // should have stopped before it.
      EXPECT_EQ(refill_requests.empty(), !c.fetched);
    }

    const auto parks = fake_->requests_to("POST", path("worker-hold/park"));
    ASSERT_EQ(parks.size(), c.parked ? 1u : 0u);
    if (c.parked) {
      const fake::Json park = parks[0].json();
      EXPECT_EQ(park.value("pick_id", ""), "p1");
      EXPECT_EQ(park.value("park_reason", ""), "needs_answer");
      EXPECT_EQ(park.value("blocked_reason", ""), kWorkdayEditNotApplied);
      EXPECT_EQ(park.value("field_label", ""), "City");
    }
    auto state = app_->state->lock();
    // In the table, closed means closing to fill again. Parked cases set it to false yet also lose
    // the hold, so the form stays held in just one case, where the save was refused.
    EXPECT_EQ(state->held_picks.contains("p1"), !c.closed && !c.parked);
    if (c.parked) {
      // The engine's form is closed, nothing is filled again, and the person reads that they were asked.
      ASSERT_EQ(state->hold_closes.size(), 1u);
      EXPECT_EQ(state->hold_closes[0].held.hold_id, "h1");
      EXPECT_TRUE(state->refills.empty());
      EXPECT_TRUE(state->pending_edits.empty());
      ASSERT_FALSE(state->today_rows.empty());
      EXPECT_EQ(state->today_rows.front().text, "Asked you \u00b7 Acme");
    } else if (c.closed) {
      ASSERT_EQ(state->hold_closes.size(), 1u);
      EXPECT_EQ(state->hold_closes[0].reason, HoldCloseReason::Refill);
      ASSERT_EQ(state->refills.size(), 1u);
      EXPECT_EQ(state->refills[0].hold_id, "h1");
      EXPECT_EQ(state->refills[0].pick.job.company, c.refill_company);
      EXPECT_EQ(state->refills[0].refill_count, c.queued_count);
      EXPECT_FALSE(state->refills[0].expired_offline);
      EXPECT_TRUE(state->pending_edits.empty()) << "the hold's other batches go with it";
      ASSERT_FALSE(state->today_rows.empty());
      EXPECT_EQ(state->today_rows.front().text, "Updating your answer, filling again \u00b7 Acme");
      EXPECT_EQ(state->today_rows.front().mark, LogMark::asked);
      EXPECT_TRUE(logs_.contains("a Workday edit was saved; the hold is closing to be filled again"));
    } else {
      EXPECT_TRUE(state->hold_closes.empty());
      EXPECT_TRUE(state->refills.empty());
      // The batch left over is the one with e3. The hold is still there, so that batch can be
      // worked on a later pass.
      EXPECT_EQ(state->pending_edits.size(), 1u) << "only the relay that was worked is used up";
    }
    const auto warned = worker_lines(log::Level::Warn);
    if (c.warning.empty()) {
      EXPECT_TRUE(warned.empty());
    } else if (c.parked) {
      // Two lines in a fixed order: first why the edit could not go in, then the park that follows
      // from it.
      EXPECT_EQ(warned, (std::vector<std::string>{
                            c.warning,
                            "parked Acme as needs_answer: your edit could not be put into the held form"}));
    } else {
      EXPECT_EQ(warned, std::vector<std::string>{c.warning});
    }
  }
}

// The decision loop's reply can have been made before the form was filled again with a saved edit; applied
// after that new fill, it must not make the form look as if it had refills left. A second edit relayed then
// (by the job loop's own poll, which leaves the count alone) is parked, never reported applied.
TEST_F(ReviewerEdits, AWorkdayEditAfterAStaleDecisionIsNotReportedApplied) {
  accept_receipts_and_parks();
  HeldPick form = make_held("p1", "h1", "Acme");
  form.pick.job.ats = "workday";
  form.refill_count = 2;  // the saved answer's fetch and the form's own refill
  hold(form);
  // Marks e1 as saved for this hold, as the stage would have done, so the relays below can be
  // tested for leaving it out.
  note_saved_workday_edits("h1", {edit("e1", "City", "Paris")});
  auto open_decision = [](std::int64_t refill_count, std::vector<EditRelay> edits) {
    Decision d;
    d.pick_id = "p1";
    d.hold_id = "h1";
    d.status = "open";
    d.expires_at = "2027-01-15T08:20:00Z";
    d.refill_count = refill_count;
    d.edits = EditsRelay{"edits", std::move(edits)};
    return d;
  };
  {
    auto state = app_->state->lock();
    // The stale reply says 0 refills while the form has had 2. Taking the 0 would make the stage
    // believe that a fetch and a fill were still possible, and it would then report an edit that
    // no form carries.
    apply_decision_reply(*state, DecisionResponse{{open_decision(0, {edit("e1", "City", "Paris")})}, ""},
                         clock_);
    EXPECT_TRUE(state->pending_edits.empty()) << "the saved edit is not relayed again";
    EXPECT_EQ(state->held_picks.at("p1").refill_count, 2);
    // Of the two edits e1 is already saved, so e2 is the reason a relay is queued this time.
    relay_edits(*state, open_decision(2, {edit("e1", "City", "Paris"), edit("e2", "City", "Lyon")}));
    ASSERT_EQ(state->pending_edits.size(), 1u);
  }

  EXPECT_TRUE(reviewer_edits_stage(*app_));
  EXPECT_TRUE(reports().empty()) << "no form that could go out has the edit";
  EXPECT_TRUE(fake_->requests_to("POST", path("worker-hold/refill")).empty());
  const auto parks = fake_->requests_to("POST", path("worker-hold/park"));
  ASSERT_EQ(parks.size(), 1u);
  EXPECT_EQ(parks[0].json().value("field_label", ""), "City");
  EXPECT_FALSE(app_->state->lock()->held_picks.contains("p1"));
}

}  // namespace
}  // namespace sorvin
