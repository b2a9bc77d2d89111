// The engine slot pool: the slot rule as a table, then claims, loans, kills, prewarming and the shutdown
// drain against the stand-in engine.
#include "sidecar/pool.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/json.hpp"
#include "crashlog/crash_marker.hpp"
#include "sidecar/engine_groups.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/temp_data_dir.hpp"

namespace sorvin {
namespace pool_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::eventually;
using test::process_gone;

// --- the slot rule, without engines ---

struct SlotState {
  bool pick = false;
  bool on_loan = false;
};

// Builds a pool in the given state without starting an engine: picks and loans are written
// straight into the slots.
SidecarPool pool_of(const std::vector<SlotState>& states) {
  SidecarPool pool =
      build_sidecar_pool("", "", "", states.size(), std::make_shared<std::atomic<bool>>(false));
  for (std::size_t i = 0; i < states.size(); ++i) {
    if (states[i].pick) pool.slots[i].pick = "pick-" + std::to_string(i);
    pool.slots[i].in_use = states[i].on_loan;
  }
  // The loop set the fields directly, so the shared flag has to be worked out again before a test
  // reads it.
  refresh_free_slot(pool);
  return pool;
}

TEST(SlotRule, ChooseSlotTable) {
  const SlotState free{}, picked{true, false}, loaned{false, true};
  // The slot expected for an ordinary claim and for a hand-off, given the same slots; nullopt
  // means that the claim finds none.
  struct Case {
    const char* name;
    std::vector<SlotState> slots;
    std::optional<unsigned> ordinary;
    std::optional<unsigned> handoff;
  };
  // With {picked, free, free} an ordinary claim gets 1, the lowest free slot, and a hand-off gets
  // 2, the last. With {picked, free, picked} the last is taken, so the hand-off falls back to 1. A
  // single slot has nothing to reserve and answers 0 to both.
  const Case cases[] = {
      {"one slot serves both", {free}, 0u, 0u},
      {"one busy slot", {picked}, std::nullopt, std::nullopt},
      {"two: last kept for hand-offs", {free, free}, 0u, 1u},
      {"two: ordinary never takes the last", {picked, free}, std::nullopt, 1u},
      {"two: hand-off falls back", {free, picked}, 0u, 0u},
      {"three: lowest ordinary", {picked, free, free}, 1u, 2u},
      {"three: ordinary full", {picked, picked, free}, std::nullopt, 2u},
      {"three: hand-off falls back to lowest", {picked, free, picked}, 1u, 1u},
      {"on loan without a pick is not free", {loaned, free, free}, 1u, 2u},
      {"all taken", {loaned, picked, loaned}, std::nullopt, std::nullopt},
      {"no slots", {}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SidecarPool pool = pool_of(c.slots);
    EXPECT_EQ(choose_slot(pool, false), c.ordinary) << c.name;
    EXPECT_EQ(choose_slot(pool, true), c.handoff) << c.name;
  }
}

TEST(SlotRule, BuildingAPool) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  SidecarPool one = build_sidecar_pool("py", "ad", "eng", 1, flag);
  EXPECT_EQ(one.slots.size(), 1u);
  EXPECT_FALSE(one.reserve_last);
  EXPECT_TRUE(flag->load());
  EXPECT_EQ(one.free_slot, flag) << "the pool takes the shared flag over";

  // With no slots nothing can be free, so the flag that the first pool set to true goes back to
  // false.
  SidecarPool none = build_sidecar_pool("", "", "", 0, flag);
  EXPECT_FALSE(flag->load());

  SidecarPool many = build_sidecar_pool("", "", "", 40, flag);
  EXPECT_EQ(many.slots.size(), kMaxEngineSlots);
  EXPECT_TRUE(many.reserve_last);
  EXPECT_NE(many.generation, one.generation);

  // One slot more than the holds, at least 2 and at most 6: 0 gives 2, 2 gives 3, 5 gives 6 and 6
  // stays at 6. For the largest value holds + 1 would wrap to 0, so the limit must apply before
  // the sum.
  const std::pair<std::uint64_t, std::size_t> counts[] = {
      {0, 2}, {1, 2}, {2, 3}, {5, 6}, {6, 6}, {std::numeric_limits<std::uint64_t>::max(), 6}};
  for (auto [holds, slots] : counts) EXPECT_EQ(engine_slot_count(holds), slots) << holds;
}

TEST(SlotRule, FreeSlotFollowsPicksAndLoans) {
  SidecarPool pool = pool_of({{}, {}, {}});
  set_slot_pick(pool, 0, "a");
  set_slot_pick(pool, 1, "b");
  EXPECT_TRUE(pool.free_slot->load()) << "the reserved slot still counts";
  set_slot_pick(pool, 2, "c");
  EXPECT_FALSE(pool.free_slot->load());
  set_slot_pick(pool, 7, "beyond");  // only refreshes
  EXPECT_FALSE(pool.free_slot->load());
  // kill_slot returns whether it wrote a crash marker, not whether the slot was freed: here it
  // returns false, and yet the pick is gone and the flag rises.
  EXPECT_FALSE(kill_slot(pool, 1));  // an empty slot: no marker, the pick goes
  EXPECT_FALSE(pool.slots[1].pick);
  EXPECT_TRUE(pool.free_slot->load());
}

// --- with engines ---

class PoolTest : public ::testing::Test {
 protected:
  // These times are real, because the pool runs on real_clock(). The 600 ms deadline is also a
  // bound in the drain tests: with a stubborn engine the drain must last at least that long, and
  // with no engine it must end sooner.
  PoolTest() {
    timings.engine_ready_wait = 20s;  // safety net only
    timings.shutdown_pool_lock_wait = 200ms;
    timings.shutdown_engines_deadline = 600ms;
    timings.shutdown_kill_wait = 2s;
    timings.engine_shutdown_write = 1s;
  }

