// The roads of a pick through the whole running worker: every background task on its own thread, the engines
// real processes, the backend on loopback. Each road checks what the backend received and what is left on
// disk.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "road_fixture.hpp"

namespace sorvin::test {
namespace {

using ::testing::IsEmpty;
using ::testing::SizeIs;

// Max holds 2: slots 0 and 1 take ordinary picks, slot 2 (DevTools port 9435) is kept for hand-offs.
constexpr std::string_view kHandoffPort = "9435";

TEST_F(RoadTest, HandoffIsFilledInTheReservedSlotAndReleasedWhenItsWindowCloses) {
  Json handoff_engine = Json::object();
  handoff_engine["commands"]["hold"] = Json::array({{{"do", "progress"}, {"count", 2}},
                                                    {{"do", "answer"}, {"kind", "handed_off"}}});
  handoff_engine["commands"]["handoff_status"] = Json::array({{{"do", "answer"}, {"kind", "handoff_closed"}}});
  scenario_["ports"][std::string(kHandoffPort)] = handoff_engine;
  offer(pick("h1", "Initech", "handoff"));
  start_worker();

  ASSERT_TRUE(wait_until([&] { return !bodies_for("worker-receipt", "h1").empty(); }));
  ASSERT_TRUE(wait_until([&] { return logs_.contains("browser closed"); }));
  ASSERT_TRUE(wait_until([&] { return state()->handoff_slots.empty(); }));

  // The engine of the reserved slot filled it, and was asked about its window.
  const auto holds = engine_lines_for("hold", "h1");
  ASSERT_THAT(holds, SizeIs(1));
  EXPECT_EQ(holds[0].value("cdp_port", 0), std::stoi(std::string(kHandoffPort)));
  EXPECT_THAT(engine_lines("handoff_status"), SizeIs(1));

  // One hand-off receipt, with its key; nothing held, parked or acknowledged.
  const auto receipts = bodies_for("worker-receipt", "h1");
  ASSERT_THAT(receipts, SizeIs(1));
  EXPECT_EQ(receipts[0].value("outcome", ""), "handed_off");
  EXPECT_FALSE(receipts[0].value("idempotency_key", "").empty());
  EXPECT_THAT(bodies("worker-hold/open"), IsEmpty());
  EXPECT_THAT(bodies("worker-hold/park"), IsEmpty());
  EXPECT_EQ(acked_ids().count("h1"), 0u) << "hand-offs are never acknowledged";

  // The slot is free again and its engine ended; nothing of the pick is kept.
  EXPECT_TRUE(state()->pick_queue.empty());
  {
    PoolGuard pool = lock_pool(*app().pool);
    ASSERT_EQ(app().pool->pool.slots.size(), 3u);
    EXPECT_FALSE(app().pool->pool.slots[2].pick);
    EXPECT_FALSE(app().pool->pool.slots[2].sidecar);
  }
  EXPECT_THAT(held_on_disk(), IsEmpty());
  EXPECT_THAT(pending_receipts_on_disk(), IsEmpty());
}

}  // namespace
}  // namespace sorvin::test
