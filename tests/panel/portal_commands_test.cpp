// The job-site password commands as the panel calls them: replies, the follow-ups of a save (wall, kept
// copy, requeue, push), the list overlay, the retry's requeue, and reveal and put-back behind the check.
#include "panel/portal_commands.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>

#include "fake_backend.hpp"
#include "panel/commands.hpp"
#include "portal/host_maps.hpp"
#include "portal/signing_in_hosts.hpp"
#include "support/fake_credential_store.hpp"
#include "support/log_capture.hpp"
#include "support/recording_power_request.hpp"
#include "support/recording_spawner.hpp"
#include "support/scoped_env.hpp"
#include "support/scripted_unlock_check.hpp"
#include "support/temp_data_dir.hpp"
#include "support/tracked_helpers.hpp"

namespace sorvin {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Used as the password in these tests so that TearDown can search the captured log for it. A
// command that logs a password fails the test that called it, even when its reply was right.
constexpr std::string_view kCanary = "canary-Pw-0b77e1";
// Sorts before kOther, which the list test relies on.
const std::string kHost = "bluefinch.wd5.myworkdayjobs.com";
const std::string kOther = "otter.wd1.myworkdayjobs.com";
const std::string kRequeuePath = "/functions/v1/worker-register/picks/requeue-portal-parks";

// Fixture that joins real commands to a fake backend, a fake credential store and a spawner that
// holds its tasks. A test declares its App locally, so the App goes before the members it points
// to.
class PortalCommandsTest : public test::DataDirTest {
 protected:
  void SetUp() override {
    fake_ = fake::FakeBackend::start();
    ASSERT_NE(fake_, nullptr);
    fake_->script("POST", kRequeuePath, fake::Reply::json({{"requeued", 1}}), -1);
  }
  // Runs even when SetUp failed, hence the null check on fake_. The store is released before the
  // helper threads are joined, so a call it still holds cannot block the join. The log is searched
  // last, so lines written by late helpers count too.
  void TearDown() override {
    if (fake_) fake_->stop();
    store_->release();
    helpers_.join_all();
    logs_.expect_never_contains(kCanary);
  }

  // Builds an App on the fixture's fakes. Without `paired` the client gets no device token. A null
  // `spawner` means the recording one, whose tasks wait until the test takes them. The App keeps
  // raw pointers to the spawner and to clock_, so both have to outlive it.
  std::unique_ptr<App> make_app(bool paired = true, Spawner* spawner = nullptr) {
    auto http = std::make_shared<HttpClient>(Timings{}, [](std::chrono::milliseconds) { return true; });
    BackendClient client(fake_->url(), std::string("anon"), http);
    if (paired) client.set_device_token(SecretString(std::string_view("sdt_portal_test")));
    auto awake = std::make_shared<KeepAwakeCell>(std::make_shared<test::RecordingPowerRequest>());
    // The keychain runs on the real clock while the App gets clock_, so store calls need no test
    // to move time on.
    return std::make_unique<App>(load_app_state(default_config(), client, clock_), nullptr, awake,
                                 AppServices{Keychain(store_, real_clock(), Timings{}, helpers_.starter()),
                                             spawner != nullptr ? spawner : &spawner_, &clock_, Timings{}});
  }
  // Reads `portal_host` from each recorded requeue request, so a test can check both how many went
  // out and for which site.
  std::vector<std::string> requeued_hosts() const {
    std::vector<std::string> out;
    for (const auto& r : fake_->requests_to("POST", kRequeuePath)) out.push_back(r.json()["portal_host"]);
    return out;
  }
  // The gate for tests that call a command directly. Its helper threads come from helpers_, so
  // TearDown joins them.
  UnlockGate gate(App& app) {
    UnlockGate g = unlock_gate(app, check_);
    g.clock = &real_clock();  // the check answers at once; the deadline is never reached
    g.start_helper = helpers_.starter();
    return g;
  }

