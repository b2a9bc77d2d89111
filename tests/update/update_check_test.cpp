// The update check task: what one check stores and logs, and its schedule on the injected clock.
#include "update/update_check.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "panel/command_fixture.hpp"
#include "support/log_capture.hpp"
#include "update_fixture.hpp"

namespace sorvin {
namespace {

// Runs checks against a fake release feed and looks at their traces: the full offer in
// update_offer, the card and error in the state, the count of state pushes and the log. Most tests
// call update_check_pass directly; the last two run update_check_task on its own thread.
class UpdateCheck : public test::PanelCommandTest {
 protected:
  // The base comes first because the feed lives under its temp_ folder.
  void SetUp() override {
    PanelCommandTest::SetUp();
    feed_.start(temp_.path() / "feed");
    app_ = make_app();
  }
  // The reverse of SetUp: the feed stops before the base is torn down. stop() does nothing when
  // the backend was never created.
  void TearDown() override {
    feed_.stop();
    PanelCommandTest::TearDown();
  }
  // An earlier offer, its card and a failed install's error.
  void offer_earlier() {
    PendingUpdate earlier;
    earlier.version = "0.1.40";
    earlier.notes = "Old.";
    *app_->update_offer->lock() = earlier;
    auto s = app_->state->lock();
    s->update_shown = UpdateShown{"0.1.40", "Old."};
    s->update_error = "E_UPDATE_INSTALL_FAILED";
  }

