// Holds that expired while the computer was away: when they come back as refills, from where, and the one
// line each way out leaves.
#include "worker/expired_holds.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "api/decisions.hpp"
#include "api/receipts.hpp"
#include "common/file_io.hpp"
#include "hold_cache/held_picks.hpp"
#include "loop_fixture.hpp"
#include "worker/hold_decisions.hpp"
#include "worker/park.hpp"
#include "worker/receipt.hpp"

namespace sorvin {
namespace {

class ExpiredHoldsTest : public test::LoopTest {
 protected:
  static Json refill_reply(std::optional<Json> pull_item, std::int64_t refill_count = 1) {
    Json reply = {{"hold_id", "h1"},
                  {"expires_at", "2027-01-15T08:20:00Z"},
                  {"refill_count", refill_count},
                  {"server_now", "2027-01-15T08:00:00Z"}};
    if (pull_item) reply["pull_item"] = *pull_item;
    return reply;
  }
  void answer_refill(fake::Reply reply) {
    fake_->script("POST", endpoint("worker-hold/refill"), std::move(reply), -1);
  }
  std::size_t notices_of_recovery() {
    auto s = state();
    return std::count_if(s->notices.begin(), s->notices.end(),
                         [](const Notice& n) { return n.kind == NoticeKind::hold_expired_offline; });
  }
};

TEST_F(ExpiredHoldsTest, WhenAndFromWhereAHoldComesBack) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::uint64_t reported_count;
    std::size_t requests;                      // refill requests sent (a retried failure is sent six times)
    std::optional<std::int64_t> refill_count;  // of the refill entry; none: no entry
    const char* company;
    const char* line;  // the one log line of the worker, if any
  };
  constexpr const char* kSettledLine =
      "hold h1 of pick p1 expired after its form was sent or parked; not filling it again";
  const Case cases[] = {
      {"held here", [this] { state()->held_picks.emplace("p1", held("p1", "h1")); }, 0, 0, std::nullopt,
       nullptr, nullptr},
      {"refill already waiting",
       [this] {
         state()->refills.push_back(RefillItem{pick("p1"), "h1", 0, false});
       },
       0, 0, std::nullopt, nullptr, nullptr},
      {"refilled twice", [] {}, 2, 0, std::nullopt, nullptr, nullptr},
      {"in the cache", [] { remember_held_pick("h1", pick("p1", "Cached Co")); }, 1, 0, 1, "Cached Co",
       "recovering an offline-expired hold for Cached Co (hold h1)"},
      {"from the backend",
       [this] {
         answer_refill(fake::Reply::json(refill_reply(fake::MainRoad::demo_pick("p1", "Fetched Co"))));
       },
       0, 1, 1, "Fetched Co", "recovering an offline-expired hold for Fetched Co (hold h1)"},
      // The fetch spends a refill and the new fill another: with one left, nothing is fetched.
      {"one refill left, not in the cache",
       [this] {
         answer_refill(fake::Reply::json(refill_reply(fake::MainRoad::demo_pick("p1", "Fetched Co"), 2)));
       },
       1, 0, std::nullopt, nullptr,
       "hold h1 of pick p1 has no refill left for both the fetch and the new fill; not recovering it"},
      {"the fetch used the last refill",
       [this] {
         answer_refill(fake::Reply::json(refill_reply(fake::MainRoad::demo_pick("p1", "Fetched Co"), 2)));
       },
       0, 1, std::nullopt, nullptr, "the fetch of hold h1 used its last refill; not recovering pick p1"},
      {"moved on", [this] { answer_refill(fake::Reply::error(404, "E_HOLD_NOT_FOUND")); }, 0, 1, std::nullopt,
       nullptr, "the server had already moved pick p1 on (E_HOLD_NOT_FOUND); not recovering hold h1"},
      {"exhausted", [this] { answer_refill(fake::Reply::error(409, "E_REFILL_EXHAUSTED")); }, 0, 1,
       std::nullopt, nullptr,
       "the server had already moved pick p1 on (E_REFILL_EXHAUSTED); not recovering hold h1"},
      {"not open", [this] { answer_refill(fake::Reply::error(409, "E_HOLD_NOT_OPEN")); }, 0, 1, std::nullopt,
       nullptr, "the server had already moved pick p1 on (E_HOLD_NOT_OPEN); not recovering hold h1"},
      {"server trouble", [this] { answer_refill(fake::Reply::error(503, "E_BUSY")); }, 0, 6, std::nullopt,
       nullptr, "could not fetch refill state for pick p1 (hold h1): E_BUSY"},
      {"no pull_item", [this] { answer_refill(fake::Reply::json(refill_reply(std::nullopt))); }, 0, 1,
       std::nullopt, nullptr,
       "refill_hold signal for pick p1 (hold h1): the server's refill state carried no pull_item; cannot "
       "recover it"},
      {"a reply that breaks the contract",
       [this] {
         answer_refill(fake::Reply::json({{"hold_id", 7}}));
       },
       0, 1, std::nullopt, nullptr, "could not fetch refill state for pick p1 (hold h1): E_INTERNAL"},
      // A pick settled here is never filled again, whatever the backend says of its hold (it may not have
      // heard of the submit yet). The sent cases come last: a submit is remembered for the process.
      {"its park is kept",
       [this] {
         remember_held_pick("h1", pick("p1", "Cached Co"));
         fake_->script("POST", endpoint("worker-hold/park"), fake::Reply::error(409, "E_CONFLICT"), -1);
         ParkInfo info;
         info.park_reason = "needs_answer";
         ASSERT_FALSE(park_pick_kept(info, *app_->state, pick("p1", "Cached Co"), app_->clock));
       },
       0, 0, std::nullopt, nullptr, kSettledLine},
      {"its submit went out, the receipt kept",
       [this] {
         remember_held_pick("h1", pick("p1", "Cached Co"));
         keep_submit_trace(*app_, pick("p1", "Cached Co"), std::string("h1"));
       },
       0, 0, std::nullopt, nullptr, kSettledLine},
      {"its submit went out in this run, the receipt filed since",
       [this] {
         answer_refill(fake::Reply::json(refill_reply(fake::MainRoad::demo_pick("p1", "Fetched Co"))));
         drop_submit_trace(keep_submit_trace(*app_, pick("p1", "Cached Co"), std::string("h1"))->key);
         ASSERT_TRUE(load_pending_receipts().empty());
       },
       0, 0, std::nullopt, nullptr, kSettledLine},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(held_picks_path());
    std::filesystem::remove(pending_receipts_path());
    std::filesystem::remove(kept_parks_path());
    std::filesystem::remove(temp_.data_dir() / "notices.json");
    make_app(true);
    fake_->clear_scripts();
    c.arrange();
    logs_.clear();
    recover_expired_hold(*app_, "h1", "p1", c.reported_count);
    EXPECT_EQ(calls("worker-hold/refill"), c.requests);
    const std::vector<test::LogRecord> lines = logs_.records();
    std::vector<std::string> worker;
    for (const auto& r : lines)
      if (r.target == test::kWorkerTarget) worker.push_back(r.message);
    if (c.line) {
      EXPECT_EQ(worker, std::vector<std::string>{c.line});
    } else {
      EXPECT_TRUE(worker.empty());
    }
    auto s = state();
    const bool appended = !s->refills.empty() && s->refills.back().expired_offline;
    ASSERT_EQ(appended, c.refill_count.has_value());
    if (c.refill_count) {
      ASSERT_EQ(s->refills.size(), 1u);
      const RefillItem& r = s->refills.back();
      EXPECT_EQ(r.hold_id, "h1");
      EXPECT_EQ(r.pick.pick_id, "p1");
      EXPECT_EQ(r.refill_count, *c.refill_count);
      ASSERT_EQ(s->notices.size(), 1u);
      const Notice& n = s->notices.front();
      EXPECT_EQ(n.kind, NoticeKind::hold_expired_offline);
      EXPECT_EQ(n.title, "Picked up where you left off");
      EXPECT_EQ(n.detail, std::string("A hold on ") + c.company +
                              " expired while you were away. It's back in your queue now.");
      EXPECT_EQ(n.link, NoticeLink{"p1"});
      EXPECT_FALSE(n.portal_host);
    } else {
      EXPECT_TRUE(s->notices.empty());
    }
  }
}

