// The update card's commands: snooze, and install with its refusals, its failure and its restart.
#include "panel/update_commands.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "command_fixture.hpp"
#include "panel/panel_builder.hpp"
#include "support/log_capture.hpp"
#include "update/update_fixture.hpp"
#include "worker/handoff.hpp"
#include "worker/job_loop.hpp"

namespace sorvin {
namespace {

using namespace std::chrono_literals;

// These bytes are both the package the feed serves and what the program file must hold after an
// install.
const std::string kNewProgram = "#!new program 0.1.40\n";

// Runs the commands against a local release feed. A test puts a version on offer, calls the
// command, then compares the program file, the shared state, the spawned tasks and the recorded
// restarts.
class UpdateCommands : public test::PanelCommandTest {
 protected:
  void SetUp() override {
    PanelCommandTest::SetUp();
    feed_.start(temp_.path() / "feed");
    app_ = make_app();
    // Restart requests are only recorded, so the test process lives on and can check how many came
    // and with which flag.
    app_->attach_shutdown([this](bool restart) { restarts_.push_back(restart); });
  }
  void TearDown() override {
    feed_.stop();
    PanelCommandTest::TearDown();
  }
  // Publishes 0.1.40 with `signature`, runs a check and shows its card, as the check task would.
  void offer(const std::string& package, const std::string& signature,
             const std::string& version = "0.1.40") {
    feed_.release(version, package, signature, "Faster fills.");
    auto answer = Updater::build(feed_.setup(), Timings{})->check();
    // The check can fail, or succeed and find no update. Both must be ruled out before the double
    // dereference below.
    ASSERT_TRUE(answer && answer->has_value());
    *app_->update_offer->lock() = **answer;
    // The two records serve different commands: install_update takes the offer itself, while
    // snooze_update works from the version shown on the card.
    app_->state->lock()->update_shown = UpdateShown{version, "Faster fills."};
  }