  // Keeps a proxy from the environment out of loopback requests. Both spellings are set because
  // HTTP clients differ in which one they read.
  test::ScopedEnv no_proxy_{"no_proxy", "127.0.0.1,localhost,::1"};
  test::ScopedEnv no_proxy_upper_{"NO_PROXY", "127.0.0.1,localhost,::1"};
  test::LogCapture logs_;
  std::unique_ptr<fake::FakeBackend> fake_;
  // This is 2026-03-01T09:30:00Z, the `updated_at` that a saved row is expected to carry.
  FakeClock clock_{SysTime{std::chrono::seconds{1'772'357'400}}};
  // Shared with the App's keychain, so what a test puts here is what a command reads, and peek
  // shows what a command left.
  std::shared_ptr<test::FakeCredentialStore> store_ = std::make_shared<test::FakeCredentialStore>();
  test::TrackedHelpers helpers_;
  test::RecordingSpawner spawner_;
  std::shared_ptr<test::ScriptedUnlockCheck> check_ = std::make_shared<test::ScriptedUnlockCheck>();
};

TEST_F(PortalCommandsTest, ASaveRepliesTheRowAndClearsTheWayForTheSite) {
  auto app = make_app();
  // Two sites have a wall, so the check below can tell clearing one entry from emptying the file.
  ASSERT_TRUE(save_int_map(kLockboxWallsFile, {{kHost, 1}, {kOther, 2}}));
  ASSERT_TRUE(save_int_map(kLockboxPrevFile, {{kHost, 3}}));
  // A kept copy lives in two places, an entry in the prev file and an account in the store. A save
  // has to clear both.
  store_->put(portal_service(), portal_prev_account(kHost), "kept");

  // The spaces around the name are trimmed and the link is cut down to its host before the row is
  // written. The last member is `replace`.
  auto reply =
      portal_save(*app, PortalSaveInput{" ann ", "https://" + kHost + "/job", SecretString(kCanary), false});
  ASSERT_TRUE(reply);
  EXPECT_EQ(dump_json(*reply),
            R"({"host":"bluefinch.wd5.myworkdayjobs.com","username":"ann","status":"never","source":"panel",)"
            R"("updated_at":"2026-03-01T09:30:00Z"})");
  EXPECT_EQ(load_int_map(kLockboxWallsFile), (HostMap{{kOther, 2}}));
  EXPECT_TRUE(load_int_map(kLockboxPrevFile).empty());
  EXPECT_EQ(store_->peek(portal_service(), portal_prev_account(kHost)), std::nullopt);
  // One push covers the whole save, however many follow-ups it had.
  EXPECT_EQ(app->state_pushes.load(), 1u);
  // The requeue runs on its own, with the canonical host.
  EXPECT_THAT(spawner_.names(), ElementsAre("requeue_portal_parks"));
  // Still empty because the spawner only holds the task. A request here would mean that the save
  // itself waited on the network.
  EXPECT_THAT(requeued_hosts(), IsEmpty());
  spawner_.take("requeue_portal_parks")();
  EXPECT_THAT(requeued_hosts(), ElementsAre(kHost));
}

// A refusal is a successful result that carries a `code`, so the ASSERT_TRUE checks pass and the
// JSON text tells the cases apart.
TEST_F(PortalCommandsTest, ARefusedSaveChangesNothing) {
  auto app = make_app();
  ASSERT_TRUE(save_int_map(kLockboxWallsFile, {{kHost, 1}}));
  // One case for each code: a link to another site, a name ending in a tab with an empty password,
  // and a password of 2000 characters.
  const std::pair<PortalSaveInput, std::string> cases[] = {
      {PortalSaveInput{"ann", "https://example.com/job", SecretString(kCanary), false},
       R"({"code":"not_workday"})"},
      {PortalSaveInput{"ann\t", kHost, SecretString(std::string_view("")), false}, R"({"code":"bad_input"})"},
      {PortalSaveInput{"ann", kHost, SecretString(std::string(2000, 'p')), false}, R"({"code":"too_long"})"},
  };
  for (const auto& [input, expected] : cases) {
    auto reply = portal_save(*app, input);
    ASSERT_TRUE(reply);
    EXPECT_EQ(dump_json(*reply), expected);
  }
  // This save succeeds and leaves the row the next one collides with: another username for the
  // same host, with `replace` false, is refused.
  ASSERT_TRUE(portal_save(*app, PortalSaveInput{"ann", kHost, SecretString(kCanary), false}));
  auto again = portal_save(*app, PortalSaveInput{"bob", kHost, SecretString(kCanary), false});
  ASSERT_TRUE(again);
  EXPECT_EQ(dump_json(*again), R"({"code":"bad_input"})");
  // Both counts come from the one good save. The four refusals added neither a push nor a task.
  EXPECT_EQ(app->state_pushes.load(), 1u);
  EXPECT_EQ(spawner_.names().size(), 1u);
}

// The rows are stored with otter first and come back sorted by host. The overlay turns the stored
// failed status into signing_in and drops the fail reason from the reply.
TEST_F(PortalCommandsTest, ListShowsSigningInAndSorts) {
  auto app = make_app();
  ASSERT_TRUE(save_portal_index(
      {PortalRow{kOther, "o", PortalStatus::Failed, PortalFailReason::Locked, PortalSource::Web,
                 "2026-01-01T00:00:00Z"},
       PortalRow{kHost, "b", PortalStatus::Ok, std::nullopt, PortalSource::Panel, "2026-01-02T00:00:00Z"}}));
  signing_in_hosts().add(kOther);
  auto reply = portal_list(*app);
  // Removed before the first ASSERT, since a fatal failure would leave the test early with the
  // host still marked for later tests.
  signing_in_hosts().remove(kOther);
  ASSERT_TRUE(reply);
  EXPECT_EQ(dump_json(*reply),
            R"([{"host":"bluefinch.wd5.myworkdayjobs.com","username":"b","status":"ok","source":"panel",)"
            R"("updated_at":"2026-01-02T00:00:00Z"},)"
            R"({"host":"otter.wd1.myworkdayjobs.com","username":"o","status":"signing_in","source":"web",)"
            R"("updated_at":"2026-01-01T00:00:00Z"}])");
  EXPECT_EQ(app->state_pushes.load(), 0u);
  // With the mark gone the stored status shows again, so the overlay was applied to the reply and
  // not written to the index.
  EXPECT_EQ(dump_json(*portal_list(*app)).find("signing_in"), std::string::npos);
}

TEST_F(PortalCommandsTest, RetryRequeuesOnlyAHostWithARowAndWaitsForIt) {
  auto app = make_app();
  ASSERT_TRUE(save_portal_index({PortalRow{kHost, "b", PortalStatus::Failed, PortalFailReason::WrongPassword,
                                           PortalSource::Panel, "2026-01-02T00:00:00Z"}}));
  // The first is a proper host without a row, the second is no host at all. Both get the same null
  // reply as a real retry.
  for (const std::string& host : {kOther, std::string("not a host")}) {
    auto reply = portal_retry(*app, host);
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->is_null());
  }
  EXPECT_THAT(requeued_hosts(), IsEmpty());
  // Mixed case and a path still find the row, because the link is reduced to the canonical host
  // first.
  auto reply = portal_retry(*app, "HTTPS://BlueFinch.wd5.myworkdayjobs.com/en-US/job/3");
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->is_null());
  // The request is already there with no task taken, so the retry sends it before replying, where
  // a save leaves it to a task.
  EXPECT_THAT(requeued_hosts(), ElementsAre(kHost));
  EXPECT_EQ(load_portal_index()[0].status, PortalStatus::Never);
  // Two pushes from the hosts without a row and one from the real retry: 2 + 1 = 3.
  EXPECT_EQ(app->state_pushes.load(), 3u);
  EXPECT_THAT(spawner_.names(), IsEmpty());
}

// Without a device token the retry still succeeds, and the requeue is skipped quietly: no request
// on any path and no warning in the log.
TEST_F(PortalCommandsTest, AnUnpairedComputerSendsNoRequeue) {
  auto app = make_app(false);
  ASSERT_TRUE(save_portal_index({PortalRow{kHost, "b", PortalStatus::Failed, PortalFailReason::Unknown,
                                           PortalSource::Panel, "2026-01-02T00:00:00Z"}}));
  ASSERT_TRUE(portal_retry(*app, kHost));
  EXPECT_TRUE(fake_->requests().empty());
  EXPECT_TRUE(logs_.records_at(log::Level::Warn, kApiLogTarget).empty());
}

TEST_F(PortalCommandsTest, RevealAndPutBackRepliesAndFollowUps) {
  auto app = make_app();
  // The current entry and the kept copy differ in username and password, so each reply shows which
  // one it was read from. The kept copy holds the canary, which puts the put-back under the log
  // check as well.
  store_->put(portal_service(), kHost, R"({"username":"a","password":"current","iat":1,"source":"phone"})");
  store_->put(portal_service(), portal_prev_account(kHost),
              std::string(R"({"username":"me","password":")") + std::string(kCanary) +
                  R"(","iat":1,"source":"panel"})");
  const UnlockGate unlock = gate(*app);