TEST_F(ExpiredHoldsTest, TheRefillRequestCarriesNoFieldsAndAnEmptySnapshot) {
  answer_refill(fake::Reply::json(refill_reply(fake::MainRoad::demo_pick("p1"))));
  recover_expired_hold(*app_, "h1", "p1", 0);
  const Json body = fake_->requests_to("POST", endpoint("worker-hold/refill")).at(0).json();
  ASSERT_EQ(body.size(), 3u);
  auto it = body.begin();
  EXPECT_EQ(it.key(), "hold_id");
  EXPECT_EQ(*it, "h1");
  EXPECT_EQ((++it).key(), "idempotency_key");
  EXPECT_EQ(it->get<std::string>().size(), 36u);
  EXPECT_EQ((++it).key(), "snapshot_sha256");
  EXPECT_EQ(*it, "");
}

TEST_F(ExpiredHoldsTest, TwoHoldsInAMinuteGetTwoRefillsAndOneNotice) {
  remember_held_pick("h1", pick("p1"));
  remember_held_pick("h2", pick("p2"));
  recover_expired_hold(*app_, "h1", "p1", 0);
  clock_.advance(std::chrono::seconds{60});
  recover_expired_hold(*app_, "h2", "p2", 0);
  recover_expired_hold(*app_, "h2", "p2", 0);  // reported again while its refill waits
  EXPECT_EQ(state()->refills.size(), 2u);
  EXPECT_EQ(notices_of_recovery(), 1u);
}

