// Relayed codes and reviewer edits: one table over the queue rules, each case starting from the same held
// forms and queues.
#include "worker/relays.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "api/http.hpp"
#include "support/log_capture.hpp"

namespace sorvin {
namespace relays_test {
namespace {

// The client is here because AppState's constructor takes one; the tests in this file hand only
// the state to the relay functions and read its queues back.
AppState empty_state() {
  return AppState(default_config(),
                  BackendClient("http://127.0.0.1:9", std::nullopt, std::make_shared<HttpClient>(Timings{})),
                  SteadyTime{});
}

// Everything except the two ids keeps its default. The caller must store the result under the same
// pick id, since the tests look the form up in held_picks by that id.
HeldPick held(std::string pick_id, std::string hold_id) {
  HeldPick h;
  h.pick.pick_id = std::move(pick_id);
  h.hold_id = std::move(hold_id);
  return h;
}

// The field id and label are built from e.edit_id because id has been moved from by then.
// edit("x1") gives field "f-x1" and label "Label x1", so two edits with different ids differ in
// several fields.
EditRelay edit(std::string id) {
  EditRelay e;
  e.edit_id = std::move(id);
  e.field_id = "f-" + e.edit_id;
  e.label = "Label " + e.edit_id;
  e.value = "v";
  return e;
}

// The relay type is a parameter so that a case can pass one that doesn't belong to a code. The
// decision's edits stay unset, which leaves relay_edits nothing to queue.
Decision with_code(std::string pick, std::string hold, std::string type, std::string code) {
  Decision d;
  d.pick_id = std::move(pick);
  d.hold_id = std::move(hold);
  d.status = "approved";
  d.wall_code = WallCodeRelay{std::move(type), std::move(code)};
  return d;
}

// The counterpart of with_code: the wall code stays unset. An empty ids list still sets the relay,
// so "no relay" and "a relay with no edits" are different inputs.
Decision with_edits(std::string pick, std::string hold, std::string type, std::vector<std::string> ids) {
  Decision d;
  d.pick_id = std::move(pick);
  d.hold_id = std::move(hold);
  d.status = "approved";
  EditsRelay r{std::move(type), {}};
  for (auto& id : ids) r.edits.push_back(edit(id));
  d.edits = std::move(r);
  return d;
}

// Held: "waiting" (pick pw / hold hw) waits on a code and had 444444 refused; "plain" (pp / hp) does not;
// "busy" (pb / hb) is applying edits; "applied" (pa / ha) has e1 applied. Queued at the start: a code of hold
// hx, then one of hw; edits of hx, then of ha, then of hy.
AppState start_state() {
  AppState s = empty_state();
  HeldPick waiting = held("pw", "hw");
  // These two fields are all that sets "waiting" apart from "plain", so the rows for pw and pp in
  // the table differ only through them.
  waiting.code_expires_at = SysTime{std::chrono::seconds{1'900'000'000}};
  waiting.refused_code = "444444";
  s.held_picks.emplace("pw", waiting);
  s.held_picks.emplace("pp", held("pp", "hp"));
  HeldPick busy = held("pb", "hb");
  busy.applying_edits = true;
  s.held_picks.emplace("pb", busy);
  HeldPick applied = held("pa", "ha");
  applied.applied_edit_ids = {"e1"};
  s.held_picks.emplace("pa", applied);
  s.wall_codes = {{"px", "hx", "111111"}, {"pw", "hw", "222222"}};
  // The batch of ha sits in the middle on purpose: a batch replaced in place would keep the order
  // hx, ha, hy, while one removed and appended gives hx, hy, ha.
  s.pending_edits = {{"px", "hx", {edit("x1")}}, {"pa", "ha", {edit("e9")}}, {"py", "hy", {edit("y1")}}};
  return s;
}

// Queue order is kept, so one vector comparison checks both the contents and the order. The pick
// id is left out of the text.
std::vector<std::string> codes_of(const AppState& s) {
  std::vector<std::string> out;
  for (const auto& c : s.wall_codes) out.push_back(c.hold_id + ":" + c.code);
  return out;
}

// Each batch becomes its hold id followed by its edit ids, as in "hp:a,b,". A batch that was
// emptied but left in the queue would show as "ha:", so the text tells it apart from a removed
// one.
std::vector<std::string> edits_of(const AppState& s) {
  std::vector<std::string> out;
  for (const auto& batch : s.pending_edits) {
    std::string line = batch.hold_id + ":";
    for (const auto& e : batch.edits) line += e.edit_id + ",";
    out.push_back(line);
  }
  return out;
}

// Each decision carries one kind of relay but goes through both relay functions, so a row also
// checks that the other queue stays as it was.
TEST(Relays, QueueRulesTable) {
  const std::vector<std::string> codes_before = {"hx:111111", "hw:222222"};
  const std::vector<std::string> edits_before = {"hx:x1,", "ha:e9,", "hy:y1,"};
  struct Case {
    const char* name;
    Decision decision;
    // Both lists are the whole queue after the calls, not just the entries that changed.
    std::vector<std::string> codes;
    std::vector<std::string> edits;
    int warn_lines;
    int info_lines;
  };
  // Example of the filter: pa has e1 applied and e9 queued; a relay of e1 and e2 drops e1,
  // discards the old batch and appends "ha:e2,". The row for a pick not held uses hold ha, which
  // does have a queued batch, to show that a matching hold alone doesn't touch the queue.
  const Case cases[] = {
      {"a newer code replaces the queued one and goes to the end",
       with_code("pw", "hw", "wall_code", "333333"),
       {"hx:111111", "hw:333333"},
       edits_before,
       0,
       1},
      {"the code the page refused last", with_code("pw", "hw", "wall_code", "444444"), codes_before,
       edits_before, 0, 0},
      {"a code for a form not waiting on one", with_code("pp", "hp", "wall_code", "1"), codes_before,
       edits_before, 1, 0},
      {"a code for a pick not held", with_code("zz", "hz", "wall_code", "1"), codes_before, edits_before, 1,
       0},
      {"a code relay of another type", with_code("pw", "hw", "edits", "1"), codes_before, edits_before, 0, 0},
      {"edits for a plain form are queued at the end",
       with_edits("pp", "hp", "edits", {"a", "b"}),
       codes_before,
       {"hx:x1,", "ha:e9,", "hy:y1,", "hp:a,b,"},
       0,
       0},
      {"applied edits are filtered out and the batch replaced",
       with_edits("pa", "ha", "edits", {"e1", "e2"}),
       codes_before,
       {"hx:x1,", "hy:y1,", "ha:e2,"},
       0,
       0},
      {"all applied: the queued batch of the hold is removed",
       with_edits("pa", "ha", "edits", {"e1"}),
       codes_before,
       {"hx:x1,", "hy:y1,"},
       0,
       0},
      {"edits for a form sent and waiting on a code", with_edits("pw", "hw", "edits", {"n1"}), codes_before,
       edits_before, 0, 0},
      {"a busy form keeps what was queued", with_edits("pb", "hb", "edits", {"n1"}), codes_before,
       edits_before, 0, 0},
      {"edits for a pick not held", with_edits("zz", "ha", "edits", {"n1"}), codes_before, edits_before, 0,
       0},
      {"an empty edits list", with_edits("pa", "ha", "edits", {}), codes_before, edits_before, 0, 0},
      {"an edits relay of another type", with_edits("pp", "hp", "wall_code", {"n1"}), codes_before,
       edits_before, 0, 0},
  };
  for (const auto& c : cases) {
    // A new capture for each case keeps the line counts from adding up across rows, and it must
    // exist before the relay calls.
    test::LogCapture logs;
    AppState s = start_state();
    relay_wall_code(s, c.decision);
    relay_edits(s, c.decision);
    EXPECT_EQ(codes_of(s), c.codes) << c.name;
    EXPECT_EQ(edits_of(s), c.edits) << c.name;
    EXPECT_EQ(static_cast<int>(logs.records_at(log::Level::Warn, kWorkerLogTarget).size()), c.warn_lines)
        << c.name;
    EXPECT_EQ(static_cast<int>(logs.records_at(log::Level::Info, kWorkerLogTarget).size()), c.info_lines)
        << c.name;
    // 333333 is the code that gets accepted and logged with one Info line; the line may tell of
    // the code but must not contain it.
    logs.expect_never_contains("333333");
  }
}

// The batch the engine is to apply leaves the queue together with marking its form, so a poll that comes
// right after the take relays the same edits nowhere.
TEST(Relays, TakingEditsMarksTheFormTheEngineWillEdit) {
  struct Case {
    const char* name;
    std::string pick;
    std::string hold;
    std::string ats;
    bool held;
    // Expected applying_edits after the take. It is also what decides whether the next poll can
    // queue the same edits again.
    bool marked;
    std::vector<std::string> after_poll;  // the queue once a poll relays the same edits again
  };
  // The plain form is marked, so the repeated relay is dropped. The form waiting on a code is not
  // marked, yet its relay is dropped for the waiting itself. The Workday form is neither, so
  // "hp:n1," is queued again.
  const Case cases[] = {
      {"a plain form", "pp", "hp", "greenhouse", true, true, {}},
      {"a form waiting on a code", "pw", "hw", "greenhouse", true, false, {}},
      {"a Workday form: saved, not edited in place", "pp", "hp", "Workday", true, false, {"hp:n1,"}},
      {"a pick not held", "zz", "hz", "greenhouse", false, false, {}},
  };
  for (const auto& c : cases) {
    AppState s = start_state();
    // The case's batch is at the front and a second one follows, so the take must remove the first
    // and leave "ha:e9,".
    s.pending_edits = {{c.pick, c.hold, {edit("n1")}}, {"pa", "ha", {edit("e9")}}};
    if (auto it = s.held_picks.find(c.pick); it != s.held_picks.end()) it->second.pick.job.ats = c.ats;

    std::optional<TakenEdits> taken = take_queued_edits(s);
    ASSERT_TRUE(taken) << c.name;
    EXPECT_EQ(taken->relay.hold_id, c.hold) << c.name;
    EXPECT_EQ(edits_of(s), std::vector<std::string>{"ha:e9,"}) << c.name;
    ASSERT_EQ(taken->held.has_value(), c.held) << c.name;
    if (!c.held) continue;
    // The mark must be on the form handed to the engine and on the state's own entry; relay_edits
    // consults the latter.
    EXPECT_EQ(taken->held->applying_edits, c.marked) << c.name;
    EXPECT_EQ(s.held_picks.at(c.pick).applying_edits, c.marked) << c.name;

    // Dropping the leftover batch of ha means that whatever is queued next came from the repeated
    // relay.
    s.pending_edits.clear();
    relay_edits(s, with_edits(c.pick, c.hold, "edits", {"n1"}));
    EXPECT_EQ(edits_of(s), c.after_poll) << c.name;
  }
  AppState empty = empty_state();
  EXPECT_FALSE(take_queued_edits(empty));
}

TEST(Relays, QueuedEditsAreWholeCopiesAndTheCodeIsKeptAsSent) {
  AppState s = start_state();
  Decision d = with_edits("pp", "hp", "edits", {"a"});
  // edit() leaves these two fields at their defaults; setting them makes the comparison below fail
  // if the queue copies only some fields.
  d.edits->edits[0].element_id = "el";
  d.edits->edits[0].ordinal = 4;
  relay_edits(s, d);
  // Three batches from start_state plus the new one. The assertion also guards the back() calls
  // that follow.
  ASSERT_EQ(s.pending_edits.size(), 4u);
  EXPECT_EQ(s.pending_edits.back().pick_id, "pp");
  EXPECT_EQ(s.pending_edits.back().edits, d.edits->edits);

  relay_wall_code(s, with_code("pw", "hw", "wall_code", "  12 34 "));
  EXPECT_EQ(s.wall_codes.back().code, "  12 34 ") << "no trimming, no check of its form";
  EXPECT_EQ(s.wall_codes.back().pick_id, "pw");
}

}  // namespace
}  // namespace relays_test
}  // namespace sorvin
