// The panel state's JSON: the exact compact form of a fresh state and a busy one (also handed to the page's
// own shape checker, so the two sides cannot drift), the float form, the shared row writers, and the push
// and get_state through a running App, which never carry a secret.
#include "panel/panel_state.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>

#include "api/http.hpp"
#include "api/needs_you.hpp"
#include "api/resume_rows.hpp"
#include "common/file_io.hpp"
#include "config/config.hpp"
#include "keychain/keychain.hpp"
#include "kit_files/kit_files.hpp"
#include "panel/panel_builder.hpp"
#include "panel/panel_push.hpp"
#include "state/app.hpp"
#include "state/server_clock.hpp"
#include "support/fake_credential_store.hpp"
#include "support/log_capture.hpp"
#include "support/recording_power_request.hpp"
#include "support/recording_shell.hpp"
#include "support/recording_spawner.hpp"
#include "support/temp_data_dir.hpp"

namespace sorvin {
namespace panel_state_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const SysTime kNow{1'800'000'000s};  // 2027-01-15T08:00:00Z
constexpr std::string_view kCanaryToken = "dt_canary_token_5b9f1e";
constexpr std::string_view kCanaryPassword = "canary-password-77c1";

BackendClient make_client(bool paired, std::string_view token = "dt_0123456789abcdef") {
  BackendClient client("http://127.0.0.1:9", std::string("anon"), std::make_shared<HttpClient>(Timings{}));
  if (paired) client.set_device_token(SecretString(token));
  return client;
}

PanelDisk no_nudge_disk() {
  PanelDisk disk;
  disk.chrome_found = true;
  return disk;
}

// A worker in the middle of its day: a fill running, a held form, a queued pick, journal rows, a resume
// only on the other computer, one parked question, an update on offer and a canary secret in every place
// that may hold one.
AppState busy_state() {
  AppState s(default_config(), make_client(true, kCanaryToken), SteadyTime{});
  s.config.onboarding_seen = true;
  s.offline = false;
  s.pulled_once = true;
  s.auto_mode = true;
  s.needs_you_loading = false;
  s.phase = kPhaseFilling;
  s.activity_company = "Acme";
  s.current_label = "Engineer";
  s.status_line = "step 2 of 3, Résumé";
  s.fill_progress = 2.0f / 3.0f;
  s.current_pick = "f1";

  HeldPick held;
  held.pick.pick_id = "h1";
  held.pick.job = PullJob{"Beta", "Designer", "https://beta.example/1", "lever"};
  held.pick.identity["password"] = std::string(kCanaryPassword);
  held.expires_at = kNow + 247s;
  s.held_picks.emplace("h1", held);
  PullPick queued;
  queued.pick_id = "q1";
  queued.job = PullJob{"Gamma", "Analyst", "https://gamma.example/2", "greenhouse"};
  queued.bank_by_key.push_back({"portal_password", std::string(kCanaryPassword)});
  s.pick_queue.push_back(QueuedPick{queued});
  s.wall_codes.push_back(RelayedCode{"h1", "hold-1", std::string(kCanaryPassword)});

  s.today_rows.push_back(LogRow{"row-1", "9:07a", "Submitted \u00B7 Delta", LogMark::receipt});
  s.skipped_rows.push_back(LogRow{"row-2", "9:01a", "Skipped \u00B7 Eps", LogMark::skipped});
  s.resume_kit.push_back(
      ResumeRendition{"r1", "CV \"final\".pdf", 3, std::string(64, 'a'), "pdf", true, "local"});

  NeedsYouRow row;
  row.pick_id = "n1";
  row.company = "Zeta";
  row.title = "Engineer";
  row.url = "https://zeta.example/3";
  row.park_reason = "needs_answer";
  row.reason_text = "Which office?";
  row.question_text = "Which office?";
  row.parked_at = "2027-01-15T05:59:59Z";
  row.kind = "single_select";
  row.options = std::vector<ParkOption>{{"a", "Berlin"}, {"b", "Paris"}, {"c", "Remote"}};
  row.question_id = "q-7";
  s.needs_you_rows.push_back(row);
  s.active_tab = PanelTab::needs_you;
  s.update_shown = UpdateShown{"0.1.40", "Faster fills."};
  s.notices.push_back(Notice{});
  return s;
}

// The record as the page reads it: the text, parsed by the strict reader.
Json read_back(const PanelState& state) {
  const std::string text = serialize_panel_state(state);
  auto out = parse_json(text);
  EXPECT_TRUE(out.has_value()) << text;
  return out.value_or(Json());
}

constexpr std::string_view kDefaultGolden =
    R"({"screen":"pairing","connection":"offline","run_state":"idle","paused":false,)"
    R"("headline":"Pair this computer","subhead":null,"current":null,"held":null,"queue":[],"today":[],)"
    R"("skipped":[],"counts":{"queued":0,"today":0,"per_hour":12},)"
    R"("settings":{"keep_awake":true,"pace_per_hour":12,"auto_mode":false},)"
    R"("pairing":{"submitting":false,"error_code":null},"error_code":null,"loading":true,"resume_kit":[],)"
    R"("resume_kit_busy":false,"resume_kit_error":null,"resume_kit_banner":null,)"
    R"("resume_breaker_message":null,"setup":null,"needs_you":{"rows":[],"count":0,"offline":false,)"
    R"("loading":true},"active_tab":"queue","google_signin_nudge":null,"update":null,"notices_unread":0})";

constexpr std::string_view kBusyGolden =
    R"({"screen":"panel","connection":"online","run_state":"filling","paused":false,)"
    R"("headline":"Worker is on","subhead":"1 waiting for you",)"
    R"("current":{"title":"Applying to Acme","status_line":"step 2 of 3, Résumé","progress":0.6666667,)"
    R"("note":null,"handoff":false},"held":{"line":"Beta · 04:07 left","urgent":true,"awaiting_code":false},)"
    R"("queue":[{"pick_id":"h1","letter":"B","title":"Applying to Beta","meta":"Beta · Lever",)"
    R"("trailing":"held · 04:07","trailing_tone":"warning"},{"pick_id":"q1","letter":"G",)"
    R"("title":"Applying to Gamma","meta":"Gamma · Greenhouse","trailing":"next","trailing_tone":"steel"}],)"
    R"("today":[{"id":"row-1","time":"9:07a","text":"Submitted · Delta","mark":"receipt"}],)"
    R"("skipped":[{"id":"row-2","time":"9:01a","text":"Skipped · Eps","mark":"skipped"}],)"
    R"("counts":{"queued":2,"today":1,"per_hour":12},)"
    R"("settings":{"keep_awake":true,"pace_per_hour":12,"auto_mode":true},)"
    R"("pairing":{"submitting":false,"error_code":null},"error_code":null,"loading":false,)"
    R"("resume_kit":[{"id":"r1","name":"CV \"final\".pdf","version":3,)"
    R"("sha256":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","format":"pdf",)"
    R"("on_this_device":false,"sync_state":"pending"}],"resume_kit_busy":false,"resume_kit_error":null,)"
    R"("resume_kit_banner":{"title":"Add your resume on this computer.",)"
    R"("body":"Your resume is on your other computer. Add it here too, from the tray menu."},)"
    R"("resume_breaker_message":null,"setup":null,)"
    R"("needs_you":{"rows":[{"pick_id":"n1","role":"Engineer","company":"Zeta","reason_text":"Which office?",)"
    R"("question_text":"Which office?","parked_ago":"2h ago","handed_off":false,"original_reason_text":null,)"
    R"("kind_chip":"Pick one of 3","needs_resume":false,"account_wall":false,"portal_host":null,)"
    R"("answer_layout":"chips","options":[{"value":"a","label":"Berlin"},{"value":"b","label":"Paris"},)"
    R"({"value":"c","label":"Remote"}],"show_it":false,"kind":"single_select","question_id":"q-7"}],)"
    R"("count":1,"offline":false,"loading":false},"active_tab":"needs_you","google_signin_nudge":null,)"
    R"("update":{"version":"0.1.40","notes":"Faster fills.","downloading":false,"ready":false,)"
    R"("error_code":null,"busy":true},"notices_unread":1})";

