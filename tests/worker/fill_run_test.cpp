/*
 * Drives one job pick through fill_run and its helpers. The first group of tests calls the helpers
 * directly, with real files in the kit folder, a fake credential store and a bare worker state.
 * The second runs whole fills: a test scripts the child engine's answers, builds an App over a new
 * pool, queues a pick and calls fill_run. It then judges the outcome from the commands the engine
 * recorded, the requests the fake backend received, and the queue, slots and notices left in the
 * App. Scripts and deadlines must be set before the fill that uses them, and the deadlines before
 * the App is built.
 */
#include "worker/fill_run.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "hold_fixture.hpp"
#include "kit_files/kit_files.hpp"
#include "portal/portal_secret.hpp"
#include "portal/signing_in_hosts.hpp"
#include "sidecar/pool.hpp"
#include "support/lock_violations.hpp"
#include "worker/park.hpp"
#include "worker/receipt.hpp"
#include "worker/shots.hpp"

namespace sorvin {
namespace {

namespace fs = std::filesystem;
using fake::Reply;
using test::FakeCredentialStore;
using test::TempDataDir;
using testing_worker::make_pick;

// This link and the host below must stay in step: the tests save a login under the link and expect
// exactly that host back from the lookup and in the engine's command.
constexpr std::string_view kWorkdayUrl = "https://bluefinch.wd5.myworkdayjobs.com/en-US/jobs/job/1";
constexpr std::string_view kWorkdayHost = "bluefinch.wd5.myworkdayjobs.com";

// Puts a file in the resume kit folder; returns its SHA-256.
std::string kit_file(const std::string& name, const std::string& bytes) {
  // Opening a file for writing does not create its folder, so the folder is made first; when it is
  // already there this does nothing.
  fs::create_directories(resume_kit_dir());
  // The temporary stream closes at the end of this statement, so the bytes are on disk before the
  // next line hashes them. Binary mode keeps them as given, with no line-end translation to change
  // the hash.
  std::ofstream(resume_kit_dir() / name, std::ios::binary) << bytes;
  return *sha256_of_file(resume_kit_dir() / name);
}

// Sets only the id and the hash. A resume counts as present when a kit file has that hash, so a
// test makes one absent by giving a hash that belongs to no file.
ResumeRendition rendition(std::string id, std::string sha256) {
  ResumeRendition r;
  r.id = std::move(id);
  r.sha256 = std::move(sha256);
  return r;
}

// --- pieces that need no engine ---

class FillPieces : public ::testing::Test {
 protected:
  TempDataDir temp_;
};

// The two results are separate: a PDF fills only resume_pdf_path and another kind of file fills
// only resume_path. A list of a docx and a PDF therefore sets both, and a list of one PDF leaves
// resume_path empty.
TEST_F(FillPieces, ResumeChoiceTable) {
  // Each file gets different bytes and so a different hash, which lets a row point at exactly one
  // of them.
  const std::string pdf = kit_file("cv.pdf", "pdf bytes");
  const std::string upper_pdf = kit_file("CV2.PDF", "upper pdf bytes");
  const std::string docx = kit_file("cv.docx", "docx bytes");
  // std::filesystem treats a name that starts with its only full stop as having no extension, so
  // this file must land in resume_path and not count as a PDF.
  const std::string dot_pdf = kit_file(".pdf", "a name that is only an extension");
  // As long as a SHA-256 in hex, but the hash of none of the files above.
  const std::string unknown(64, 'a');
  struct Case {
    std::string name;
    std::vector<std::string> shas;
    std::optional<std::string> resume;
    std::optional<std::string> pdf;
  };
  const std::vector<Case> cases = {
      {"only a pdf", {pdf}, std::nullopt, "cv.pdf"},
      {"docx and pdf", {docx, pdf}, "cv.docx", "cv.pdf"},
      {"upper-case PDF counts as pdf", {upper_pdf}, std::nullopt, "CV2.PDF"},
      {"first pdf wins", {upper_pdf, pdf}, std::nullopt, "CV2.PDF"},
      {"a leading full stop alone is no extension", {dot_pdf}, ".pdf", std::nullopt},
      {"not on this device", {unknown}, std::nullopt, std::nullopt},
      {"missing ones are skipped", {unknown, docx}, "cv.docx", std::nullopt},
      {"upper-case hash never matches",
       {[&] {
         // Starts from the hash of a file that is present and changes only its letter case, so the
         // row can fail to match for no other reason.
         std::string s = pdf;
         // toupper is undefined for a negative char, hence the cast to unsigned char. Digits pass
         // through unchanged.
         for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return s;
       }()},
       std::nullopt,
       std::nullopt},
  };
  for (const Case& c : cases) {
    std::vector<ResumeRendition> list;
    // size() is read before the push, so the ids run r0, r1 and so on in list order.
    for (const auto& sha : c.shas) list.push_back(rendition("r" + std::to_string(list.size()), sha));
    const ResumeChoice got = pick_resume_file(list);
    // Compares file names alone, so the table need not know the folder the kit lives in; an empty
    // path stays empty instead of becoming an empty name.
    auto name = [](const std::optional<fs::path>& p) -> std::optional<std::string> {
      if (!p) return std::nullopt;
      return p->filename().string();
    };
    EXPECT_EQ(name(got.resume_path), c.resume) << c.name;
    EXPECT_EQ(name(got.resume_pdf_path), c.pdf) << c.name;
  }
}

// The tracking system's own key is tried first, then "other", then the default of 1200. A window
// of 0 also gives 1200: "workday" with 0 yields 1200 although "other" holds 600, so a key that is
// present stops the search even when its value is not usable.
TEST_F(FillPieces, HoldSecondsTable) {
  AtsHoldWindow zero;
  zero.window_seconds = 0;
  AtsHoldWindow six;
  six.window_seconds = 600;
  AtsHoldWindow huge;
  // 2^64 - 1 does not fit the signed 64-bit result. It must be clamped to 2^63 - 1; a plain
  // conversion would turn it into -1, a hold that is over before it starts.
  huge.window_seconds = std::numeric_limits<std::uint64_t>::max();
  const AtsHoldWindows windows = {{"workday", zero}, {"other", six}, {"lever", huge}};
  struct Case {
    AtsHoldWindows windows;
    std::string ats;
    std::int64_t seconds;
  };
  const std::vector<Case> cases = {
      {windows, "workday", 1200},  // the key is there: 0 gives the default, not "other"
      {windows, "greenhouse", 600},
      {windows, "Workday", 600},  // exact text only
      {windows, "lever", std::numeric_limits<std::int64_t>::max()},
      {{}, "workday", 1200},
      {{{"other", zero}}, "greenhouse", 1200},
  };
  for (const Case& c : cases) EXPECT_EQ(hold_seconds_for(c.windows, c.ats), c.seconds) << c.ats;
}

// Compares whole lines byte for byte, so key order, which keys are left out and the closing
// newline are all pinned. A new field in the command has to be added to both expected texts, or to
// the first alone if it is optional.
TEST_F(FillPieces, HoldCommandBytes) {
  PullPick pick = make_pick("p1", "Acme", "workday", std::string(kWorkdayUrl));
  pick.approved_texts = {"why us"};
  pick.link_bank = {"https://me.example"};
  // These pairs and the ones below are given in reverse order, while the expected text has first
  // before last and email before phone: the output is sorted by key, whatever order the pairs came
  // in.
  pick.identity = {{"last", "Doe"}, {"first", "Ann"}};
  pick.bank_by_key = {{"phone", "555"}, {"email", "a@b.c"}};
  pick.auto_mode = true;
  // Builds new inputs on each call, because both uses below hand them over to hold_command as an
  // rvalue.
  auto full = [&] {
    HoldCommandInputs in;
    in.shots_dir = "/d/shots/p1";
    in.profile_dir = "/d/profiles/0";
    in.cdp_port = 9433;
    in.resume.resume_path = "/d/kit/cv.docx";
    in.resume.resume_pdf_path = "/d/kit/cv.pdf";
    in.hold_seconds = 600;
    in.llm = EngineLlm{"https://api.example", "anon", SecretString(std::string_view("tok"))};
    in.portal = EnginePortalLogin{std::string(kWorkdayHost), "ann", SecretString(std::string_view("pw"))};
    return in;
  };
  EngineCommand cmd = hold_command(pick, full());
  // The id is set on the finished command, not passed to hold_command, and comes out as the first
  // key of the line.
  cmd.id = "c1";
  // The device token and the password stand in the line in plain text, since the engine needs the
  // real values. These bytes must therefore not be logged as they are.
  EXPECT_EQ(
      serialize_command(cmd).view(),
      R"({"id":"c1","cmd":"hold","job":{"company":"Acme","title":"Engineer",)"
      R"("url":"https://bluefinch.wd5.myworkdayjobs.com/en-US/jobs/job/1","ats":"workday",)"
      R"("approved_texts":["why us"],"link_bank":["https://me.example"],"mode":"fill"},)"
      R"("shots_dir":"/d/shots/p1","profile_dir":"/d/profiles/0","cdp_port":9433,)"
      R"("resume_path":"/d/kit/cv.docx","resume_pdf_path":"/d/kit/cv.pdf","hold_seconds":600,)"
      R"("llm":{"api_base":"https://api.example","anon_key":"anon","device_token":"tok"},)"
      R"("identity":{"first":"Ann","last":"Doe"},"bank_by_key":{"email":"a@b.c","phone":"555"},)"
      R"("auto_mode":true,"portal":{"host":"bluefinch.wd5.myworkdayjobs.com","username":"ann","password":"pw"}})"
      "\n");

  // The second command shows how absence is written. An unset resume_path, llm or portal drops its
  // key altogether, while empty identity and bank_by_key maps stay as {} and a false auto_mode is
  // still written out.
  HoldCommandInputs bare = full();
  bare.resume.resume_path.reset();
  bare.llm.reset();
  bare.portal.reset();
  pick.identity.clear();
  pick.bank_by_key.clear();
  pick.auto_mode = false;
  EngineCommand small = hold_command(pick, std::move(bare));
  small.id = "c2";
  EXPECT_EQ(serialize_command(small).view(),
            R"({"id":"c2","cmd":"hold","job":{"company":"Acme","title":"Engineer",)"
            R"("url":"https://bluefinch.wd5.myworkdayjobs.com/en-US/jobs/job/1","ats":"workday",)"
            R"("approved_texts":["why us"],"link_bank":["https://me.example"],"mode":"fill"},)"
            R"("shots_dir":"/d/shots/p1","profile_dir":"/d/profiles/0","cdp_port":9433,)"
            R"("resume_pdf_path":"/d/kit/cv.pdf","hold_seconds":600,"identity":{},"bank_by_key":{},)"
            R"("auto_mode":false})"
            "\n");
}

TEST_F(FillPieces, ProgressObserver) {
  auto state = testing_worker::make_state();
  ProgressObserver ordinary = fill_progress_observer(*state, false);
  // A total of 0 must not be divided by: the text is still updated, but the progress stays at 0.
  ordinary(3, 0, "filling");
  EXPECT_EQ(state->lock()->status_line, "step 3 of 0, filling");
  EXPECT_EQ(state->lock()->fill_progress, 0.0f);
  // 1 of 4 is 0.25, which a float holds exactly, so comparing with plain equality is sound here
  // and for 0.5 below.
  ordinary(1, 4, "resume");
  EXPECT_EQ(state->lock()->status_line, "step 1 of 4, resume");
  EXPECT_EQ(state->lock()->fill_progress, 0.25f);

  // A hand-off shows progress only while its fill is on display.
  ProgressObserver handoff = fill_progress_observer(*state, true);
  // With no hand-off fill on display the event is ignored; the observer must not create the
  // display itself.
  handoff(2, 4, "x");
  EXPECT_FALSE(state->lock()->handoff_fill);
  state->lock()->handoff_fill = HandoffFill{"p1", "Engineer", "opening the posting", 0.0f};
  handoff(2, 4, "questions");
  EXPECT_EQ(state->lock()->handoff_fill->status, "step 2 of 4, questions");
  EXPECT_EQ(state->lock()->handoff_fill->progress, 0.5f);
  EXPECT_EQ(state->lock()->status_line, "step 1 of 4, resume") << "the ordinary display is left alone";

  // An event that finds the state taken is dropped, never waited for.
  {
    auto held = state->lock();
    // The event comes from a second thread because this one already holds the lock. The join
    // happens while it is still held, so an observer that waited for the lock would hang the test
    // here instead of passing late.
    std::thread([&] { ordinary(4, 4, "late"); }).join();
  }
  EXPECT_EQ(state->lock()->status_line, "step 1 of 4, resume");
}

TEST_F(FillPieces, LookupTable) {
  // Answers come in well inside a generous deadline on a loaded machine; only the store that never answers
  // meets the short one.
  Timings patient;
  patient.keychain_read_deadline = 60s;
  Timings hasty;
  hasty.keychain_read_deadline = 20ms;
  // One store serves two keychains that differ only in how long they wait, so the rows saved
  // through the patient one are also there for the hasty one.
  auto store = std::make_shared<FakeCredentialStore>();
  Keychain keychain(store, real_clock(), patient);
  ASSERT_TRUE(store_portal_secret(
      keychain, real_clock(),
      PortalSaveInput{"ann", std::string(kWorkdayUrl), SecretString(std::string_view("pw-1")), false},
      PortalSource::Panel));
  // A row whose credential is missing.
  ASSERT_TRUE(store_portal_secret(keychain, real_clock(),
                                  PortalSaveInput{"bo", "https://otter.wd1.myworkdayjobs.com/x",
                                                  SecretString(std::string_view("pw-2")), false},
                                  PortalSource::Panel));
  // Deleting after a save removes the credential but leaves its index row, which the last row of
  // the table depends on.
  delete_portal_secret(keychain, "otter.wd1.myworkdayjobs.com");

  using K = PortalLookup::Kind;
  struct Case {
    std::string name;
    std::string url;
    std::string ats;
    K kind;
    std::string host;
  };
  const std::vector<Case> cases = {
      {"saved login", std::string(kWorkdayUrl), "Workday", K::Login, std::string(kWorkdayHost)},
      {"ats with a trailing space", std::string(kWorkdayUrl), "workday ", K::None, ""},
      {"another tracking system", std::string(kWorkdayUrl), "greenhouse", K::None, ""},
      {"no Workday host in the link", "https://jobs.example.com/1", "workday", K::None, ""},
      {"no index row", "https://crane.wd3.myworkdayjobs.com/j", "workday", K::NoSecret,
       "crane.wd3.myworkdayjobs.com"},
      {"row without a credential", "https://otter.wd1.myworkdayjobs.com/j", "workday", K::NoSecret,
       "otter.wd1.myworkdayjobs.com"},
  };
  for (const Case& c : cases) {
    PortalLookup got = lookup_portal_login(keychain, c.url, c.ats);
    EXPECT_EQ(got.kind, c.kind) << c.name;
    EXPECT_EQ(got.host, c.host) << c.name;
    // A login is present exactly when the kind is Login, so a caller may rely on either of the
    // two.
    EXPECT_EQ(got.login.has_value(), c.kind == K::Login) << c.name;
    if (got.login) {
      EXPECT_EQ(got.login->username, "ann");
      EXPECT_EQ(got.login->password.view(), "pw-1");
    }
  }
  store->hang(FakeCredentialStore::Op::Read);
  PortalLookup late = lookup_portal_login(Keychain(store, real_clock(), hasty), kWorkdayUrl, "workday");
  EXPECT_EQ(late.kind, K::NoAnswer);
  EXPECT_EQ(late.host, kWorkdayHost);
  // The read given up on is still stuck in the store. Releasing it and waiting until the store is
  // idle lets it end before the test's objects go away.
  store->release();
  store->wait_idle();
}

// --- whole fills through the stand-in engine and the fake backend ---

class FillRun : public test::HoldTest {
 protected:
  void SetUp() override {
    // Generous, so a store that answers is never late on a loaded machine; a test of a store that never
    // answers shortens it.
    timings_.keychain_read_deadline = 60s;
    HoldTest::SetUp();
    // A fatal failure inside the base SetUp only returns from that function, so it has to be
    // checked here before the rest builds on what the base prepared.
    ASSERT_FALSE(HasFatalFailure());
    fresh_app();
    // Repeats the pick id with status "parked", which the worker takes as an accepted park and
    // answers by removing the pick from its queue.
    fake_->route("POST", path("worker-hold/park"), [](const fake::RecordedRequest& r) {
      return Reply::json({{"ok", true}, {"pick_id", r.json()["pick_id"]}, {"status", "parked"}});
    });
    fake_->route("POST", path("worker-receipt"), [](const fake::RecordedRequest&) {
      return Reply::json({{"receipt_id", "r1"}, {"ok", true}});
    });
    // The expiry lies 20 minutes after server_now, the same 1200 seconds as the default hold. The
    // upload link is relative and is caught by the PUT route below.
    fake_->route("POST", path("worker-hold/open"), [](const fake::RecordedRequest&) {
      return Reply::json({{"hold_id", "h1"},
                          {"expires_at", "2027-01-15T08:00:05Z"},
                          {"server_now", "2027-01-15T07:40:05Z"},
                          {"upload_url", "/storage/v1/object/upload/sign/snapshots/h1.jpg?token=t"}});
    });
    fake_->route("PUT", "/storage/v1/object/upload/sign/*", [](const fake::RecordedRequest&) {
      return Reply::json({{"Key", "snapshots/h1.jpg"}});
    });
    // The resume that queued_pick refers to. Being a PDF, it gives a hold command with
    // resume_pdf_path and no resume_path.
    resume_sha_ = kit_file("cv.pdf", "pdf bytes");
  }
  // A new App with a new engine pool, whose credential store the tests can script.
  void fresh_app() {
    // The old App is let go before the new one is built, so the two never overlap on the same
    // store, clock and record file.
    app_.reset();
    // The HTTP client's wait callback returns true at once without sleeping, so a wait made
    // through it costs no test time.
    BackendClient client(
        fake_->url(), std::string("anon-key"),
        std::make_shared<HttpClient>(timings_, [](std::chrono::milliseconds) { return true; }));
    client.set_device_token(SecretString(std::string_view("sdt_test_token")));
    // Two clocks are in play: the keychain's deadline runs on real time, while the App waits on
    // clock_, which moves only when a test advances it. The keychain gets timings_ here, so a test
    // that wants another deadline has to change it before calling fresh_app.
    app_ = std::make_unique<App>(
        AppState(default_config(), std::move(client), SteadyTime{}), pool(), nullptr,
        AppServices{Keychain(store_, real_clock(), timings_), &spawner_, &clock_, timings_});
  }
  void TearDown() override {
    // A test may end with the store still hanging. Releasing it first lets a stuck read finish
    // before the base class takes things down.
    store_->release();
    HoldTest::TearDown();
  }

