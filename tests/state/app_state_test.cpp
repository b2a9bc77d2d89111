// The shared state: what start-up builds from the settings, the client and the two record files; the lock
// helpers; the debug check that nothing slow starts under the state lock; and the App wiring of the panel
// position, the panel height and the start-up session task.
#include "state/app_state.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/client.hpp"
#include "api/http.hpp"
#include "api/session.hpp"
#include "common/file_io.hpp"
#include "common/lock_check.hpp"
#include "config/config.hpp"
#include "config/notices.hpp"
#include "keychain/keychain.hpp"
#include "panel/panel_placement.hpp"
#include "sidecar/protocol.hpp"
#include "state/app.hpp"
#include "support/fake_credential_store.hpp"
#include "support/lock_violations.hpp"
#include "support/log_capture.hpp"
#include "support/recording_power_request.hpp"
#include "support/recording_shell.hpp"
#include "support/recording_spawner.hpp"
#include "support/temp_data_dir.hpp"

namespace sorvin {

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Pairing is nothing more than having a device token here. With one, the state built from the
// client starts idle; without one it starts unpaired, and requests that need the token are refused
// before anything is sent.
BackendClient make_client(bool paired) {
  BackendClient client("http://127.0.0.1:9", std::string("anon"), std::make_shared<HttpClient>(Timings{}));
  if (paired) client.set_device_token(SecretString(std::string_view("dt_0123456789abcdef")));
  return client;
}

// Creates the directory first, so a test can write before anything else has made the data
// directory. The ASSERT leaves just this helper: the test is marked as failed but goes on.
void write_text(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  ASSERT_TRUE(write_file_atomic(path, text).has_value());
}

// A file that can't be read gives a marker text, so the comparison in the test fails with
// something readable.
std::string read_text(const fs::path& path) {
  auto text = read_file(path);
  return text ? std::string(*text) : std::string("<unreadable>");
}

// The two entries list their members in a different order, and neither has on_this_device or
// sync_state. Reading must go by name and fill those two with defaults.
constexpr std::string_view kTwoResumes = R"([{"id":"r1","name":"Resume A.pdf","version":3,"sha256":")"
                                         "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
                                         R"(","format":"pdf"},{"format":"docx","sha256":")"
                                         "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"
                                         R"(","version":1,"name":"B.docx","id":"r2"}])";

// The id and the creation time are all that differs between samples, so a list comparison shows a
// lost, changed or reordered notice.
Notice sample_notice(std::string id, SysTime created) {
  Notice n;
  n.id = std::move(id);
  n.kind = NoticeKind::offline;
  n.severity = NoticeSeverity::info;
  n.title = "Couldn't reach Sorvin";
  n.created_at = created;
  return n;
}

// --- load_app_state ---

class LoadAppStateTest : public test::DataDirTest {
 protected:
  fs::path resumes() const { return temp_.data_dir() / "resumes.json"; }
  fs::path notices() const { return temp_.data_dir() / "notices.json"; }

  FakeClock clock_;
  test::LogCapture logs_;
};

TEST_F(LoadAppStateTest, ReadsTheKitAndTheNoticesInFileOrder) {
  write_text(resumes(), kTwoResumes);
  NoticeList written;
  written.push_back(sample_notice("11111111-1111-4111-8111-111111111111", clock_.utc_now()));
  // An hour older than the first notice but second in the file, so putting the list in
  // oldest-first order on reading would fail the comparison below.
  written.push_back(sample_notice("22222222-2222-4222-8222-222222222222", clock_.utc_now() - 1h));
  write_text(notices(), dump_json(notices_to_json(written)));

  AppState state = load_app_state(default_config(), make_client(true), clock_);

  ASSERT_EQ(state.resume_kit.size(), 2u);
  EXPECT_EQ(state.resume_kit[0].id, "r1");
  EXPECT_EQ(state.resume_kit[0].version, 3);
  EXPECT_EQ(state.resume_kit[1].id, "r2");
  EXPECT_EQ(state.resume_kit[1].format, "docx");
  // Written-only members read back as their defaults.
  EXPECT_FALSE(state.resume_kit[1].on_this_device);
  EXPECT_EQ(state.resume_kit[1].sync_state, "");
  EXPECT_EQ(state.notices, written);
  EXPECT_TRUE(logs_.records().empty());
}