  test::ReleaseFeed feed_;
  std::unique_ptr<App> app_;
  test::LogCapture logs_;
};

TEST_F(UpdateCheck, ANewerReleaseIsOfferedWithItsSummaryAndClearsTheError) {
  offer_earlier();
  feed_.release("0.1.41", "bytes", "sig", "Faster fills. Fewer clicks.\nAnd a second line.");
  update_check_pass(*app_, feed_.setup());
  {
    // The block releases both locks before the second pass below, which has to change the same
    // offer and state.
    auto slot = app_->update_offer->lock();
    ASSERT_TRUE(slot->has_value());
    EXPECT_EQ((*slot)->version, "0.1.41");
    EXPECT_EQ((*slot)->notes, "Faster fills. Fewer clicks.\nAnd a second line.");
    auto s = app_->state->lock();
    ASSERT_TRUE(s->update_shown);
    EXPECT_EQ(s->update_shown->version, "0.1.41");
    // The card gets only the first sentence, while the offer above keeps the notes whole.
    EXPECT_EQ(s->update_shown->notes, "Faster fills.");
    EXPECT_FALSE(s->update_error);
  }
  EXPECT_EQ(app_->state_pushes.load(), 1u);
  EXPECT_TRUE(logs_.contains("update available: 0.1.41"));

  // Notes without a summary are offered as "".
  feed_.fake().clear_scripts();
  // Release scripts answer every request, so those for 0.1.41 are cleared first. A sentence that
  // mentions Touch ID has no summary.
  feed_.release("0.1.42", "bytes", "sig", "Now with Touch ID.");
  update_check_pass(*app_, feed_.setup());
  EXPECT_EQ(app_->state->lock()->update_shown->notes, "");
}

TEST_F(UpdateCheck, NoNewerReleaseEmptiesTheOfferAndTheError) {
  offer_earlier();
  // The same version as setup() reports as installed, so equal doesn't count as newer and the
  // earlier 0.1.40 offer is withdrawn.
  feed_.release("0.1.39", "bytes", "sig");
  update_check_pass(*app_, feed_.setup());
  EXPECT_FALSE(app_->update_offer->lock()->has_value());
  auto s = app_->state->lock();
  EXPECT_FALSE(s->update_shown);
  EXPECT_FALSE(s->update_error);
  EXPECT_EQ(app_->state_pushes.load(), 1u);
  EXPECT_TRUE(logs_.contains("update check: none newer than 0.1.39"));
}

TEST_F(UpdateCheck, AFailedCheckChangesNothingButStillPushes) {
  offer_earlier();
  // Three kinds of failure: an HTTP error, a 200 reply whose manifest is unusable, and a redirect
  // to another host.
  for (auto reply : {fake::Reply::text(500, "down"), fake::Reply::text(200, "{\"version\": \"v2\"}"),
                     fake::Reply::redirect(301, "https://elsewhere.example/latest.json")}) {
    feed_.fake().clear_scripts();
    feed_.fake().script("GET", std::string(test::kFeedPath), reply);
    update_check_pass(*app_, feed_.setup());
    EXPECT_EQ((*app_->update_offer->lock())->version, "0.1.40");
    auto s = app_->state->lock();
    EXPECT_EQ(s->update_shown->notes, "Old.");
    EXPECT_EQ(s->update_error, "E_UPDATE_INSTALL_FAILED");
  }
  // One push for each of the three failed passes, although none of them changed the state.
  EXPECT_EQ(app_->state_pushes.load(), 3u);
  EXPECT_TRUE(logs_.contains("update check failed: "));
}

TEST_F(UpdateCheck, ABuildWithoutAKeyNeverChecksAndSaysSo) {
  auto setup = feed_.setup();
  setup.settings.pubkey.clear();
  update_check_pass(*app_, setup);
  EXPECT_TRUE(logs_.contains("updater plugin unavailable: this build has no release key"));
  // Without a key the pass ends before the network: no push, and no request reaches the feed.
  EXPECT_EQ(app_->state_pushes.load(), 0u);
  EXPECT_TRUE(feed_.fake().requests().empty());
}

TEST_F(UpdateCheck, TheBuiltInKeyThatIsNoKeyIsSaidOnceAndTheTaskEnds) {
  // The build default: 152 characters of base64 that decode to no minisign key.
  auto setup = feed_.setup();
  setup.settings.pubkey =
      "Rk3xQw8ZpL2mTn7VbY4cHs9JdF6gKr1WeN5uXq0MaP8tBz3CyG7vLh2SjD4wEk6RoU1iFn9XmQ5sZc8ThV3pYb7KgW2rJx4NfL6dMq"
      "1Zk"
      "E9tCv5HuS8yBa3PnR7wGj2DcX4oTl6FiM1zQe9VwK5hUb8Y";
  // Declared before the thread so that it outlives it: the jthread is destroyed first and joins.
  std::atomic<bool> ended{false};
  std::jthread task([&](std::stop_token stop) {
    update_check_task(*app_, setup, stop);
    ended = true;
  });
  // The task ends by itself: it does not park in the period's wait to say the same again six hours later.
  while (!ended && clock_.sleepers() == 0) std::this_thread::yield();
  // The loop above also stops once the task sleeps on the clock, so a task that wrongly waits for
  // the next period fails here instead of hanging the test.
  EXPECT_TRUE(ended);
  EXPECT_EQ(
      logs_.count("updater plugin unavailable: the updater is off: the build's release key is not a valid "
                  "minisign public key"),
      1);
  EXPECT_TRUE(feed_.fake().requests().empty());
  EXPECT_EQ(app_->state_pushes.load(), 0u);
}

TEST_F(UpdateCheck, TheTaskChecksAtOnceThenOncePerPeriodAndRemovesThePreviousProgram) {
  // Stands in for the copy an earlier update left behind; the task should remove it when it
  // starts.
  test::write_whole(previous_program_path(feed_.program), "the program before the last update");
  feed_.release("0.1.39", "bytes", "sig");
  std::jthread task([&](std::stop_token stop) { update_check_task(*app_, feed_.setup(), stop); });
  ASSERT_TRUE(feed_.fake().wait_for_requests(1));
  // The clock may move only once the task is asleep on it, or the advance could come before the
  // wait it is meant to end. A sleeping task has also finished its first check, so the count below
  // is final.
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  EXPECT_FALSE(std::filesystem::exists(previous_program_path(feed_.program)));
  EXPECT_EQ(feed_.fake().requests().size(), 1u);
  clock_.advance(app_->timings.update_check_period);
  ASSERT_TRUE(feed_.fake().wait_for_requests(2));
  // Asleep again means the second check is over, so exactly two requests shows that one period
  // brings one check.
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  EXPECT_EQ(feed_.fake().requests().size(), 2u);
  // Ends the task's wait for a third period; the jthread then joins as it goes out of scope.
  task.request_stop();
}

}  // namespace
}  // namespace sorvin