  std::shared_ptr<PoolCell> pool() override {
    EngineLocations loc;
    // The engine learns its script and its record file from these two variables alone. The paths
    // stay the same for the whole test; engine_answers replaces the content between fills.
    loc.env = {"PATH=/usr/bin:/bin", "STANDIN_ENGINE_SCENARIO=" + (temp_.path() / "scenario.json").string(),
               "STANDIN_ENGINE_RECORD=" + record_.string()};
    loc.data_dir = temp_.data_dir();
    Timings start = timings_;
    // Raised on a copy, so a slow process start on a loaded machine is allowed for without
    // changing the timings the rest of the App uses.
    start.engine_ready_wait = 20s;
    FreeSlotFlag flag = std::make_shared<std::atomic<bool>>(true);
    // The pool has two slots: the tests find ordinary fills in slot 0 and hand-offs in slot 1.
    return make_shared_pool(build_sidecar_pool(STANDIN_ENGINE, (temp_.path() / "adapter.py").string(),
                                               (temp_.path() / "engine").string(), 2, flag),
                            sidecar_starter(std::move(loc), real_clock(), start));
  }

  // The engine's answers to "hold" and "submit" (every call).
  void engine_answers(fake::Json hold, fake::Json submit = nullptr) {
    fake::Json scenario = {{"commands", {{"hold", hold}}}};
    // Without a submit script the command is left out of the scenario, not written as null.
    if (!submit.is_null()) scenario["commands"]["submit"] = submit;
    std::ofstream(temp_.path() / "scenario.json") << scenario.dump();
  }