// The holds an earlier run left in held_picks.json are held again (no form behind them) to be asked
// about, unless a kept receipt or park of their pick settles them.
TEST_F(ExpiredHoldsTest, HoldsOfAnEarlierRunAreHeldAgainUnlessAKeptRequestSettlesThem) {
  remember_held_pick("h1", pick("p1", "Plain Co"));
  remember_held_pick("h2", pick("p2", "Sent Co"));
  remember_held_pick("h3", pick("p3", "Parked Co"));
  remember_held_pick("h4", pick("p4", "Held Co"));
  state()->held_picks.emplace("p4", held("p4", "h4"));  // a form of this run
  keep_submit_trace(*app_, pick("p2", "Sent Co"), std::string("h2"));
  FillParkTrace killed_fill(pick("p3", "Parked Co"), "the worker stopped");
  // (the trace of a fill that never ended: a kill leaves exactly this file behind)

  adopt_earlier_holds(*app_);

  {
    auto s = state();
    ASSERT_EQ(s->held_picks.size(), 2u);
    const HeldPick& adopted = s->held_picks.at("p1");
    EXPECT_EQ(adopted.hold_id, "h1");
    EXPECT_TRUE(form_lost(adopted));
    EXPECT_TRUE(adopted.engine_closed);
    EXPECT_FALSE(form_lost(s->held_picks.at("p4")));
  }
  const HeldPickCache cache = load_held_picks(held_picks_path());
  EXPECT_TRUE(cache.contains("h1"));
  EXPECT_FALSE(cache.contains("h2"));
  EXPECT_FALSE(cache.contains("h3"));
  EXPECT_TRUE(cache.contains("h4"));

  adopt_earlier_holds(*app_);
  EXPECT_EQ(state()->held_picks.size(), 2u) << "adopted once";
}

// The retry pass may file an earlier run's kept receipt before that run's holds are adopted: the hold is
// settled all the same, and leaves held_picks.json as its receipt is filed, so no later start asks about it
// (an approved hold asked about has no form left, and would be parked although its form went out).
TEST_F(ExpiredHoldsTest, AHoldWhoseKeptReceiptIsFiledBeforeTheHoldsAreAdoptedIsNotHeldAgain) {
  remember_held_pick("h1", pick("p1", "Sent Co"));
  remember_held_pick("h2", pick("p2", "Plain Co"));
  // What the earlier run kept as its submit went out.
  auto body = receipt_body(Json{{"outcome", "submitted_unknown"}}, "p1", std::string("h1"), std::nullopt,
                           std::nullopt, "key-p1", clock_.utc_now());
  ASSERT_TRUE(body);
  const std::string entry = dump_json(Json{{"pick", held_pick_json(pick("p1", "Sent Co"))}, {"body", *body}});
  ASSERT_TRUE(write_file_atomic(pending_receipts_path(), "[" + entry + "]"));
  // Filed, and the held file read, before the kept receipt leaves its file.
  fake_->script("POST", endpoint("worker-receipt"), fake::Reply::json({{"receipt_id", "r1"}}));
  retry_pending_receipts(*app_);
  ASSERT_TRUE(load_pending_receipts().empty());
  EXPECT_FALSE(load_held_picks(held_picks_path()).contains("h1"));

  remember_held_pick("h1", pick("p1", "Sent Co"));  // as a start that read the file before the pass
  adopt_earlier_holds(*app_);
  auto s = state();
  EXPECT_FALSE(s->held_picks.contains("p1"));
  EXPECT_TRUE(s->held_picks.contains("p2"));
}

// A hold closed to be filled again keeps its pick in held_picks.json until the refill holds anew: a crash
// before then (the refill's fill killed) leaves the next start able to bring it back, with no second fetch
// the refills left could not pay for.
TEST_F(ExpiredHoldsTest, AHoldClosedToBeFilledAgainComesBackAfterACrashBeforeItsRefillHolds) {
  struct Case {
    const char* name;
    std::function<void()> close_for_refill;
    std::uint64_t reported_count;  // by the next start's settings pull
  };
  const Case cases[] = {
      {"asked about at start, found expired",
       [this] {
         remember_held_pick("h1", pick("p1", "Cached Co"));
         adopt_earlier_holds(*app_);
         DecisionResponse reply;
         reply.server_now = "2027-01-15T08:00:00Z";
         reply.decisions.push_back(
             Decision{"h1", "p1", "expired", "2027-01-15T07:00:00Z", 0, true, std::nullopt, std::nullopt});
         apply_decision_reply(*state(), reply, clock_);
       },
       0},
      {"fetched from the backend",
       [this] {
         answer_refill(fake::Reply::json(refill_reply(fake::MainRoad::demo_pick("p1", "Cached Co"))));
         recover_expired_hold(*app_, "h1", "p1", 0);
       },
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(held_picks_path());
    make_app(true);
    fake_->clear_scripts();
    c.close_for_refill();
    ASSERT_EQ(state()->refills.size(), 1u);

    make_app(true);  // killed as the refill was filled, and started again
    recover_expired_hold(*app_, "h1", "p1", c.reported_count);
    EXPECT_EQ(calls("worker-hold/refill"), 0u) << "no second fetch";
    auto s = state();
    ASSERT_EQ(s->refills.size(), 1u);
    EXPECT_EQ(s->refills.front().pick.job.company, "Cached Co");
    EXPECT_EQ(s->refills.front().refill_count, static_cast<std::int64_t>(c.reported_count));
  }
}

}  // namespace
}  // namespace sorvin
