// Hand-offs: which pool has room for the next hand-off pick, what keeps a fill from starting, the sweep's
// releases (ceiling, vanished slot or engine) and its window questions, and a sweep that meets a pool busy
// starting an engine.
#include "worker/handoff.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "loop_fixture.hpp"
#include "sidecar/protocol.hpp"
#include "worker_fixture.hpp"

namespace sorvin {
namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;

// Two entry points are driven here. handoff_pass takes picks from the queue that queue() fills,
// and handoff_sweep works on the records that open_handoff() adds. Both judge the slots of pool_,
// which a test prepares directly or through claims and loans.
class HandoffTest : public test::LoopTest {
 protected:
  void SetUp() override {
    LoopTest::SetUp();
    timings_.engine_ready_wait = 20s;  // safety net only
  }

  // A pool of `slots` empty slots whose engines cannot start (the room test needs none).
  static SidecarPoolHandle bare_pool(std::size_t slots) {
    return make_shared_pool(build_sidecar_pool("", "", "", slots, std::make_shared<std::atomic<bool>>(false)),
                            [](const EngineLaunch&, unsigned) {
                              return std::expected<std::unique_ptr<Sidecar>, SidecarStartError>(
                                  std::unexpected(SidecarStartError{"no engines here", ""}));
                            });
  }
  // A pool of stand-in engines playing `scenario`, recording the lines they receive.
  SidecarPoolHandle engine_pool(std::size_t slots, const Json& scenario = Json::object()) {
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before an engine can be started to read it.
    std::ofstream(temp_.path() / "scenario.json") << dump_json(scenario);
    EngineLocations loc;
    loc.env = {"PATH=/usr/bin:/bin", "STANDIN_ENGINE_SCENARIO=" + (temp_.path() / "scenario.json").string(),
               "STANDIN_ENGINE_RECORD=" + record_path().string()};
    loc.data_dir = temp_.data_dir();
    return make_shared_pool(build_sidecar_pool(STANDIN_ENGINE, (temp_.path() / "adapter.py").string(),
                                               (temp_.path() / "engine").string(), slots,
                                               std::make_shared<std::atomic<bool>>(false)),
                            sidecar_starter(std::move(loc), real_clock(), timings_));
  }
  std::filesystem::path record_path() const { return temp_.path() / "record.jsonl"; }
  // How many window questions the engines received.
  int status_questions() const {
    // Opened afresh on each call. While no engine has written the file yet, the open fails, the
    // loop reads nothing and the count is 0.
    std::ifstream in(record_path());
    int n = 0;
    // A line adds at most 1, however often the name occurs in it.
    for (std::string line; std::getline(in, line);) n += line.find("handoff_status") != std::string::npos;
    return n;
  }

  // Replaces app_, so the picks and hand-offs a test needs have to be added after this call.
  void use_pool(SidecarPoolHandle pool) {
    pool_ = std::move(pool);
    auto awake = std::make_shared<KeepAwakeCell>(std::make_shared<test::RecordingPowerRequest>());
    app_ = std::make_unique<App>(
        load_app_state(Config{}, client(true), clock_), pool_, awake,
        AppServices{Keychain(store_, real_clock(), Timings{}), &spawner_, &clock_, timings_});
    // handoff_pass starts no fill while offline, so the flag is cleared for the tests that expect
    // one.
    state()->offline = false;
  }
  // Writes the two fields directly instead of claiming or lending the slot, so a slot can be on
  // loan without a pick, a state the room table uses.
  void set_slot(unsigned index, std::optional<std::string> pick, bool on_loan) {
    PoolGuard lock = lock_pool(*pool_);
    pool_->pool.slots[index].pick = std::move(pick);
    pool_->pool.slots[index].in_use = on_loan;
  }
  // The mode decides whether handoff_pass considers the pick: one in kPickModeFill is passed over.
  void queue(const std::string& pick_id, const std::string& company, std::string_view mode) {
    QueuedPick q;
    q.pick = pick(pick_id, company);
    q.pick.mode = std::string(mode);
    state()->pick_queue.push_back(std::move(q));
  }
  // Adds only the record and leaves the pool alone, so the slot number may point past the pool or
  // at a slot serving another pick. The age is taken off the fake clock's time, so a negative age
  // gives an opening in the future. Without a hold id the engine is not asked about the window.
  HandoffSlot open_handoff(const std::string& pick_id, std::uint64_t slot, std::chrono::seconds age,
                           std::optional<std::string> hold_id = std::nullopt) {
    HandoffSlot h;
    h.pick_id = pick_id;
    h.company = "Co-" + pick_id;
    h.hold_id = std::move(hold_id);
    h.opened_at = clock_.steady_now() - age;
    h.slot = slot;
    state()->handoff_slots.push_back(h);
    return h;
  }
  std::vector<std::string> open_picks() {
    std::vector<std::string> out;
    for (const auto& h : state()->handoff_slots) out.push_back(h.pick_id);
    return out;
  }

