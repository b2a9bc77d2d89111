// One application per pick: a pick whose receipt was filed is never filled again when the backend offers it
// again, and the picks kept for a pairing are never filled under the next one.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "panel/pairing.hpp"
#include "panel/unpair.hpp"
#include "road_fixture.hpp"

namespace sorvin::test {
namespace {

using ::testing::IsEmpty;
using ::testing::SizeIs;

class PicksOnceRoad : public RoadTest {
 protected:
  // How many times the backend was told of `pick_id` in acknowledgements.
  std::size_t acks_of(std::string_view pick_id) const {
    const auto all = backend_->road->acked_pick_ids();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), pick_id));
  }
  // The picks in queued_picks.json.
  std::size_t kept_queue_size() const {
    std::ifstream in(temp_.data_dir() / "queued_picks.json");
    if (!in) return 0;
    const Json list = Json::parse(in, nullptr, false);
    return list.is_array() ? list.size() : 0;
  }
  // Offers the pick again and waits until the worker has acknowledged it (and so turned it away).
  void offer_again_and_wait(const Json& p) {
    const std::size_t before = acks_of(p.value("pick_id", ""));
    offer(p);
    ASSERT_TRUE(wait_until([&] { return acks_of(p.value("pick_id", "")) > before; }));
  }
};

TEST_F(PicksOnceRoad, APickOfferedAgainAfterItsReceiptIsAcknowledgedAndNeverFilledAgain) {
  start_worker();
  // The receipt is filed, its reply is lost on the way, and the attempt after it hears of that receipt.
  backend_->office->lose_receipt_replies(1);
  Json p = pick("r1", "Hooli");
  p["auto_mode"] = true;
  offer(p);
  ASSERT_TRUE(wait_until([&] { return logs_.contains("(replayed)") && pending_receipts_on_disk().empty(); }));
  EXPECT_TRUE(
      logs_.contains("receipt for Hooli was filed already: the backend answered with its earlier receipt"));
  EXPECT_FALSE(logs_.contains("for Hooli, outcome")) << "never logged as an ordinary new receipt";

  // Offered again right after its receipt (twice): acknowledged, not filled, said once.
  offer_again_and_wait(p);
  offer_again_and_wait(p);
  EXPECT_EQ(logs_.count("Hooli was offered again, but this computer applied already (receipt "), 1);

  // And after a restart.
  restart_worker();
  offer_again_and_wait(p);
  // A later pick is filled: the one offered again had its turn before it.
  Json later = pick("r2", "Pied Piper");
  later["auto_mode"] = true;
  offer(later);
  ASSERT_TRUE(wait_until([&] { return !bodies_for("worker-receipt", "r2").empty(); }));

  EXPECT_THAT(engine_lines_for("hold", "r1"), SizeIs(1));
  EXPECT_THAT(engine_lines("submit"), SizeIs(2)) << "one per pick";
  EXPECT_EQ(keys_of(bodies_for("worker-receipt", "r1")).size(), 1u) << "one receipt key";
  std::size_t filed_r1 = 0;
  for (const Json& r : backend_->office->receipts()) filed_r1 += r.value("pick_id", "") == "r1";
  EXPECT_EQ(filed_r1, 1u);
}

TEST_F(PicksOnceRoad, AnUnpairLetsGoOfTheKeptPicksAndTheNextPairingNeverFillsThem) {
  config_.account_id = "acct-1";  // the account of the pairing made at set-up
  start_worker();
  // The picks wait for their turn at the person's pace, acknowledged and kept on disk.
  state()->next_fill_at = app().clock.steady_now() + std::chrono::hours(1);
  offer(pick("u1", "Globex"));
  offer(pick("u2", "Initech"));
  ASSERT_TRUE(wait_until([&] { return acks_of("u1") == 1 && acks_of("u2") == 1 && kept_queue_size() == 2; }));

  ASSERT_EQ(unpair_this_computer(app(), false), Json(nullptr));
  EXPECT_EQ(kept_queue_size(), 0u) << "emptied on disk as in memory";
  ASSERT_TRUE(wait_until([&] { return backend_->road->device_tokens().empty(); })) << "the revoke landed";

  // A start while unpaired puts nothing back; a pairing with another account pulls only its own picks.
  restart_worker();
  EXPECT_TRUE(state()->pick_queue.empty());
  EXPECT_FALSE(logs_.contains("queued picks are back in the queue"));
  backend_->road->set_account_id("acct-2");
  backend_->road->accept_pairing_code("222222");
  ASSERT_EQ(pair(app(), "222222"), Json(nullptr));
  offer(pick("n1", "Hooli"));
  ASSERT_TRUE(wait_until([&] { return !engine_lines_for("hold", "n1").empty(); }));

  EXPECT_THAT(engine_lines_for("hold", "u1"), IsEmpty());
  EXPECT_THAT(engine_lines_for("hold", "u2"), IsEmpty());
  auto s = state();
  for (const QueuedPick& q : s->pick_queue) EXPECT_TRUE(q.pick.pick_id != "u1" && q.pick.pick_id != "u2");
}

// The first start after an update: the queue the previous release kept (its writer named no account beside a
// pick) comes back for the pairing on record and is filled; none of it is let go.
TEST_F(PicksOnceRoad, AnUpdateFillsTheQueueThePreviousReleaseKept) {
  config_.account_id = "acct-1";
  start_worker();
  // The picks wait for their turn, acknowledged and kept on disk, as the worker stops for the update.
  state()->next_fill_at = app().clock.steady_now() + std::chrono::hours(1);
  offer(pick("v1", "Globex"));
  offer(pick("v2", "Initech"));
  ASSERT_TRUE(wait_until([&] { return acks_of("v1") == 1 && acks_of("v2") == 1 && kept_queue_size() == 2; }));
  stop_worker();

  // The file as the previous release wrote it: each pick with its body, no account.
  const fs::path file = temp_.data_dir() / "queued_picks.json";
  Json kept = Json::parse(std::ifstream(file), nullptr, false);
  ASSERT_TRUE(kept.is_array());
  for (Json& entry : kept) {
    ASSERT_EQ(entry.value("account_id", ""), "acct-1");
    entry.erase("account_id");
  }
  std::ofstream(file, std::ios::trunc) << kept.dump();

  start_worker();
  ASSERT_TRUE(wait_until([&] { return !backend_hold_of("v1").empty() && !backend_hold_of("v2").empty(); }));
  EXPECT_FALSE(logs_.contains("let go, not filled"));
  EXPECT_THAT(engine_lines_for("hold", "v1"), SizeIs(1));
  EXPECT_THAT(engine_lines_for("hold", "v2"), SizeIs(1));
  EXPECT_EQ(acks_of("v1"), 1u) << "acknowledged once, before the update";
  EXPECT_EQ(acks_of("v2"), 1u);
}

}  // namespace
}  // namespace sorvin::test
