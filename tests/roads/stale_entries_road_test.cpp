// A start over kept files that a full disk left behind: an entry whose pick another kept file settles (its
// receipt or park) is dropped, never acted on, so the pick is settled once and never filled again.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "api/client.hpp"
#include "api/holds.hpp"
#include "road_fixture.hpp"
#include "worker/fill_run.hpp"

namespace sorvin::test {
namespace stale_entries_road {
namespace {

using ::testing::SizeIs;

// Which of the two records the first run leaves behind. It picks how that run is staged and which
// backend list must end up with the pick.
enum class SettledBy { receipt, park };

struct StaleCase {
  const char* name;
  SettledBy settled_by;
  const char* stale_in;  // the kept file given a stale entry of the pick
};

// Either settling record is paired with each of the other three files, so receipt against park is
// tried both ways round.
const StaleCase kCases[] = {
    {"QueueEntryOfAPickWithAKeptReceipt", SettledBy::receipt, "queued_picks.json"},
    {"HoldOfAPickWithAKeptReceipt", SettledBy::receipt, "held_picks.json"},
    {"FillParkOfAPickWithAKeptReceipt", SettledBy::receipt, "pending_parks.json"},
    {"QueueEntryOfAPickWithAKeptPark", SettledBy::park, "queued_picks.json"},
    {"HoldOfAPickWithAKeptPark", SettledBy::park, "held_picks.json"},
    {"ReceiptOfAPickWithAKeptPark", SettledBy::park, "pending_receipts.json"},
};

class StaleEntriesRoad : public RoadTest, public ::testing::WithParamInterface<StaleCase> {
 protected:
  // d1 is parked by the engine's question, and every send of its park fails: the park stays kept.
  void park_with_park_kept() {
    // With an hour between retries, the failed park is not sent afresh while this run is being
    // stopped.
    timings_.pending_receipt_retry = std::chrono::hours(1);
    scenario_["commands"]["hold"] = Json::array({{{"do", "answer"}, {"kind", "parked"}}});
    fake_->script("POST", endpoint("worker-hold/park"), fake::Reply::close_connection(), -1);
    start_worker();
    offer(pick("d1", "Initrode"));
    // One send makes kMaxAttempts attempts, and the park must still be on disk after them. EXPECT
    // lets the helper reach stop_worker on failure; the test body checks HasFailure.
    EXPECT_TRUE(wait_until([&] { return bodies_for("worker-hold/park", "d1").size() >= kMaxAttempts; }));
    EXPECT_TRUE(wait_until([&] { return kept_parks_on_disk().size() == 1; }));
    stop_worker();
    scenario_ = Json::object();
  }

  // Counts what the backend took in for d1, not what was sent: bodies_for also sees attempts whose
  // connection was closed. Every path other than "worker-receipt" counts parks.
  std::size_t filed(std::string_view path) const {
    std::size_t n = 0;
    const auto taken = path == "worker-receipt" ? backend_->office->receipts() : backend_->office->parks();
    for (const Json& b : taken) n += b.value("pick_id", "") == "d1";
    return n;
  }
  // Searches the raw text of the four kept files. The quotes keep a longer id such as "d10" from
  // matching, and a file that does not exist reads as empty.
  bool kept_anywhere() const {
    for (const char* name :
         {"queued_picks.json", "held_picks.json", "pending_receipts.json", "pending_parks.json"}) {
      std::ifstream in(temp_.data_dir() / name);
      const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (text.find("\"d1\"") != std::string::npos) return true;
    }
    return false;
  }
  // Replaces the whole file. The temporary stream closes at the end of the statement, so the
  // content is out before the worker starts.
  void write(const char* name, const Json& value) {
    std::ofstream(temp_.data_dir() / name, std::ios::binary | std::ios::trunc) << value.dump();
  }
};

TEST_P(StaleEntriesRoad, AnEntryOfASettledPickIsDroppedAtStart) {
  const StaleCase& c = GetParam();
  if (c.settled_by == SettledBy::receipt) {
    submit_with_receipt_kept();
  } else {
    park_with_park_kept();
  }
  ASSERT_FALSE(HasFailure());
  // The stale entry reuses the pick as the worker itself stored it, so only the surrounding record
  // is made up.
  const Json settling =
      c.settled_by == SettledBy::receipt ? pending_receipts_on_disk().at(0) : kept_parks_on_disk().at(0);
  const Json stored_pick = settling.at("pick");
  const std::string stale(c.stale_in);
  if (stale == "queued_picks.json") {
    write(c.stale_in, Json::array({{{"pick", stored_pick}, {"body", {{"acked", true}}}}}));
  } else if (stale == "held_picks.json") {
    // This file is an object keyed by hold id; the other three are arrays of entries.
    write(c.stale_in, {{"hold-stale", {{"pick", stored_pick}}}});
  } else if (stale == "pending_parks.json") {
    ParkInfo info;
    info.park_reason = "engine_error";
    info.blocked_reason = std::string(kWorkerStoppedBeforeHeld);
    const Json body =
        park_request_json(ParkRequest{"d1", "engine_error", info, std::nullopt}, "key-stale-park");
    write(c.stale_in, Json::array({{{"pick", stored_pick}, {"body", body}}}));
  } else {
    // The made-up receipt has its own key, so sending it would add a second filing beside the
    // park.
    Json receipt = {{"pick_id", "d1"},
                    {"hold_id", nullptr},
                    {"outcome", "submitted_unknown"},
                    {"idempotency_key", "key-stale-receipt"},
                    {"submitted_at", "2026-01-01T00:00:00Z"}};
    write(c.stale_in, Json::array({{{"pick", stored_pick}, {"body", receipt}}}));
  }

  fake_->clear_scripts();
  timings_.pending_receipt_retry = std::chrono::milliseconds(50);
  start_worker();
  const std::string settled_at = c.settled_by == SettledBy::receipt ? "worker-receipt" : "worker-hold/park";
  // The backend can record the body before the worker clears its file, so both are waited for.
  ASSERT_TRUE(wait_until([&] { return filed(settled_at) > 0 && !kept_anywhere(); }));

  // A stale receipt sent beside the kept park would make this 0 + 1 into 1 + 1.
  EXPECT_EQ(filed("worker-receipt") + filed("worker-hold/park"), 1u) << "settled once, by what settled it";
  EXPECT_EQ(filed(settled_at), 1u);
  EXPECT_THAT(engine_lines_for("hold", "d1"), SizeIs(1)) << "never filled again";
  // The receipt cases submitted once in the first run, the park cases not at all.
  EXPECT_LE(engine_lines("submit").size(), 1u);
}

// GoogleTest needs these names to be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(KeptFiles, StaleEntriesRoad, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<StaleCase>& info) { return info.param.name; });

}  // namespace
}  // namespace stale_entries_road
}  // namespace sorvin::test
