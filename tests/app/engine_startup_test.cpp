// Engine start-up end to end with the stand-in engine staged as the interpreter: the presence test, the
// first-run download, the pool rebuild and the ping of slot 0.
#include "app/engine_startup.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "browser/install_chromium.hpp"
#include "common/json.hpp"
#include "keychain/keychain.hpp"
#include "sidecar/pool.hpp"
#include "support/fake_credential_store.hpp"
#include "support/log_capture.hpp"
#include "support/recording_power_request.hpp"
#include "support/recording_spawner.hpp"
#include "support/temp_data_dir.hpp"

namespace sorvin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A test prepares the disk, calls make_app and then run, and afterwards reads the state, the pool,
// the captured log and the engine's record. Tests with several rounds point root at a new folder
// before make_app, so that each round has its own scenario and record.
class EngineStartup : public ::testing::Test {
 protected:
  EngineStartup() {
    timings.engine_ready_wait = 20s;  // safety nets only
    timings.revision_query_deadline = 20s;
  }

  // The App as start-up builds it, with the first pool of empty paths.
  void make_app(const Json& scenario, std::uint64_t max_holds = 2, bool with_resource_dir = true) {
    // The temporary stream closes at the end of this statement, so the scenario is complete on
    // disk before an engine can read it.
    std::ofstream(root / "scenario.json") << dump_json(scenario);
    locations.env = {"PATH=/usr/bin:/bin", "STANDIN_ENGINE_SCENARIO=" + (root / "scenario.json").string(),
                     "STANDIN_ENGINE_RECORD=" + (root / "record.jsonl").string()};
    if (with_resource_dir) locations.resource_dir = fs::path(STAGED_RESOURCE_DIR);
    locations.data_dir = temp.data_dir();
    Config config = default_config();
    config.max_holds = max_holds;
    AppState state(config,
                   BackendClient("http://127.0.0.1:9", std::nullopt, std::make_shared<HttpClient>(timings)),
                   real_clock().steady_now());
    // The pool takes the state's free_slot, so it has to be built before the state is moved into
    // the App below.
    auto pool =
        make_shared_pool(build_sidecar_pool("", "", "", engine_slot_count(max_holds), state.free_slot),
                         sidecar_starter(locations, real_clock(), timings));
    app = std::make_unique<App>(
        std::move(state), std::move(pool),
        std::make_shared<KeepAwakeCell>(std::make_shared<test::RecordingPowerRequest>()),
        AppServices{Keychain(std::make_shared<test::FakeCredentialStore>()), &spawner, &real_clock(),
                    timings});
  }

  // Runs the whole start-up on the test's own thread; when it returns, the outcome can be read
  // without waiting.
  void run() { engine_startup(*app, locations, real_clock(), timings); }

  std::vector<std::string> roles_started() const {
    std::vector<std::string> out;
    std::ifstream f(root / "record.jsonl");
    for (std::string line; std::getline(f, line);) {
      auto j = parse_json(line);
      if (j && j->contains("start")) out.push_back((*j)["start"]["role"].get<std::string>());
    }
    return out;
  }

  void mark_present(const std::string& revision = "1140") {
    fs::path dir = temp.data_dir() / "ms-playwright" / ("chromium-" + revision);
    fs::create_directories(dir);
    std::ofstream(dir / "INSTALLATION_COMPLETE");
  }

  AppState& state() { return *app->state->lock(); }  // read after the task ended
  SidecarPool& pool() { return app->pool->pool; }

  bool slot0_running() { return pool().slots.at(0).sidecar != nullptr; }

  test::TempDataDir temp;
  // Initialised from temp, so it must stay declared after it.
  fs::path root = temp.path();
  EngineLocations locations;
  Timings timings;
  std::unique_ptr<App> app;
  test::RecordingSpawner spawner;
  test::LogCapture logs;
};

// Even with the browser on disk the interpreter starts twice: once to ask for the pinned revision,
// which names the folder to look for, and once as the engine.
TEST_F(EngineStartup, BrowserPresentNoSetupAndAReadyEngine) {
  mark_present();
  make_app(Json::object());
  run();
  EXPECT_TRUE(logs.contains("chromium 1140 is present"));
  EXPECT_EQ(roles_started(), (std::vector<std::string>{"revision", "engine"})) << "no download";
  EXPECT_FALSE(state().setup);
  EXPECT_FALSE(state().error_code);
  EXPECT_FALSE(state().engine_unavailable);
  EXPECT_TRUE(logs.contains("engine sidecar ready"));
  // Two holds give three slots, the last one reserved.
  EXPECT_EQ(pool().slots.size(), 3u);
  EXPECT_TRUE(pool().reserve_last);
  EXPECT_TRUE(slot0_running());
  // The pinged slot is handed back: no pick, not in use, but its sidecar is left running for the
  // first job.
  EXPECT_FALSE(pool().slots[0].pick);
  EXPECT_FALSE(pool().slots[0].in_use);
  // make_app builds the pool with empty paths, so a real interpreter path here proves that
  // start-up rebuilt it.
  EXPECT_EQ(pool().python, engine_python_path(locations.resource_dir));
  EXPECT_TRUE(app->state->lock()->free_slot->load());
  EXPECT_TRUE(logs.contains("sidecar interpreter: " + pool().python));
  EXPECT_GE(app->state_pushes.load(), 1u);
}

