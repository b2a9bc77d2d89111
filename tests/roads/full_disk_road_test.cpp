// A pick's road while one kept file cannot be written (a full disk): what a step needs on disk comes first,
// so the step waits; and after a stop and a start with space back, each pick is settled exactly once, with
// one body for every use of a key.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <string_view>

#include "common/file_io.hpp"
#include "road_fixture.hpp"

namespace sorvin::test {
namespace full_disk_road {
namespace {

using ::testing::IsEmpty;
using ::testing::SizeIs;

constexpr std::string_view kPick = "f1";

// How far phase one goes before the worker is stopped: until the backend has settled the pick, or until the
// refused file was tried three times (a step that waits tries again on later passes).
enum class Until { settled, refused_thrice };

struct FullDiskCase {
  const char* name;
  const char* file;
  // Which writes of the file fail, from the bytes they would write.
  bool (*refuse)(std::string_view bytes);
  Until until;
  bool parked_by_engine = false;  // the engine asks a question it cannot answer: the pick is parked
  bool submit_waits = false;      // no "submit" may reach the engine while the file cannot be written
  bool fill_waits = false;        // no "hold" may reach the engine while the file cannot be written
};

bool names_pick(std::string_view bytes) {
  return bytes.find("\"f1\"") != std::string_view::npos;
}
bool adding(std::string_view bytes) {
  return names_pick(bytes);
}
bool removing(std::string_view bytes) {
  return !names_pick(bytes);
}
// Only the submit's trace goes in: the receipt that would replace it, and every removal, fail.
bool after_the_trace(std::string_view bytes) {
  return !names_pick(bytes) || bytes.find("submitted_confirmed") != std::string_view::npos;
}

// The park a fill keeps for its engine phase, and every other park of the pick.
bool the_fill_trace(std::string_view bytes) {
  return names_pick(bytes) &&
         bytes.find("the worker stopped before the form was held") != std::string_view::npos;
}
bool a_later_park(std::string_view bytes) {
  return names_pick(bytes) && !the_fill_trace(bytes);
}

const FullDiskCase kCases[] = {
    {"QueueEntryThatCannotLeave", "queued_picks.json", removing, Until::settled},
    {"HoldThatCannotBeKept", "held_picks.json", adding, Until::refused_thrice},
    {"HoldThatCannotLeave", "held_picks.json", removing, Until::settled},
    {"SubmitTraceThatCannotBeKept", "pending_receipts.json", adding, Until::refused_thrice, false, true},
    {"ReceiptThatCannotReplaceItsTrace", "pending_receipts.json", after_the_trace, Until::refused_thrice},
    {"ReceiptThatCannotLeave", "pending_receipts.json", removing, Until::settled},
    {"ParkThatCannotBeKept", "pending_parks.json", a_later_park, Until::settled, true},
    {"ParkThatCannotLeave", "pending_parks.json", removing, Until::settled, true},
    {"FillParkThatCannotBeKept", "pending_parks.json", the_fill_trace, Until::refused_thrice, false, false,
     true},
};

class FullDiskRoad : public RoadTest, public ::testing::WithParamInterface<FullDiskCase> {
 protected:
  void TearDown() override {
    RoadTest::TearDown();
    set_write_fault({});
  }

  // From now on the case's writes of its file fail with ENOSPC, and are counted.
  void fill_the_disk() {
    const FullDiskCase& c = GetParam();
    set_write_fault([this, c](const fs::path& target, std::string_view bytes) {
      if (!full_.load() || target.filename() != c.file || !c.refuse(bytes)) return 0;
      refused_.fetch_add(1);
      return ENOSPC;
    });
    full_.store(true);
  }

  std::size_t settlements() const {
    std::size_t n = 0;
    for (const Json& r : backend_->office->receipts()) n += r.value("pick_id", "") == kPick;
    for (const Json& p : backend_->office->parks()) n += p.value("pick_id", "") == kPick;
    return n;
  }
  // Whether a kept file (a list of {"pick": ...} or, for the holds, an object of them) names the pick.
  bool kept_in(const char* name) const {
    std::ifstream in(temp_.data_dir() / name);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return names_pick(text);
  }
  bool kept_anywhere() const {
    for (const char* name :
         {"queued_picks.json", "held_picks.json", "pending_receipts.json", "pending_parks.json"}) {
      if (kept_in(name)) return true;
    }
    return false;
  }

  std::atomic<bool> full_{false};
  std::atomic<int> refused_{0};
};

TEST_P(FullDiskRoad, EachStepWaitsForWhatItNeedsOnDiskAndThePickIsSettledOnce) {
  const FullDiskCase& c = GetParam();
  if (c.parked_by_engine)
    scenario_["commands"]["hold"] = Json::array({{{"do", "answer"}, {"kind", "parked"}}});
  start_worker();
  fill_the_disk();
  offer(pick(std::string(kPick), "Acme"));

  // The person approves as soon as the form is held.
  if (!c.parked_by_engine && !c.fill_waits) {
    ASSERT_TRUE(wait_until([&] { return !backend_hold_of(kPick).empty(); }));
    decide(kPick, "approved");
  }
  if (c.until == Until::settled) {
    ASSERT_TRUE(wait_until([&] { return settlements() > 0 && refused_.load() > 0; }));
  } else {
    ASSERT_TRUE(wait_until([&] { return refused_.load() >= 3; }));
  }
  if (c.submit_waits) {
    EXPECT_THAT(engine_lines("submit"), IsEmpty()) << "a submit went out without its kept receipt";
  }
  if (c.fill_waits) {
    EXPECT_THAT(engine_lines("hold"), IsEmpty()) << "a fill started without its kept park";
    EXPECT_TRUE(kept_in("queued_picks.json")) << "the waiting pick left the kept queue";
    EXPECT_EQ(logs_.count("waits to be filled: its park cannot be kept on disk"), 1);
  }

  // Stopped with the disk still full, started again with space back.
  stop_worker();
  full_.store(false);
  scenario_ = Json::object();
  start_worker();
  if (c.fill_waits) {
    ASSERT_TRUE(wait_until([&] { return !backend_hold_of(kPick).empty(); }));
    decide(kPick, "approved");
  }
  ASSERT_TRUE(wait_until([&] { return settlements() > 0 && !kept_anywhere(); }));

  EXPECT_EQ(settlements(), 1u) << "settled exactly once";
  EXPECT_THAT(engine_lines_for("hold", kPick), SizeIs(1)) << "filled once";
  const auto submits = engine_lines("submit");
  EXPECT_LE(submits.size(), 1u);
  if (!submits.empty()) {
    EXPECT_THAT(bodies("worker-hold/park"), IsEmpty()) << "a form that may have gone out ends in its receipt";
  }
  // Every key was sent with one body, however often it was sent.
  std::map<std::string, Json> first_body;
  for (const char* path : {"worker-receipt", "worker-hold/park"}) {
    for (const Json& body : bodies(path)) {
      const std::string key = body.value("idempotency_key", "");
      auto [it, fresh] = first_body.emplace(key, body);
      EXPECT_TRUE(fresh || it->second == body)
          << "key " << key << " was sent with another body: " << body.dump();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(KeptFiles, FullDiskRoad, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<FullDiskCase>& info) { return info.param.name; });

}  // namespace
}  // namespace full_disk_road
}  // namespace sorvin::test