  // Pools made here share the fixture's free_slot, so the flag follows the pool refreshed last.
  // The engines find their scenario through one file, which each call overwrites.
  SidecarPoolHandle make_pool(std::size_t slots, const Json& scenario = Json::object()) {
    std::ofstream(root / "scenario.json") << dump_json(scenario);
    EngineLocations loc;
    loc.env = {"PATH=/usr/bin:/bin", "STANDIN_ENGINE_SCENARIO=" + (root / "scenario.json").string()};
    loc.data_dir = temp.data_dir();
    return make_shared_pool(build_sidecar_pool(STANDIN_ENGINE, (root / "adapter.py").string(),
                                               (root / "engine").string(), slots, free_slot),
                            sidecar_starter(std::move(loc), real_clock(), timings));
  }

  // Takes the pool lock itself, so call it outside a PoolGuard on the same pool. It gives -1 for a
  // slot with no engine in it.
  static pid_t slot_pid(SharedSidecarPool& shared, unsigned i) {
    PoolGuard lock(shared.mutex);
    auto& s = shared.pool.slots.at(i).sidecar;
    return s ? s->pid() : -1;
  }

  static SidecarSlot& slot(SharedSidecarPool& shared, unsigned i) { return shared.pool.slots.at(i); }

  // Makes a loaned engine exit, leaving stderr lines behind.
  static void make_it_die(Sidecar& engine) {
    [[maybe_unused]] auto r = engine_request(engine, real_clock(), EngineCommand::named("quit"), 5s);
    ASSERT_TRUE(eventually([&] { return engine.try_wait().has_value(); }));
    // Stderr is waited for apart from the exit, so that both lines are in the tail before a marker
    // is made from it. A failed ASSERT here leaves this helper, not the calling test.
    ASSERT_TRUE(eventually([&] { return engine.stderr_tail().size() == 2; }));
  }

  static Json dying_scenario() {
    return Json{
        {"commands",
         {{"quit", Json::array({Json::array({{{"do", "stderr"}, {"lines", 2}, {"text", "trace line {n}"}},
                                             {{"do", "sleep"}, {"ms", 50}},
                                             {{"do", "exit"}, {"code", 3}}})})}}}};
  }

  test::TempDataDir temp;
  fs::path root = temp.path();
  FreeSlotFlag free_slot = std::make_shared<std::atomic<bool>>(false);
  Timings timings;
};

TEST_F(PoolTest, ClaimStartsTheEngineAndRecordsThePick) {
  auto pool = make_pool(3);
  auto first = claim_slot(*pool, "p1", false);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->index, 0u);
  EXPECT_FALSE(first->crash_marker_written);
  EXPECT_GT(slot_pid(*pool, 0), 0);
  EXPECT_EQ(slot(*pool, 0).pick, "p1");