  EXPECT_EQ(dump_json(*portal_reveal(*app, unlock, kHost)), R"({"code":"unavailable"})");  // nothing scripted
  // An answer serves one ask, so each command below needs its own.
  check_->answer(VerifyOutcome::Cancelled);
  EXPECT_EQ(dump_json(*portal_restore_prev(*app, unlock, kHost)), R"({"code":"cancelled"})");
  check_->answer(VerifyOutcome::Confirmed);
  EXPECT_EQ(dump_json(*portal_reveal(*app, unlock, kHost)), R"({"password":"current"})");
  // Neither the refused asks nor the successful reveal changed anything, so there is nothing to
  // push or requeue yet.
  EXPECT_EQ(app->state_pushes.load(), 0u);
  EXPECT_THAT(spawner_.names(), IsEmpty());

  check_->answer(VerifyOutcome::Confirmed);
  auto restored = portal_restore_prev(*app, unlock, kHost);
  ASSERT_TRUE(restored);
  // The name comes from the kept copy, not from the entry that was current until now.
  EXPECT_EQ((*restored)["username"], "me");
  EXPECT_EQ((*restored)["source"], "panel");
  EXPECT_EQ(app->state_pushes.load(), 1u);
  EXPECT_THAT(spawner_.names(), ElementsAre("requeue_portal_parks"));
  // All four calls asked, including the first, which had no answer scripted.
  EXPECT_THAT(check_->messages(),
              ElementsAre(kRevealMessage, kRestoreMessage, kRevealMessage, kRestoreMessage));
}

// A host outside the supported site is dropped before the store is touched, yet the caller still
// gets null and a fresh state.
TEST_F(PortalCommandsTest, RemovePushesEvenWhenNothingWasRemoved) {
  auto app = make_app();
  auto reply = portal_remove(*app, "example.com");
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->is_null());
  EXPECT_EQ(app->state_pushes.load(), 1u);
  EXPECT_THAT(store_->calls(), IsEmpty());
}