  // The fill the task runs: records the pick; fails while `fill_error` is set.
  HandoffFillRun recording_fill() {
    return [this](App&, PullPick p) -> std::expected<void, std::string> {
      filled_.push_back(p.pick_id);
      // Read when the fill runs, so a test can set it at any time before the pass. The text comes
      // back in the log after "hold failed: ".
      if (fill_error_) return std::unexpected(*fill_error_);
      return {};
    };
  }

  // With the pool lock held: the slot serving `pick`, or 99.
  static unsigned slot_of_unlocked(const SidecarPool& pool, std::string_view pick) {
    for (unsigned i = 0; i < pool.slots.size(); ++i)
      if (pool.slots[i].pick == pick) return i;
    // Larger than any index in the pools built here, which have at most five slots. It must not be
    // used as an index itself, so callers index only with picks known to be claimed.
    return 99u;
  }

  // The App gets the same handle, so a test sees and changes the very slots that the sweep works
  // on.
  SidecarPoolHandle pool_;
  std::vector<std::string> filled_;
  std::optional<std::string> fill_error_;
};

// A slot is free only if it has no pick and is not on loan; one free slot is enough, whichever it
// is. In the last row slot 0 has a pick and slot 1 is on loan, so neither can be used.
TEST_F(HandoffTest, AHandoffPickIsFilledOnlyWhenThePoolHasRoom) {
  struct Slot {
    bool pick;
    bool on_loan;
  };
  struct Case {
    const char* name;
    std::vector<Slot> slots;
    bool room;
  };
  const Case cases[] = {
      {"one_slot_free", {{false, false}}, true},
      {"one_slot_taken", {{true, false}}, false},
      {"reserved_free", {{true, false}, {false, false}}, true},
      {"reserved_busy_other_free", {{false, false}, {true, false}}, true},
      {"reserved_on_loan_other_free", {{false, false}, {false, true}}, true},
      {"none", {{true, false}, {false, true}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    use_pool(bare_pool(c.slots.size()));
    for (unsigned i = 0; i < c.slots.size(); ++i) {
      set_slot(i, c.slots[i].pick ? std::optional<std::string>("busy") : std::nullopt, c.slots[i].on_loan);
    }
    filled_.clear();
    logs_.clear();
    // A fill pick stands first in the queue to show that the mode is looked at, not just the
    // position: the pick expected below is h1, not f1.
    queue("f1", "Plain", kPickModeFill);
    queue("h1", "First", kPickModeHandoff);
    queue("h2", "Second", kPickModeHandoff);
    // Three passes, because with room the fill runs on each of them, while without room the
    // waiting line must appear once and not three times.
    for (int pass = 0; pass < 3; ++pass) handoff_pass(*app_, recording_fill());
    if (c.room) {
      // The first hand-off pick in queue order; taking it out of the queue is the fill's business.
      EXPECT_THAT(filled_, ElementsAre("h1", "h1", "h1"));
      EXPECT_EQ(logs_.count("waiting"), 0);
    } else {
      EXPECT_TRUE(filled_.empty());
      // Both counts are 0 even with every slot taken, since set_slot adds no hold or hand-off to
      // the state.
      EXPECT_THAT(worker_lines(log::Level::Info),
                  ElementsAre("hand-off for First waiting: holds=0 handoffs=0"));
      EXPECT_TRUE(state()->handoff_waiting_logged.contains("h1"));
    }
  }

  // Once room appears the pick is filled and may be logged as waiting again later.
  set_slot(0, std::nullopt, false);
  // Depends on the last row being the one without room: it leaves filled_ empty and h1 marked as
  // waiting, so this pass shows the mark being dropped when the pick is filled.
  handoff_pass(*app_, recording_fill());
  EXPECT_THAT(filled_, ElementsAre("h1"));
  EXPECT_FALSE(state()->handoff_waiting_logged.contains("h1"));
}

TEST_F(HandoffTest, NoFillStartsWhilePausedOfflineOrUnpairedAndAFailedFillClearsTheDisplay) {
  struct Case {
    const char* name;
    std::function<void(AppState&)> set;
  };
  const Case cases[] = {
      {"paused", [](AppState& s) { s.paused = true; }},
      {"offline", [](AppState& s) { s.offline = true; }},
      {"unpaired", [](AppState& s) { s.client.clear_device_token(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    use_pool(bare_pool(2));
    queue("h1", "First", kPickModeHandoff);
    // The guard from state() is a temporary that ends with this statement, so it is not held
    // during handoff_pass.
    c.set(*state());
    handoff_pass(*app_, recording_fill());
    EXPECT_TRUE(filled_.empty());
  }

  use_pool(bare_pool(2));
  queue("h1", "First", kPickModeHandoff);
  // Set by hand as if a fill were showing its progress. The recording fill never touches it, so
  // when it is gone afterwards handoff_pass has cleared it.
  state()->handoff_fill = HandoffFill{"h1", "Engineer", "opening the posting", 0.1F};
  fill_error_ = "the engine sidecar exited mid-job";
  handoff_pass(*app_, recording_fill());
  EXPECT_THAT(filled_, ElementsAre("h1"));
  EXPECT_THAT(worker_lines(log::Level::Warn), ElementsAre("hold failed: the engine sidecar exited mid-job"));
  EXPECT_FALSE(state()->handoff_fill);
}

TEST_F(HandoffTest, TheSweepReleasesWhatItsSlotsSayIsOver) {
  const Json scenario = {
      {"commands", {{"quit", Json::array({Json::array({{{"do", "exit"}, {"code", 3}}})})}}}};
  use_pool(engine_pool(5, scenario));
  // The order of the claims fixes the indexes: "ceiling" gets the reserved slot 4, then "young" 0,
  // "noengine" 1, "exited" 2 and "alive" 3.
  for (const char* p : {"ceiling", "young", "noengine", "exited", "alive"}) {
    ASSERT_TRUE(claim_slot(*pool_, p, true));
  }
  // Slot indexes: the hand-off claims take the reserved last slot first, then the lowest free ones.
  auto slot_of = [&](std::string_view p) {
    PoolGuard lock = lock_pool(*pool_);
    return slot_of_unlocked(pool_->pool, p);
  };
  // A loan takes the engine out of its slot's normal state, which must not be mistaken for a
  // closed browser: "young" has to survive the sweep while on loan, and "ceiling" has to be
  // released in spite of it.
  auto ceiling_loan = loan_sidecar(pool_, slot_of("ceiling"));
  auto young_loan = loan_sidecar(pool_, slot_of("young"));
  ASSERT_TRUE(ceiling_loan && young_loan);
  {
    PoolGuard lock = lock_pool(*pool_);
    // Only the engine goes; the pick stays, so the slot is still claimed but has nothing running
    // in it.
    pool_->pool.slots[slot_of_unlocked(pool_->pool, "noengine")].sidecar.reset();
  }
  testing_worker::make_engine_exit(pool_, slot_of("exited"));
  // Kept before the sweep, because a released pick is no longer found in the pool and slot_of
  // would give 99.
  const unsigned ceiling_slot = slot_of("ceiling");
  const unsigned exited_slot = slot_of("exited");
  // The bound is inclusive: an age of exactly the ceiling, 4 h, is over, while one second less on
  // the next line is kept.
  open_handoff("ceiling", ceiling_slot, kHandoffCeiling, "hold-c");         // on loan, yet over
  open_handoff("young", slot_of("young"), kHandoffCeiling - 1s, "hold-y");  // on loan: kept
  // The pool has slots 0 to 4, so an index of 7 has to be caught before it is used, and counts as
  // a closed browser.
  open_handoff("gone", 7, 1s, "hold-g");                                    // beyond the pool
  open_handoff("noengine", slot_of("noengine"), 1s, "hold-n");
  open_handoff("exited", exited_slot, 1s, "hold-e");
  open_handoff("alive", slot_of("alive"), 1s, "hold-a");
  // The age comes out as -60 s, below the ceiling. It shares the slot of "alive", whose running
  // engine keeps both records.
  open_handoff("future", slot_of("alive"), -60s);  // opened in the future: no ceiling, engine runs
  // Planted so that the check after the sweep can see it removed together with the hand-off.
  state()->handoff_checked_at["ceiling"] = clock_.steady_now();

  handoff_sweep(*app_);
  EXPECT_THAT(open_picks(), ElementsAre("young", "alive", "future"));
  const auto lines = worker_lines(log::Level::Info);
  EXPECT_THAT(
      lines,
      testing::IsSupersetOf(std::vector<std::string>{
          "handoff slot " + std::to_string(ceiling_slot) + " for Co-ceiling released (4h ceiling)",
          "handoff slot 7 for Co-gone released (browser closed)",
          "handoff slot " + std::to_string(exited_slot) + " for Co-exited released (browser closed)"}));
  EXPECT_EQ(lines.size(), 4u);  // and the slot without an engine
  EXPECT_FALSE(state()->handoff_checked_at.contains("ceiling"));
  // "alive" has a hold id and a running engine, so it would be the one to ask if nothing had been
  // released.
  EXPECT_EQ(status_questions(), 0);  // a sweep that released asks nothing
  {
    auto s = state();
    // Four releases but one crash notice: a release does not raise one by itself.
    EXPECT_EQ(std::count_if(s->notices.begin(), s->notices.end(),
                            [](const Notice& n) { return n.kind == NoticeKind::sidecar_crash; }),
              1);
    EXPECT_FALSE(s->handoff_opened.contains("ceiling"));  // only a release by the window is remembered
  }
  {
    PoolGuard lock = lock_pool(*pool_);
    EXPECT_FALSE(pool_->pool.slots[slot_of_unlocked(pool_->pool, "alive")].sidecar == nullptr);
    for (const char* p : {"ceiling", "noengine", "exited"})
      EXPECT_EQ(slot_of_unlocked(pool_->pool, p), 99u) << p;
  }
  // The slot of "ceiling" was released while its engine was out, so this loan comes back to a slot
  // that no longer serves its pick.
  give_back(std::move(*ceiling_loan));
  give_back(std::move(*young_loan));
}

TEST_F(HandoffTest, TheWindowIsAskedAtMostEveryTenSecondsAndOnlyAPlainFalseReleases) {
  // One answer per question, in this order. The string "false", a result without open, an array
  // holding false and an engine error must all leave the hand-off open; only the last, open as a
  // boolean false, releases it.
  const Json answers = Json::array({
      Json::array({{{"do", "result"}, {"result", {{"open", "false"}}}}}),
      Json::array({{{"do", "result"}, {"result", {{"state", "visible"}}}}}),
      Json::array({{{"do", "result"}, {"result", Json::array({false})}}}),
      Json::array({{{"do", "error"}, {"code", "E_NO_WINDOW"}}}),
      Json::array({{{"do", "result"}, {"result", {{"open", false}}}}}),
  });
  use_pool(engine_pool(2, {{"commands", {{"handoff_status", answers}}}}));
  ASSERT_TRUE(claim_slot(*pool_, "h1", true));  // the reserved slot, 1
  ASSERT_TRUE(claim_slot(*pool_, "h2", true));  // slot 0
  open_handoff("h1", 1, 1s, "hold-1");
  open_handoff("h2", 0, 1s);  // no hold id: never asked

  // Each turn covers ten seconds: asked at 0 s, not asked again at once or at 9 s, and due at 10
  // s, when the next turn starts. After four turns the clock stands at 40 s and the fifth answer
  // is still to come.
  for (int answer = 0; answer < 4; ++answer) {
    SCOPED_TRACE(answer);
    handoff_sweep(*app_);
    handoff_sweep(*app_);  // within ten seconds of the planned check: not asked again
    EXPECT_EQ(status_questions(), answer + 1);
    EXPECT_THAT(open_picks(), ElementsAre("h1", "h2"));
    clock_.advance(kHandoffStatusSpacing - 1s);
    handoff_sweep(*app_);
    EXPECT_EQ(status_questions(), answer + 1);
    clock_.advance(1s);
  }
  // A failed question is logged and otherwise treated like an unclear answer, so h1 stays open and
  // is asked again after the usual spacing.
  EXPECT_EQ(logs_.count("handoff_status for h1 failed: engine error: E_NO_WINDOW"), 1);

  handoff_sweep(*app_);
  EXPECT_EQ(status_questions(), 5);
  EXPECT_THAT(open_picks(), ElementsAre("h2"));
  EXPECT_TRUE(logs_.contains("handoff slot 1 for Co-h1 released (browser closed)"));
  EXPECT_TRUE(state()->handoff_opened.contains("h1"));
  EXPECT_FALSE(state()->handoff_checked_at.contains("h1"));
  {
    PoolGuard lock = lock_pool(*pool_);
    // Both the engine and the pick are gone, so the slot is free for another claim.
    EXPECT_FALSE(pool_->pool.slots[1].sidecar);
    EXPECT_FALSE(pool_->pool.slots[1].pick);
  }

  // A second release of the same pick does nothing.
  logs_.clear();
  release_handoff_slot(*app_, "h1", kReleasedBrowserClosed);
  EXPECT_TRUE(worker_lines(log::Level::Info).empty());
  EXPECT_THAT(open_picks(), ElementsAre("h2"));
}

TEST_F(HandoffTest, ASweepNeverWaitsForAPoolThatIsStartingAnEngine) {
  std::promise<void> starting;
  std::promise<void> finish;
  // Shared because the starter lambda keeps its own copy, and a plain future cannot be copied.
  auto finish_f = finish.get_future().share();
  pool_ = make_shared_pool(build_sidecar_pool("", "", "", 2, std::make_shared<std::atomic<bool>>(false)),
                           [&starting, finish_f](const EngineLaunch&, unsigned) {
                             // A promise takes one value, so a second engine start in this test
                             // would throw here.
                             starting.set_value();
                             finish_f.wait();
                             return std::expected<std::unique_ptr<Sidecar>, SidecarStartError>(
                                 std::unexpected(SidecarStartError{"stopped by the test", ""}));
                           });
  use_pool(pool_);
  open_handoff("h1", 0, kHandoffCeiling);  // over, were the sweep able to look
  std::thread prewarm([this] { prewarm_slot(pool_); });
  // Without this wait the sweep could run before the prewarm thread has the lock, find the pool
  // free and release the hand-off.
  starting.get_future().wait();  // the pool lock is held through the engine start

  // Runs on the test's own thread, and finish is set only further down, so a sweep that waited for
  // the pool would hang here.
  handoff_sweep(*app_);  // returns without the pool
  {
    auto s = app_->state->try_lock_for(100ms);
    ASSERT_TRUE(s);  // a command gets the state at once
    // The hand-off is over its ceiling but still recorded: a sweep that cannot get the pool skips
    // its work and leaves it for a later one.
    EXPECT_EQ((*s)->handoff_slots.size(), 1u);
  }
  finish.set_value();
  // Joined first so that the pool lock is surely free; otherwise the second sweep might skip its
  // work as well.
  prewarm.join();
  handoff_sweep(*app_);
  EXPECT_TRUE(open_picks().empty());
}

}  // namespace
}  // namespace sorvin
