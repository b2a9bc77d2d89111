#include "state/state_changes.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "../worker/worker_fixture.hpp"
#include "state/app_state.hpp"

namespace sorvin {
namespace {

using testing_worker::make_pick;
using testing_worker::make_state;

// Whatever could give an idle loop work moves the generation on; a release that changed nothing of it (a
// reader, a field no idle loop waits for) does not, so readers wake nobody.
TEST(StateChanges, OnlyChangesThatCanBringWorkMoveTheGeneration) {
  struct Case {
    const char* what;
    std::function<void(AppState&)> change;
    bool moves;
  };
  const Case cases[] = {
      {"a reader", [](AppState&) {}, false},
      {"the status line", [](AppState& s) { s.status_line = "Applying"; }, false},
      {"a queued pick",
       [](AppState& s) {
         s.pick_queue.push_back(QueuedPick{make_pick("p1"), {}, false});
       },
       true},
      {"a held form", [](AppState& s) { s.held_picks["p1"] = HeldPick{}; }, true},
      {"a hand-off slot", [](AppState& s) { s.handoff_slots.emplace_back(); }, true},
      {"a hold to close", [](AppState& s) { s.hold_closes.emplace_back(); }, true},
      {"a pairing", [](AppState& s) { s.client.set_device_token(SecretString(std::string_view("t"))); },
       true},
      {"a pause", [](AppState& s) { s.paused = true; }, true},
      {"back online", [](AppState& s) { s.offline = false; }, true},
      {"the shutdown", [](AppState& s) { s.shutting_down = true; }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto state = make_state();
    (void)state->lock();  // the first release records the marks
    std::uint64_t before = 0;
    {
      auto s = state->lock();
      before = s->changes->generation();
      c.change(*s);
    }
    EXPECT_EQ(state->lock()->changes->generation() != before, c.moves);
  }
}

// What the panel shows may differ after any release of a guard that could write, whatever it changed, and
// after a touch; a look through a read guard moves nothing. Only the shown generation's waiters wake for a
// write that brings no work.
TEST(StateChanges, EveryWriteMovesTheShownGenerationAndALookNothing) {
  auto state = make_state();
  (void)state->lock();
  std::shared_ptr<StateChanges> changes = state->lock()->changes;
  const auto marks = [&] { return std::pair{changes->generation(), changes->shown_generation()}; };

  auto before = marks();
  EXPECT_EQ(state->read()->status_line, "");
  EXPECT_EQ(marks(), before) << "a look";

  state->lock()->status_line = "Applying";
  EXPECT_EQ(marks().first, before.first) << "no work in it";
  EXPECT_GT(marks().second, before.second);

  before = marks();
  changes->touch_shown();
  EXPECT_EQ(marks().first, before.first) << "the disk: no loop's work";
  EXPECT_GT(marks().second, before.second);

  before = marks();
  changes->touch();
  EXPECT_GT(marks().first, before.first) << "a show or a hide";
  EXPECT_GT(marks().second, before.second);

  FakeClock clock;
  const std::uint64_t seen = changes->shown_generation();
  std::jthread waiter([&] { EXPECT_TRUE(changes->wait_shown_past(clock, seen, kNoDeadline, {})); });
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  (void)state->read();
  state->lock()->status_line = "Done";
  waiter.join();
}

TEST(StateChanges, AWaitEndsOnAChangeMadeAfterTheLookAndOnStop) {
  auto state = make_state();
  FakeClock clock;
  std::uint64_t seen = 0;
  std::shared_ptr<StateChanges> changes;
  {
    auto s = state->lock();
    changes = s->changes;
    seen = changes->generation();
  }
  // The change comes before anyone waits: the wait still ends at once.
  state->lock()->paused = true;
  EXPECT_TRUE(changes->wait_past(clock, seen, kNoDeadline, {}));

  std::stop_source stop;
  const std::uint64_t now_seen = changes->generation();
  std::jthread waiter(
      [&] { EXPECT_FALSE(changes->wait_past(clock, now_seen, kNoDeadline, stop.get_token())); });
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  stop.request_stop();
  waiter.join();
}

}  // namespace
}  // namespace sorvin
