// The roads of a pick through the whole running worker: every background task on its own thread, the engines
// real processes, the backend on loopback. Each road checks what the backend received and what is left on
// disk.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/client.hpp"
#include "common/file_io.hpp"
#include "road_fixture.hpp"
#include "worker/kit_folder.hpp"

namespace sorvin::test {
namespace {

using ::testing::IsEmpty;
using ::testing::SizeIs;

// Max holds 2: slots 0 and 1 take ordinary picks, slot 2 (DevTools port 9435) is kept for hand-offs.
constexpr std::string_view kHandoffPort = "9435";

TEST_F(RoadTest, HandoffIsFilledInTheReservedSlotAndReleasedWhenItsWindowCloses) {
  Json handoff_engine = Json::object();
  handoff_engine["commands"]["hold"] =
      Json::array({{{"do", "progress"}, {"count", 2}}, {{"do", "answer"}, {"kind", "handed_off"}}});
  handoff_engine["commands"]["handoff_status"] =
      Json::array({{{"do", "answer"}, {"kind", "handoff_closed"}}});
  scenario_["ports"][std::string(kHandoffPort)] = handoff_engine;
  offer(pick("h1", "Initech", "handoff"));
  start_worker();

  ASSERT_TRUE(wait_until([&] { return !bodies_for("worker-receipt", "h1").empty(); }));
  ASSERT_TRUE(wait_until([&] { return logs_.contains("browser closed"); }));
  ASSERT_TRUE(wait_until([&] { return state()->handoff_slots.empty(); }));

  // The engine of the reserved slot filled it, and was asked about its window.
  const auto holds = engine_lines_for("hold", "h1");
  ASSERT_THAT(holds, SizeIs(1));
  EXPECT_EQ(holds[0].value("cdp_port", 0), std::stoi(std::string(kHandoffPort)));
  EXPECT_THAT(engine_lines("handoff_status"), SizeIs(1));

  // One hand-off receipt, with its key; nothing held, parked or acknowledged.
  const auto receipts = bodies_for("worker-receipt", "h1");
  ASSERT_THAT(receipts, SizeIs(1));
  EXPECT_EQ(receipts[0].value("outcome", ""), "handed_off");
  EXPECT_FALSE(receipts[0].value("idempotency_key", "").empty());
  EXPECT_THAT(bodies("worker-hold/open"), IsEmpty());
  EXPECT_THAT(bodies("worker-hold/park"), IsEmpty());
  EXPECT_EQ(acked_ids().count("h1"), 0u) << "hand-offs are never acknowledged";

  // The slot is free again and its engine ended; nothing of the pick is kept.
  EXPECT_TRUE(state()->pick_queue.empty());
  {
    PoolGuard pool = lock_pool(*app().pool);
    ASSERT_EQ(app().pool->pool.slots.size(), 3u);
    EXPECT_FALSE(app().pool->pool.slots[2].pick);
    EXPECT_FALSE(app().pool->pool.slots[2].sidecar);
  }
  EXPECT_THAT(held_on_disk(), IsEmpty());
  EXPECT_THAT(pending_receipts_on_disk(), IsEmpty());
}

TEST_F(RoadTest, PickIsAcknowledgedWhileItWaitsThenHeldApprovedSubmittedAndFiled) {
  start_worker();
  // The pick waits for its turn at the person's pace, so it is acknowledged while it waits.
  state()->next_fill_at = app().clock.steady_now() + 1h;
  offer(pick("p1", "Globex"));
  ASSERT_TRUE(wait_until([&] { return acked_ids().count("p1") == 1; }));
  EXPECT_THAT(engine_lines_for("hold", "p1"), IsEmpty()) << "not filled before its turn";
  state()->next_fill_at = app().clock.steady_now();

  // The hold is on disk before the worker takes it in: wait for both.
  ASSERT_TRUE(wait_until([&] {
    return !backend_hold_of("p1").empty() && !held_on_disk().empty() && state()->held_picks.count("p1") == 1;
  }));
  const std::string hold_id = backend_hold_of("p1");
  EXPECT_EQ(held_on_disk(), (std::set<std::string>{hold_id})) << "held_picks.json is keyed by the hold id";
  {
    auto s = state();
    ASSERT_EQ(s->held_picks.count("p1"), 1u);
    EXPECT_EQ(s->held_picks.at("p1").hold_id, hold_id);
  }
  EXPECT_THAT(engine_lines("submit"), IsEmpty()) << "nothing is sent before the person approves";

  decide("p1", "approved");
  ASSERT_TRUE(wait_until([&] { return !bodies_for("worker-receipt", "p1").empty(); }));
  // The backend records the receipt before the worker has its reply: wait for the filing to finish.
  ASSERT_TRUE(wait_until([&] {
    return held_on_disk().empty() && state()->held_picks.empty() && pending_receipts_on_disk().empty() &&
           !fs::exists(temp_.data_dir() / "shots" / "p1");
  }));

  // The engine filled once and submitted once.
  EXPECT_THAT(engine_lines_for("hold", "p1"), SizeIs(1));
  EXPECT_THAT(engine_lines("submit"), SizeIs(1));
  EXPECT_THAT(engine_lines("abandon"), IsEmpty());
  // The backend: one hold opened and one receipt naming it, each with its own key.
  const auto opens = bodies_for("worker-hold/open", "p1");
  ASSERT_THAT(opens, SizeIs(1));
  const auto receipts = bodies_for("worker-receipt", "p1");
  ASSERT_THAT(receipts, SizeIs(1));
  EXPECT_EQ(receipts[0].value("hold_id", ""), hold_id);
  EXPECT_EQ(receipts[0].value("outcome", ""), "submitted_confirmed");
  EXPECT_FALSE(opens[0].value("idempotency_key", "").empty());
  EXPECT_FALSE(receipts[0].value("idempotency_key", "").empty());
  EXPECT_NE(opens[0].value("idempotency_key", ""), receipts[0].value("idempotency_key", ""));
  EXPECT_THAT(backend_->office->receipts(), SizeIs(1));
  EXPECT_THAT(bodies("worker-hold/park"), IsEmpty());
  // Nothing of the pick is left to send or to show as held.
  EXPECT_THAT(pending_receipts_on_disk(), IsEmpty());
  EXPECT_FALSE(fs::exists(temp_.data_dir() / "shots" / "p1"));
  EXPECT_TRUE(state()->pick_queue.empty());
}

TEST_F(RoadTest, AutoModePickIsSubmittedAtOnceAndFiledWithoutAHold) {
  start_worker();
  Json p = pick("a1", "Umbrella");
  p["auto_mode"] = true;
  offer(p);

  ASSERT_TRUE(wait_until([&] { return !bodies_for("worker-receipt", "a1").empty(); }));
  EXPECT_THAT(engine_lines_for("hold", "a1"), SizeIs(1));
  EXPECT_THAT(engine_lines("submit"), SizeIs(1));
  EXPECT_THAT(bodies("worker-hold/open"), IsEmpty());
  EXPECT_TRUE(backend_->office->hold_ids().empty());
  const auto receipts = bodies_for("worker-receipt", "a1");
  ASSERT_THAT(receipts, SizeIs(1));
  EXPECT_TRUE(receipts[0]["hold_id"].is_null());
  EXPECT_EQ(receipts[0].value("outcome", ""), "submitted_confirmed");
  EXPECT_FALSE(receipts[0].value("idempotency_key", "").empty());
  ASSERT_TRUE(wait_until([&] { return pending_receipts_on_disk().empty(); }));
  EXPECT_THAT(held_on_disk(), IsEmpty());
  EXPECT_TRUE(state()->held_picks.empty());
}

TEST_F(RoadTest, QuestionTheEngineCannotAnswerParksThePickAndItShowsUnderNeedsYou) {
  scenario_["commands"]["hold"] = Json::array({{{"do", "answer"}, {"kind", "parked"}}});
  start_worker();
  offer(pick("q1", "Hooli"));

  ASSERT_TRUE(wait_until([&] { return !bodies_for("worker-hold/park", "q1").empty(); }));
  const auto parks = bodies_for("worker-hold/park", "q1");
  ASSERT_THAT(parks, SizeIs(1));
  EXPECT_EQ(parks[0].value("park_reason", ""), "needs_answer");
  EXPECT_EQ(parks[0].value("question_key", ""), "work_authorization");
  EXPECT_FALSE(parks[0].value("idempotency_key", "").empty());

  // The backend lists the parked pick; the worker shows it while the panel is open.
  backend_->road->set_needs_you(Json::array({{{"pick_id", "q1"},
                                              {"company", "Hooli"},
                                              {"title", "Support Engineer"},
                                              {"url", "https://jobs.example.com/q1"},
                                              {"ats", "greenhouse"},
                                              {"park_reason", parks[0]["park_reason"]},
                                              {"question_key", parks[0]["question_key"]},
                                              {"question_text", parks[0]["question_text"]}}}));
  ASSERT_TRUE(wait_until([&] {
    auto s = state();
    return s->needs_you_rows.size() == 1 && s->needs_you_rows[0].pick_id == "q1";
  }));
  EXPECT_EQ(state()->needs_you_rows[0].question_text, parks[0].value("question_text", ""));

  // Nothing was held, submitted or asked to be queued again; the pick left the queue.
  EXPECT_THAT(bodies("worker-hold/open"), IsEmpty());
  EXPECT_THAT(engine_lines("submit"), IsEmpty());
  EXPECT_EQ(fake_->count("POST", endpoint("worker-register/picks/requeue-resume-parks")), 0u);
  EXPECT_TRUE(state()->pick_queue.empty());
  EXPECT_THAT(held_on_disk(), IsEmpty());
  EXPECT_FALSE(fs::exists(temp_.data_dir() / "shots" / "q1"));
}

TEST_F(RoadTest, EngineCrashMidFillParksThePickRaisesTheNoticeAndTheNextPickGoesOn) {
  scenario_["commands"]["hold"] = Json::array({{{"do", "progress"}, {"count", 2}}, {{"do", "abort"}}});
  start_worker();
  offer(pick("c1", "Vandelay"));

  ASSERT_TRUE(wait_until([&] { return !bodies_for("worker-hold/park", "c1").empty(); }));
  const auto parks = bodies_for("worker-hold/park", "c1");
  ASSERT_THAT(parks, SizeIs(1));
  EXPECT_EQ(parks[0].value("park_reason", ""), "engine_error");
  EXPECT_FALSE(parks[0].value("idempotency_key", "").empty());
  ASSERT_TRUE(wait_until([&] { return has_notice(NoticeKind::sidecar_crash); }));
  EXPECT_TRUE(fs::exists(temp_.data_dir() / "last-crash.json"));

  // The next engine behaves; the worker takes the next pick with it.
  scenario_ = Json::object();
  write_scenario();
  offer(pick("c2", "Kramerica"));
  ASSERT_TRUE(wait_until([&] { return !backend_hold_of("c2").empty() && !held_on_disk().empty(); }));
  EXPECT_EQ(held_on_disk(), (std::set<std::string>{backend_hold_of("c2")}));
  EXPECT_THAT(bodies_for("worker-hold/open", "c1"), IsEmpty());
  EXPECT_THAT(engine_lines_for("hold", "c1"), SizeIs(1)) << "the crashed pick is not filled again";
  EXPECT_THAT(engine_lines("submit"), IsEmpty());
}

TEST_F(RoadTest, DeviceTokenRefusedTwiceUnpairsAndAbandonsTheHeldForms) {
  start_worker();
  offer(pick("u1", "Soylent"));
  ASSERT_TRUE(wait_until([&] { return !backend_hold_of("u1").empty() && !held_on_disk().empty(); }));

  const std::size_t before = fake_->requests().size();
  backend_->road->revoke_device_tokens();
  ASSERT_TRUE(wait_until([&] { return !state()->paired(); }));
  ASSERT_TRUE(wait_until([&] { return !engine_lines("abandon").empty(); }));

  EXPECT_TRUE(has_notice(NoticeKind::pairing_lost));
  EXPECT_EQ(state()->pairing_error, std::optional<std::string>("E_DEVICE_TOKEN_INVALID"));
  EXPECT_FALSE(store_->peek(kWorkerService, kDeviceTokenAccount)) << "the refused token is forgotten";
  EXPECT_THAT(held_on_disk(), IsEmpty());
  EXPECT_TRUE(state()->held_picks.empty());
  EXPECT_THAT(engine_lines("abandon"), SizeIs(1));
  EXPECT_THAT(engine_lines("submit"), IsEmpty());
  // Refused twice before the worker believed it: a refusal, then the heartbeat that checks the token again.
  const auto requests = fake_->requests();
  std::size_t refused = 0;
  bool rechecked = false;
  for (std::size_t i = before; i < requests.size(); ++i) {
    const auto& r = requests[i];
    // The worker holds only the revoked token until it unpairs, and none after.
    if (!r.header("x-sorvin-device-token") || r.path == endpoint("worker-register/revoke")) continue;
    if (refused > 0 && r.path == endpoint("worker-heartbeat")) rechecked = true;
    ++refused;
  }
  EXPECT_GE(refused, 2u);
  EXPECT_TRUE(rechecked);
}

TEST_F(RoadTest, ShutdownMidFillEndsCleanlyWithNoEngineLeft) {
  scenario_["commands"]["hold"] =
      Json::array({{{"do", "progress"}, {"count", 1}},
                   {{"do", "grandchild"}, {"pid_file", (temp_.path() / "browser.pid").string()}},
                   {{"do", "hang"}}});
  start_worker();
  offer(pick("s1", "Wonka"));
  ASSERT_TRUE(wait_until([&] { return fs::exists(temp_.path() / "browser.pid"); }));
  pid_t browser = 0;
  std::ifstream(temp_.path() / "browser.pid") >> browser;
  ASSERT_GT(browser, 0);
  const std::vector<pid_t> engines = live_engines();
  ASSERT_FALSE(engines.empty());

  runtime_->shutdown->shutdown_task(false);
  EXPECT_TRUE(state()->shutting_down);
  // Killed processes die a moment after the signal.
  for (pid_t pid : engines) EXPECT_TRUE(wait_until([&] { return process_gone(pid); })) << "engine " << pid;
  EXPECT_TRUE(wait_until([&] { return process_gone(browser); })) << "the engine's browser";
  EXPECT_TRUE(wait_until([&] { return live_engines().empty(); }));
  EXPECT_EQ(shell_->calls_starting_with("request_exit(0)").size(), 1u);
  // The job loop (after the fill the shutdown cut short) and the hand-off task end by themselves; the other
  // loops run until the process ends.
  EXPECT_TRUE(wait_until([&] { return tasks_->ended("job-loop") && tasks_->ended("handoff-wait-task"); }));
  EXPECT_FALSE(tasks_->ended("pull-loop"));

  // Nothing was parked: it was the worker that stopped, not the job. But the pick has left the queue and
  // is the worker's to finish: its park is kept, and sent after the next start.
  stop_worker();
  EXPECT_THAT(bodies("worker-hold/park"), IsEmpty());
  EXPECT_THAT(bodies("worker-hold/open"), IsEmpty());
  EXPECT_THAT(held_on_disk(), IsEmpty());
  EXPECT_THAT(pending_receipts_on_disk(), IsEmpty());
  EXPECT_THAT(live_engines(), IsEmpty());
  EXPECT_THAT(kept_parks_on_disk(), SizeIs(1));

  scenario_ = Json::object();
  start_worker();
  ASSERT_TRUE(wait_until([&] { return !bodies_for("worker-hold/park", "s1").empty(); }));
  ASSERT_TRUE(wait_until([&] { return kept_parks_on_disk().empty(); }));
  const auto parks = bodies_for("worker-hold/park", "s1");
  ASSERT_THAT(parks, SizeIs(1));
  EXPECT_EQ(parks[0].value("park_reason", ""), "engine_error");
  EXPECT_THAT(engine_lines_for("hold", "s1"), SizeIs(1)) << "never filled again";
}

// The holds a stopped run left in held_picks.json are asked about after the start like the held forms of
// this run, and each ends once as its decision says: an approved one (whose page ended with the old
// engine) is parked for the person, a skipped one closed. Nothing is submitted.
TEST_F(RoadTest, HoldsOfAnEarlierRunAreAskedAboutAndEachEndsOnce) {
  start_worker();
  offer(pick("k1", "Acme"));
  offer(pick("k2", "Bolt"));
  ASSERT_TRUE(wait_until([&] { return held_on_disk().size() == 2; }));
  stop_worker();
  ASSERT_EQ(held_on_disk().size(), 2u) << "what a stopped or killed run leaves";

  start_worker();
  ASSERT_TRUE(wait_until([&] { return state()->held_picks.size() == 2; }));
  decide("k1", "approved");
  decide("k2", "skipped");
  ASSERT_TRUE(wait_until([&] { return !bodies_for("worker-hold/park", "k1").empty(); }));
  ASSERT_TRUE(wait_until([&] { return held_on_disk().empty() && state()->held_picks.empty(); }));

  const auto parks = bodies_for("worker-hold/park", "k1");
  ASSERT_THAT(parks, SizeIs(1));
  EXPECT_EQ(parks[0].value("park_reason", ""), "engine_error");
  EXPECT_THAT(bodies_for("worker-hold/park", "k2"), IsEmpty());
  EXPECT_THAT(engine_lines("submit"), IsEmpty());
  EXPECT_THAT(bodies("worker-receipt"), IsEmpty());
  EXPECT_THAT(engine_lines_for("hold", "k1"), SizeIs(1));
  EXPECT_THAT(engine_lines_for("hold", "k2"), SizeIs(1));
}

// A stopped run's queued picks and holds are back before the first pull of the next start, which counts them:
// with one queued pick and one hold the two holds of the account are taken, and it asks for no pick.
TEST_F(RoadTest, TheFirstPullAfterAStartCountsTheKeptQueueAndTheHoldsOfAnEarlierRun) {
  const Json queued = pick("kq1", "Acme");
  ASSERT_TRUE(write_json_file(temp_.data_dir() / "queued_picks.json",
                              Json::array({{{"pick", queued}, {"body", {{"acked", true}}}}}))
                  .has_value());
  auto held = PullPick::from_json(pick("kh1", "Bolt"));
  ASSERT_TRUE(held.has_value());
  remember_held_pick("h-earlier", *held);
  offer(pick("new1", "Cyberdyne"));

  start_worker();
  ASSERT_TRUE(wait_until([&] { return !bodies("worker-queue").empty(); }));
  EXPECT_EQ(bodies("worker-queue").front().value("capacity", -1), 0);
  auto s = state();
  ASSERT_THAT(s->pick_queue, SizeIs(1));
  EXPECT_EQ(s->pick_queue.front().pick.pick_id, "kq1");
  EXPECT_TRUE(s->held_picks.contains("kh1"));
}

// A quit while an approved form is being submitted: whether the click went out is not known, so its kept
// receipt says so after the next start; the pick is neither parked nor filled again.
TEST_F(RoadTest, QuitDuringASubmitEndsInItsKeptReceiptAfterTheNextStart) {
  scenario_["commands"]["submit"] = Json::array({{{"do", "hang"}}});
  start_worker();
  offer(pick("q1", "Acme"));
  ASSERT_TRUE(wait_until([&] { return !backend_hold_of("q1").empty() && !held_on_disk().empty(); }));
  decide("q1", "approved");
  ASSERT_TRUE(wait_until([&] { return !engine_lines("submit").empty(); }));
  ASSERT_THAT(pending_receipts_on_disk(), SizeIs(1)) << "kept before the submit was sent";
  stop_worker();
  EXPECT_THAT(bodies("worker-receipt"), IsEmpty());
  EXPECT_THAT(bodies("worker-hold/park"), IsEmpty());

  scenario_ = Json::object();
  offer(pick("q1", "Acme"));  // the backend offers it again
  start_worker();
  ASSERT_TRUE(wait_until([&] { return !bodies_for("worker-receipt", "q1").empty(); }));
  ASSERT_TRUE(wait_until([&] { return pending_receipts_on_disk().empty() && held_on_disk().empty(); }));
  const auto receipts = bodies_for("worker-receipt", "q1");
  EXPECT_EQ(receipts[0].value("outcome", ""), "submitted_unknown");
  EXPECT_EQ(keys_of(receipts).size(), 1u);
  EXPECT_THAT(engine_lines("submit"), SizeIs(1));
  EXPECT_THAT(engine_lines_for("hold", "q1"), SizeIs(1));
  EXPECT_THAT(bodies("worker-hold/park"), IsEmpty());
}

TEST_F(RoadTest, BackendAwayForAWhileLosesNothingAndAppliesNothingTwice) {
  start_worker();
  offer(pick("o1", "Cyberdyne"));
  ASSERT_TRUE(wait_until([&] { return !backend_hold_of("o1").empty() && !held_on_disk().empty(); }));

  // The person approves; the backend goes away while the receipt of the submitted form is on its way.
  fake_->script("POST", endpoint("worker-receipt"), fake::Reply::close_connection().held());
  decide("o1", "approved");
  ASSERT_TRUE(fake_->wait_for_holding(1, kRoadBound));
  for (const char* method : {"POST", "GET", "PUT"})
    fake_->script(method, "/*", fake::Reply::close_connection(), -1);
  fake_->release_holds();
  ASSERT_TRUE(wait_until([&] { return state()->offline; }));
  ASSERT_TRUE(wait_until([&] { return pending_receipts_on_disk().size() == 1; }));
  // Meanwhile another pick waits at the backend (offered once no pull from before the outage still waits
  // for picks), and the worker keeps trying.
  ASSERT_TRUE(wait_until([&] { return backend_->road->pulls_waiting() == 0; }));
  offer(pick("o2", "Tyrell"));
  const std::size_t pulls_before = fake_->count("POST", endpoint("worker-queue"));
  ASSERT_TRUE(wait_until([&] { return fake_->count("POST", endpoint("worker-queue")) >= pulls_before + 3; }));
  EXPECT_THAT(engine_lines_for("hold", "o2"), IsEmpty());

  fake_->clear_scripts();
  ASSERT_TRUE(wait_until([&] { return backend_->office->receipts().size() == 1; }));
  ASSERT_TRUE(wait_until([&] { return !backend_hold_of("o2").empty(); }));
  ASSERT_TRUE(wait_until([&] { return !state()->offline && pending_receipts_on_disk().empty(); }));

  // The receipt was sent again unchanged, with its one key, and filed once; each pick was filled once and
  // the approved one submitted once.
  const auto receipts = bodies_for("worker-receipt", "o1");
  EXPECT_GT(receipts.size(), 1u);
  EXPECT_EQ(keys_of(receipts).size(), 1u);
  EXPECT_EQ(backend_->office->receipts()[0].value("pick_id", ""), "o1");
  EXPECT_THAT(engine_lines("submit"), SizeIs(1));
  EXPECT_THAT(engine_lines_for("hold", "o1"), SizeIs(1));
  EXPECT_THAT(engine_lines_for("hold", "o2"), SizeIs(1));
  EXPECT_EQ(backend_->office->hold_ids().size(), 2u);
  EXPECT_THAT(bodies("worker-hold/park"), IsEmpty());
  ASSERT_TRUE(wait_until([&] { return held_on_disk() == std::set<std::string>{backend_hold_of("o2")}; }));
}

// A form once submitted is never submitted again: not when its receipt could not be filed, not when the
// backend offers the pick again, not after the worker restarted in between.
TEST_F(RoadTest, SubmittedPickOfferedAgainAcrossARestartIsNeverSubmittedTwice) {
  // One send of the receipt, with all its attempts, fails; the body stays kept.
  const Json p1 = submit_with_receipt_kept();
  ASSERT_FALSE(HasFailure());
  EXPECT_THAT(pending_receipts_on_disk(), SizeIs(1));
  const auto first_try = bodies_for("worker-receipt", "d1");
  ASSERT_FALSE(first_try.empty());
  ASSERT_EQ(keys_of(first_try).size(), 1u);

  // The backend never heard of the submit: it offers the pick again, and the worker restarts.
  offer(p1);
  Json p2 = pick("d2", "Initech");
  p2["auto_mode"] = true;
  offer(p2);
  timings_.pending_receipt_retry = 50ms;
  start_worker();
  // Picks are filled in the order they were queued: once the later one is submitted, the earlier one had
  // its turn.
  ASSERT_TRUE(wait_until(
      [&] { return !engine_lines_for("hold", "d2").empty() && engine_lines("submit").size() >= 2; }));
  fake_->clear_scripts();
  ASSERT_TRUE(wait_until(
      [&] { return backend_->office->receipts().size() >= 2 && pending_receipts_on_disk().empty(); }));

  EXPECT_THAT(engine_lines_for("hold", "d1"), SizeIs(1));
  EXPECT_THAT(engine_lines("submit"), SizeIs(2)) << "one per pick";
  const auto receipts = bodies_for("worker-receipt", "d1");
  EXPECT_EQ(keys_of(receipts), keys_of(first_try)) << "the kept receipt is sent again unchanged";
  std::size_t filed_d1 = 0;
  for (const Json& r : backend_->office->receipts()) filed_d1 += r.value("pick_id", "") == "d1";
  EXPECT_EQ(filed_d1, 1u);
}

TEST_F(RoadTest, DemoAccountsPickIsFilledWithTheResumeTheKitSyncBringsAndFiled) {
  // The run command's demo: the kit starts empty, the account holds the resume its picks name.
  fs::remove_all(resume_kit_dir());
  backend_->add_demo_resume();
  const std::string sha = backend_->office->resume(fake::Backend::kDemoResumeId).value("sha256", "");
  timings_.fill_resume_wait = kRoadBound;  // the fill waits for the download however slow the machine is
  start_worker();
  offer(backend_->demo_pick("demo-pick-1", "Acme Robotics"));

  ASSERT_TRUE(wait_until([&] { return !backend_hold_of("demo-pick-1").empty(); }));
  const auto kept = find_kit_file_by_sha256(sha);
  ASSERT_TRUE(kept.has_value()) << "the resume was downloaded into the kit";
  std::ifstream in(*kept, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(bytes.starts_with("%PDF-")) << bytes;
  EXPECT_EQ(fake::sha256_hex(bytes), sha);

  decide("demo-pick-1", "approved");
  ASSERT_TRUE(wait_until([&] { return backend_->office->receipts().size() == 1 && held_on_disk().empty(); }));
  EXPECT_THAT(bodies("worker-hold/park"), IsEmpty()) << "nothing parked as resume_missing";
  EXPECT_EQ(state()->resume_missing_streak, 0u);
}

// A held Workday form edited twice, then approved. The first edit is saved and the form filled again from
// the saved answer (the fetch and the form's own refill use the hold's two refills); the second can reach no
// form that would go out: it is never reported applied, the pick is parked so the person is asked again, and
// the approval that follows submits nothing.
TEST_F(RoadTest, ASecondWorkdayEditNoFormCanTakeIsNotReportedAppliedNorSentStale) {
  Json workday = pick("wd1", "Daybreak");
  workday["job"]["ats"] = "workday";
  offer(workday);
  start_worker();
  ASSERT_TRUE(wait_until([&] { return held_on_disk().size() == 1; }));
  const std::string hold_id = backend_hold_of("wd1");
  auto edit = [](const std::string& id, const std::string& value) {
    return Json{{"edit_id", id}, {"field_id", "f-city"}, {"ordinal", 0}, {"label", "City"}, {"value", value}};
  };
  // The person's edits, as the decision polls hand them out while the hold stays open.
  auto edited = [&](Json edits) {
    const Json hold = backend_->office->hold(hold_id);
    backend_->office->push_decision({{"hold_id", hold_id},
                                     {"pick_id", "wd1"},
                                     {"status", "open"},
                                     {"expires_at", hold["expires_at"]},
                                     {"refill_count", hold["refill_count"]},
                                     {"decided", false},
                                     {"edits", {{"type", "edits"}, {"edits", std::move(edits)}}}});
  };
  auto reported = [&](const std::string& edit_id) {
    int n = 0;
    for (const Json& report : backend_->office->edits_applied()) {
      for (const Json& applied : report["applied"]) n += applied.value("edit_id", "") == edit_id ? 1 : 0;
    }
    return n;
  };

  edited(Json::array({edit("e1", "Paris")}));
  ASSERT_TRUE(wait_until([&] {
    return backend_->office->hold(hold_id).value("refill_count", 0) == 2 && held_on_disk().size() == 1 &&
           state()->held_picks.contains("wd1");
  }));
  EXPECT_THAT(engine_lines_for("hold", "wd1"), SizeIs(2)) << "filled again with the saved answer";

  edited(Json::array({edit("e1", "Paris"), edit("e2", "Lyon")}));
  ASSERT_TRUE(
      wait_until([&] { return !bodies_for("worker-hold/park", "wd1").empty() || reported("e2") > 0; }));
  decide("wd1", "approved");
  const std::size_t heartbeats = fake_->count("POST", endpoint("worker-heartbeat"));
  ASSERT_TRUE(wait_until([&] {
    return !engine_lines("submit").empty() ||
           (held_on_disk().empty() && kept_parks_on_disk().empty() && state()->hold_closes.empty() &&
            fake_->count("POST", endpoint("worker-heartbeat")) > heartbeats + 3);
  }));

  EXPECT_EQ(reported("e1"), 1) << "saved once; not relayed to the form filled from it";
  EXPECT_EQ(reported("e2"), 0) << "no form that could go out has it";
  EXPECT_THAT(engine_lines("submit"), IsEmpty()) << "the form without the edit was sent";
  EXPECT_THAT(bodies("worker-receipt"), IsEmpty());
  const auto parks = bodies_for("worker-hold/park", "wd1");
  ASSERT_THAT(parks, SizeIs(1));
  EXPECT_EQ(parks[0].value("park_reason", ""), "needs_answer");
  EXPECT_EQ(parks[0].value("field_label", ""), "City");
  EXPECT_TRUE(state()->held_picks.empty());
  EXPECT_THAT(engine_lines_for("hold", "wd1"), SizeIs(2)) << "not filled a third time";
  const auto rows = state()->today_rows;
  EXPECT_TRUE(std::any_of(rows.begin(), rows.end(),
                          [](const auto& r) { return r.text == "Asked you \u00b7 Daybreak"; }));
}

}  // namespace
}  // namespace sorvin::test
