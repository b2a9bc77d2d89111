// The unlock check: the deadline runner, and the PAM check against services in a private configuration
// folder (pam_permit, pam_deny), so no system file is read or touched.
#include "portal/unlock.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <stop_token>
#include <thread>
#include <vector>

#include "support/scripted_unlock_check.hpp"
#include "support/temp_data_dir.hpp"
#include "support/tracked_helpers.hpp"

namespace sorvin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;

// Drives verify_user with a scripted check in place of a dialog, then PamUnlockCheck with a
// scripted prompt in place of a person. The clock, the thread starter and the stop token are
// passed in, so a test can move time, refuse a thread or end the wait itself. The two tests that
// leave a check unanswered keep one order: start the caller on its own thread, wait until it
// sleeps on the fake clock, advance the time or request the stop, join the caller, and only then
// release the check and join its helper.
TEST(VerifyUser, AnswersOfTheCheckComeBackAsTheyAre) {
  test::TrackedHelpers helpers;
  auto check = std::make_shared<test::ScriptedUnlockCheck>();
  // The last entry is an error, not an outcome: its own text must come through instead of being
  // replaced by kDialogUnavailable.
  const std::vector<VerifyResult> answers = {VerifyOutcome::Confirmed, VerifyOutcome::NotConfirmed,
                                             VerifyOutcome::Cancelled,
                                             std::unexpected(std::string(kCredentialUnreadable))};
  for (const auto& a : answers) {
    check->answer(a);
    EXPECT_EQ(verify_user(check, kRevealMessage, real_clock(), 10s, helpers.starter()), a);
  }
  // Nothing scripted: the double fails closed, like a shell without a dialog.
  EXPECT_EQ(verify_user(check, kRestoreMessage, real_clock(), 10s, helpers.starter()),
            VerifyResult(std::unexpected(std::string(kDialogUnavailable))));
  EXPECT_EQ(check->messages().back(), kRestoreMessage);
  // Four scripted answers and the unscripted call: one helper thread for each of the five calls.
  EXPECT_EQ(helpers.started(), 5);
}

TEST(VerifyUser, ADialogLeftOpenPastTheDeadlineIsUnansweredAndItsLateAnswerDropped) {
  test::TrackedHelpers helpers;
  auto check = std::make_shared<test::ScriptedUnlockCheck>();
  check->answer_after_release(VerifyOutcome::Confirmed);
  FakeClock clock;
  // An error that matches no outcome, so the comparison below can pass only if the caller has
  // stored its result.
  VerifyResult result = std::unexpected(std::string("not run"));
  std::thread caller([&] { result = verify_user(check, kRevealMessage, clock, 120s, helpers.starter()); });
  // Time may move only once the caller sleeps; advanced earlier, the clock could already be ahead
  // when the caller sets its deadline, and the join would hang.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  // 119 s and 1 s land exactly on the 120 s limit: reaching the deadline is enough to end the
  // wait.
  clock.advance(119s);
  clock.advance(1s);
  caller.join();
  EXPECT_EQ(result, VerifyResult(VerifyOutcome::Unanswered));
  // The person confirms later: the answer goes nowhere, and the next check starts afresh.
  check->release();
  // Once the helper has ended, the late Confirmed has been given; had it been kept for the next
  // call, that call would not return Cancelled.
  helpers.join_all();
  check->answer(VerifyOutcome::Cancelled);
  EXPECT_EQ(verify_user(check, kRevealMessage, clock, 120s, helpers.starter()),
            VerifyResult(VerifyOutcome::Cancelled));
}

// The program's end stops the wait for the person at once, whatever the deadline; a stop that came first
// puts up nothing.
TEST(VerifyUser, AStopRequestEndsTheWaitAsUnavailable) {
  const VerifyResult unavailable = std::unexpected(std::string(kDialogUnavailable));
  test::TrackedHelpers helpers;
  auto check = std::make_shared<test::ScriptedUnlockCheck>();
  check->answer_after_release(VerifyOutcome::Confirmed);
  FakeClock clock;
  std::stop_source stop;
  // A future can be waited on with a time limit, which a plain join cannot.
  std::promise<VerifyResult> result;
  std::future<VerifyResult> answered = result.get_future();
  std::thread caller([&] {
    result.set_value(verify_user(check, kRevealMessage, clock, 120s, helpers.starter(), stop.get_token()));
  });
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  stop.request_stop();
  // A guard against a hang only: without the stop the wait would last until the clock passes the deadline.
  if (answered.wait_for(60s) != std::future_status::ready) {
    // Not a fatal assertion: returning here would destroy a joinable thread, which terminates the
    // process.
    ADD_FAILURE() << "the stop did not end the wait";
    clock.advance(120s);
  }
  caller.join();
  EXPECT_EQ(answered.get(), unavailable);
  check->release();
  helpers.join_all();

  // Confirmed is ready on purpose: if the stopped call still asked, its result would differ from
  // unavailable.
  check->answer(VerifyOutcome::Confirmed);
  EXPECT_EQ(verify_user(check, kRestoreMessage, clock, 120s, helpers.starter(), stop.get_token()),
            unavailable);
  // Still the first call's helper alone, so the second call returned before starting one.
  EXPECT_EQ(helpers.started(), 1);
  EXPECT_THAT(check->messages(), ElementsAre(std::string(kRevealMessage)));
}