TEST(PanelStateJson, AFreshStateIsTheGoldenRecordWithEveryNullPresent) {
  AppState s(default_config(), make_client(false), SteadyTime{});
  EXPECT_EQ(serialize_panel_state(build_panel_state(s, kNow, no_nudge_disk())), kDefaultGolden);
}

TEST(PanelStateJson, ABusyStateIsTheGoldenRecord) {
  EXPECT_EQ(serialize_panel_state(build_panel_state(busy_state(), kNow, no_nudge_disk())), kBusyGolden);
}

// The page's own checker reads the records the worker writes.
TEST(PanelStateJson, ThePagesShapeCheckerAcceptsTheRecordsTheWorkerBuilds) {
  test::TempDataDir dir;
  AppState fresh(default_config(), make_client(false), SteadyTime{});
  AppState setup = busy_state();
  setup.setup = SetupState{"Setting up Sorvin", "Downloading the browser Sorvin uses to apply · 40%", 40u,
                           std::nullopt, true};
  setup.handoff_fill =
      HandoffFill{"x", "Dev", "step 1 of 2, Opening", std::numeric_limits<float>::infinity()};
  setup.needs_you_rows[0].park_reason = "account_wall";
  setup.needs_you_rows[0].url = "https://acme.wd5.myworkdayjobs.com/x";
  setup.handoff_slots.push_back(HandoffSlot{"s1", "Solo", "Designer", "hold-s1"});
  const std::pair<std::string, std::string> records[] = {
      {"default.json", serialize_panel_state(build_panel_state(fresh, kNow, PanelDisk{}))},
      {"busy.json", std::string(kBusyGolden)},
      {"setup.json", serialize_panel_state(build_panel_state(setup, kNow, PanelDisk{}))},
  };
  std::string command = std::string("\"") + SORVIN_NODE_PROGRAM + "\" \"" + CHECK_PANEL_STATE_SCRIPT + "\"";
  for (const auto& [name, text] : records) {
    const fs::path file = dir.path() / name;
    ASSERT_TRUE(write_file_atomic(file, text).has_value());
    command += " \"" + file.string() + "\"";
  }
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
}