  // The queue gets its own copy of the pick. A later change to the returned one, such as turning
  // on auto_mode, reaches the fill only because fill_run works from the pick it is passed; the
  // queued entry keeps the old values.
  PullPick queued_pick(std::string id = "p1", std::string mode = "fill") {
    PullPick pick = make_pick(id);
    pick.mode = std::move(mode);
    pick.resume_renditions = {rendition("res-1", resume_sha_)};
    app_->state->lock()->pick_queue.push_back(QueuedPick{pick, clock_.steady_now(), true});
    return pick;
  }

  std::vector<fake::Json> engine_lines(std::string_view cmd) const {
    // Reads the whole record again on each call. A test that runs several fills must remove
    // record_ between them or look only at the last line.
    return test::recorded_engine_commands(record_, cmd);
  }

  std::vector<std::string> park_reasons() const {
    // Joins reason and detail with a slash. A park without a blocked_reason still gets the slash,
    // so a plain one reads "needs_answer/".
    std::vector<std::string> out;
    for (const auto& r : fake_->requests_to("POST", path("worker-hold/park")))
      out.push_back(r.json()["park_reason"].get<std::string>() + "/" +
                    r.json().value("blocked_reason", std::string()));
    return out;
  }

  std::shared_ptr<FakeCredentialStore> store_ = std::make_shared<FakeCredentialStore>();
  // temp_ belongs to the base class and is therefore already built when this initializer runs.
  fs::path record_ = temp_.path() / "engine-record.jsonl";
  std::string resume_sha_;
};

TEST_F(FillRun, NoFreeSlotChangesNothing) {
  {
    // The guard is confined to this block because fill_run needs the pool lock itself.
    PoolGuard lock = lock_pool(*app_->pool);
    // Slot 1 is kept back and slot 0 is taken by another pick, so an ordinary fill finds nothing
    // although one slot is empty.
    app_->pool->pool.reserve_last = true;
    set_slot_pick(app_->pool->pool, 0, "other");
  }
  const PullPick pick = queued_pick();
  // Having no slot is a success, not an error: the pick stays queued for a later attempt and the
  // missing-resume streak is not touched.
  ASSERT_TRUE(fill_run(*app_, pick, std::nullopt));
  auto state = app_->state->lock();
  EXPECT_EQ(state->pick_queue.size(), 1u);
  EXPECT_EQ(state->phase, kPhaseIdle);
  EXPECT_EQ(state->resume_missing_streak, 0u);
  EXPECT_TRUE(logs_.contains("no free sidecar slot; Acme waits"));
  EXPECT_FALSE(fs::exists(record_)) << "no engine was started";
}

// The rows share one App and depend on their order, as the streak climbs 1, 2, 3. Warnings and
// notices are totals over all rows so far, so 0, 1, 1 means that the breaker trips when the streak
// reaches 2 and stays quiet at 3.
TEST_F(FillRun, MissingResumeParksAndTripsOnceAtTwo) {
  engine_answers(fake::Json::array());
  struct Case {
    bool renditions;
    std::string blocked;
    std::uint32_t streak;
    std::size_t warnings;
  };
  const std::vector<Case> cases = {
      {true, "no resume on this account resolved on this device", 1, 0},
      {false, "no resume on file for this account", 2, 1},
      {true, "no resume on this account resolved on this device", 3, 1},
  };
  for (const Case& c : cases) {
    // Only the requests are cleared for each row. The log and the notices are kept, because the
    // counts below are running totals.
    fake_->clear_requests();
    PullPick pick = queued_pick("p" + std::to_string(c.streak));
    // An empty list and a list whose hash matches no file both park as resume_missing, but with
    // different blocked texts, so the two causes can be told apart.
    pick.resume_renditions = {};
    if (c.renditions) pick.resume_renditions = {rendition("res-x", std::string(64, 'b'))};
    ASSERT_TRUE(fill_run(*app_, pick, std::nullopt));
    EXPECT_EQ(park_reasons(), std::vector<std::string>{"resume_missing/" + c.blocked});
    EXPECT_EQ(app_->state->lock()->resume_missing_streak, c.streak);
    std::size_t trips = 0;
    for (const auto& r : logs_.records_at(log::Level::Warn, "sorvin_worker_lib::worker"))
      trips += r.message.starts_with("resume_missing circuit breaker tripped after 2") ? 1 : 0;
    EXPECT_EQ(trips, c.warnings) << c.streak;
    std::size_t notices = 0;
    for (const auto& n : app_->state->lock()->notices)
      notices += n.kind == NoticeKind::circuit_breaker_tripped;
    EXPECT_EQ(notices, c.warnings) << c.streak;
    EXPECT_EQ(slot_pick(0), std::nullopt);
    EXPECT_TRUE(app_->state->lock()->pick_queue.empty()) << "the accepted park took it off the queue";
  }
  EXPECT_TRUE(engine_lines("hold").empty());

  // A resume found puts the streak back to 0.
  engine_answers(fake::Json::array({{{"do", "answer"}, {"kind", "submitted"}}}));
  fresh_app();
  ASSERT_TRUE(fill_run(*app_, queued_pick("p9"), std::nullopt));
  EXPECT_EQ(app_->state->lock()->resume_missing_streak, 0u);
}

TEST_F(FillRun, ResumeWaitForATransfer) {
  engine_answers(fake::Json::array({{{"do", "answer"}, {"kind", "submitted"}}}));
  // The hash must be known before the resume arrives, so the same bytes are first written outside
  // the kit folder, where the fill does not find them.
  const std::string late_sha = *[&] {
    std::ofstream(temp_.path() / "late.docx") << "late bytes";
    return sha256_of_file(temp_.path() / "late.docx");
  }();
  struct Case {
    std::string name;
    std::optional<std::chrono::seconds> done_at;  // none: never done
    bool parked;
  };
  const std::vector<Case> cases = {{"done at 10 s", 10s, false}, {"in flight for good", std::nullopt, true}};
  int n = 0;
  for (const Case& c : cases) {
    fake_->clear_requests();
    PullPick pick = queued_pick("w" + std::to_string(++n));
    pick.resume_renditions = {rendition("res-late", late_sha)};
    // This entry is what makes the fill wait. With the same missing file and no transfer in flight
    // it would park at once.
    app_->state->lock()->transfers_in_flight.insert("res-late");
    const SteadyTime start = clock_.steady_now();
    auto elapsed = [&] { return clock_.steady_now() - start; };
    // The fill sleeps on clock_, which only this thread moves, so it has to run on a thread of its
    // own.
    auto run = std::async(std::launch::async, [&] { return fill_run(*app_, pick, std::nullopt); });
    if (c.done_at) {
      // Time may move only once the fill is asleep; an advance made earlier would be over before
      // its wait began.
      ASSERT_TRUE(clock_.wait_for_sleepers(1));
      clock_.advance(*c.done_at);
      EXPECT_NE(run.wait_for(0ms), std::future_status::ready) << "still waiting at 10 s";
      // The file is put in place before the transfer is marked done. In the other order the fill
      // could wake in between, see no transfer and no file, and park the pick.
      std::ofstream(resume_kit_dir() / "late.docx") << "late bytes";
      app_->state->lock()->transfers_in_flight.erase("res-late");
    }
    // Time moves in steps while the fill sleeps on it. A step may land before the fill woke from the last
    // one; that only moves time on sooner, so the limits below hold whatever the machine's load.
    const auto limit = c.done_at ? 20s : 120s;
    // The limit is in clock_ time and ends the loop if the fill never finishes; the check after it
    // then fails with the row's name.
    while (run.wait_for(0ms) != std::future_status::ready && elapsed() < limit) {
      // The wait for a sleeper is bounded by 100 ms, since the fill may have finished and will not
      // sleep again. The loop then goes back to check for that.
      if (!clock_.wait_for_sleepers(1, 100ms)) continue;
      clock_.advance(250ms);
      run.wait_for(5ms);
    }
    ASSERT_EQ(run.wait_for(30s), std::future_status::ready) << c.name << ": the fill never went on";
    auto filled = run.get();
    ASSERT_TRUE(filled) << c.name << ": " << filled.error();
    if (c.parked) {
      EXPECT_EQ(park_reasons(),
                std::vector<std::string>{"resume_missing/no resume on this account resolved on this device"});
      // The transfer never ends here, so the fill has to give up by itself, but not before 30
      // seconds of clock_ time have passed.
      EXPECT_GE(elapsed(), 30s);
    } else {
      EXPECT_TRUE(park_reasons().empty()) << c.name;
      const auto lines = engine_lines("hold");
      ASSERT_FALSE(lines.empty());
      // The record is not cleared between rows, so the last line is the newest. A docx that
      // arrived late goes to resume_path like one that was there from the start.
      EXPECT_EQ(lines.back().value("resume_path", ""), (resume_kit_dir() / "late.docx").string());
    }
    app_->state->lock()->transfers_in_flight.clear();
    // Both steps reset what the rows share: a file left in the kit would let the next row find its
    // resume at once and never wait.
    fs::remove(resume_kit_dir() / "late.docx");
  }
}

// The engine's answer decides the outcome; each row is one fill.
TEST_F(FillRun, OutcomeOrderTable) {
  using J = fake::Json;
  // Builds a script of one step that names a kind of answer and leaves the details to the engine;
  // result below spells out the whole result object instead, which allows odd or malformed ones.
  auto answer = [](std::string kind, J extra = J::object()) {
    J step = {{"do", "answer"}, {"kind", std::move(kind)}};
    for (auto& [k, v] : extra.items()) step[k] = v;
    return J::array({step});
  };
  auto result = [](J value) { return J::array({{{"do", "result"}, {"result", std::move(value)}}}); };
  // The defaults describe an ordinary fill that succeeds, parks nothing, sends no receipt and
  // frees its slot with the engine alive. A row names only where it differs.
  struct Case {
    std::string name{};
    J hold{};
    J submit = nullptr;
    std::string mode = "fill";
    bool auto_mode = false;
    bool refill = false;
    bool ok = true;
    std::string error{};  // when not ok
    std::vector<std::string> parks{};
    std::size_t receipts = 0;
    std::optional<std::string> wall{};  // the receipt's post-click wall
    bool held = false;
    std::optional<std::string> slot_after{};  // the slot's pick afterwards
    bool engine_alive = true;
    std::size_t abandons = 0;
    std::size_t submits = 0;
    bool handoff_record = false;
    bool stopped_notice = false;
  };
  // In each failing row the engine is gone afterwards, even where it only reported an error or
  // sent a malformed park. Such a failure parks the pick, except on a refill, where nothing is
  // sent. The slot stays taken in just two rows, a form held for approval and one handed off,
  // because the form is still open there.
  const std::vector<Case> cases = {
      {.name = "held form opens a hold", .hold = answer("held"), .held = true, .slot_after = "p1"},
      {.name = "engine exits on an ordinary fill",
       .hold = J::array({{{"do", "exit"}, {"code", 3}}}),
       .ok = false,
       .error = "the engine sidecar exited mid-job",
       .parks = {"engine_error/the engine stopped before the form was held"},
       .engine_alive = false},
      {.name = "engine exits on a refill",
       .hold = J::array({{{"do", "exit"}, {"code", 3}}}),
       .refill = true,
       .ok = false,
       .error = "the engine sidecar exited mid-job",
       .engine_alive = false},
      {.name = "engine error event on a hand-off parks it too",
       .hold = J::array({{{"do", "error"}, {"code", "E_BROKE"}}}),
       .mode = "handoff",
       .ok = false,
       .parks = {"engine_error/the engine stopped before the form was held"},
       .engine_alive = false},
      {.name = "a park with fields of the wrong kind is an engine error",
       .hold = result({{"engine", {{"outcome", "parked"}}}, {"park", {{"park_reason", 7}}}}),
       .ok = false,
       .parks = {"engine_error/the engine stopped before the form was held"},
       .engine_alive = false},
      {.name = "handed off keeps the slot",
       .hold = answer("handed_off"),
       .mode = "handoff",
       .receipts = 1,
       .slot_after = "p1",
       .handoff_record = true},
      {.name = "no hold id files a receipt", .hold = answer("submitted"), .receipts = 1},
      {.name = "engine_error outcome is reported and goes on",
       .hold = result({{"engine", {{"outcome", "engine_error"}}}, {"resume", J::object()}}),
       .receipts = 1,
       .stopped_notice = true},
      {.name = "park", .hold = answer("parked"), .parks = {"needs_answer/"}},
      {.name = "park of a held form closes the form",
       .hold = result({{"engine", {{"outcome", "parked"}}},
                       {"resume", J::object()},
                       {"hold_id", "kept-1"},
                       {"park", {{"park_reason", "captcha"}}}}),
       .parks = {"captcha/"},
       .abandons = 1},
      {.name = "auto mode without a hold id", .hold = answer("submitted"), .auto_mode = true, .receipts = 1},
      {.name = "auto mode submits the held form",
       .hold = answer("held"),
       .submit = answer("submitted"),
       .auto_mode = true,
       .receipts = 1,
       .submits = 1},
      {.name = "auto mode submit meets a captcha",
       .hold = answer("held"),
       .submit = answer("captcha"),
       .auto_mode = true,
       .receipts = 1,
       .wall = "captcha",
       .submits = 1},
      {.name = "auto mode submit fails",
       .hold = answer("held"),
       .submit = J::array({{{"do", "exit"}, {"code", 1}}}),
       .auto_mode = true,
       .ok = false,
       .error = "the engine sidecar exited mid-job",
       .parks = {"engine_error/the page was lost before it could be submitted"},
       .engine_alive = false,
       .submits = 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh pool and App for each row, over a fresh record.
    fs::remove(record_);
    engine_answers(c.hold, c.submit);
    fresh_app();
    fake_->clear_requests();
    PullPick pick = queued_pick("p1", c.mode);
    pick.auto_mode = c.auto_mode;
    std::optional<RefillItem> refill;
    if (c.refill) {
      refill = RefillItem{pick, "h-old", 1, false};
      app_->state->lock()->refills.push_back(*refill);
      // A second entry with another hold id, to show that only the refill that was run is taken
      // off the list.
      app_->state->lock()->refills.push_back(RefillItem{make_pick("p2"), "h-other", 1, false});
    }
    auto got = fill_run(*app_, pick, refill);
    EXPECT_EQ(got.has_value(), c.ok) << (got ? "" : got.error());
    if (!c.ok && !c.error.empty()) {
      EXPECT_EQ(got.error(), c.error);
    }
    EXPECT_EQ(park_reasons(), c.parks);
    const auto receipts = fake_->requests_to("POST", path("worker-receipt"));
    EXPECT_EQ(receipts.size(), c.receipts);
    // The wall is looked at only in rows that expect one; the size check above already reports a
    // missing receipt.
    if (c.wall && !receipts.empty()) {
      EXPECT_EQ(receipts[0].json().value("post_click_wall", ""), *c.wall);
    }
    EXPECT_EQ(app_->state->lock()->held_picks.contains("p1"), c.held);
    // Hand-offs run in slot 1 and ordinary fills in slot 0, so the mode decides which slot to look
    // at.
    EXPECT_EQ(slot_pick(c.mode == "handoff" ? 1 : 0), c.slot_after);
    EXPECT_EQ(engine_alive(c.mode == "handoff" ? 1 : 0), c.engine_alive);
    EXPECT_EQ(engine_lines("abandon").size(), c.abandons);
    EXPECT_EQ(engine_lines("submit").size(), c.submits);
    EXPECT_EQ(app_->state->lock()->handoff_slots.size(), c.handoff_record ? 1u : 0u);
    bool stopped = false;
    for (const auto& n : app_->state->lock()->notices) stopped |= n.kind == NoticeKind::engine_error_stopped;
    EXPECT_EQ(stopped, c.stopped_notice);
    // The lock is kept only from here on. The checks above take it for themselves, one at a time,
    // and would block if it were already held.
    auto state = app_->state->lock();
    EXPECT_TRUE(state->pick_queue.empty());
    if (c.refill) {
      ASSERT_EQ(state->refills.size(), 1u) << "only the refilled hold's entry goes";
      EXPECT_EQ(state->refills[0].hold_id, "h-other");
    }
    EXPECT_FALSE(state->handoff_fill);
    EXPECT_EQ(state->current_pick, std::nullopt);
  }
}

// The saved sign-in reaches the engine, is marked as signing in only while the engine has it, and is wiped
// on every road out; a store that does not answer parks the pick before any engine work.
TEST_F(FillRun, JobSiteSignIn) {
  // Saved once for the whole table: the login lives in store_ and the data folder, not in the App,
  // so it is still there after each fresh_app.
  ASSERT_TRUE(store_portal_secret(
      app_->keychain, real_clock(),
      PortalSaveInput{"ann", std::string(kWorkdayUrl), SecretString(std::string_view("pw-1")), false},
      PortalSource::Panel));
  struct Case {
    std::string name;
    fake::Json hold;
    bool hang_store;
    std::vector<std::string> parks;
    std::size_t hold_lines;
    bool portal_sent;
  };
  const fake::Json exits = fake::Json::array({{{"do", "exit"}, {"code", 3}}});
  const fake::Json submitted = fake::Json::array({{{"do", "answer"}, {"kind", "submitted"}}});
  const std::vector<Case> cases = {
      {"saved login sent", submitted, false, {}, 1, true},
      {"engine dies with the login",
       exits,
       false,
       {"engine_error/the engine stopped before the form was held"},
       1,
       true},
      {"store does not answer", submitted, true, {"account_wall/portal_locked"}, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(record_);
    engine_answers(c.hold);
    // Set before fresh_app, which hands the timings to the new keychain. Only the row with the
    // hanging store may run into the deadline.
    timings_.keychain_read_deadline = c.hang_store ? 20ms : 60s;
    fresh_app();
    fake_->clear_requests();
    // Made to hang only after the App is built, so the read that gets stuck is the one made by the
    // fill.
    if (c.hang_store) store_->hang(FakeCredentialStore::Op::Read);
    // The counts are running totals across fills, so only the difference over this fill says
    // anything.
    const PortalLoginCounts before = portal_login_counts();
    PullPick pick = make_pick("p1", "Acme", "Workday", std::string(kWorkdayUrl));
    pick.resume_renditions = {rendition("res-1", resume_sha_)};
    // Queued by hand because queued_pick takes no link or tracking system, and both are needed for
    // a login to be looked up.
    app_->state->lock()->pick_queue.push_back(QueuedPick{pick, clock_.steady_now(), true});
    (void)fill_run(*app_, pick, std::nullopt);
    EXPECT_EQ(park_reasons(), c.parks);
    const auto lines = engine_lines("hold");
    // When the store does not answer, no hold command may reach the engine. The size is asserted
    // because the checks below read the first line.
    ASSERT_EQ(lines.size(), c.hold_lines);
    if (!lines.empty()) {
      EXPECT_EQ(lines[0].contains("portal"), c.portal_sent);
      if (c.portal_sent) {
        EXPECT_EQ(lines[0]["portal"]["host"], kWorkdayHost);
        EXPECT_EQ(lines[0]["portal"]["username"], "ann");
      }
    }
    const PortalLoginCounts after = portal_login_counts();
    EXPECT_EQ(after.handed_out - before.handed_out, c.portal_sent ? 1u : 0u);
    // This also holds when the engine dies while it has the login, so wiping must not depend on
    // the fill succeeding.
    EXPECT_EQ(after.wiped - before.wiped, after.handed_out - before.handed_out)
        << "every login handed out is wiped";
    // A host left marked here would still count as signing in after the engine is done with it.
    EXPECT_TRUE(signing_in_hosts().snapshot().empty());
    EXPECT_EQ(slot_pick(0), std::nullopt);
    if (c.hang_store) {
      EXPECT_EQ(app_->state->lock()->pick_queue.size(), 0u) << "the accepted park took it off the queue";
      store_->release();
      store_->wait_idle();
    }
  }
}

// A quit that ends the engine mid-fill or mid-submit sends nothing, but leaves on disk what the next start
// settles: the park of a pick that was never held, the receipt of a form whose click may have gone out.
// The panel's push and the tray's Pause take the state lock: a fill writes its kept park at the start, its
// hold, its receipt and its park with that lock let go, however it ends.
TEST_F(FillRun, NothingIsWrittenUnderTheStateLock) {
  using J = fake::Json;
  auto answer = [](const char* kind) { return J::array({{{"do", "answer"}, {"kind", kind}}}); };
  struct Case {
    std::string name;
    J hold;
    bool ok;
  };
  // Covers the four ways a fill can end here: held, receipt, park and engine failure. Each writes
  // different records, so each could break the rule separately.
  const std::vector<Case> cases = {
      {"held for approval", answer("held"), true},
      {"submitted", answer("submitted"), true},
      {"parked", answer("parked"), true},
      {"the engine ends", J::array({{{"do", "exit"}, {"code", 3}}}), false},
  };
  test::LockViolations violations;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    engine_answers(c.hold);
    fresh_app();
    app_->state->lock()->config.account_id = "acct-1";
    const PullPick pick = queued_pick("p1");
    EXPECT_EQ(fill_run(*app_, pick, std::nullopt).has_value(), c.ok);
    // Checked after each fill, so a write made under the lock is reported with the row that made
    // it.
    EXPECT_TRUE(violations.taken().empty());
  }
}

TEST_F(FillRun, AStopMidFillOrMidSubmitLeavesWhatTheNextStartSends) {
  using J = fake::Json;
  const J held = J::array({{{"do", "answer"}, {"kind", "held"}}});
  const J dies = J::array({{{"do", "exit"}, {"code", 1}}});
  struct Case {
    std::string name;
    J hold;
    J submit;
    bool auto_mode;
    bool kept_park;
    bool kept_receipt;
  };
  const std::vector<Case> cases = {
      {"the engine ends during the fill", dies, nullptr, false, true, false},
      {"the engine ends during an auto-mode submit", held, dies, true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(record_);
    // Kept parks and receipts live on disk and outlast the App, so those of the row before must be
    // removed or they would be counted again here.
    fs::remove(kept_parks_path());
    fs::remove(pending_receipts_path());
    engine_answers(c.hold, c.submit);
    fresh_app();
    fake_->clear_requests();
    PullPick pick = queued_pick("p1");
    pick.auto_mode = c.auto_mode;
    // Set before the fill, so the engine's end counts as part of a quit. The same exits without
    // this flag send their park straight away in OutcomeOrderTable; here nothing may go out and
    // the record stays on disk.
    app_->state->lock()->shutting_down = true;
    EXPECT_FALSE(fill_run(*app_, pick, std::nullopt));
    EXPECT_TRUE(park_reasons().empty());
    EXPECT_TRUE(fake_->requests_to("POST", path("worker-receipt")).empty());
    // How far the fill got decides what is kept: an engine lost before the form was held leaves a
    // park, one lost during the submit leaves a receipt and no park.
    EXPECT_EQ(picks_with_kept_parks().contains("p1"), c.kept_park);
    EXPECT_EQ(picks_with_kept_receipts().contains("p1"), c.kept_receipt);

    // The next start: the pull takes the pick in no more, and the kept request goes out.
    fresh_app();
    retry_pending_receipts(*app_);  // the kept parks too
    if (c.kept_park) {
      EXPECT_EQ(park_reasons(),
                std::vector<std::string>{"engine_error/the engine stopped before the form was held"});
    }
    const auto receipts = fake_->requests_to("POST", path("worker-receipt"));
    ASSERT_EQ(receipts.size(), c.kept_receipt ? 1u : 0u);
    if (c.kept_receipt) {
      // The engine ended during the submit, so it is not known whether the form went out; the
      // receipt says so instead of claiming success or failure.
      EXPECT_EQ(receipts[0].json()["outcome"], "submitted_unknown");
    }
    // A request that was accepted must leave the disk, or each later start would send it again.
    EXPECT_TRUE(picks_with_kept_parks().empty());
    EXPECT_TRUE(picks_with_kept_receipts().empty());
  }
}

// A pick the backend reclaimed, or a pairing that ended, while the form was filled: nothing is submitted.
TEST_F(FillRun, AnAutoModeFormThatIsNoLongerOursIsClosedUnsent) {
  using J = fake::Json;
  struct Case {
    std::string name;
    bool reclaimed;
    bool unpaired;
  };
  const std::vector<Case> cases = {{"reclaimed by the backend", true, false}, {"unpaired", false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(record_);
    // The submit is scripted to succeed, so one sent by mistake would show up as a submit line and
    // a receipt and not be hidden by an engine failure.
    engine_answers(J::array({{{"do", "answer"}, {"kind", "held"}}}),
                   J::array({{{"do", "answer"}, {"kind", "submitted"}}}));
    fresh_app();
    fake_->clear_requests();
    PullPick pick = queued_pick("p1");
    pick.auto_mode = true;
    // What the acknowledgement's "unknown" or an unpair does while the engine fills.
    {
      // Both changes are in place before the fill starts, yet the form is still filled and held:
      // the single abandon below shows that ownership is checked between the hold and the submit.
      auto state = app_->state->lock();
      if (c.reclaimed) state->pick_queue.clear();
      if (c.unpaired) state->client.clear_device_token();
    }
    // Losing the pick is no error. The form is closed, the slot is freed, and neither a park nor a
    // receipt is sent or kept.
    EXPECT_TRUE(fill_run(*app_, pick, std::nullopt));
    EXPECT_TRUE(engine_lines("submit").empty());
    EXPECT_EQ(engine_lines("abandon").size(), 1u);
    EXPECT_TRUE(fake_->requests_to("POST", path("worker-receipt")).empty());
    EXPECT_TRUE(park_reasons().empty());
    EXPECT_EQ(slot_pick(0), std::nullopt);
    EXPECT_TRUE(picks_with_kept_parks().empty());
    EXPECT_TRUE(picks_with_kept_receipts().empty());
  }
}

TEST_F(FillRun, EndOfPhaseBookkeeping) {
  engine_answers(fake::Json::array({{{"do", "answer"}, {"kind", "submitted"}}}));
  struct Case {
    std::string mode;
    std::chrono::seconds queued_for;
    bool late_notice;
  };
  // The late notice starts at exactly 900 seconds in the queue, so 899 gives none. It is for
  // hand-offs alone: an ordinary fill that waited an hour gives none either.
  const std::vector<Case> cases = {{"handoff", 899s, false}, {"handoff", 900s, true}, {"fill", 3600s, false}};
  int n = 0;
  for (const Case& c : cases) {
    const std::string id = "e" + std::to_string(++n);
    PullPick pick = make_pick(id);
    pick.mode = c.mode;
    pick.resume_renditions = {rendition("res-1", resume_sha_)};
    {
      auto state = app_->state->lock();
      // The rows share one App, so a late notice from the row before would otherwise be counted
      // again.
      state->notices.clear();
      state->pick_queue.push_back(QueuedPick{pick, clock_.steady_now(), true});
      // The same pick is queued twice, so a clean-up that removed only the first match would leave
      // one entry behind.
      state->pick_queue.push_back(QueuedPick{pick, clock_.steady_now(), true});
      state->handoff_waiting_logged.insert(id);
      state->status_line = "before";
    }
    // Advancing after the push gives the entries their age; the lock was let go first, as fill_run
    // takes it itself.
    clock_.advance(c.queued_for);
    ASSERT_TRUE(fill_run(*app_, pick, std::nullopt)) << id;
    auto state = app_->state->lock();
    EXPECT_TRUE(state->pick_queue.empty()) << "every entry of the pick goes";
    EXPECT_FALSE(state->handoff_waiting_logged.contains(id));
    bool late = false;
    for (const auto& notice : state->notices) {
      if (notice.kind != NoticeKind::handoff_opened_late) continue;
      late = true;
      EXPECT_EQ(notice.title, "Opening Engineer you asked for earlier.");
      EXPECT_EQ(notice.detail, "It was waiting on this computer for a while. (Acme)");
      EXPECT_EQ(notice.link, NoticeLink{id});
    }
    EXPECT_EQ(late, c.late_notice) << c.queued_for.count();
    EXPECT_FALSE(state->handoff_fill);
    EXPECT_EQ(state->handoff_opened.contains(id), c.mode == "handoff");
    if (c.mode == "fill") {
      EXPECT_EQ(state->phase, kPhaseIdle);
      EXPECT_EQ(state->current_pick, std::nullopt);
      EXPECT_EQ(state->activity_company, std::nullopt);
      EXPECT_EQ(state->current_label, std::nullopt);
      // The script has no progress step, so this is the text set at the start of the fill. It
      // stays, while the phase, the pick, the company and the label are reset.
      EXPECT_EQ(state->status_line, "opening the posting") << "the status keeps its last text";
    } else {
      EXPECT_EQ(state->status_line, "before") << "a hand-off leaves the ordinary display alone";
    }
  }
}

// One fill through the real stand-in engine process: claim, hold with progress, and the held form opened.
TEST_F(FillRun, ClaimHoldWithProgressAndResult) {
  // The progress step comes before the answer, so 3 of 4 must show as 0.75 in the state by the
  // time the form is held.
  engine_answers(fake::Json::array({{{"do", "progress"}, {"count", 3}, {"of", 4}, {"label", "filling"}},
                                    {{"do", "answer"}, {"kind", "held"}, {"hold_id", "eh-1"}}}));
  fresh_app();
  const PullPick pick = queued_pick();
  auto filled = fill_run(*app_, pick, std::nullopt);
  ASSERT_TRUE(filled) << filled.error();
  const auto lines = engine_lines("hold");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["shots_dir"], shots_dir("p1")->string());
  EXPECT_EQ(lines[0]["resume_pdf_path"], (resume_kit_dir() / "cv.pdf").string());
  // The kit holds only a PDF, so the key for other kinds of file is missing, not empty.
  EXPECT_FALSE(lines[0].contains("resume_path"));
  // The same default that HoldSecondsTable expects when no window gives a usable value.
  EXPECT_EQ(lines[0]["hold_seconds"], 1200);
  EXPECT_EQ(lines[0]["cdp_port"], 9433);
  EXPECT_EQ(lines[0]["llm"]["device_token"], "***") << "the stand-in masks it; it was sent";
  auto state = app_->state->lock();
  EXPECT_EQ(state->status_line, "step 3 of 4, filling");
  EXPECT_EQ(state->fill_progress, 0.75f);
  ASSERT_TRUE(state->held_picks.contains("p1"));
  // This is the engine's own hold id, not the "h1" the backend gave when the hold was opened; the
  // two must not be mixed up.
  EXPECT_EQ(state->held_picks.at("p1").engine_hold_id, "eh-1");
  EXPECT_EQ(state->held_picks.at("p1").slot, 0u);
  // The state is let go before the pool is read, so the two locks are not held together here.
  state.unlock();
  EXPECT_EQ(slot_pick(0), "p1") << "the slot keeps the held form";
  EXPECT_EQ(fake_->requests_to("POST", path("worker-hold/open")).size(), 1u);
}

}  // namespace
}  // namespace sorvin