TEST(VerifyUser, NoThreadMeansTheCheckIsUnavailable) {
  auto check = std::make_shared<test::ScriptedUnlockCheck>();
  check->answer(VerifyOutcome::Confirmed);
  EXPECT_EQ(verify_user(check, kRevealMessage, real_clock(), 10s, test::failing_starter()),
            VerifyResult(std::unexpected(std::string(kDialogUnavailable))));
  // The check is not run on the calling thread as a fallback either.
  EXPECT_TRUE(check->messages().empty());
}

// A dialog that answers from a script and records how it was shown.
class ScriptedPrompt final : public PasswordPrompt {
 public:
  explicit ScriptedPrompt(std::vector<Status> script) : script_(std::move(script)) {}
  Answer ask(std::string_view message, bool after_wrong_answer) override {
    shown.emplace_back(std::string(message), after_wrong_answer);
    Answer a;
    // The showing is recorded first, so the first call has size 1 and reads script_[0]; with a
    // one-entry script a second call has size 2 and gets Unavailable.
    a.status = shown.size() <= script_.size() ? script_[shown.size() - 1] : Status::Unavailable;
    // The text does not matter: pam_permit accepts whatever is typed and pam_deny refuses it.
    if (a.status == Status::Answered) a.password = SecretString(std::string_view("typed password"));
    return a;
  }
  std::vector<std::pair<std::string, bool>> shown;

 private:
  std::vector<Status> script_;
};

class PamCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir());
    std::ofstream(dir() / "permit") << "auth required pam_permit.so\naccount required pam_permit.so\n";
    std::ofstream(dir() / "deny") << "auth required pam_deny.so\n";
  }
  fs::path dir() const { return temp_.path() / "pam.d"; }

  test::TempDataDir temp_;
};

TEST_F(PamCheck, OutcomesOverThePromptsAnswers) {
  using S = PasswordPrompt::Status;
  struct Case {
    std::string name;
    std::string service;
    std::vector<S> script;
    VerifyResult result;
    std::vector<bool> retries;  // the notice of each showing
  };
  // The three-wrong-passwords case scripts four answers but expects three showings, so the limit
  // comes from the check and not from the script running out. The missing service expects no
  // showing at all: it fails before anyone is asked.
  const std::vector<Case> cases = {
      {"right password", "permit", {S::Answered}, VerifyOutcome::Confirmed, {false}},
      {"three wrong passwords",
       "deny",
       {S::Answered, S::Answered, S::Answered, S::Answered},
       VerifyOutcome::NotConfirmed,
       {false, true, true}},
      {"cancelled after a wrong one",
       "deny",
       {S::Answered, S::Cancelled},
       VerifyOutcome::Cancelled,
       {false, true}},
      {"no dialog", "permit", {S::Unavailable}, std::unexpected(std::string(kDialogUnavailable)), {false}},
      {"service without a file in the folder",
       "missing",
       {S::Answered},
       std::unexpected(std::string(kDialogUnavailable)),
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new prompt for each case starts with an empty record, and the test keeps its own pointer
    // to read that record after the check.
    auto prompt = std::make_shared<ScriptedPrompt>(c.script);
    PamUnlockCheck check(prompt, c.service, dir());
    EXPECT_EQ(check.check(kRevealMessage), c.result);
    std::vector<bool> retries;
    for (const auto& [message, retry] : prompt->shown) {
      EXPECT_EQ(message, kRevealMessage);
      retries.push_back(retry);
    }
    // Compares the number of showings as well as their flags: false for the first, true after a
    // wrong password.
    EXPECT_EQ(retries, c.retries);
  }
}

TEST(HeadlessUnlockCheck, FailsClosed) {
  EXPECT_EQ(make_headless_unlock_check()->check(kRevealMessage),
            VerifyResult(std::unexpected(std::string(kDialogUnavailable))));
}

}  // namespace
}  // namespace sorvin