TEST(PanelStateJson, FloatsTakeTheirShortestFormAndNonFiniteIsNull) {
  const std::pair<float, const char*> cases[] = {
      {2.0f / 3.0f, "0.6666667"}, {0.1f, "0.1"}, {0.0f, "0.0"}, {1.0f, "1.0"}, {0.25f, "0.25"},
      {1e-7f, "1e-07"},
  };
  for (auto [value, text] : cases) EXPECT_EQ(dump_json(float_json(value)), text) << value;
  EXPECT_TRUE(float_json(std::numeric_limits<float>::quiet_NaN()).is_null());
  EXPECT_TRUE(float_json(std::numeric_limits<float>::infinity()).is_null());
  EXPECT_TRUE(float_json(-std::numeric_limits<float>::infinity()).is_null());

  AppState s = busy_state();
  s.fill_progress = std::numeric_limits<float>::quiet_NaN();
  const Json out = read_back(build_panel_state(s, kNow, no_nudge_disk()));
  EXPECT_TRUE(out["current"]["progress"].is_null());
}

TEST(PanelStateJson, AKitRowIsWrittenAsInTheResumesFileAndParkOptionsAsInTheParkRecords) {
  const ResumeRendition entry{"r1", "A.pdf", -4, std::string(64, 'b'), "pdf", true, "local"};
  PanelState state;
  state.resume_kit = {entry};
  const Json out = read_back(state);
  EXPECT_EQ(dump_json(out["resume_kit"][0]), dump_json(serialize_resume_rendition(entry)));

  NeedsYouPanelRow row;
  row.options = {{"v", "Label \"1\""}};
  state.needs_you.rows = {row};
  EXPECT_EQ(dump_json(read_back(state)["needs_you"]["rows"][0]["options"]),
            dump_json(serialize_park_options(row.options)));
  EXPECT_EQ(dump_json(serialize_park_options(row.options)), R"([{"value":"v","label":"Label \"1\""}])");
}

