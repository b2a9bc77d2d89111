// The worker restarted over a damaged kept file: one damaged entry costs no other, so a pick whose kept
// receipt survives is never filled or submitted again.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "api/client.hpp"
#include "road_fixture.hpp"

namespace sorvin::test {
namespace damaged_files_road {
namespace {

using ::testing::SizeIs;

using DamagedFilesRoad = RoadTest;

TEST_F(DamagedFilesRoad, ARestartOverADamagedReceiptFileSubmitsEachPickOnce) {
  const Json p1 = submit_with_receipt_kept();
  ASSERT_FALSE(HasFailure());

  // A second kept receipt, for another pick, with one byte that is not UTF-8 in it.
  const fs::path file = temp_.data_dir() / "pending_receipts.json";
  Json kept = pending_receipts_on_disk();
  ASSERT_THAT(kept, SizeIs(1));
  Json other = kept[0];
  other["pick"]["pick_id"] = "dX";
  other["body"]["pick_id"] = "dX";
  other["body"]["idempotency_key"] = "key-of-dX";
  std::string damaged = other.dump();
  damaged.replace(damaged.find("Initrode"), 8, "Init\xffrode");
  std::ofstream(file, std::ios::binary | std::ios::trunc) << "[" + kept[0].dump() + "," + damaged + "]";

  // The backend never heard of d1's submit: it offers d1 again, with a new pick.
  offer(p1);
  Json p2 = pick("d2", "Initech");
  p2["auto_mode"] = true;
  offer(p2);
  timings_.pending_receipt_retry = 50ms;
  start_worker();
  ASSERT_TRUE(wait_until([&] { return engine_lines("submit").size() >= 2; }));
  fake_->clear_scripts();
  ASSERT_TRUE(wait_until(
      [&] { return backend_->office->receipts().size() >= 2 && pending_receipts_on_disk().empty(); }));

  EXPECT_THAT(engine_lines_for("hold", "d1"), SizeIs(1)) << "d1 is filled once";
  EXPECT_THAT(engine_lines("submit"), SizeIs(2)) << "one submit per pick";
  std::size_t filed_d1 = 0;
  for (const Json& r : backend_->office->receipts()) filed_d1 += r.value("pick_id", "") == "d1";
  EXPECT_EQ(filed_d1, 1u);
  EXPECT_TRUE(logs_.contains("(key key-of-dX, pick dX) could not be read as kept receipts"));
  EXPECT_FALSE(logs_.contains("could not be read as kept receipts; moved it aside"));
  // The damaged entry's bytes are kept beside the file.
  bool kept_aside = false;
  for (const auto& e : fs::directory_iterator(temp_.data_dir())) {
    if (!e.path().filename().string().starts_with("pending_receipts.json.bad-entries-")) continue;
    std::ifstream in(e.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    kept_aside = bytes == damaged + "\n";
  }
  EXPECT_TRUE(kept_aside);
}

// The receipt's own entry is damaged by one byte in its body while its pick still reads: the pick stays sent,
// so offered again after the restart it is neither filled nor submitted again.
TEST_F(DamagedFilesRoad, ADamagedReceiptWhosePickReadsKeepsItsPickSent) {
  const Json p1 = submit_with_receipt_kept();
  ASSERT_FALSE(HasFailure());

  const fs::path file = temp_.data_dir() / "pending_receipts.json";
  Json kept = pending_receipts_on_disk();
  ASSERT_THAT(kept, SizeIs(1));
  kept[0]["body"]["note"] = "caf-X";
  std::string damaged = kept[0].dump();
  damaged[damaged.find("caf-X") + 4] = '\xff';
  std::ofstream(file, std::ios::binary | std::ios::trunc) << "[" + damaged + "]";

  // The backend never heard of d1's submit: it offers d1 again, beside a new pick.
  offer(p1);
  Json p2 = pick("d2", "Initech");
  p2["auto_mode"] = true;
  offer(p2);
  start_worker();
  ASSERT_TRUE(wait_until([&] { return engine_lines("submit").size() >= 2; }));
  EXPECT_TRUE(logs_.contains("pick d1) could not be read as kept receipts"));
  // Once more after another restart: the damaged entry is gone from the kept file by now.
  stop_worker();
  offer(p1);
  start_worker();
  Json p3 = pick("d3", "Globex");
  p3["auto_mode"] = true;
  offer(p3);
  ASSERT_TRUE(wait_until([&] { return engine_lines("submit").size() >= 3; }));
  stop_worker();

  EXPECT_THAT(engine_lines_for("hold", "d1"), SizeIs(1)) << "d1 is filled once";
  EXPECT_THAT(engine_lines("submit"), SizeIs(3)) << "one submit per pick";
}

}  // namespace
}  // namespace damaged_files_road
}  // namespace sorvin::test