// The installer has to come between the revision query and the engine, so the engine does not
// start before its browser is there.
TEST_F(EngineStartup, MissingBrowserIsDownloadedFirst) {
  make_app(Json::object());
  run();
  EXPECT_TRUE(logs.contains("chromium 1140 is missing; first-run setup"));
  EXPECT_TRUE(logs.contains("chromium installed"));
  EXPECT_EQ(roles_started(), (std::vector<std::string>{"revision", "installer", "engine"}));
  EXPECT_TRUE(fs::exists(temp.data_dir() / "ms-playwright" / "chromium-1140" / "INSTALLATION_COMPLETE"));
  EXPECT_FALSE(state().setup) << "a finished download closes the setup screen";
  EXPECT_TRUE(slot0_running());
  // intro, a push per rise of the percentage (12 of them up to 100), the final state, the engine outcome
  EXPECT_GE(app->state_pushes.load(), 15u);
}

// A failed download does not hold back the engine. The failure lives in setup alone, so error_code
// stays empty while slot 0 runs, and the reason is taken from the installer's output: ENOSPC
// becomes the disk-full state.
TEST_F(EngineStartup, FailedDownloadKeepsItsStateWhileTheEngineStarts) {
  make_app({{"installer", {{"stderr", "ENOSPC: no space left on device"}, {"exit", 1}}}});
  run();
  ASSERT_TRUE(state().setup);
  EXPECT_EQ(*state().setup, setup_failure_state(SetupFailure::DiskFull));
  EXPECT_FALSE(state().setup->busy) << "the retry is offered";
  EXPECT_TRUE(logs.contains("first-run setup failed: E_SETUP_DISK_FULL"));
  EXPECT_TRUE(logs.contains("engine sidecar ready"));
  EXPECT_TRUE(slot0_running());
  EXPECT_FALSE(state().error_code);
}

// A failing query, blank output and a revision with a path in it are all treated as unreadable.
// The revision becomes part of a folder name, so "../escape" must not be used. Without one there
// is nothing to look for or download, and start-up goes straight to the engine.
TEST_F(EngineStartup, UnreadableRevisionSkipsTheDownload) {
  for (Json query : {Json{{"exit", 1}}, Json{{"stdout_raw", "  \n"}}, Json{{"stdout", "../escape"}}}) {
    // Each round logs the message once, so the count so far numbers the folders 0, 1 and 2. The
    // log is not cleared between rounds, which lets the last check expect three.
    root =
        temp.path() / ("case-" + std::to_string(logs.count("could not read the pinned Chromium revision")));
    fs::create_directories(root);
    make_app({{"revision_query", query}});
    run();
    EXPECT_EQ(roles_started(), (std::vector<std::string>{"revision", "engine"})) << query;
    EXPECT_FALSE(state().setup);
    EXPECT_TRUE(slot0_running());
  }
  EXPECT_EQ(logs.count("could not read the pinned Chromium revision"), 3);
}

// Both uses of the interpreter fail, and both are logged: the failed query does not end start-up,
// the failed engine start sets the error.
TEST_F(EngineStartup, NoInterpreterMeansEngineUnavailable) {
  make_app(Json::object(), 2, /*with_resource_dir=*/false);
  run();
  EXPECT_TRUE(
      logs.contains("could not read the pinned Chromium revision: could not ask the bundled interpreter"));
  EXPECT_TRUE(logs.contains("engine sidecar failed to start: could not start the engine sidecar with"));
  EXPECT_EQ(state().error_code, "E_ENGINE_UNAVAILABLE");
  EXPECT_TRUE(state().engine_unavailable);
  EXPECT_FALSE(state().setup);
  EXPECT_FALSE(slot0_running());

  // A good pull clears error_code; the engine error still shows.
  state().error_code.reset();
  EXPECT_EQ(shown_error_code(state()), "E_ENGINE_UNAVAILABLE");
}