// The text is written straight from the snapshot; it must be byte for byte what the general writer makes of
// the same values, for every member set or unset and for texts the page must never see broken: read back by
// the strict reader and written again by the general writer it gives the same bytes, and every member given
// a text holds what the general writer makes of that text (ill-formed bytes replaced as it replaces them).
TEST(PanelStateJson, TheTextIsWhatTheGeneralWriterWritesForEveryKindOfValue) {
  const std::string hostile[] = {
      "",
      "plain \"quoted\" back\\slash /slash",
      std::string("controls \x01\x08\x09\x0a\x0c\x0d\x1f del \x7f", 23),
      "line\xe2\x80\xa8separator, emoji \xf0\x9f\x98\x80, accents \xc3\xa9",
      "ill-formed \xff\xfe and cut \xe2\x82",
      "surrogate \xed\xa0\x80 and overlong \xc0\xaf",
      std::string("nul \0 inside", 12),
  };
  const char* const members_with_the_text[] = {
      "/headline",
      "/subhead",
      "/current/title",
      "/current/status_line",
      "/current/note",
      "/held/line",
      "/queue/0/pick_id",
      "/queue/0/title",
      "/queue/0/meta",
      "/queue/0/trailing",
      "/today/0/id",
      "/today/0/text",
      "/skipped/0/text",
      "/pairing/error_code",
      "/error_code",
      "/resume_kit/0/id",
      "/resume_kit/0/name",
      "/resume_kit/0/sync_state",
      "/resume_kit_error",
      "/resume_kit_banner/title",
      "/resume_kit_banner/body",
      "/resume_breaker_message",
      "/setup/headline",
      "/setup/body",
      "/setup/error_code",
      "/needs_you/rows/0/pick_id",
      "/needs_you/rows/0/role",
      "/needs_you/rows/0/company",
      "/needs_you/rows/0/reason_text",
      "/needs_you/rows/0/question_text",
      "/needs_you/rows/0/parked_ago",
      "/needs_you/rows/0/original_reason_text",
      "/needs_you/rows/0/kind_chip",
      "/needs_you/rows/0/portal_host",
      "/needs_you/rows/0/options/0/value",
      "/needs_you/rows/0/options/0/label",
      "/needs_you/rows/0/kind",
      "/needs_you/rows/0/question_id",
      "/google_signin_nudge/title",
      "/google_signin_nudge/body",
      "/update/version",
      "/update/notes",
      "/update/error_code",
  };
  for (const std::string& text : hostile) {
    SCOPED_TRACE(text);
    PanelState state;
    state.screen = PanelScreen::panel;
    state.headline = text;
    state.subhead = text;
    state.current = CurrentJob{text, text, 0.1f, text, true};
    state.held = HeldCard{text, true, true};
    state.queue = {QueueRow{text, "A", text, text, text, TrailingTone::warning}};
    state.today = {LogRow{text, "9:07a", text, LogMark::receipt}};
    state.skipped = {LogRow{"s", "9:08a", text, LogMark::skipped}};
    state.counts = {4'294'967'295u, 0, 12};
    state.pairing = {true, text};
    state.error_code = text;
    state.resume_kit = {ResumeRendition{text, text, -3, std::string(64, 'c'), "pdf", true, text}};
    state.resume_kit_error = text;
    state.resume_kit_banner = PanelBanner{text, text};
    state.resume_breaker_message = text;
    state.setup = SetupState{text, text, 40u, text, true};
    NeedsYouPanelRow row;
    row.pick_id = row.role = row.company = row.reason_text = row.parked_ago = text;
    row.question_text = row.original_reason_text = row.kind_chip = row.portal_host = row.kind =
        row.question_id = text;
    row.options = {{text, text}, {"b", "B"}};
    row.answer_layout = AnswerLayout::chips;
    state.needs_you = NeedsYouPanel{{row, NeedsYouPanelRow{}}, 2, true, true};
    state.google_signin_nudge = PanelBanner{text, text};
    state.update = UpdateOffer{text, text, true, true, text, true};
    state.notices_unread = 3;

    const std::string written = serialize_panel_state(state);
    const auto back = parse_json(written);
    ASSERT_TRUE(back.has_value()) << written;
    EXPECT_EQ(dump_json(*back), written);
    const Json expected = parse_json(dump_json(Json(text))).value();
    for (const char* member : members_with_the_text) {
      EXPECT_EQ(back->at(Json::json_pointer(member)), expected) << member;
    }
    EXPECT_EQ(back->at("counts").at("queued"), 4'294'967'295u);
    EXPECT_EQ(back->at("resume_kit").at(0).at("version"), -3);
  }
  PanelState empty;
  const std::string written = serialize_panel_state(empty);
  EXPECT_EQ(dump_json(read_back(empty)), written);
  empty.current = CurrentJob{};
  empty.current->progress = std::numeric_limits<float>::quiet_NaN();
  empty.setup = SetupState{};
  const Json back = read_back(empty);
  EXPECT_EQ(dump_json(back), serialize_panel_state(empty));
  EXPECT_TRUE(back["current"]["progress"].is_null());
  EXPECT_TRUE(back["setup"]["percent"].is_null());
}

// The writer sizes its buffer from the last record and grows it when a value would not fit: records far
// larger and far smaller than the one before, made of texts that grow sixfold when escaped (and some with
// ill-formed bytes, written and then taken back), still come out exactly as the general writer writes them.
TEST(PanelStateJson, RecordsOfEverySizeAreWrittenExactly) {
  const std::string piece = "\x01\"\\ \xc3\xa9 plain words \x1f\x02";
  struct Case {
    std::size_t pieces;
    bool ill_formed;
  };
  for (const Case& c : {Case{0, false}, Case{400, false}, Case{9000, true}, Case{1, false},
                        Case{30000, false}, Case{2, true}, Case{120, true}}) {
    std::string text;
    for (std::size_t i = 0; i < c.pieces; ++i) text += piece;
    if (c.ill_formed) text.insert(text.size() / 2, "\xff");
    SCOPED_TRACE(testing::Message() << c.pieces << " pieces" << (c.ill_formed ? ", ill-formed" : ""));
    PanelState state;
    state.headline = text;
    state.queue = {QueueRow{"p", "A", text, "meta", text, TrailingTone::none}};
    state.update = UpdateOffer{"1.2.3", text, false, false, std::nullopt, false};
    const std::string written = serialize_panel_state(state);
    const auto back = parse_json(written);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(dump_json(*back), written);
    const Json expected = parse_json(dump_json(Json(text))).value();
    EXPECT_EQ(back->at("headline"), expected);
    EXPECT_EQ(back->at("queue").at(0).at("trailing"), expected);
    EXPECT_EQ(back->at("update").at("notes"), expected);
  }
}

class PanelPushTest : public test::DataDirTest {
 protected:
  std::unique_ptr<App> make_app(AppState state) {
    auto awake = std::make_shared<KeepAwakeCell>(std::make_shared<test::RecordingPowerRequest>());
    return std::make_unique<App>(std::move(state), nullptr, awake,
                                 AppServices{Keychain(store_, clock_), &spawner_, &clock_, Timings{}});
  }
  // The recording shell takes what the app emits to the panel.
  static void attach_emitter(App& app, test::RecordingShell& shell) {
    app.attach_panel_emitter(
        [&shell](std::string_view e, std::string p) { return shell.emit_text(e, std::move(p)); });
  }
  FakeClock clock_{kNow};
  std::shared_ptr<test::FakeCredentialStore> store_ = std::make_shared<test::FakeCredentialStore>();
  test::RecordingSpawner spawner_;
};

TEST_F(PanelPushTest, APushSendsWhatGetStateRepliesAndNoSecret) {
  auto app = make_app(busy_state());
  test::LogCapture logs;
  test::RecordingShell shell;
  attach_emitter(*app, shell);

  push_state(*app);  // no builder yet: nothing sent, a debug line
  EXPECT_TRUE(shell.emitted().empty());
  EXPECT_TRUE(logs.contains("could not push state to the panel: the panel state is not attached yet"));

  connect_panel_state(*app);
  push_state(*app);
  ASSERT_EQ(shell.emitted().size(), 1u);
  EXPECT_EQ(shell.emitted()[0].first, "worker://state");
  const auto reply_read = get_state(*app);
  ASSERT_TRUE(reply_read.has_value()) << reply_read.error();
  const Json& reply = *reply_read;
  EXPECT_EQ(shell.emitted()[0].second, reply);
  EXPECT_EQ(reply["headline"], "Worker is on");

  const std::string text = dump_json(reply);
  EXPECT_EQ(text.find(kCanaryToken), std::string::npos);
  EXPECT_EQ(text.find(kCanaryPassword), std::string::npos);
  logs.expect_never_contains(std::string(kCanaryToken));
  logs.expect_never_contains(std::string(kCanaryPassword));
}

TEST_F(PanelPushTest, AFailedEmitLeavesOnlyADebugLineAndTheNextPushCarriesEverything) {
  auto app = make_app(busy_state());
  test::LogCapture logs;
  test::RecordingShell shell;
  attach_emitter(*app, shell);
  connect_panel_state(*app);
  shell.fail("emit", "the webview is gone");
  push_state(*app);
  EXPECT_TRUE(logs.contains("could not push state to the panel: the webview is gone"));
  for (const auto& record : logs.records()) {
    if (record.message.find("could not push") != std::string::npos) {
      EXPECT_EQ(record.level, log::Level::Debug);
    }
  }
  shell.clear_failure("emit");
  app->state->lock()->paused = true;
  push_state(*app);
  ASSERT_EQ(shell.emitted().size(), 1u);
  EXPECT_EQ(shell.emitted()[0].second["run_state"], "paused");
  EXPECT_EQ(shell.emitted()[0].second.size(), 27u);
}

// A push keeps what the panel took: the shown generation it was built at and until when it reads the same
// (a held form's countdown: no later than now; a still state: for good); a failed send keeps nothing.
TEST_F(PanelPushTest, APushKeepsWhatThePanelTookLast) {
  AppState still(default_config(), make_client(true, kCanaryToken), SteadyTime{});
  still.config.onboarding_seen = true;
  auto app = make_app(std::move(still));
  test::RecordingShell shell;
  attach_emitter(*app, shell);
  connect_panel_state(*app);

  shell.fail("emit", "the webview is gone");
  push_state(*app);
  EXPECT_FALSE(app->last_panel_state_sent()) << "not taken";
  shell.clear_failure("emit");

  push_state(*app);
  const std::uint64_t generation = app->state->read()->changes->shown_generation();
  auto sent = app->last_panel_state_sent();
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->shown_generation, generation);
  EXPECT_FALSE(sent->still_until) << "nothing on it changes by itself";

  {
    auto state = app->state->lock();
    HeldPick held;
    held.pick.pick_id = "h1";
    held.expires_at = server_now(*state, clock_) + 247s;
    state->held_picks.emplace("h1", held);
  }
  push_state(*app);
  sent = app->last_panel_state_sent();
  ASSERT_TRUE(sent);
  EXPECT_GT(sent->shown_generation, generation);
  EXPECT_EQ(sent->still_until, clock_.steady_now()) << "a countdown";
}

// The folders the panel state looks at tell the push of a change: a file dropped into the resume kit folder
// moves the shown generation on. The flag the push reads holds while the watch runs.
TEST_F(PanelPushTest, TheKitFolderTellsThePushOfANewFile) {
  auto app = make_app(busy_state());
  std::filesystem::create_directories(resume_kit_dir());
  auto folders = PanelFolders::watch(*app);
  ASSERT_NE(folders, nullptr);
  EXPECT_TRUE(app->panel_disk_watched);
  const auto changes = app->state->read()->changes;
  const std::uint64_t seen = changes->shown_generation();
  ASSERT_TRUE(write_file_atomic(resume_kit_dir() / "resume.pdf", "%PDF-1.4"));
  EXPECT_TRUE(changes->wait_shown_past(real_clock(), seen, std::chrono::steady_clock::now() + 20s, {}));
  folders.reset();
  EXPECT_FALSE(app->panel_disk_watched);
}

// While the watch runs, a push keeps the last push's look at the disk until the watch sees a change (then it
// looks again and shows what changed), for a minute at most. Without the watch every push looks.
TEST_F(PanelPushTest, APushLooksAtTheDiskAgainOnlyAfterTheWatchSeesAChange) {
  AppState state = busy_state();
  // The SHA-256 of "%PDF-1.4", the file written below.
  state.resume_kit.front().sha256 = "e16fa5d9b51928755db85b917f0297babaf22c7a47e97d9212adab56e61ba04e";
  auto app = make_app(std::move(state));
  test::RecordingShell shell;
  attach_emitter(*app, shell);
  connect_panel_state(*app);
  std::filesystem::create_directories(resume_kit_dir());
  auto folders = PanelFolders::watch(*app);
  ASSERT_NE(folders, nullptr);
  const auto on_this_device = [&shell] {
    return shell.emitted().back().second["resume_kit"][0]["on_this_device"];
  };

  push_state(*app);
  push_state(*app);
  EXPECT_EQ(app->panel_disk_looks.load(), 1u) << "nothing changed on the disk";
  EXPECT_EQ(on_this_device(), false);

  const auto changes = app->state->read()->changes;
  const std::uint64_t seen = changes->shown_generation();
  ASSERT_TRUE(write_file_atomic(resume_kit_dir() / "resume.pdf", "%PDF-1.4"));
  ASSERT_TRUE(changes->wait_shown_past(real_clock(), seen, std::chrono::steady_clock::now() + 20s, {}));
  push_state(*app);
  EXPECT_EQ(app->panel_disk_looks.load(), 2u);
  EXPECT_EQ(on_this_device(), true) << "the new file shows";

  // The nudge seen: Chrome no longer matters, which is a look of its own.
  app->state->lock()->config.google_signin_nudge_seen = true;
  push_state(*app);
  EXPECT_EQ(app->panel_disk_looks.load(), 3u);

  // What the watch cannot see shows within a minute: a look is kept no longer.
  clock_.advance(59s);
  push_state(*app);
  EXPECT_EQ(app->panel_disk_looks.load(), 3u);
  clock_.advance(1s);
  push_state(*app);
  EXPECT_EQ(app->panel_disk_looks.load(), 4u);

  folders.reset();
  push_state(*app);
  push_state(*app);
  EXPECT_EQ(app->panel_disk_looks.load(), 6u) << "unwatched, every push looks";
  EXPECT_EQ(on_this_device(), true);
}

}  // namespace
}  // namespace panel_state_test
}  // namespace sorvin