  ASSERT_TRUE(claim_slot(*pool, "p2", false));
  EXPECT_TRUE(free_slot->load()) << "the hand-off slot is still free";
  // Slots 0 and 1 are taken and slot 2 is reserved, so an ordinary claim fails although the flag,
  // which counts the reserved slot, is still true.
  auto none = claim_slot(*pool, "p3", false);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, ClaimError::Kind::NoFreeSlot);

  auto handoff = claim_slot(*pool, "h1", true);
  ASSERT_TRUE(handoff);
  EXPECT_EQ(handoff->index, 2u);
  EXPECT_FALSE(free_slot->load());

  // A freed slot keeps its engine warm for the next claim.
  pid_t warm = slot_pid(*pool, 0);
  clear_slot_pick(*pool, 0);
  EXPECT_TRUE(free_slot->load());
  auto again = claim_slot(*pool, "p4", false);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->index, 0u);
  EXPECT_EQ(slot_pid(*pool, 0), warm);
}

TEST_F(PoolTest, AnEngineThatCannotStartIsNotReportedAsNoFreeSlot) {
  test::LogCapture logs;
  auto pool = make_pool(2, Json{{"start", Json::array({{{"do", "exit"}, {"code", 1}}})}});
  auto claim = claim_slot(*pool, "p1", false);
  ASSERT_FALSE(claim);
  EXPECT_EQ(claim.error().kind, ClaimError::Kind::StartFailed);
  EXPECT_EQ(claim.error().message, "the engine sidecar exited during start-up");
  EXPECT_TRUE(logs.contains("could not start sidecar slot 0: the engine sidecar exited during start-up"));
  EXPECT_EQ(slot_pid(*pool, 0), -1);
  EXPECT_FALSE(slot(*pool, 0).pick);
  EXPECT_TRUE(free_slot->load());

  // The first pool of the program has no interpreter path at all.
  auto empty = make_shared_pool(build_sidecar_pool("", "", "", 2, free_slot), pool->start_engine);
  auto c2 = claim_slot(*empty, "p1", false);
  ASSERT_FALSE(c2);
  EXPECT_EQ(c2.error().kind, ClaimError::Kind::StartFailed);
  EXPECT_NE(c2.error().message.find("could not start the engine sidecar with"), std::string::npos);
}

TEST_F(PoolTest, ClaimNeverHandsOutADeadEngine) {
  struct Case {
    const char* name;
    Json scenario;
    bool process_ends;  // by itself, before the claim
  };
  const Case cases[] = {
      {"exited", dying_scenario(), true},
      {"output_closed",
       Json{{"commands",
             {{"quit", Json::array({Json::array({{{"do", "stderr"}, {"lines", 2}, {"text", "trace line {n}"}},
                                                 {{"do", "close_stdout"}},
                                                 {{"do", "hang"}}})})}}}},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDataDir data;  // a crash marker of its own
    auto pool = make_pool(2, c.scenario);
    ASSERT_TRUE(claim_slot(*pool, "p1", false));
    pid_t dead_pid = -1;
    {
      auto loan = loan_sidecar(pool, 0);
      ASSERT_TRUE(loan);
      dead_pid = (*loan)->pid();
      if (c.process_ends) {
        make_it_die(loan->sidecar());
      } else {
        // This engine closes its output but goes on running, so the request ends with the exited
        // error while try_wait still finds no exit. A check of the process alone would take it for
        // a working engine.
        auto r = engine_request(loan->sidecar(), real_clock(), EngineCommand::named("quit"), 20s);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, kExitedMidJob);
        ASSERT_TRUE(eventually([&] { return (*loan)->stderr_tail().size() == 2; }));
        EXPECT_FALSE((*loan)->try_wait()) << "the process still runs";
      }
      give_back(std::move(*loan));
    }
    // With two slots an ordinary claim can get slot 0 alone; the pick must go first, or the claim
    // below would find no free slot.
    clear_slot_pick(*pool, 0);

    auto claim = claim_slot(*pool, "p2", false);
    ASSERT_TRUE(claim);
    EXPECT_TRUE(claim->crash_marker_written);
    EXPECT_NE(slot_pid(*pool, 0), dead_pid);
    // Signal 0 sends nothing and just tests whether the process id exists. A dead but unreaped
    // child still has one, so a failure here means that it was reaped too.
    EXPECT_TRUE(eventually([&] { return ::kill(dead_pid, 0) != 0; }))
        << "the old engine was killed and reaped";
    auto loan = loan_sidecar(pool, 0);
    ASSERT_TRUE(loan);
    EXPECT_FALSE((*loan)->try_wait()) << "the new engine runs";
    auto marker = read_crash_marker();
    ASSERT_TRUE(marker);
    EXPECT_EQ(marker->message, "sidecar slot 0 died or stopped responding");
    EXPECT_EQ(marker->sidecar_stderr_tail, (std::vector<std::string>{"trace line 1", "trace line 2"}));
  }
}