// A browsers folder that is not the person's own is not used: its marker proves nothing, nothing is
// downloaded into it, and no engine is started to run what is in it.
TEST_F(EngineStartup, ABrowsersFolderNotThePersonsOwnIsNotUsed) {
  struct Case {
    const char* name;
    uid_t owner;  // 0: the test's own
    fs::perms perms;
    const char* why;
  };
  const fs::path folder = temp.data_dir() / "ms-playwright";
  // Each row breaks one rule: the first folder has mode 0700 and just the wrong owner, the second
  // has the right owner but 0700 plus 0007 for others, hence 0707 in the message.
  for (const Case& c :
       {Case{"another owner", 65534, fs::perms::owner_all, "it is owned by another user (uid 65534)"},
        Case{"others write", 0, fs::perms::owner_all | fs::perms::others_all,
             "group or others can write it (mode 0707)"}}) {
    SCOPED_TRACE(c.name);
    if (c.owner != 0 && ::geteuid() != 0) continue;  // giving a folder away needs root, as CI runs
    root = temp.path() / c.name;
    fs::create_directories(root);
    // The marker is in place, so the browser would pass as present if the folder were not checked
    // first.
    mark_present();
    fs::permissions(folder, c.perms);
    if (c.owner != 0) {
      ASSERT_EQ(::chown(folder.c_str(), c.owner, c.owner), 0);
    }
    make_app(Json::object());
    run();
    EXPECT_FALSE(logs.contains("is present"));
    EXPECT_TRUE(logs.contains("refusing the browsers folder " + folder.string() + ": " + c.why));
    // Even the revision query is missing from the record, so the refusal comes before any process
    // is started.
    EXPECT_EQ(roles_started(), std::vector<std::string>{}) << "no query, no download, no engine";
    EXPECT_FALSE(state().setup);
    EXPECT_EQ(state().error_code, "E_ENGINE_UNAVAILABLE");
    EXPECT_TRUE(state().engine_unavailable);
    EXPECT_FALSE(slot0_running());
    // The next round needs a new folder of the test's own; this one may belong to the other user
    // and would be refused for the wrong reason.
    fs::remove_all(folder);
  }
}

// The engine is ready only on a pong or result that carries the ping's id. Answers with another id
// or none are passed over and the wait goes on, so a pong after a foreign one still counts. A step
// without an "id" answers with the ping's own.
TEST_F(EngineStartup, PingAnswers) {
  struct Case {
    const char* name;
    Json ping;
    bool ready;
  };
  const Case cases[] = {
      {"pong", Json::array({{{"do", "pong"}}}), true},
      {"result", Json::array({{{"do", "result"}, {"result", Json::object()}}}), true},
      {"foreign ids, then pong", Json::array({{{"do", "pong"}, {"id", "other"}}, {{"do", "pong"}}}), true},
      {"error with its id", Json::array({{{"do", "error"}, {"code", "E_X"}}}), false},
      {"only foreign and id-less answers",
       Json::array({{{"do", "pong"}, {"id", "other"}}, {{"do", "result"}, {"id", nullptr}, {"result", 1}}}),
       false},
      {"silence", Json::array(), false},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A case that expects an answer must not lose it to a loaded machine; the others spend the budget.
    timings.engine_ping_budget = c.ready ? 20000ms : 400ms;
    root = temp.path() / ("ping-" + std::to_string(n++));
    fs::create_directories(root);
    mark_present();
    make_app({{"commands", {{"ping", c.ping}}}});
    // The capture spans the whole test, so without this a "ready" line from an earlier round would
    // satisfy or break the checks of this one.
    logs.clear();
    run();
    EXPECT_EQ(logs.contains("engine sidecar ready"), c.ready) << c.name;
    EXPECT_EQ(state().engine_unavailable, !c.ready) << c.name;
    EXPECT_EQ(state().error_code.has_value(), !c.ready) << c.name;
    // An error answer is logged with the same words as silence.
    if (!c.ready) {
      EXPECT_TRUE(logs.contains("engine sidecar failed to start: the engine sidecar did not answer a ping"))
          << c.name;
    }
    // An engine that fails the ping is not kept in the slot, even though its process did start.
    EXPECT_EQ(slot0_running(), c.ready) << c.name;
  }
}

// The cases fit one slot more than the holds, kept between 2 and 6: 2 gives 3, 0 is raised to 2,
// and 1000 stops at 6, so a large setting cannot ask for a thousand engines.
TEST_F(EngineStartup, SlotCountFollowsMaxHolds) {
  const std::pair<std::uint64_t, std::size_t> cases[] = {{0, 2}, {2, 3}, {5, 6}, {1000, 6}};
  mark_present();
  for (auto [holds, slots] : cases) {
    make_app(Json::object(), holds);
    run();
    EXPECT_EQ(pool().slots.size(), slots) << holds;
    EXPECT_TRUE(pool().reserve_last);
  }
}

// The fields after title and text are the percentage, the error code and busy. Intro and progress
// are busy; a failure is not, which is what lets the panel offer the retry. The percentage stands
// both in the text and in its own field, and the two have to agree.
TEST(SetupStates, Texts) {
  EXPECT_EQ(setup_intro_state(),
            (SetupState{"Setting up Sorvin",
                        "Sorvin needs a browser of its own, about 165 MB. It never touches your own Chrome.",
                        std::nullopt, std::nullopt, true}));
  EXPECT_EQ(setup_progress_state(36),
            (SetupState{"Setting up Sorvin", "Downloading the browser Sorvin uses to apply · 36%", 36u,
                        std::nullopt, true}));
  EXPECT_EQ(setup_failure_state(SetupFailure::Offline),
            (SetupState{"Could not download the browser",
                        "Sorvin could not reach the download. Check your connection, then try again.",
                        std::nullopt, std::string("E_SETUP_OFFLINE"), false}));
  EXPECT_EQ(setup_failure_state(SetupFailure::Failed).body,
            "The download stopped before it finished. Try again.");
  EXPECT_EQ(setup_failure_state(SetupFailure::DiskFull).body,
            "There is not enough room on this disk. Free up about 400 MB, then try again.");
}

}  // namespace
}  // namespace sorvin