  test::ReleaseFeed feed_;
  std::unique_ptr<App> app_;
  std::vector<bool> restarts_;
  test::LogCapture logs_;
};

TEST_F(UpdateCommands, SnoozeHidesTheOfferedVersionForADayByTheServerClock) {
  snooze_update(*app_);  // nothing on offer: nothing written, nothing pushed
  EXPECT_FALSE(app_->state->lock()->config.update_snoozed);
  EXPECT_FALSE(std::filesystem::exists(config_path()));
  EXPECT_EQ(app_->state_pushes.load(), 0u);

  app_->state->lock()->update_shown = UpdateShown{"0.1.40", ""};
  // The server clock is set 90 seconds ahead of the local one, so the snooze must end at local now
  // + 90 s + 24 h. A snooze counted from the local clock would miss by those 90 seconds.
  app_->state->lock()->server_clock = ServerReading{clock_.utc_now() + 90s, clock_.boot_now()};
  snooze_update(*app_);
  const UpdateSnooze expected{"0.1.40", clock_.utc_now() + 90s + 24h};
  EXPECT_EQ(app_->state->lock()->config.update_snoozed, expected);
  // Read again from disk, so the snooze is known to outlast the process and not just to sit in
  // memory.
  EXPECT_EQ(load_config().update_snoozed, expected);
  EXPECT_EQ(app_->state_pushes.load(), 1u);
}

TEST_F(UpdateCommands, SnoozeWithTheServerClockAtItsEndSaturates) {
  // A backend whose clock reads the end of time: the day added saturates instead of overflowing.
  app_->state->lock()->update_shown = UpdateShown{"0.1.40", ""};
  // Adding 24 hours to the largest time point would overflow its signed count, so the sum has to
  // be capped at the maximum.
  app_->state->lock()->server_clock = ServerReading{SysTime::max(), clock_.boot_now()};
  snooze_update(*app_);
  ASSERT_TRUE(app_->state->lock()->config.update_snoozed);
  EXPECT_EQ(app_->state->lock()->config.update_snoozed->at, SysTime::max());
}

// The kinds of work a restart would cut off: how each begins and how it ends.
struct Work {
  const char* name;
  // Both functions are handed the state while the caller holds its lock, so they change it
  // directly and must not lock it again.
  std::function<void(AppState&)> begin;
  std::function<void(AppState&)> end;
};
// Four separate parts of the state can each mean work: the phase, the hand-off fill, the held
// picks and the hand-off slots. A new kind of work needs a row here to be covered by both tests
// that walk the table.
const Work kWork[] = {
    {"a fill", [](AppState& s) { s.phase = kPhaseFilling; }, [](AppState& s) { s.phase = kPhaseIdle; }},
    {"a hand-off fill",
     [](AppState& s) {
       s.handoff_fill = HandoffFill{"p-1", "Engineer", "Opening", 0.0f};
     },
     [](AppState& s) { s.handoff_fill.reset(); }},
    {"a held form", [](AppState& s) { s.held_picks["p-1"] = HeldPick{}; },
     [](AppState& s) { s.held_picks.clear(); }},
    {"an open hand-off window",
     [](AppState& s) {
       HandoffSlot window;
       window.pick_id = "p-1";
       s.handoff_slots.push_back(window);
     },
     [](AppState& s) { s.handoff_slots.clear(); }},
};

TEST_F(UpdateCommands, InstallIsRefusedWhileWorkingOrWithNothingPending) {
  // Nothing is on offer yet, so this refusal is the one for no pending update.
  EXPECT_EQ(install_update(*app_), std::unexpected(std::string(kNoUpdatePending)));
  offer(kNewProgram, feed_.sign_release(kNewProgram, false));
  // A refusal must leave the offer in place. If the first row used it up, the second would get
  // kNoUpdatePending instead of kUpdateBusy.
  for (const Work& work : kWork) {
    // The lock lasts only to the end of this statement, which leaves install_update free to take
    // it on the next line.
    work.begin(*app_->state->lock());
    EXPECT_EQ(install_update(*app_), std::unexpected(std::string(kUpdateBusy))) << work.name;
    work.end(*app_->state->lock());
  }
  EXPECT_TRUE(app_->update_offer->lock()->has_value());
  EXPECT_EQ(app_->state_pushes.load(), 0u);
  EXPECT_FALSE(app_->state->lock()->update_busy);
  EXPECT_EQ(test::read_whole(feed_.program), test::kOldProgram);
}

TEST_F(UpdateCommands, WorkThatBeganDuringTheDownloadHoldsTheRestartUntilTheWorkerIsIdle) {
  for (const Work& work : kWork) {
    SCOPED_TRACE(work.name);
    // The round before left the new program on disk. Without the old one put back, the check after
    // the install would pass even if nothing was written.
    test::write_whole(feed_.program, test::kOldProgram);
    offer(kNewProgram, feed_.sign_release(kNewProgram, false));
    feed_.fake().clear_scripts();
    feed_.fake().script("GET", std::string(test::kPackagePath),
                        fake::Reply::text(200, kNewProgram, "application/octet-stream").held());
    std::expected<void, std::string> installed;
    std::thread installing([&] { installed = install_update(*app_); });
    // Once the package request is being held, the install is past its busy check. Work begun any
    // earlier could make it refuse with kUpdateBusy, which is a different case.
    ASSERT_TRUE(feed_.fake().wait_for_holding(1));
    work.begin(*app_->state->lock());
    feed_.fake().release_holds();
    // The join must come before `installed` is read, because the other thread writes it.
    installing.join();
    ASSERT_TRUE(installed) << installed.error();

    // The verified program waits on disk; the card shows the busy text, not "Restarting…".
    EXPECT_EQ(test::read_whole(feed_.program), kNewProgram);
    EXPECT_TRUE(restarts_.empty());
    // With work under way the install spawns a waiting task in place of the shutdown, and that
    // task asks for the restart later.
    EXPECT_THAT(spawner_.names(), ::testing::Contains("update-restart"));
    EXPECT_THAT(spawner_.names(), ::testing::Not(::testing::Contains("shutdown")));
    {
      auto s = app_->state->lock();
      auto card = build_panel_state(*s, server_now(*s, clock_), PanelDisk{}).update;
      ASSERT_TRUE(card);
      EXPECT_TRUE(card->busy);
      EXPECT_FALSE(card->downloading);
    }

    std::thread waiting(spawner_.take("update-restart"));
    // The clock may move only after the task has gone to sleep on it. An advance made too early
    // could be missed and leave the join below waiting.
    ASSERT_TRUE(clock_.wait_for_sleepers(1));
    EXPECT_TRUE(restarts_.empty());
    work.end(*app_->state->lock());
    // One job_pass_wait is enough: the task wakes, finds the work over and asks for the restart.
    clock_.advance(app_->timings.job_pass_wait);
    waiting.join();
    EXPECT_EQ(restarts_, std::vector<bool>{true});
    restarts_.clear();
    // A successful install leaves update_busy set until the process ends, and here the process
    // goes on, so the next row needs it cleared by hand.
    app_->state->lock()->update_busy = false;
  }
}

TEST_F(UpdateCommands, NoNewFillStartsWhileAnInstallIsUnderWay) {
  JobStages stages;
  // The stages ahead of the fill report that they had nothing to do, so only the update or the
  // lack of a slot can end the pass.
  stages.closed_hold = [](App&) { return false; };
  stages.handoff_sweep = [](App&, std::stop_token) {};
  stages.retry_receipts = [](App&) {};
  stages.relayed_code = [](App&) { return false; };
  stages.reviewer_edits = [](App&) { return false; };
  stages.decision_poll = [](App&) { return false; };
  stages.expired_hold = [](App&) { return false; };
  int fills = 0;
  stages.fill = [&](App&, PullPick, std::optional<RefillItem>) -> std::expected<void, std::string> {
    ++fills;
    return {};
  };
  int handoffs = 0;
  const HandoffFillRun handoff = [&](App&, PullPick) -> std::expected<void, std::string> {
    ++handoffs;
    return {};
  };
  {
    auto s = app_->state->lock();
    PullPick pick;
    pick.pick_id = "p-fill";
    pick.mode = "fill";
    s->pick_queue.push_back(QueuedPick{pick});
    pick.pick_id = "p-handoff";
    pick.job.company = "Acme";
    pick.mode = std::string(kPickModeHandoff);
    s->pick_queue.push_back(QueuedPick{pick});
    // The worker is online and not paused, with a pick of each mode queued, so neither pass can
    // stay idle for one of those reasons.
    s->update_busy = true;
    s->offline = false;
    s->paused = false;
  }
  EXPECT_EQ(job_pass(*app_, stages), JobPassEnd::updating);
  handoff_pass(*app_, handoff);
  EXPECT_FALSE(logs_.contains("hand-off for Acme waiting"));  // it did not get as far as looking for room
  // The sum is zero only if neither kind of fill ran.
  EXPECT_EQ(fills + handoffs, 0);

  // Once the install is over (it failed), fills go on: here they find no engine slot.
  app_->state->lock()->update_busy = false;
  EXPECT_EQ(job_pass(*app_, stages), JobPassEnd::no_free_slot);
  handoff_pass(*app_, handoff);
  // The line shows that the hand-off stayed in the queue through the blocked pass and was looked
  // at again.
  EXPECT_TRUE(logs_.contains("hand-off for Acme waiting"));
}

// An install takes the offer out before it downloads, so a failure has to put it back. The offer,
// the error code and the notice are checked together because the panel needs all of them.
TEST_F(UpdateCommands, AFailedInstallPutsTheOfferBackWithTheNotice) {
  offer(kNewProgram, feed_.other_kit.sign(kNewProgram, false));  // signed with another key
  EXPECT_EQ(install_update(*app_), std::unexpected(std::string(kUpdateInstallFailed)));
  EXPECT_EQ((*app_->update_offer->lock())->version, "0.1.40");  // "Restart now" can try again at once
  {
    auto s = app_->state->lock();
    EXPECT_FALSE(s->update_busy);
    EXPECT_EQ(s->update_error, "E_UPDATE_INSTALL_FAILED");
    // Stops the test before front() is called on an empty list.
    ASSERT_EQ(s->notices.size(), 1u);
    const Notice& n = s->notices.front();
    EXPECT_EQ(n.kind, NoticeKind::update_failed);
    EXPECT_EQ(n.severity, NoticeSeverity::info);
    EXPECT_EQ(n.title, "Update didn't finish");
    EXPECT_EQ(n.detail, "The update couldn't download or install. Sorvin will try again later.");
    EXPECT_FALSE(n.link || n.portal_host);
  }
  // Offering pushes nothing by itself, as the refusal test shows, so both pushes come from the
  // failed install.
  EXPECT_EQ(app_->state_pushes.load(), 2u);
  EXPECT_TRUE(logs_.contains("update install failed: "));
  EXPECT_EQ(test::read_whole(feed_.program), test::kOldProgram);
  EXPECT_TRUE(spawner_.names().empty());
  EXPECT_TRUE(restarts_.empty());
}

TEST_F(UpdateCommands, AnOldReleaseOfferedAsNewIsRefusedAsAnInstallError) {
  const std::string old_release = "#!genuine program 0.1.38\n";
  // The signature fits these bytes but was made for 0.1.38, while the feed calls the release
  // 9.9.9. A check of the bytes alone would let this downgrade through.
  offer(old_release, feed_.sign_release(old_release, false, "0.1.38"), "9.9.9");
  EXPECT_EQ(install_update(*app_), std::unexpected(std::string(kUpdateInstallFailed)));
  EXPECT_TRUE(logs_.contains("update install failed: the signature is for version 0.1.38, not 9.9.9"));
  EXPECT_EQ(app_->state->lock()->update_error, "E_UPDATE_INSTALL_FAILED");
  EXPECT_EQ(test::read_whole(feed_.program), test::kOldProgram);
  EXPECT_TRUE(restarts_.empty());
  EXPECT_TRUE(spawner_.names().empty());
}

TEST_F(UpdateCommands, AFailedInstallKeepsANewerOfferACheckStoredMeanwhile) {
  offer(kNewProgram, feed_.sign_release(kNewProgram, false));
  feed_.fake().clear_scripts();
  // The route runs in the middle of the download, after the install has taken 0.1.40 and before it
  // fails, just when a check could store a newer offer.
  feed_.fake().route("GET", std::string(test::kPackagePath), [this](const fake::RecordedRequest&) {
    PendingUpdate newer;
    newer.version = "0.1.41";
    *app_->update_offer->lock() = newer;
    // These bytes don't match the signature, which makes the install fail and brings it to the
    // step that puts its offer back.
    return fake::Reply::text(200, "not the signed bytes");
  });
  EXPECT_EQ(install_update(*app_), std::unexpected(std::string(kUpdateInstallFailed)));
  // The old offer may go back only into an empty place; here it would have overwritten 0.1.41.
  EXPECT_EQ((*app_->update_offer->lock())->version, "0.1.41");
}

TEST_F(UpdateCommands, ASecondInstallWhileOneDownloadsFindsNothingPending) {
  offer(kNewProgram, feed_.sign_release(kNewProgram, false));
  feed_.fake().clear_scripts();
  feed_.fake().script("GET", std::string(test::kPackagePath),
                      fake::Reply::text(200, kNewProgram, "application/octet-stream").held());
  std::expected<void, std::string> first;
  std::thread installing([&] { first = install_update(*app_); });
  ASSERT_TRUE(feed_.fake().wait_for_holding(1));
  EXPECT_TRUE(app_->state->lock()->update_busy);  // the card shows "Restarting…"
  // The first install already holds the offer, so the second is told that nothing is pending and
  // not that the worker is busy.
  EXPECT_EQ(install_update(*app_), std::unexpected(std::string(kNoUpdatePending)));
  feed_.fake().release_holds();
  installing.join();
  EXPECT_TRUE(first) << first.error();
}

TEST_F(UpdateCommands, AVerifiedInstallReplacesTheProgramAndRestarts) {
  offer(kNewProgram, feed_.sign_release(kNewProgram, true));
  auto done = install_update(*app_);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(test::read_whole(feed_.program), kNewProgram);
  // The replaced program is kept at its own path beside the new one.
  EXPECT_EQ(test::read_whole(previous_program_path(feed_.program)), test::kOldProgram);
  EXPECT_FALSE(app_->update_offer->lock()->has_value());
  EXPECT_TRUE(app_->state->lock()->update_busy);  // until the process ends
  // With no work under way the shutdown is spawned at once, with no update-restart task before it.
  EXPECT_EQ(spawner_.names(), std::vector<std::string>{"shutdown"});
  EXPECT_TRUE(restarts_.empty());  // the restart runs on its own task
  // The test runs the task itself, so the restart is recorded by the time this call returns.
  spawner_.take("shutdown")();
  EXPECT_EQ(restarts_, std::vector<bool>{true});
}

}  // namespace
}  // namespace sorvin