TEST_F(PoolTest, TwoThreadsLoaningOneSlot) {
  auto pool = make_pool(1);
  ASSERT_TRUE(claim_slot(*pool, "p1", false));
  auto first = loan_sidecar(pool, 0);
  ASSERT_TRUE(first);
  const pid_t pid = (*first)->pid();
  EXPECT_FALSE(loan_sidecar(pool, 5)) << "beyond the pool: nothing at once";

  std::atomic<bool> got{false};
  auto second = std::async(std::launch::async, [&] {
    auto loan = loan_sidecar(pool, 0);
    got = true;
    return loan ? loan->sidecar().pid() : -1;
  });
  std::this_thread::sleep_for(150ms);
  EXPECT_FALSE(got.load()) << "the second loan waits for the first";
  {
    // The wait does not hold the pool lock.
    PoolGuard lock(pool->mutex, std::try_to_lock);
    EXPECT_TRUE(lock.owns_lock());
  }
  give_back(std::move(*first));
  EXPECT_EQ(second.get(), pid);
}

TEST_F(PoolTest, AWaitingLoanCanBeCancelled) {
  auto pool = make_pool(1);
  ASSERT_TRUE(claim_slot(*pool, "p1", false));
  auto first = loan_sidecar(pool, 0);
  ASSERT_TRUE(first);
  std::stop_source stop;
  // The first loan stays alive throughout, so no returned engine can end this wait; the stop
  // request has to.
  auto second =
      std::async(std::launch::async, [&] { return loan_sidecar(pool, 0, stop.get_token()).has_value(); });
  std::this_thread::sleep_for(50ms);
  stop.request_stop();
  EXPECT_FALSE(second.get());
}