// The panel reaches these commands by name through the dispatcher: it reads the arguments, runs each body as
// a task of its own and replies with the body's answer.
TEST_F(PortalCommandsTest, TheDispatcherRoutesEachCommandAndRepliesItsShape) {
  auto app = make_app();
  // Dispatched commands take no gate argument, so the App itself has to hold the check.
  app->attach_unlock_check(check_, helpers_.starter());
  const std::string row_text =
      R"({"host":"bluefinch.wd5.myworkdayjobs.com","username":"ann","status":"never","source":"panel",)"
      R"("updated_at":"2026-03-01T09:30:00Z"})";
  struct Case {
    std::string name;
    Json args;
    std::optional<VerifyResult> check;  // the person's answer, for the commands that ask
    std::string reply;                  // the reply's JSON text
  };
  // The order matters: the save creates the row that the list, reveal and retry cases read, and
  // the remove comes last. Nothing was replaced, so the put-back finds no kept copy even after a
  // confirmed check. Its `extra` key is ignored.
  const Case cases[] = {
      {"portal_save",
       Json{{"input",
             {{"username", " ann "},
              {"link_or_host", "https://" + kHost + "/job/1"},
              {"password", std::string(kCanary)},
              {"replace", false}}}},
       std::nullopt, row_text},
      {"portal_list", Json::object(), std::nullopt, "[" + row_text + "]"},
      {"portal_reveal", Json{{"host", "HTTPS://BlueFinch.wd5.myworkdayjobs.com/en-US/job/3"}},
       VerifyOutcome::Confirmed, R"({"password":")" + std::string(kCanary) + R"("})"},
      {"portal_reveal", Json{{"host", kHost}}, VerifyOutcome::Cancelled, R"({"code":"cancelled"})"},
      {"portal_restore_prev", Json{{"host", kHost}, {"extra", 1}}, VerifyOutcome::Confirmed,
       R"({"code":"no_previous"})"},
      {"portal_retry", Json{{"host", kHost}}, std::nullopt, "null"},
      {"portal_remove", Json{{"host", kHost}}, std::nullopt, "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.check) check_->answer(*c.check);
    std::vector<shell::CommandResult> replies;
    // Capturing `replies` by reference is fine here because the task is run within the same pass
    // of the loop.
    invoke_handler(*app, c.name, c.args, [&](shell::CommandResult r) { replies.push_back(std::move(r)); });
    EXPECT_THAT(replies,
                IsEmpty());  // the body waits on the store or the person: never on the caller's thread
    // The task carries the command's own name. Taking it by name leaves the requeue task that the
    // save spawns untouched.
    spawner_.take(c.name)();
    ASSERT_EQ(replies.size(), 1u);
    ASSERT_TRUE(replies[0]) << replies[0].error();
    EXPECT_EQ(dump_json(*replies[0]), c.reply);
  }
  EXPECT_THAT(check_->messages(), ElementsAre(kRevealMessage, kRevealMessage, kRestoreMessage));
  EXPECT_EQ(store_->peek(portal_service(), kHost), std::nullopt);  // removed last
  EXPECT_TRUE(load_portal_index().empty());
}

// The program's end stops the tasks it started: a reveal waiting for the person answers "unavailable" at
// once instead of holding the end up until the check's deadline.
TEST_F(PortalCommandsTest, AStoppedRevealTaskStopsWaitingForThePerson) {
  // Declared before the spawner so that an early exit destroys the threads first. It is filled
  // afterwards because make_app needs the spawner's address.
  std::unique_ptr<App> app;
  auto threads = std::make_unique<ThreadSpawner>();  // joined before the App goes
  app = make_app(true, threads.get());
  app->attach_unlock_check(check_, helpers_.starter());
  // The answer is held until the release at the end, so it cannot be what ends the wait.
  check_->answer_after_release(VerifyOutcome::Confirmed);
  // A promise cannot be copied, so sharing it keeps the callback copyable and the promise alive on
  // the task's thread.
  auto reply = std::make_shared<std::promise<shell::CommandResult>>();
  std::future<shell::CommandResult> replied = reply->get_future();
  invoke_handler(*app, "portal_reveal", Json{{"host", kHost}},
                 [reply](shell::CommandResult r) { reply->set_value(std::move(r)); });
  // Makes sure the reveal is already waiting on clock_. An earlier stop would test a task that had
  // not got that far.
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  threads->request_stop_all();
  // A guard against a hang only: without the stop the task would wait until the clock passes the deadline.
  if (replied.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "the stop did not end the wait";
    // After a failure this lets the task run into its deadline, so the join below can finish.
    clock_.advance(Timings{}.unlock_check_deadline);
  }
  threads.reset();
  const shell::CommandResult result = replied.get();
  ASSERT_TRUE(result);
  EXPECT_EQ(dump_json(*result), R"({"code":"unavailable"})");
  // Frees the helper that still holds the answer, so TearDown can join it.
  check_->release();
}

TEST_F(PortalCommandsTest, TheDispatcherRefusesMissingOrMistypedArgumentsBeforeAnythingRuns) {
  auto app = make_app();
  app->attach_unlock_check(check_, helpers_.starter());
  // Complete and valid; the variants below each spoil one member, so the refusal can be traced to
  // it.
  const Json full_input = {
      {"username", "ann"}, {"link_or_host", kHost}, {"password", std::string(kCanary)}, {"replace", false}};
  Json without_replace = full_input;
  without_replace.erase("replace");
  Json numeric_password = full_input;
  numeric_password["password"] = 7;
  // A null host counts as a wrong type and not as missing, an array has no keys at all, and
  // command names are case-sensitive.
  const std::pair<std::string, Json> calls[] = {
      {"portal_reveal", Json::object()},
      {"portal_remove", Json{{"host", 5}}},
      {"portal_retry", Json{{"host", nullptr}}},
      {"portal_restore_prev", Json::array()},
      {"portal_save", Json::object()},
      {"portal_save", Json{{"input", without_replace}}},
      {"portal_save", Json{{"input", numeric_password}}},
      {"portal_save", Json{{"input", "text"}}},
      {"Portal_list", Json::object()},
  };
  std::vector<std::string> refusals;
  for (const auto& [name, args] : calls) {
    // A fatal assertion in a lambda leaves only the lambda. A call that was wrongly accepted
    // therefore also shows as a gap in `refusals`.
    invoke_handler(*app, name, args, [&](shell::CommandResult r) {
      ASSERT_FALSE(r);
      refusals.push_back(r.error());
    });
  }
  EXPECT_THAT(
      refusals,
      ElementsAre("invalid args `host` for command `portal_reveal`: command portal_reveal missing "
                  "required key host",
                  "invalid args `host` for command `portal_remove`: invalid type: integer, expected a "
                  "string",
                  "invalid args `host` for command `portal_retry`: invalid type: null, expected a string",
                  "invalid args `host` for command `portal_restore_prev`: command portal_restore_prev "
                  "missing required key host",
                  "invalid args `input` for command `portal_save`: command portal_save missing required "
                  "key input",
                  HasSubstr("invalid args `input` for command `portal_save`: PortalSaveInput: member "
                            "\"replace\" is missing"),
                  HasSubstr("invalid args `input` for command `portal_save`: PortalSaveInput: member "
                            "\"password\""),
                  HasSubstr("invalid args `input` for command `portal_save`: PortalSaveInput"),
                  "Command Portal_list not found"));
  EXPECT_THAT(spawner_.names(), IsEmpty());
  EXPECT_THAT(store_->calls(), IsEmpty());
  EXPECT_THAT(check_->messages(), IsEmpty());
}

TEST_F(PortalCommandsTest, WithoutAnAttachedCheckARevealFailsClosed) {
  auto app = make_app();
  // A readable password is in place, so "unavailable" can only come from the absent check and not
  // from an empty store.
  store_->put(portal_service(), kHost,
              std::string(R"({"username":"a","password":")") + std::string(kCanary) +
                  R"(","iat":1,"source":"panel"})");
  std::vector<shell::CommandResult> replies;
  invoke_handler(*app, "portal_reveal", Json{{"host", kHost}},
                 [&](shell::CommandResult r) { replies.push_back(std::move(r)); });
  spawner_.take("portal_reveal")();
  ASSERT_EQ(replies.size(), 1u);
  ASSERT_TRUE(replies[0]);
  EXPECT_EQ(dump_json(*replies[0]), R"({"code":"unavailable"})");
}

}  // namespace
}  // namespace sorvin