TEST_F(LoadAppStateTest, MissingFilesGiveEmptyListsWithoutALogLine) {
  // No files is a normal state, such as before anything was saved. It isn't worth a log line, and
  // loading must not create the files either.
  AppState state = load_app_state(default_config(), make_client(false), clock_);
  EXPECT_TRUE(state.resume_kit.empty());
  EXPECT_TRUE(state.notices.empty());
  EXPECT_TRUE(logs_.records().empty());
  EXPECT_FALSE(fs::exists(resumes()));
  EXPECT_FALSE(fs::exists(notices()));
}

TEST_F(LoadAppStateTest, BrokenFilesGiveEmptyListsAreSaidAndKeptAside) {
  const std::string notice_ok =
      dump_json(notices_to_json({sample_notice("33333333-3333-4333-8333-333333333333", clock_.utc_now())}));
  struct Case {
    const char* what;
    std::string text;
  };
  // Each text is written to both files, so it has to be unreadable as a resume kit and as a notice
  // list alike. One bad element fails the whole list: nothing is kept from a file that reads only
  // in part.
  const std::vector<Case> cases = {
      {"empty file", ""},
      {"not JSON", "[{"},
      {"an object instead of an array", R"({"id":"r1"})"},
      {"text after the array", std::string(kTwoResumes) + " []"},
      {"one bad element fails the list",
       R"([{"id":"r1","name":"A","version":1,"sha256":"x","format":"pdf"},{"id":"r2"}])"},
      {"a member given twice",
       R"([{"id":"r1","id":"r9","name":"A","version":1,"sha256":"x","format":"pdf"}])"},
      {"wrong kind of member", R"([{"id":"r1","name":"A","version":"1","sha256":"x","format":"pdf"}])"},
      {"not UTF-8", "[\"\xff\"]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_text(resumes(), c.text);
    write_text(notices(), c.text);
    // Cleared in each pass, so the count of 2 further down means one line for each of the two
    // files in this case.
    logs_.clear();
    AppState state = load_app_state(default_config(), make_client(true), clock_);
    EXPECT_TRUE(state.resume_kit.empty());
    EXPECT_TRUE(state.notices.empty());
    // Each file is said once and its bytes kept aside before anything can write over them.
    for (const fs::path& file : {resumes(), notices()}) {
      // The file must be gone from its place, which shows it was moved and not merely copied.
      EXPECT_FALSE(fs::exists(file));
      std::vector<fs::path> aside;
      for (const auto& entry : fs::directory_iterator(file.parent_path())) {
        // The name after ".bad-" varies, so the file is looked up by its start, for example
        // "resumes.json.bad-".
        if (entry.path().filename().string().starts_with(file.filename().string() + ".bad-")) {
          aside.push_back(entry.path());
        }
      }
      ASSERT_EQ(aside.size(), 1u);
      EXPECT_EQ(read_text(aside[0]), c.text);
      // Removed so that the next case again finds exactly one file set aside.
      fs::remove(aside[0]);
    }
    EXPECT_EQ(logs_.count("moved it aside"), 2);
  }

  // A directory where the file should be reads as missing.
  fs::remove(resumes());
  fs::create_directories(resumes());
  write_text(notices(), notice_ok);
  AppState state = load_app_state(default_config(), make_client(true), clock_);
  EXPECT_TRUE(state.resume_kit.empty());
  // One file that can't be used doesn't keep the other from loading.
  EXPECT_EQ(state.notices.size(), 1u);
}

TEST_F(LoadAppStateTest, PhaseFollowsTheDeviceToken) {
  EXPECT_EQ(load_app_state(default_config(), make_client(true), clock_).phase, kPhaseIdle);
  EXPECT_EQ(load_app_state(default_config(), make_client(false), clock_).phase, kPhaseUnpaired);
}

TEST_F(LoadAppStateTest, EveryOtherMemberStartsAtItsInitialValue) {
  Config config = default_config();
  config.pace_per_hour = 20;
  config.max_holds = 9;  // kept as read
  // The fake clock moves only when the test moves it, so this is exactly the time that
  // load_app_state sees.
  const SteadyTime built_at = clock_.steady_now();
  AppState s = load_app_state(config, make_client(true), clock_);
  // Moves the clock on after loading, so next_fill_at has to be the time stored when the state was
  // built and not one read later.
  clock_.advance(5s);

  EXPECT_EQ(s.config, config);
  EXPECT_EQ(s.client.base_url(), "http://127.0.0.1:9");
  ASSERT_NE(s.client.device_token(), nullptr);
  EXPECT_TRUE(s.paired());
  EXPECT_EQ(s.next_fill_at, built_at);  // the first fill may start at once

  // Flags.
  EXPECT_TRUE(s.offline);
  EXPECT_TRUE(s.needs_you_loading);
  EXPECT_FALSE(s.needs_you_offline);
  EXPECT_FALSE(s.auto_mode);
  EXPECT_FALSE(s.paused);
  EXPECT_FALSE(s.retry_requested);
  EXPECT_FALSE(s.pulled_once);
  EXPECT_FALSE(s.shutting_down);
  EXPECT_FALSE(s.handoff_filling);
  EXPECT_FALSE(s.resume_kit_busy);
  EXPECT_FALSE(s.update_busy);
  EXPECT_FALSE(s.pairing_submitting);
  EXPECT_FALSE(s.lockbox_sync_running);
  EXPECT_FALSE(s.lock_key_running);
  EXPECT_EQ(s.active_tab, PanelTab::queue);

  // Optional members and counters.
  EXPECT_FALSE(s.outage || s.offline_notice_id || s.pull_trouble_since || s.pull_trouble_since_at);
  EXPECT_FALSE(s.quiet_window || s.current_pick || s.handoff_asked_at || s.reverify_since);
  EXPECT_FALSE(s.current_label || s.activity_company || s.handoff_fill || s.error_code);
  EXPECT_FALSE(s.resume_kit_error || s.setup || s.update_shown || s.update_error || s.pairing_error);
  EXPECT_FALSE(s.server_clock);
  // The counter of missing resumes starts at zero, like the other counters, so nothing carries
  // over from an earlier run.
  EXPECT_EQ(s.resume_missing_streak, 0u);
  EXPECT_EQ(s.finished_count, 0u);
  EXPECT_EQ(s.fill_progress, 0.0f);
  EXPECT_EQ(s.status_line, "");
  EXPECT_EQ(s.handoff_label, "");

  // Lists, sets and maps.
  EXPECT_TRUE(s.ats_hold_windows.empty() && s.pick_queue.empty() && s.filling_picks.empty());
  EXPECT_TRUE(s.hold_closes.empty() && s.refills.empty() && s.wall_codes.empty() && s.pending_edits.empty());
  EXPECT_TRUE(s.held_picks.empty() && s.refill_wait_logged.empty() && s.handoff_slots.empty());
  EXPECT_TRUE(s.handoff_opened.empty() && s.handoff_checked_at.empty() && s.handoff_waiting_logged.empty());
  EXPECT_TRUE(s.receipt_refusals.empty() && s.today_rows.empty() && s.skipped_rows.empty());
  EXPECT_TRUE(s.needs_you_rows.empty() && s.pending_uploads.empty() && s.transfers_in_flight.empty());
  EXPECT_TRUE(s.no_bytes_resumes.empty() && s.workshops_running.empty() && s.resume_requeue_asked.empty());

  // The shared objects exist and start fresh.
  ASSERT_TRUE(s.free_slot && s.pull_wake && s.handoff_wake);
  EXPECT_TRUE(s.free_slot->load());
  // Two separate wake objects, so waking the pull can't be used up by the hand-off, or the other
  // way round.
  EXPECT_NE(s.pull_wake, s.handoff_wake);
  // Neither has a wake waiting at the start, which would otherwise send its waiter round once for
  // nothing.
  EXPECT_FALSE(s.pull_wake->try_take());
  EXPECT_FALSE(s.handoff_wake->try_take());
}

TEST(AppStateTest, TwoStatesShareNothing) {
  FakeClock clock;
  // Both states are built straight from the constructor with the same arguments, so anything
  // shared between them would have to come from the state itself.
  AppState a(default_config(), make_client(false), clock.steady_now());
  AppState b(default_config(), make_client(false), clock.steady_now());
  EXPECT_NE(a.free_slot, b.free_slot);
  EXPECT_NE(a.pull_wake, b.pull_wake);
}

// --- App, the lock helpers and the client copy ---

class AppTest : public test::DataDirTest {
 protected:
  // Builds an App on the fixture's fakes. The services get plain pointers to spawner_ and clock_,
  // which is fine because the app is a local of the test and goes before the fixture's members do.
  std::unique_ptr<App> make_app(bool paired = true) {
    auto awake = std::make_shared<KeepAwakeCell>(std::make_shared<test::RecordingPowerRequest>());
    return std::make_unique<App>(load_app_state(default_config(), make_client(paired), clock_), nullptr,
                                 awake,  // the engine pool is not needed here
                                 AppServices{Keychain(store_, clock_), &spawner_, &clock_, Timings{}});
  }
  FakeClock clock_;
  std::shared_ptr<test::FakeCredentialStore> store_ = std::make_shared<test::FakeCredentialStore>();
  test::RecordingSpawner spawner_;
};

TEST_F(AppTest, StartsWithTheMembersItWasGiven) {
  auto app = make_app();
  EXPECT_EQ(app->panel_height.load(), 640u);
  ASSERT_TRUE(app->state && app->awake && app->position_save && app->update_offer);
  EXPECT_FALSE(app->update_offer->lock()->has_value());
  // The guard is a temporary that lives until the end of the statement. Each such line takes the
  // lock and releases it again, so the next one on the same thread can lock anew.
  EXPECT_EQ(app->state->lock()->phase, kPhaseIdle);
  EXPECT_FALSE(app->awake->running());
}

TEST_F(AppTest, TheClientCopySharesTheSessionButNotTheToken) {
  auto app = make_app();
  BackendClient copy = copy_backend_client(*app->state);
  // The session is the same object in both clients, not an equal copy. That is why the session
  // installed through the copy further down appears in the state's client, while clearing the
  // copy's token leaves the state paired.
  EXPECT_EQ(copy.session(), app->state->lock()->client.session());
  copy.clear_device_token();
  EXPECT_TRUE(app->state->lock()->paired());
  copy.session()->install(WorkerSession{"at", "rt", 1});
  EXPECT_TRUE(app->state->lock()->client.session()->current().has_value());
}

TEST_F(AppTest, TheStateLockIsTimedAndReleasedByItsGuard) {
  auto app = make_app();
  // The two flags order the threads: the test goes on once held is set, and the holder keeps its
  // guard until release is set, so the attempts in between are sure to meet a taken lock.
  std::atomic<bool> held{false};
  std::atomic<bool> release{false};
  std::thread holder([&] {
    auto guard = app->state->lock();
    EXPECT_TRUE(lock_check::holding_state());
    held = true;
    while (!release) std::this_thread::sleep_for(1ms);
  });
  while (!held) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(lock_check::holding_state());  // per thread
  EXPECT_FALSE(app->state->try_lock().has_value());
  // Gives up after 20 ms and returns empty instead of waiting for the holder.
  EXPECT_FALSE(app->state->try_lock_for(20ms).has_value());
  release = true;
  // After the join the holder's guard has been destroyed, so the next attempt finds the lock free.
  holder.join();

  auto guard = app->state->try_lock_for(1s);
  ASSERT_TRUE(guard.has_value());
  EXPECT_TRUE(lock_check::holding_state());
  // Ownership passes to moved. The lock must be released once, by whichever guard owns it last, so
  // destroying the old one has to leave it held.
  StateGuard moved = std::move(*guard);
  guard.reset();  // the moved-from guard releases nothing
  EXPECT_TRUE(lock_check::holding_state());
  moved->paused = true;
  moved.unlock();
  EXPECT_FALSE(lock_check::holding_state());
  moved.unlock();  // twice is harmless
  // Taking the lock again shows that it was released, and reading paused shows that the change
  // made through the moved guard reached the state.
  EXPECT_TRUE(app->state->lock()->paused);
}

TEST_F(AppTest, PanelHeightIsClamped) {
  auto app = make_app();
  // Pairs of the height asked for and the height stored. The range is 200 to 640 with both ends
  // allowed: 150 becomes 200, 900 becomes 640, 480 stays, and the largest 32-bit value ends at 640
  // without wrapping round.
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> cases = {
      {150, 200}, {900, 640}, {0, 200}, {200, 200}, {640, 640}, {480, 480}, {UINT32_MAX, 640}};
  for (auto [in, stored] : cases) {
    // The function returns the height it stored, so the caller learns the value after clamping.
    EXPECT_EQ(store_panel_height(*app, in), stored) << in;
    EXPECT_EQ(app->panel_height.load(), stored) << in;
  }
}

TEST_F(AppTest, TheShutdownAndThePanelEmitterAreAttachedOnceAndAreInertBefore) {
  auto app = make_app();
  test::LogCapture logs;
  app->request_shutdown(true);  // nothing attached: dropped with a warning, never a crash
  EXPECT_EQ(logs.count("shutdown requested before start-up attached it"), 1);
  EXPECT_FALSE(app->emit_to_panel("worker://state", Json::object()));

  std::vector<bool> shutdowns;
  test::RecordingShell shell;
  // The first attach wins and later ones are ignored. The second handlers below report a failure
  // if they are ever called.
  app->attach_shutdown([&](bool restart) { shutdowns.push_back(restart); });
  app->attach_panel_emitter(
      [&](std::string_view e, std::string p) { return shell.emit_text(e, std::move(p)); });
  app->attach_shutdown([&](bool) { ADD_FAILURE() << "a second attach replaced the first"; });
  app->attach_panel_emitter([](std::string_view, std::string) -> shell::ShellStatus {
    ADD_FAILURE() << "a second attach replaced the first";
    return {};
  });

  app->request_shutdown(true);
  app->request_shutdown(false);
  // One entry for each request made after attaching, with its restart flag passed on. The request
  // made before the attach isn't replayed.
  EXPECT_EQ(shutdowns, (std::vector<bool>{true, false}));
  EXPECT_TRUE(app->emit_to_panel("worker://state", Json{{"a", 1}}));
  ASSERT_EQ(shell.emitted().size(), 1u);
  EXPECT_EQ(shell.emitted()[0].first, "worker://state");
  // The handler gets the payload as text; the recording shell gives it back as JSON, so the
  // comparison doesn't depend on formatting.
  EXPECT_EQ(shell.emitted()[0].second, (Json{{"a", 1}}));
}

TEST_F(AppTest, PushStateIsOneCallOutsideTheLock) {
  auto app = make_app();
  push_state(*app);
  push_state(*app);
  // Two calls count as two: pushes are not merged, even when nothing changed in between.
  EXPECT_EQ(app->state_pushes.load(), 2u);
}

TEST_F(AppTest, ThePanelPositionIsSavedUnderTheLock) {
  auto app = make_app();
  // The empty stop token can never be triggered, so this save runs to its end. The y value of -12
  // checks that a negative coordinate survives both in memory and in the file.
  store_panel_position(*app, shell::PhysicalPosition{1920, -12}, {});
  const PanelPosition expected{1920, -12};
  EXPECT_EQ(app->state->lock()->config.panel_position, expected);
  EXPECT_EQ(load_config().panel_position, expected);
}

TEST_F(AppTest, APositionSaveCancelledWhileWaitingForTheLockWritesNothing) {
  auto app = make_app();
  std::stop_source stop;
  // Kept in an optional so that the lock can be released by reset() before the checks below, which
  // take it again on this thread.
  std::optional<StateGuard> holding = app->state->lock();
  std::thread saver([&] { store_panel_position(*app, shell::PhysicalPosition{5, 6}, stop.get_token()); });
  std::this_thread::sleep_for(30ms);
  stop.request_stop();
  // The join happens while this thread still holds the lock. The saver can therefore return only
  // because of the stop request, never because it got the lock.
  saver.join();
  holding.reset();
  EXPECT_FALSE(app->state->lock()->config.panel_position.has_value());
  EXPECT_FALSE(fs::exists(config_path()));
}

TEST_F(AppTest, ThePlacementHandlerSavesMovesIntoTheState) {
  auto app = make_app();
  test::RecordingShell shell;
  Timings timings;
  ThreadSpawner spawner;  // joined before the app goes
  auto placement = make_panel_placement(*app, shell, spawner, clock_, timings);

  shell::WindowEvent moved = shell::Moved{shell::PhysicalPosition{300, 40}};
  placement->on_main_window_event(shell::main_window(shell), moved);
  {
    // The inner block gives the save's mutex back before the clock moves, since the saving task
    // may need it to take the pending position.
    std::lock_guard lock(app->position_save->mu);
    EXPECT_TRUE(app->position_save->pending.has_value());  // the App holds the pending save
  }
  // Moving the fake clock by the whole delay is what makes the pending save due.
  clock_.advance(timings.panel_position_save_delay);

  const PanelPosition expected{300, 40};
  // The save runs on another thread, so this polls, for 2000 rounds of 2 ms or about 4 s at most,
  // and stops as soon as the position shows.
  for (int i = 0; i < 2000 && app->state->lock()->config.panel_position != expected; ++i)
    std::this_thread::sleep_for(2ms);
  EXPECT_EQ(app->state->lock()->config.panel_position, expected);
  // The file is read without a further wait, so it has to be written by the time the state shows
  // the new position.
  EXPECT_EQ(load_config().panel_position, expected);
}

TEST_F(AppTest, TheStartUpSessionTaskHoldsTheStateOnlyToCopyTheClient) {
  auto app = make_app();
  auto store = std::make_shared<test::FakeCredentialStore>();
  Timings timings;
  timings.keychain_read_deadline = 30ms;
  // Uses the real clock, because the 30 ms read deadline has to pass by itself while the read
  // hangs.
  Keychain keychain(store, real_clock(), timings);
  store->hang(test::FakeCredentialStore::Op::Read);

  std::jthread task([&](std::stop_token stop) { refresh_session_at_startup(*app, keychain, stop); });
  // Goes on only when the keychain read is really stuck, so the checks below look at the task in
  // the middle of its read.
  ASSERT_TRUE(store->wait_for_blocked(1));
  // Copies the session pointer once, so the polling below doesn't keep taking the state lock.
  const auto session = app->state->lock()->client.session();
  // Past the read deadline the flag is set on the session the state's client shares.
  for (int i = 0; i < 1000 && !session->read_pending(); ++i) std::this_thread::sleep_for(2ms);
  EXPECT_TRUE(session->read_pending());
  // The read is still hanging here, so getting the lock shows that the task isn't holding it while
  // it waits on the keychain.
  EXPECT_TRUE(app->state->try_lock().has_value());

  task.request_stop();
  task.join();
  // A task that is stopped must take the flag down again, or the session would go on showing a
  // read that nobody waits for.
  EXPECT_FALSE(session->read_pending());
  // The stuck read is still inside the store after the task has gone. It is let go and waited for,
  // so that nothing runs on past the end of the test.
  store->release();
  store->wait_idle();
}

// --- the lock checker ---

class LockCheckTest : public AppTest {
 protected:
  // In a release build the skip returns here, so the test body doesn't run and violations_ stays
  // empty. In a debug build the recorder takes the place of the default handler, which would stop
  // the program at the first violation.
  void SetUp() override {
#ifdef NDEBUG
    GTEST_SKIP() << "the lock check is compiled only into debug builds";
#endif
    violations_.emplace();
  }
  void TearDown() override {
    violations_.reset();
  }

  // Hands over the violations recorded so far and starts afresh, so a later call shows just what
  // happened since.
  std::vector<std::string> taken() {
    return violations_->taken();
  }

  std::optional<test::LockViolations> violations_;
};

EngineCommand ping_command() {
  EngineCommand command;
  command.cmd = "ping";
  return command;
}

// An engine whose standard input is already closed: the request fails at once.
class ClosedEngine final : public EngineChannel {
 public:
  std::expected<void, childproc::WriteError> write_line(std::string_view, Clock&, SteadyTime) override {
    return std::unexpected(childproc::WriteError{childproc::WriteFailure::Failed, 32, "broken pipe"});
  }
  EventQueue& events() override { return events_; }

 private:
  EventQueue events_;
};

TEST_F(LockCheckTest, CatchesEachSlowCallMadeUnderTheStateLock) {
  // Without a device token the backend calls are refused locally, so the test needs no server.
  auto app = make_app(/*paired=*/false);
  // Copied before the state lock is taken, so the calls below don't touch the state themselves.
  const BackendClient client = copy_backend_client(*app->state);
  ClosedEngine engine;
  Guarded<int, LockRole::engine_pool> pool(0);  // the pool's lock rules, without a pool
  // The same calls run three times: before, under and after the state lock. Only the middle round
  // may be reported, which shows that the lock matters and not the calls.
  const auto calls = [&] {
    // Refused before anything is sent (no device token), but started all the same.
    (void)send_attempt<NoReply>(client, "worker-heartbeat", Json::object(), true);
    (void)send_with_retry<NoReply>(client, "worker-heartbeat", Json::object(), true);
    HttpRequest request;
    request.method = "GET";
    request.url = "ftp://127.0.0.1/";  // never sent
    (void)client.http().perform(request);
    (void)engine_request(engine, clock_, ping_command(), 10ms);
    (void)clock_.sleep_for(0ms, {});
    (void)pool.try_lock_for(1ms);
    (void)pool.lock();
    // Reports a push and nothing more: had it tried to take the state lock itself, the middle
    // round would also list "taking the state lock again".
    push_state(*app);
  };

  calls();
  EXPECT_TRUE(taken().empty());

  {
    auto guard = app->state->lock();
    calls();
    // Only try_lock of the pool is allowed under the state lock.
    EXPECT_TRUE(pool.try_lock().has_value());
  }
  // In the order of the calls. The first three are send_attempt, send_with_retry and perform, one
  // report each, and the two pool entries are try_lock_for and lock. The pool's try_lock adds
  // nothing, as it never waits.
  const std::vector<std::string> expected = {"backend request",
                                             "backend request",
                                             "backend request",
                                             "engine request",
                                             "sleep",
                                             "waiting for the engine pool lock",
                                             "waiting for the engine pool lock",
                                             "pushing the panel state"};
  EXPECT_EQ(taken(), expected);

  // With the guard gone the same calls are allowed again, so the mark on this thread was cleared
  // by the release.
  calls();
  EXPECT_TRUE(taken().empty());
}

TEST_F(LockCheckTest, CatchesTakingTheStateLockTwice) {
  auto app = make_app();
  auto guard = app->state->lock();
  // The holder is refused (and reported) instead of locking its own lock again.
  EXPECT_FALSE(app->state->try_lock().has_value());
  // The timed form is refused as well: waiting for a lock that this same thread holds could never
  // succeed.
  EXPECT_FALSE(app->state->try_lock_for(1ms).has_value());
  EXPECT_EQ(taken(),
            (std::vector<std::string>{"taking the state lock again", "taking the state lock again"}));
  // Another thread may wait for it.
  std::optional<StateGuard> second;
  // Another thread that waits is ordinary contention: it runs out of time and gets nothing, but no
  // violation is recorded.
  std::thread other([&] { second = app->state->try_lock_for(1ms); });
  other.join();
  EXPECT_FALSE(second.has_value());
  EXPECT_TRUE(taken().empty());
}

TEST_F(LockCheckTest, TheFlagIsPerThread) {
  auto app = make_app();
  auto guard = app->state->lock();
  // This thread holds the lock while the other one sleeps. That is allowed, since the sleeping
  // thread itself holds nothing.
  std::thread other([&] { (void)clock_.sleep_for(0ms, {}); });
  other.join();
  EXPECT_TRUE(taken().empty());
}

using LockCheckDeathTest = AppTest;

// Built on AppTest and not on LockCheckTest, whose recorder would replace the very handler that is
// tested here.
TEST_F(LockCheckDeathTest, TheDefaultHandlerStopsTheProgram) {
#ifdef NDEBUG
  GTEST_SKIP() << "the lock check is compiled only into debug builds";
#endif
  // In this style the child process runs the test program again from its start instead of carrying
  // on from a fork, which is the sounder choice when other threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto app = make_app(false);
  // The block runs in the child, so the parent's app never has its lock taken. The client is
  // copied through the guard already held, since a helper that locks would trip the check for a
  // different reason. The text is matched against what the child wrote to stderr.
  EXPECT_DEATH(
      {
        auto guard = app->state->lock();
        BackendClient client = guard->client;
        (void)send_attempt<NoReply>(client, "worker-heartbeat", Json::object(), true);
      },
      "backend request started while holding the shared state lock");
}

}  // namespace
}  // namespace sorvin