TEST_F(PoolTest, ALoanDroppedByAnExceptionReturnsItsEngine) {
  auto pool = make_pool(1);
  ASSERT_TRUE(claim_slot(*pool, "p1", false));
  pid_t pid = -1;
  try {
    auto loan = loan_sidecar(pool, 0);
    ASSERT_TRUE(loan);
    pid = (*loan)->pid();
    EXPECT_TRUE(slot(*pool, 0).in_use);
    // Leaving the block destroys the loan during unwinding, with no give_back call; the checks
    // after the catch show what the destructor alone restores.
    throw std::runtime_error("the job failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(slot(*pool, 0).in_use);
  EXPECT_EQ(slot_pid(*pool, 0), pid);
  EXPECT_EQ(slot(*pool, 0).pick, "p1") << "the pick is the claimer's to clear";
  auto again = loan_sidecar(pool, 0);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->pid(), pid);
}

TEST_F(PoolTest, ALoanDroppedWhileThePoolIsBusyComesBackLater) {
  auto pool = make_pool(1);
  ASSERT_TRUE(claim_slot(*pool, "p1", false));
  auto loan = loan_sidecar(pool, 0);
  ASSERT_TRUE(loan);
  const pid_t pid = (*loan)->pid();
  {
    PoolGuard held(pool->mutex);
    auto t0 = std::chrono::steady_clock::now();
    loan.reset();  // must not wait for the lock
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    // The pool is read directly since this thread holds the lock. The slot still counts as on loan
    // because the engine cannot be put back until the lock is free.
    EXPECT_TRUE(pool->pool.slots[0].in_use);
  }
  // The lock was released at the brace above, and the engine is put back some time after that, so
  // the test polls under the lock. Both conditions matter: no longer on loan, and an engine
  // present.
  EXPECT_TRUE(eventually([&] {
    PoolGuard lock(pool->mutex);
    return !pool->pool.slots[0].in_use && pool->pool.slots[0].sidecar;
  }));
  EXPECT_EQ(slot_pid(*pool, 0), pid);
  EXPECT_FALSE(process_gone(pid));
}

TEST_F(PoolTest, KillSlot) {
  test::LogCapture logs;
  // The scenario concerns quit alone; engines that are not sent quit keep running, so one pool
  // covers live, dead and loaned slots.
  auto pool = make_pool(3, dying_scenario());
  for (const char* p : {"p0", "p1"}) ASSERT_TRUE(claim_slot(*pool, p, false));
  ASSERT_TRUE(claim_slot(*pool, "h", true));

  // A live idle engine: ended, no marker.
  const pid_t live = slot_pid(*pool, 0);
  {
    // kill_slot is given the pool without its mutex, so the caller has to hold the lock around it.
    PoolGuard lock(pool->mutex);
    EXPECT_FALSE(kill_slot(pool->pool, 0));
    EXPECT_FALSE(pool->pool.slots[0].sidecar);
    EXPECT_FALSE(pool->pool.slots[0].pick);
  }
  EXPECT_TRUE(eventually([&] { return process_gone(live); }));
  EXPECT_FALSE(read_crash_marker());
  EXPECT_TRUE(logs.contains("sidecar slot 0 was killed and will be respawned"));

  // An engine that died: a marker with its stderr tail.
  {
    auto loan = loan_sidecar(pool, 1);
    ASSERT_TRUE(loan);
    make_it_die(loan->sidecar());
    // Giving back a dead engine puts it in the slot; kill_slot then finds it ended and writes the
    // marker.
    give_back(std::move(*loan));
  }
  {
    PoolGuard lock(pool->mutex);
    EXPECT_TRUE(kill_slot(pool->pool, 1));
  }
  auto marker = read_crash_marker();
  ASSERT_TRUE(marker);
  EXPECT_EQ(marker->kind, "sidecar");
  EXPECT_EQ(marker->message, "sidecar slot 1 died or stopped responding");
  EXPECT_TRUE(marker->backtrace.empty());
  EXPECT_EQ(marker->sidecar_stderr_tail, (std::vector<std::string>{"trace line 1", "trace line 2"}));
  // Cleared so that the last marker check of this test speaks for the loaned slot alone.
  clear_crash_marker();

  // On loan: no marker, the pick goes now, the engine at its give-back.
  auto loan = loan_sidecar(pool, 2);
  ASSERT_TRUE(loan);
  const pid_t loaned = (*loan)->pid();
  {
    PoolGuard lock(pool->mutex);
    EXPECT_FALSE(kill_slot(pool->pool, 2));
    EXPECT_FALSE(pool->pool.slots[2].pick);
    // The engine is with the borrower, so the slot is just marked for now; giving the loan back
    // ends the engine and resets the mark.
    EXPECT_TRUE(pool->pool.slots[2].killed_while_in_use);
    EXPECT_FALSE(kill_slot(pool->pool, 9)) << "beyond the pool";
  }
  EXPECT_FALSE(process_gone(loaned));
  give_back(std::move(*loan));
  EXPECT_TRUE(eventually([&] { return process_gone(loaned); }));
  EXPECT_TRUE(logs.contains("sidecar slot 2 was killed while in use; it will be respawned"));
  EXPECT_EQ(slot_pid(*pool, 2), -1);
  EXPECT_FALSE(slot(*pool, 2).in_use);
  EXPECT_FALSE(slot(*pool, 2).killed_while_in_use);
  EXPECT_FALSE(read_crash_marker());
  EXPECT_TRUE(free_slot->load());
}

TEST_F(PoolTest, ALoanFromAReplacedPoolEndsItsEngine) {
  auto pool = make_pool(2);
  ASSERT_TRUE(claim_slot(*pool, "p1", false));
  auto loan = loan_sidecar(pool, 0);
  ASSERT_TRUE(loan);
  const pid_t old = (*loan)->pid();
  {
    PoolGuard lock(pool->mutex);
    // The new pool also has a slot 0, and that slot goes on loan below, so a slot number alone
    // does not tell the old loan from the new one.
    replace_pool(*pool, build_sidecar_pool(STANDIN_ENGINE, "a", "e", 2, free_slot));
  }
  ASSERT_TRUE(claim_slot(*pool, "p2", false));
  auto current = loan_sidecar(pool, 0);
  ASSERT_TRUE(current);
  const pid_t fresh = (*current)->pid();

  give_back(std::move(*loan));
  EXPECT_TRUE(eventually([&] { return process_gone(old); }));
  {
    PoolGuard lock(pool->mutex);
    EXPECT_TRUE(pool->pool.slots[0].in_use) << "the new pool's loan is untouched";
  }
  give_back(std::move(*current));
  EXPECT_EQ(slot_pid(*pool, 0), fresh);
}

TEST_F(PoolTest, Prewarm) {
  auto pool = make_pool(2);
  // Both slots are free, and the one a hand-off would take, slot 1, is warmed. No pick is set, so
  // the slot stays open to claims.
  prewarm_slot(pool);
  const pid_t warm = slot_pid(*pool, 1);
  EXPECT_GT(warm, 0) << "the hand-off slot gets its engine";
  EXPECT_FALSE(slot(*pool, 1).pick);
  EXPECT_EQ(slot_pid(*pool, 0), -1);

  prewarm_slot(pool);  // the chosen slot already has one
  EXPECT_EQ(slot_pid(*pool, 1), warm);
  EXPECT_EQ(slot_pid(*pool, 0), -1);

  ASSERT_TRUE(claim_slot(*pool, "p", false));
  ASSERT_TRUE(claim_slot(*pool, "h", true));
  pid_t p0 = slot_pid(*pool, 0);
  prewarm_slot(pool);  // every slot busy
  EXPECT_EQ(slot_pid(*pool, 0), p0);
  EXPECT_EQ(slot_pid(*pool, 1), warm);

  test::LogCapture logs;
  auto broken = make_shared_pool(build_sidecar_pool("", "", "", 1, free_slot), pool->start_engine);
  prewarm_slot(broken);
  EXPECT_TRUE(logs.contains("could not prewarm sidecar slot 0: could not start the engine sidecar with"));
}

TEST_F(PoolTest, DrainEndsIdleStubbornAndLoanedEngines) {
  test::LogCapture logs;
  // The engine of slot 1 ignores both the shutdown line and the end of its input.
  Json stubborn = {{"on_shutdown", "ignore"}, {"on_eof", "ignore"}};
  auto pool = make_pool(4, Json{{"ports", {{"9434", stubborn}}}});
  for (const char* p : {"p0", "p1", "p2"}) ASSERT_TRUE(claim_slot(*pool, p, false));
  ASSERT_TRUE(claim_slot(*pool, "h", true));
  // Read now because the drain empties the slots, and the ids are needed afterwards to check each
  // process.
  std::vector<pid_t> pids;
  for (unsigned i = 0; i < 4; ++i) pids.push_back(slot_pid(*pool, i));
  // Slot 3 is on loan when the drain starts, so its engine has to be ended while somebody else
  // holds it.
  auto loan = loan_sidecar(pool, 3);
  ASSERT_TRUE(loan);

  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(drain_for_shutdown(*pool, real_clock(), timings), DrainOutcome::Drained);
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, timings.shutdown_engines_deadline) << "the stubborn engine was waited for";
  EXPECT_LT(took, 5s);

  // Exactly one line: the idle engines left in time, and the loaned one is not reported this way.
  EXPECT_EQ(logs.count("a sidecar did not exit by the shutdown deadline; killing it"), 1);
  // The loaned engine is checked here too, before it is given back: its process is gone while the
  // loan object still exists.
  for (pid_t pid : pids) EXPECT_TRUE(eventually([&] { return process_gone(pid); })) << pid;
  {
    PoolGuard lock(pool->mutex);
    for (auto& s : pool->pool.slots) {
      EXPECT_FALSE(s.sidecar);
      EXPECT_FALSE(s.pick);
    }
    EXPECT_TRUE(pool->pool.slots[3].killed_while_in_use);
  }
  EXPECT_TRUE(free_slot->load()) << "every pick was cleared";
  give_back(std::move(*loan));  // ends what is left of it
  EXPECT_EQ(live_engine_groups(), 0u);
}

TEST_F(PoolTest, DrainWithNoEnginesIsQuickAndABusyPoolIsReported) {
  auto pool = make_pool(2);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(drain_for_shutdown(*pool, real_clock(), timings), DrainOutcome::Drained);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, timings.shutdown_engines_deadline);

  ASSERT_TRUE(claim_slot(*pool, "p", false));
  const pid_t pid = slot_pid(*pool, 0);
  // Held to the end of the test, so the drain gives up after the 200 ms lock wait and reports
  // PoolBusy. It runs on a second thread because this one owns the lock. The process id was read
  // above, before the lock, since slot_pid takes it too.
  PoolGuard held(pool->mutex);
  std::thread other(
      [&] { EXPECT_EQ(drain_for_shutdown(*pool, real_clock(), timings), DrainOutcome::PoolBusy); });
  other.join();
  // Nothing is told to stop through the pool, but no engine group outlives the worker either.
  EXPECT_TRUE(eventually([&] { return process_gone(pid); }));
}

}  // namespace
}  // namespace pool_test
}  // namespace sorvin
