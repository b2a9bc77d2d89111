// Engine failures of a fill: killing a slot whose engine crashed or still runs (crash marker and one notice,
// or neither), the engine's own error report with its standard-error tail, and the tail text.
#include "worker/engine_failure.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "crashlog/crash_marker.hpp"
#include "sidecar/protocol.hpp"
#include "support/log_capture.hpp"
#include "support/temp_data_dir.hpp"
#include "worker_fixture.hpp"

namespace sorvin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_worker::make_engine_exit;
using testing_worker::make_pick;
using testing_worker::make_state;

class EngineFailureTest : public ::testing::Test {
 protected:
  EngineFailureTest() { timings.engine_ready_wait = 20s; }  // safety net only

  // Two stand-in engines: every one writes two standard-error lines at start; "quit" makes one exit.
  SidecarPoolHandle make_pool() {
    const Json scenario = {
        {"start",
         Json::array({{{"do", "stderr"}, {"lines", 2}, {"text", "engine says {n}"}}, {{"do", "ready"}}})},
        {"commands", {{"quit", Json::array({Json::array({{{"do", "exit"}, {"code", 3}}})})}}}};
    std::ofstream(temp.path() / "scenario.json") << dump_json(scenario);
    EngineLocations loc;
    loc.env = {"PATH=/usr/bin:/bin", "STANDIN_ENGINE_SCENARIO=" + (temp.path() / "scenario.json").string()};
    loc.data_dir = temp.data_dir();
    auto pool = make_shared_pool(
        build_sidecar_pool(STANDIN_ENGINE, (temp.path() / "adapter.py").string(),
                           (temp.path() / "engine").string(), 2, std::make_shared<std::atomic<bool>>(false)),
        sidecar_starter(std::move(loc), real_clock(), timings));
    EXPECT_TRUE(claim_slot(*pool, "p0", false));
    EXPECT_TRUE(claim_slot(*pool, "p1", true));
    return pool;
  }

  std::size_t notices_of(NoticeKind kind) {
    auto guard = state->lock();
    return static_cast<std::size_t>(std::count_if(guard->notices.begin(), guard->notices.end(),
                                                  [&](const Notice& n) { return n.kind == kind; }));
  }

  test::TempDataDir temp;
  Timings timings;
  FakeClock clock;
  std::shared_ptr<SharedState> state = make_state();
};

TEST_F(EngineFailureTest, AKilledEngineIsReportedOnlyWhenItHadCrashed) {
  auto pool = make_pool();

  // Still running: ended quietly.
  kill_slot_and_report(*state, *pool, 0, clock);
  EXPECT_FALSE(read_crash_marker());
  EXPECT_EQ(notices_of(NoticeKind::sidecar_crash), 0u);
  {
    PoolGuard lock = lock_pool(*pool);
    EXPECT_FALSE(pool->pool.slots[0].sidecar);
    EXPECT_FALSE(pool->pool.slots[0].pick);
  }

  // Exited on its own: a crash marker with its tail, and the notice.
  make_engine_exit(pool, 1);
  kill_slot_and_report(*state, *pool, 1, clock);
  auto marker = read_crash_marker();
  ASSERT_TRUE(marker);
  EXPECT_EQ(marker->kind, "sidecar");
  EXPECT_EQ(marker->sidecar_stderr_tail, (std::vector<std::string>{"engine says 1", "engine says 2"}));
  {
    auto guard = state->lock();
    ASSERT_EQ(guard->notices.size(), 1u);
    const Notice& n = guard->notices.front();
    EXPECT_EQ(n.kind, NoticeKind::sidecar_crash);
    EXPECT_EQ(n.severity, NoticeSeverity::needs_you);
    EXPECT_EQ(n.title, "Something crashed");
    EXPECT_EQ(n.detail, "The engine restarted itself. Send us what happened so we can fix it.");
    EXPECT_FALSE(n.link);
    EXPECT_FALSE(n.portal_host);
  }

  // A second crash inside the window: a new marker, no second notice; after it, a new notice.
  clear_crash_marker();
  ASSERT_TRUE(claim_slot(*pool, "p2", true));
  make_engine_exit(pool, 1);
  clock.advance(599s);
  kill_slot_and_report(*state, *pool, 1, clock);
  EXPECT_TRUE(read_crash_marker());
  EXPECT_EQ(notices_of(NoticeKind::sidecar_crash), 1u);
  clock.advance(2s);
  notice_engine_crash(*state, clock);
  EXPECT_EQ(notices_of(NoticeKind::sidecar_crash), 2u);

  // Beyond the pool or an empty slot: nothing to report.
  kill_slot_and_report(*state, *pool, 0, clock);
  kill_slot_and_report(*state, *pool, 7, clock);
  EXPECT_EQ(notices_of(NoticeKind::sidecar_crash), 2u);
}

TEST_F(EngineFailureTest, AnEngineReportedErrorIsLoggedWithItsTailAndShown) {
  test::LogCapture logs;
  auto pool = make_pool();
  RunOutcome outcome;
  outcome.engine = Json{{"outcome", "engine_error"}, {"detail", "page crashed"}};

  // Wait for the start-up lines to reach the tail.
  const auto until = std::chrono::steady_clock::now() + 10s;
  auto tail_size = [&] {
    PoolGuard lock = lock_pool(*pool);
    return pool->pool.slots[0].sidecar->stderr_tail().size();
  };
  while (tail_size() < 2 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);

  report_engine_error(*state, *pool, make_pick("p0", "Acme"), outcome, 0, clock);
  EXPECT_TRUE(logs.contains(
      R"(engine_error for Acme: engine said {"outcome":"engine_error","detail":"page crashed"}; )"
      "stderr tail: engine says 1 | engine says 2"));
  {
    auto guard = state->lock();
    ASSERT_EQ(guard->notices.size(), 1u);
    const Notice& n = guard->notices.front();
    EXPECT_EQ(n.kind, NoticeKind::engine_error_stopped);
    EXPECT_EQ(n.severity, NoticeSeverity::info);
    EXPECT_EQ(n.title, "A fill stopped early.");
    EXPECT_EQ(n.detail, "Sorvin will try again. (Acme)");
    EXPECT_EQ(n.link, NoticeLink{"p0"});
  }

  // A slot without an engine, or beyond the pool: the tail part says so.
  kill_slot_and_report(*state, *pool, 0, clock);
  for (unsigned slot : {0u, 9u}) {
    logs.clear();
    report_engine_error(*state, *pool, make_pick("p0", "Acme"), outcome, slot, clock);
    EXPECT_EQ(logs.count("stderr tail: (no stderr captured)"), 1) << slot;
  }
}

TEST(StderrTailText, Table) {
  struct Case {
    Json engine;
    std::vector<std::string> lines;
    const char* text;
  };
  const Case cases[] = {
      {Json{{"outcome", "engine_error"}},
       {},
       R"(engine_error for Acme: engine said {"outcome":"engine_error"}; )"
       "stderr tail: (no stderr captured)"},
      {Json(nullptr), {"one"}, "engine_error for Acme: engine said null; stderr tail: one"},
      {Json("text"), {"a", "", "c"}, R"(engine_error for Acme: engine said "text"; stderr tail: a |  | c)"},
  };
  for (const auto& c : cases) EXPECT_EQ(stderr_tail_text("Acme", c.engine, c.lines), c.text);
}

}  // namespace
}  // namespace sorvin
