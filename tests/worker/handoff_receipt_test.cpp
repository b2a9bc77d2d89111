// The hand-off receipt against the fake backend: the body, one key across retries, which replies count as
// filed, the notice when not, the window line, and the hand-off record made in every case.
#include "worker/handoff_receipt.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <regex>

#include "api/back_office_fixture.hpp"
#include "support/temp_data_dir.hpp"
#include "worker_fixture.hpp"

namespace sorvin {
namespace {

using namespace std::chrono_literals;
using testing_api::BackOfficeTest;
using testing_worker::make_pick;
using testing_worker::make_state;

// The scripted backend, the captured logs and the list of sent requests come from BackOfficeTest.
// The tests here make an AppState with make_state, call file_handoff_receipt on it, then compare
// what was sent, logged and recorded.
class HandoffReceiptTest : public BackOfficeTest {
 protected:
  test::TempDataDir temp_;  // notices.json lands here
  // Passed to file_handoff_receipt as well, so opened_at can be compared with steady_now() for
  // exact equality, which a running clock would not allow.
  FakeClock clock_;
};

TEST_F(HandoffReceiptTest, RepliesAndFailuresTable) {
  using fake::Reply;
  // A row sets exactly one of info and code. The checks branch on info and then dereference code,
  // so a row with neither would read an empty optional.
  struct Case {
    const char* name;
    std::vector<Reply> replies;
    std::optional<std::string> hold_id;
    // Counts the first request too: the row with 503, 429 and then a filed reply makes 3.
    std::size_t attempts;
    std::optional<std::string> info;  // the success line
    std::optional<std::string> code;  // the failure's code
  };
  // A reply counts as filed because it carries ok, whatever its value: ok=false is logged as
  // recorded, while a reply with only a status ends as E_INTERNAL. The 409 and 401 are final after
  // one request; 503, 429 and a closed connection are tried again, with six requests in all when
  // nothing answers.
  const Case cases[] = {
      {"confirmed",
       {Reply::json({{"ok", true}, {"status", "handed_off"}, {"replayed", true}})},
       "eh1",
       1,
       "hand-off recorded: pick=p1, ok=true, replayed=true",
       std::nullopt},
      {"ok false is still filed",
       {Reply::json({{"ok", false}})},
       std::nullopt,
       1,
       "hand-off recorded: pick=p1, ok=false, replayed=false",
       std::nullopt},
      {"a reply without ok breaks the contract",
       {Reply::json({{"status", "handed_off"}})},
       "eh1",
       1,
       std::nullopt,
       "E_INTERNAL"},
      {"a refusal", {Reply::error(409, "E_PICK_STATE")}, "eh1", 1, std::nullopt, "E_PICK_STATE"},
      {"a refused token unpairs nothing",
       {Reply::error(401, "E_DEVICE_TOKEN_INVALID")},
       "eh1",
       1,
       std::nullopt,
       "E_DEVICE_TOKEN_INVALID"},
      {"5xx then 429 then filed",
       {Reply::error(503, "E_BUSY"), Reply::error(429, "E_RATE_LIMIT"), Reply::json({{"ok", true}})},
       "eh1",
       3,
       "hand-off recorded: pick=p1, ok=true, replayed=false",
       std::nullopt},
      {"unreachable on every attempt", std::vector<Reply>(6, Reply::close_connection()), "eh1", 6,
       std::nullopt, "E_UNREACHABLE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fake lives through the whole loop. Without clearing, sent() would still list the
    // requests of earlier rows, and an unused reply could answer the next row.
    fake_->clear_requests();
    fake_->clear_scripts();
    for (const auto& r : c.replies) fake_->script("POST", fn("worker-receipt"), r);
    logs_.clear();
    // A state for each row, because the checks below expect either no notice or exactly one, and
    // exactly one hand-off record.
    auto state = make_state(client());
    RunOutcome outcome;
    outcome.hold_id = c.hold_id;

    file_handoff_receipt(outcome, *state, make_pick("p1", "Acme"), 2, clock_);

    const auto reqs = sent("worker-receipt");
    // Has to stop the test on a mismatch, since reqs[0] is read next.
    ASSERT_EQ(reqs.size(), c.attempts);
    // regex_match covers the whole body, so an extra, missing or reordered key fails. The key must
    // look like a version 4 UUID: the third group starts with 4 and the fourth with 8, 9, a or b.
    // A missing hold id is sent as null, not left out.
    static const std::regex kBody(
        R"(\{"clicked":false,"hold_id":(null|"eh1"),"idempotency_key":"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}","outcome":"handed_off","pick_id":"p1"\})");
    EXPECT_TRUE(std::regex_match(reqs[0].body, kBody)) << reqs[0].body;
    // The pattern accepts both null and "eh1"; this check ties the value to the row.
    EXPECT_EQ(reqs[0].json()["hold_id"], c.hold_id ? Json(*c.hold_id) : Json(nullptr));
    for (const auto& r : reqs) EXPECT_EQ(r.body, reqs[0].body) << "one key on every attempt";

    auto guard = state->lock();
    if (c.info) {
      EXPECT_TRUE(logs_.contains(*c.info));
      EXPECT_TRUE(guard->notices.empty());
    } else {
      // The same "refused" wording is used when no reply came at all; only the code at the end
      // tells E_UNREACHABLE from a real refusal.
      EXPECT_TRUE(logs_.contains("handoff receipt for Acme failed: handoff receipt refused: " + *c.code));
      ASSERT_EQ(guard->notices.size(), 1u);
      const Notice& n = guard->notices.front();
      EXPECT_EQ(n.kind, NoticeKind::failed_handoff_receipt);
      EXPECT_EQ(n.severity, NoticeSeverity::needs_you);
      EXPECT_EQ(n.title, "Hand-off didn't confirm");
      EXPECT_EQ(n.detail,
                "We couldn't confirm your hand-off went through. It's back in your queue to retry.");
      EXPECT_EQ(n.link, NoticeLink{"p1"});
    }
    // Matters for the 401 row: the refused token ends in a notice here, while the heartbeat's
    // refused token does unpair.
    EXPECT_TRUE(guard->paired());
    ASSERT_EQ(guard->handoff_slots.size(), 1u) << "recorded whatever the backend said";
    const HandoffSlot& s = guard->handoff_slots[0];
    EXPECT_EQ(s.pick_id, "p1");
    EXPECT_EQ(s.company, "Acme");
    EXPECT_EQ(s.title, "Engineer");
    EXPECT_EQ(s.hold_id, c.hold_id);
    EXPECT_EQ(s.opened_at, clock_.steady_now());
    EXPECT_EQ(s.slot, 2u);
  }
}

TEST_F(HandoffReceiptTest, TheWindowIsLoggedWhenTheEngineDescribesOne) {
  // Two replies, one for each of the two receipts filed below.
  fake_->script("POST", fn("worker-receipt"), fake::Reply::json({{"ok", true}}), 2);
  auto state = make_state(client());
  RunOutcome outcome;
  outcome.engine =
      Json{{"outcome", "handed_off"},
           {"handoff_window", {{"state", "open"}, {"method", "cdp"}, {"width", 1280}, {"height", 800}}}};
  file_handoff_receipt(outcome, *state, make_pick("p1", "Acme"), 0, clock_);
  EXPECT_TRUE(logs_.contains("handoff_window for Acme: state=open method=cdp 1280x800"));

  logs_.clear();
  // An outcome with no window logs no window line, yet its hand-off is still recorded, which makes
  // two records in the state.
  file_handoff_receipt(RunOutcome{}, *state, make_pick("p2", "Acme"), 0, clock_);
  EXPECT_FALSE(logs_.contains("handoff_window"));
  EXPECT_EQ(state->lock()->handoff_slots.size(), 2u);
}

// The result's own window wins over the one in the engine summary. A null one counts as absent and
// falls back, but one of another wrong kind, such as the string "open", is taken as it is and
// yields the defaults.
TEST(HandoffWindow, Table) {
  const Json full = {{"state", "open"}, {"method", "cdp"}, {"width", 1280}, {"height", 800}};
  struct Case {
    const char* name;
    std::optional<Json> window;  // the result's own
    Json engine;
    // Empty means no window was found anywhere, which differs from a HandoffWindow{} whose fields
    // all fell back to their defaults.
    std::optional<HandoffWindow> expected;
  };
  // Each field falls back on its own: a width of 1.5 and a height of "800" both give 0, a width of
  // -5 is kept, and the largest unsigned 64-bit height gives 0 because it does not fit a signed
  // one.
  const Case cases[] = {
      {"none anywhere", std::nullopt, Json{{"outcome", "handed_off"}}, std::nullopt},
      {"engine not an object", std::nullopt, Json::array({full}), std::nullopt},
      {"the result's own", full, Json{{"handoff_window", {{"state", "other"}}}},
       HandoffWindow{"open", "cdp", 1280, 800}},
      {"from the engine summary", std::nullopt, Json{{"handoff_window", full}},
       HandoffWindow{"open", "cdp", 1280, 800}},
      {"a null one falls back to the engine's", Json(nullptr), Json{{"handoff_window", full}},
       HandoffWindow{"open", "cdp", 1280, 800}},
      {"not an object: all defaults", Json("open"), Json{{"handoff_window", full}}, HandoffWindow{}},
      {"wrong kinds: their defaults",
       Json{{"state", 1}, {"method", nullptr}, {"width", 1.5}, {"height", "800"}}, Json(nullptr),
       HandoffWindow{}},
      {"signed sizes; beyond the signed range gives 0",
       Json{{"state", "minimized"}, {"width", -5}, {"height", std::numeric_limits<std::uint64_t>::max()}},
       Json(nullptr), HandoffWindow{"minimized", "unknown", -5, 0}},
      {"the largest signed size", Json{{"width", std::numeric_limits<std::int64_t>::max()}}, Json(nullptr),
       HandoffWindow{"unknown", "unknown", std::numeric_limits<std::int64_t>::max(), 0}},
  };
  for (const auto& c : cases) {
    RunOutcome outcome;
    outcome.handoff_window = c.window;
    outcome.engine = c.engine;
    EXPECT_EQ(handoff_window_of(outcome), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace sorvin
