// The engine process against the stand-in engine, through real pipes.
#include "sidecar/sidecar.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/file_io.hpp"
#include "common/json.hpp"
#include "sidecar/text.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/temp_data_dir.hpp"

namespace sorvin {
namespace sidecar_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::eventually;
using test::process_gone;

class EngineProcess : public ::testing::Test {
 protected:
  // Both limits are raised so that a slow machine does not fail a test. A test about a deadline
  // lowers the one it needs before it starts the engine, as timings are handed over at the spawn.
  EngineProcess() {
    // safety nets only: a healthy stand-in answers in milliseconds
    timings.engine_ready_wait = 20s;
    timings.engine_ping_budget = 20s;
  }

  EngineLocations locations(const Json& scenario) {
    write(root / "scenario.json", dump_json(scenario));
    EngineLocations loc;
    loc.env = extra_env;
    loc.env.push_back("PATH=/usr/bin:/bin");
    loc.env.push_back("STANDIN_ENGINE_SCENARIO=" + (root / "scenario.json").string());
    loc.env.push_back("STANDIN_ENGINE_RECORD=" + record_path().string());
    loc.data_dir = data;
    return loc;
  }

  // Gives back the raw result, for tests that expect start-up to fail. The index is the engine
  // slot, which decides its port and its profile directory: slot 1 gets port 9434 and
  // browser-profile-1.
  std::expected<std::unique_ptr<Sidecar>, SidecarStartError> start(const Json& scenario, unsigned index = 0) {
    return spawn_sidecar(launch, locations(scenario), index, real_clock(), timings);
  }

  // For tests that need a running engine. It returns a value, so it can't use ASSERT; a failed
  // start is recorded with its message and comes back as nullptr, which the caller has to check
  // before using the engine.
  std::unique_ptr<Sidecar> started(const Json& scenario, unsigned index = 0) {
    auto s = start(scenario, index);
    EXPECT_TRUE(s) << (s ? "" : s.error().message);
    return s ? std::move(*s) : nullptr;
  }

  fs::path record_path() const { return root / "record.jsonl"; }

  // Reads the record as one JSON document per line, in the order written. A record file that does
  // not exist yet gives an empty list.
  std::vector<Json> record() const {
    std::vector<Json> out;
    std::ifstream f(record_path());
    for (std::string line; std::getline(f, line);) out.push_back(*parse_json(line));
    return out;
  }

  // Keeps just the entries with a "line" member, which hold what arrived on the engine's standard
  // input. Others, such as the start-up entry with argv, cwd and env, are passed over.
  std::vector<std::string> received_lines() const {
    std::vector<std::string> out;
    for (const auto& r : record()) {
      if (r.contains("line")) out.push_back(r["line"].get<std::string>());
    }
    return out;
  }

  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the caller goes on.
  static void write(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

  // The order of these members matters: root is taken from temp, and data and launch are built
  // from root, so each has to be declared after what it uses.
  test::TempDataDir temp;
  fs::path root = temp.path();
  fs::path data = root / "data";
  childproc::Environment extra_env;
  EngineLaunch launch{STANDIN_ENGINE, (root / "adapter.py").string(), (root / "engine").string()};
  Timings timings;
};

// Wraps one list of steps as the single entry for cmd, giving {"commands": {cmd: [steps]}}. The
// outer array has one entry per call and its last entry repeats, so with one entry the same steps
// run for each call of that command.
Json steps_for(const char* cmd, Json steps) {
  return Json{{"commands", {{cmd, Json::array({std::move(steps)})}}}};
}

// --- the wait for "ready" ---

TEST_F(EngineProcess, ReadyWait) {
  struct Case {
    const char* name;
    Json start;
  };
  // Each list plays before the engine counts as started. The last case puts progress, text that
  // isn't JSON, raw bytes and stderr output ahead of "ready", so none of those may end the wait or
  // make it fail.
  const Case ok_cases[] = {
      {"at_once", Json::array({{{"do", "ready"}}})},
      {"with_an_id", Json::array({{{"do", "ready"}, {"id", "anything"}}})},
      {"late", Json::array({{{"do", "sleep"}, {"ms", 150}}, {{"do", "ready"}}})},
      {"after_progress_garbage_and_stderr", Json::array({{{"do", "progress"}, {"count", 2}, {"id", nullptr}},
                                                         {{"do", "raw"}, {"text", "not json"}},
                                                         {{"do", "raw_hex"}, {"hex", "ff fe"}},
                                                         {{"do", "stderr"}, {"lines", 3}},
                                                         {{"do", "ready"}}})},
  };
  for (const auto& c : ok_cases) {
    // The engine of one case is dropped at the end of its loop pass, before the next case
    // overwrites the shared scenario file.
    auto s = start(Json{{"start", c.start}});
    EXPECT_TRUE(s) << c.name << ": " << (s ? "" : s.error().message);
  }
}

TEST_F(EngineProcess, NeverReadyFailsAtTheDeadline) {
  // An empty start list never says "ready", so start() can return only through the deadline; 300
  // ms keeps that short.
  timings.engine_ready_wait = 300ms;
  auto s = start(Json{{"start", Json::array()}});
  ASSERT_FALSE(s);
  // The text is fixed and not worked out from the timing: it says 60 s although the wait here was
  // 300 ms.
  EXPECT_EQ(s.error().message, "the engine sidecar did not come up in 60 s");
}

TEST_F(EngineProcess, ExitBeforeReadyFailsAtOnce) {
  // Covers an ordinary exit as well as an abort; both have to give the same message.
  for (const char* how : {"exit", "abort"}) {
    auto t0 = std::chrono::steady_clock::now();
    auto s = start(Json{{"start", Json::array({{{"do", how}, {"code", 3}}})}});
    ASSERT_FALSE(s) << how;
    EXPECT_EQ(s.error().message, "the engine sidecar exited during start-up") << how;
    // The fixture's wait for "ready" is 20 s, so finishing in under 4 s shows that the exit itself
    // was noticed and the deadline was not what ended the wait.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s) << how;
  }
}

TEST_F(EngineProcess, MissingInterpreterFailsSynchronously) {
  // The directory "no" doesn't exist, so running the interpreter fails. The error has to name the
  // path that was tried and carry the system's reason in cause, rather than turn up later as an
  // engine that never got ready.
  launch.python = (root / "no" / "python3").string();
  auto s = start(Json::object());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "could not start the engine sidecar with " + launch.python);
  EXPECT_NE(s.error().cause.find("No such file"), std::string::npos) << s.error().cause;
}

// --- requests: which events answer them ---

struct MatchCase {
  const char* name;
  Json steps;
  bool ok;
  Json value;           // when ok
  std::string message;  // when not
};

TEST_F(EngineProcess, RequestMatchingTable) {
  const Json answer = {{"engine", Json::object()}, {"resume", Json::object()}};
  // Builds a "result" step carrying the common answer and lays extra members over it. For example,
  // result({{"id", "someone-else"}}) is the same step with a foreign id added, and a member
  // already in the step would be replaced.
  auto result = [&](Json extra = Json::object()) {
    Json step = {{"do", "result"}, {"result", answer}};
    for (auto it = extra.begin(); it != extra.end(); ++it) step[it.key()] = it.value();
    return step;
  };
  // In garbage_skipped the bad lines that look like results carry 1, so taking one of them by
  // mistake would show as a value other than answer. In overlong_answer_fails_at_once the line is
  // padded to 4194314 bytes and a hang follows, so the failure has to come from the length and not
  // from the end of the output.
  const MatchCase cases[] = {
      {"own_id", Json::array({result()}), true, answer, ""},
      {"foreign_id_dropped", Json::array({result({{"id", "someone-else"}}), result()}), true, answer, ""},
      {"foreign_id_only_times_out",
       Json::array({result({{"id", "someone-else"}})}),
       false,
       {},
       std::string(kBudgetSpent)},
      {"no_id_counts", Json::array({result({{"id", nullptr}})}), true, answer, ""},
      {"empty_id_counts", Json::array({result({{"id", ""}})}), true, answer, ""},
      {"result_null",
       Json::array({{{"do", "result"}, {"result", nullptr}}}),
       false,
       {},
       std::string(kNoResult)},
      {"result_absent", Json::array({{{"do", "result"}}}), false, {}, std::string(kNoResult)},
      {"error_with_code",
       Json::array({{{"do", "error"}, {"code", "E_PAGE_GONE"}}}),
       false,
       {},
       "engine error: E_PAGE_GONE"},
      {"error_without_code", Json::array({{{"do", "error"}}}), false, {}, "engine error: E_ADAPTER_FAILED"},
      {"error_empty_code", Json::array({{{"do", "error"}, {"code", ""}}}), false, {}, "engine error: "},
      {"pong_label", Json::array({{{"do", "pong"}, {"label", "v1"}}}), true, Json("v1"), ""},
      {"pong_no_label", Json::array({{{"do", "pong"}}}), true, Json(nullptr), ""},
      {"unknown_type_and_ready_ignored",
       Json::array({{{"do", "event"}, {"event", {{"id", "$id"}, {"type", "log"}}}},
                    {{"do", "ready"}, {"id", "$id"}},
                    result()}),
       true, answer, ""},
      {"garbage_skipped",
       Json::array({{{"do", "raw"}, {"text", "Traceback (most recent call last):"}},
                    {{"do", "raw"}, {"text", R"({"id":"$id"})"}},
                    {{"do", "raw"}, {"text", R"({"id":"$id","type":"result","type":"result","result":1})"}},
                    {{"do", "raw"}, {"text", R"({"id":null,"type":"result","result":1})"}},
                    {{"do", "raw"}, {"text", R"({"type":"progress","step":-1})"}},
                    {{"do", "raw_hex"}, {"hex", "7b 22 74 79 70 65 22 3a 22 ff 22 7d"}},
                    {{"do", "raw"}, {"text", ""}},
                    result()}),
       true, answer, ""},
      {"overlong_answer_fails_at_once",
       Json::array({result({{"pad_to", 4 * 1024 * 1024 + 10}}), {{"do", "hang"}}}),
       false,
       {},
       std::string(kLineTooLong)},
      {"line_of_20_kib", Json::array({result({{"pad_to", 20 * 1024}})}), true, answer, ""},
      {"crlf", Json::array({result({{"end", "\r\n"}})}), true, answer, ""},
      {"exit_mid_job", Json::array({{{"do", "exit"}, {"code", 0}}}), false, {}, std::string(kExitedMidJob)},
      {"hang", Json::array({{{"do", "hang"}}}), false, {}, std::string(kBudgetSpent)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh engine for each row, so that leftover output or a hang in one row can't reach the
    // next.
    auto engine = started(steps_for("hold", c.steps));
    ASSERT_TRUE(engine);
    // Only the cases that expect the budget to run out get a short one.
    auto budget = c.message == kBudgetSpent ? 300ms : 20000ms;
    auto r = engine_request(*engine, real_clock(), EngineCommand::named("hold"), budget);
    // This has to be an ASSERT: the lines below read either the value or the error, and that is
    // valid only when the result is in the expected state. The message prints whichever side came
    // back.
    ASSERT_EQ(r.has_value(), c.ok) << (r ? dump_json(*r) : r.error().message);
    if (c.ok) {
      EXPECT_EQ(*r, c.value);
    } else {
      EXPECT_EQ(r.error().message, c.message);
    }
  }
}

// The answer 7 is written without a line end and then the stream closes, so the reader must hand
// over the unfinished last line when it meets the end of the output. The final hang keeps the
// process from ending on its own, which leaves the closed stream as the sole signal.
TEST_F(EngineProcess, LastLineWithoutLineFeedIsRead) {
  auto engine = started(steps_for("hold", Json::array({{{"do", "result"}, {"result", 7}, {"end", ""}},
                                                       {{"do", "close_stdout"}},
                                                       {{"do", "hang"}}})));
  ASSERT_TRUE(engine);
  auto r = engine_request(*engine, real_clock(), EngineCommand::named("hold"), 10s);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, Json(7));
  // the stream has ended: the next request cannot be answered
  auto again = engine_request(*engine, real_clock(), EngineCommand::named("hold"), 10s);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, kExitedMidJob);
}

TEST_F(EngineProcess, ProgressReachesTheObserver) {
  auto engine = started(steps_for(
      "hold", Json::array({{{"do", "progress"}, {"count", 3}, {"of", 12}, {"label", "contact details"}},
                           {{"do", "answer"}, {"kind", "held"}}})));
  ASSERT_TRUE(engine);
  std::vector<std::string> seen;
  auto r = engine_request(*engine, real_clock(), EngineCommand::named("hold"), 10s,
                          [&](std::uint32_t step, std::uint32_t of, const std::string& label) {
                            seen.push_back(std::to_string(step) + "/" + std::to_string(of) + " " + label);
                          });
  ASSERT_TRUE(r);
  EXPECT_EQ(seen, (std::vector<std::string>{"1/12 contact details", "2/12 contact details",
                                            "3/12 contact details"}));
  auto outcome = read_run_outcome(*r);
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_TRUE(outcome->hold_id);
}

TEST_F(EngineProcess, NonProtocolLinesAreWarnedWithoutTheirText) {
  // Capturing starts before the engine does, so a warning about an early line can't be missed.
  test::LogCapture logs;
  auto engine = started(steps_for("hold", Json::array({{{"do", "raw"}, {"text", "leaked-form-value-42"}},
                                                       {{"do", "result"}, {"result", 1}}})));
  ASSERT_TRUE(engine);
  ASSERT_TRUE(engine_request(*engine, real_clock(), EngineCommand::named("hold"), 10s));
  EXPECT_TRUE(logs.contains("sidecar wrote a non-protocol line"));
  // Such a line may hold what someone typed into a form, so the log may say that it came but not
  // what it said.
  logs.expect_never_contains("leaked-form-value-42");
}

// --- commands as the engine receives them ---

TEST_F(EngineProcess, DefaultEngineAnswersEveryCommand) {
  auto engine = started(Json::object());
  ASSERT_TRUE(engine);
  EXPECT_TRUE(engine_ping(*engine, real_clock(), timings));
  EngineCommand hold = EngineCommand::named("hold");
  hold.shots_dir = (root / "shots" / "p1").string();
  auto held = engine_request(*engine, real_clock(), std::move(hold), 10s);
  ASSERT_TRUE(held);
  auto outcome = read_run_outcome(*held);
  ASSERT_TRUE(outcome) << outcome.error().message;
  ASSERT_TRUE(outcome->hold_id);
  ASSERT_TRUE(outcome->snapshot_path);
  // The path in the answer has to lead to a file that really exists, not just be present in the
  // outcome.
  EXPECT_TRUE(fs::is_regular_file(*outcome->snapshot_path));
  EXPECT_TRUE(engine_heartbeat(*engine, real_clock(), timings, *outcome->hold_id, 600));
  auto abandoned =
      engine_abandon(*engine, real_clock(), timings, *outcome->hold_id, "the reviewer skipped it");
  ASSERT_TRUE(abandoned) << abandoned.error().message;
  EXPECT_EQ(abandoned->engine_outcome(), "abandoned");
}

TEST_F(EngineProcess, AnswersFollowTheCallCountAndThePort) {
  // The "hold" list has three entries, so call 1 answers parked, call 2 code_wall and call 3
  // handed_off. A fourth call has no entry of its own and gets the third again.
  Json by_call = {{"commands",
                   {{"hold", Json::array({Json::array({{{"do", "answer"}, {"kind", "parked"}}}),
                                          Json::array({{{"do", "answer"}, {"kind", "code_wall"}}}),
                                          Json::array({{{"do", "answer"}, {"kind", "handed_off"}}})})}}}};
  // The script is filed under port 9435, which is the port of slot 2; an engine in another slot
  // doesn't pick it up.
  Json scenario = {{"ports", {{"9435", by_call}}}};
  auto engine = started(scenario, 2);
  ASSERT_TRUE(engine);
  auto next = [&] {
    auto r = engine_request(*engine, real_clock(), EngineCommand::named("hold"), 20s);
    EXPECT_TRUE(r);
    auto o = read_run_outcome(r ? *r : Json());
    EXPECT_TRUE(o) << (o ? "" : o.error().message);
    return o.value_or(RunOutcome{});
  };
  auto parked = next();
  ASSERT_TRUE(parked.park);
  EXPECT_EQ(parked.park->park_reason, "needs_answer");
  EXPECT_TRUE(next().code_wall_open);
  EXPECT_EQ(next().engine_outcome(), "handed_off");
  EXPECT_EQ(next().engine_outcome(), "handed_off");  // the last entry repeats

  // another slot's port does not match: the default held form
  auto other = started(scenario, 0);
  ASSERT_TRUE(other);
  auto r = engine_request(*other, real_clock(), EngineCommand::named("hold"), 20s);
  ASSERT_TRUE(r);
  EXPECT_EQ(read_run_outcome(*r)->engine_outcome(), "held");
}

// The run command's demo scenario: the second and third demo picks stop at a question until the person's
// answer comes in their bank; every other job gets the default held form.
TEST_F(EngineProcess, TheDemoScenarioParksTwoPicksWithAQuestionUntilAnswered) {
  // A scenario file that can't be read becomes empty text, which doesn't parse, so the assertion
  // below covers both a missing file and a malformed one.
  auto scenario = parse_json(read_file(DEMO_SCENARIO).value_or(""));
  ASSERT_TRUE(scenario.has_value());
  auto engine = started(*scenario);
  ASSERT_TRUE(engine);
  // The job's URL ends in the pick's id, which tells the picks apart in the scenario. With
  // answered set, the command also carries a bank entry for work_authorization, as it would once
  // the person has replied.
  auto hold = [&](const std::string& pick_id, bool answered = false) {
    EngineCommand command = EngineCommand::named("hold");
    command.job = EngineJob{
        "Globex", "Support Engineer", "https://jobs.example.com/" + pick_id, "greenhouse", {}, {}, "fill"};
    if (answered) command.bank_by_key = std::map<std::string, std::string>{{"work_authorization", "yes"}};
    auto r = engine_request(*engine, real_clock(), std::move(command), 20s);
    EXPECT_TRUE(r) << pick_id;
    auto o = read_run_outcome(r ? *r : Json());
    EXPECT_TRUE(o) << (o ? "" : o.error().message);
    return o.value_or(RunOutcome{});
  };
  const RunOutcome parked = hold("demo-pick-2");
  ASSERT_TRUE(parked.park);
  EXPECT_EQ(parked.park->park_reason, "needs_answer");
  EXPECT_TRUE(parked.park->question_text.has_value());
  EXPECT_EQ(hold("demo-pick-1").engine_outcome(), "held");
  EXPECT_TRUE(hold("demo-pick-3").park);
  // The same pick was already asked about above. It has to park again, which shows that the answer
  // in the command lifts the question and not the number of calls.
  EXPECT_TRUE(hold("demo-pick-2").park) << "asked again while unanswered";
  EXPECT_EQ(hold("demo-pick-2", true).engine_outcome(), "held") << "filled with the answer";
}

TEST_F(EngineProcess, AbandonAnswerThatIsNoRunOutcomeIsAnError) {
  // The engine does answer, but with a kind that can't be read as a run outcome. The failure must
  // be BadAnswer, which sets it apart from an engine that exited or never replied.
  auto engine = started(steps_for("abandon", Json::array({{{"do", "answer"}, {"kind", "ok"}}})));
  ASSERT_TRUE(engine);
  auto r = engine_abandon(*engine, real_clock(), timings, "h", "the review window closed");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, EngineFailure::BadAnswer);
}

TEST_F(EngineProcess, CommandLinesArriveWholeAndSecretsAreNeverRecorded) {
  test::LogCapture logs;
  auto engine = started(Json::object());
  ASSERT_TRUE(engine);
  EngineCommand hold = EngineCommand::named("hold");
  // That is 102400 bytes in one member, so the command can't go through the pipe in one piece and
  // the writer has to carry on until the whole line is out.
  hold.identity = Json{{"name", std::string(100 * 1024, 'n')}};  // larger than a pipe's buffer
  hold.portal = EnginePortalLogin{"jobs.example.test", "me", SecretString(std::string_view("pw-5e1f0c"))};
  ASSERT_TRUE(engine_request(*engine, real_clock(), std::move(hold), 10s));
  ASSERT_TRUE(send_shutdown(*engine, real_clock(), timings));
  // Waiting for the exit makes sure the engine has finished writing its record before the test
  // reads it.
  ASSERT_TRUE(engine->wait_until(real_clock(), real_clock().steady_now() + 5s));

  auto lines = received_lines();
  // Exactly the hold and the shutdown: a long command split across several writes must still
  // arrive as a single line.
  ASSERT_EQ(lines.size(), 2u);
  auto hold_line = parse_json(lines[0]);
  ASSERT_TRUE(hold_line);
  EXPECT_EQ((*hold_line)["identity"]["name"].get<std::string>().size(), 100u * 1024);
  EXPECT_EQ((*hold_line)["portal"]["password"], "***");
  // The record keeps lines without their line feed, while kShutdownLine includes it, so it is
  // added back for the comparison.
  EXPECT_EQ(lines[1] + "\n", kShutdownLine);
  std::ifstream f(record_path());
  // Searches the raw file and not just the received lines, so the password would also be found in
  // an entry that received_lines() skips. The extra parentheses keep this from being parsed as a
  // function declaration.
  std::string all((std::istreambuf_iterator<char>(f)), {});
  EXPECT_EQ(all.find("pw-5e1f0c"), std::string::npos);
  logs.expect_never_contains("pw-5e1f0c");
}

TEST_F(EngineProcess, ShutdownLineHonouredOrIgnored) {
  auto honours = started(Json::object());
  ASSERT_TRUE(honours);
  ASSERT_TRUE(send_shutdown(*honours, real_clock(), timings));
  auto status = honours->wait_until(real_clock(), real_clock().steady_now() + 5s);
  ASSERT_TRUE(status);
  // An engine that honours the line leaves by itself with code 0, without being killed.
  EXPECT_EQ(*status, (childproc::ExitStatus{false, 0}));

  auto ignores = started(Json{{"on_shutdown", "ignore"}});
  ASSERT_TRUE(ignores);
  ASSERT_TRUE(send_shutdown(*ignores, real_clock(), timings));
  // An empty result means that the time ran out with the process still there. The ping after it
  // shows that the engine also still reads and answers.
  EXPECT_FALSE(ignores->wait_until(real_clock(), real_clock().steady_now() + 200ms));
  EXPECT_TRUE(engine_ping(*ignores, real_clock(), timings));  // still answering
}

// --- failures of the engine ---

TEST_F(EngineProcess, RequestToAnExitedEngineFailsAtTheWrite) {
  // The engine reads the first "hold" and then exits with code 9 without answering, so that
  // request fails as Exited while the write itself went through.
  auto engine = started(steps_for("hold", Json::array({{{"do", "exit"}, {"code", 9}}})));
  ASSERT_TRUE(engine);
  auto first = engine_request(*engine, real_clock(), EngineCommand::named("hold"), 10s);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind, EngineFailure::Exited);
  // The second request may be sent only once the process has really ended. Until then its end of
  // the pipe could still be open and the write could succeed.
  auto status = engine->wait_until(real_clock(), real_clock().steady_now() + 5s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 9);

  // The pipe is closed: the write fails with EPIPE and this process lives on (SIGPIPE is ignored).
  auto second = engine_request(*engine, real_clock(), EngineCommand::named("hold"), 10s);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, EngineFailure::SendFailed);
  EXPECT_EQ(second.error().os_error, EPIPE);
}

TEST_F(EngineProcess, AnExitIsSeenAtOnceWhileAGrandchildHoldsTheOutput) {
  auto pid_file = root / "grandchild.pid";
  // With keep_streams the grandchild inherits the engine's standard output, so the pipe stays open
  // after the engine exits and no end of file arrives. The request has to notice the end of the
  // process itself.
  auto engine = started(steps_for(
      "hold", Json::array({{{"do", "grandchild"}, {"pid_file", pid_file.string()}, {"keep_streams", true}},
                           {{"do", "progress"}, {"count", 1}},
                           {{"do", "exit"}, {"code", 3}}})));
  ASSERT_TRUE(engine);
  // The whole budget of a fill: only the engine's end can finish this request in time.
  auto request = std::async(std::launch::async, [&] {
    return engine_request(*engine, real_clock(), EngineCommand::named("hold"), 900s);
  });
  // 20 s is far below the request's 900 s budget, so being ready by then can't come from the
  // budget. Killing on failure also matters for leaving the test: the future from std::async waits
  // for its task when destroyed, which could otherwise take the rest of the 900 s.
  const bool ended = request.wait_for(20s) == std::future_status::ready;
  if (!ended) engine->kill();  // ends the grandchild too, so the request returns
  ASSERT_TRUE(ended) << "the request waited on a grandchild's open pipe";
  auto r = request.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, EngineFailure::Exited);
  EXPECT_EQ(r.error().message, kExitedMidJob);
  pid_t grandchild = 0;
  std::ifstream(pid_file) >> grandchild;
  ASSERT_GT(grandchild, 0);
  // Checks the premise of the test. Had the grandchild died early, the closed pipe alone could
  // have ended the request.
  EXPECT_FALSE(process_gone(grandchild)) << "the grandchild held the pipe open throughout";
}

TEST_F(EngineProcess, BudgetCoversAWriteTheEngineNeverReads) {
  auto engine = started(steps_for("hold", Json::array({{{"do", "hang"}}})));
  ASSERT_TRUE(engine);
  // This request is meant to fail. It gets the engine into its hang, after which nothing reads its
  // standard input any more.
  ASSERT_FALSE(engine_request(*engine, real_clock(), EngineCommand::named("hold"), 200ms));
  EngineCommand big = EngineCommand::named("hold");
  // 1 MiB is more than the pipe holds, so with no reader the write blocks partway and the 300 ms
  // budget has to cut it off.
  big.identity = Json(std::string(1024 * 1024, 'x'));
  // Without the budget the write would never return; the bound below only keeps that from hanging the run.
  auto request = std::async(std::launch::async,
                            [&] { return engine_request(*engine, real_clock(), std::move(big), 300ms); });
  const bool ended = request.wait_for(20s) == std::future_status::ready;
  if (!ended) engine->kill();  // the closed pipe ends the write
  ASSERT_TRUE(ended) << "the write outlived its budget";
  auto r = request.get();
  ASSERT_FALSE(r);
  // Running out of time while writing gives the same message as running out while waiting for an
  // answer.
  EXPECT_EQ(r.error().message, kBudgetSpent);
}

TEST_F(EngineProcess, StderrTailKeepsTheLastFiftyLines) {
  auto engine = started(Json{{"start", Json::array({{{"do", "stderr"}, {"lines", 120}, {"text", "err {n}"}},
                                                    {{"do", "stderr_hex"}, {"hex", "ff 41"}},
                                                    {{"do", "ready"}}})}});
  ASSERT_TRUE(engine);
  // "ready" comes over a different pipe, so the stderr lines may still be on their way. Once the
  // last one is at the end of the tail, all before it have been read. The byte that isn't UTF-8
  // shows up as U+FFFD, and the literal is split so that "A" isn't taken as part of the hex
  // escape.
  ASSERT_TRUE(eventually([&] {
    auto t = engine->stderr_tail();
    return !t.empty() && t.back() ==
                             "\xEF\xBF\xBD"
                             "A";
  }));
  auto tail = engine->stderr_tail();
  ASSERT_EQ(tail.size(), 50u);
  EXPECT_EQ(tail.front(), "err 72");
  EXPECT_EQ(tail[48], "err 120");
}

TEST_F(EngineProcess, StderrFloodNeverBlocksTheEngine) {
  // 1048576 bytes go to stderr before "ready". Unless someone drains that pipe during start-up,
  // the engine would block in its write and never become ready.
  auto engine = started(
      Json{{"start", Json::array({{{"do", "stderr_flood"}, {"bytes", 1 << 20}}, {{"do", "ready"}}})}});
  ASSERT_TRUE(engine);
  EXPECT_TRUE(engine_ping(*engine, real_clock(), timings));
  EXPECT_LE(engine->stderr_tail().size(), StderrTail::kMaxLines);
}

TEST_F(EngineProcess, StderrLinesReachTheLogOnlyWithTheSwitchExactlyOne) {
  // "1" alone turns the log on. The other values look similar or are empty, and must leave it off.
  for (const char* value : {"1", "true", "01", ""}) {
    SCOPED_TRACE(value);
    test::LogCapture logs;
    extra_env = {std::string("SORVIN_ENGINE_LOG=") + value};
    auto engine = started(
        Json{{"start", Json::array({{{"do", "stderr"}, {"text", "engine says {n}"}}, {{"do", "ready"}}})}});
    ASSERT_TRUE(engine);
    // Waits until the line has reached the tail, so a count of zero below means it was held back
    // from the log and not that it had yet to arrive.
    ASSERT_TRUE(eventually([&] { return !engine->stderr_tail().empty(); }));
    engine.reset();  // joins the readers
    EXPECT_EQ(logs.records_at(log::Level::Info, "engine").size(), std::string(value) == "1" ? 1u : 0u);
  }
}

TEST_F(EngineProcess, DroppingTheEngineEndsItsGrandchild) {
  auto pid_file = root / "grandchild.pid";
  auto engine = started(Json{
      {"start", Json::array({{{"do", "grandchild"}, {"pid_file", pid_file.string()}}, {{"do", "ready"}}})}});
  ASSERT_TRUE(engine);
  ASSERT_TRUE(eventually([&] { return fs::exists(pid_file); }));
  pid_t grandchild = 0;
  std::ifstream(pid_file) >> grandchild;
  ASSERT_GT(grandchild, 0);
  ASSERT_FALSE(process_gone(grandchild));
  // The pid has to be copied first, as the engine object is gone after reset().
  pid_t engine_pid = engine->pid();
  engine.reset();
  EXPECT_TRUE(eventually([&] { return process_gone(grandchild); }));
  // The engine is checked without waiting, so its process must have ended by the time reset()
  // returns. The grandchild is given some time to disappear.
  EXPECT_TRUE(process_gone(engine_pid));
}

TEST_F(EngineProcess, StagedLayoutBesideTheProgramRunsAnEngine) {
  EngineLocations loc = locations(Json::object());
  // The directory has to be set before the paths below are taken, as they are derived from it.
  loc.resource_dir = fs::path(STAGED_RESOURCE_DIR);
  EngineLaunch staged{engine_python_path(loc.resource_dir), path_text(loc.adapter_script()),
                      path_text(loc.engine_dir())};
  EXPECT_EQ(staged.adapter, (fs::path(STAGED_RESOURCE_DIR) / "sidecar" / "adapter.py").string());
  EXPECT_EQ(staged.engine_dir, (fs::path(STAGED_RESOURCE_DIR) / "sidecar" / "engine").string());
  EXPECT_TRUE(fs::is_regular_file(loc.extract_text_script()));
  EXPECT_TRUE(fs::is_regular_file(loc.apply_docx_script()));
  // Everything an installed engine carries: the set-up checklist's engine check looks for its commit file
  // (a regular file, not a link), and the Google sign-in opens through its own script.
  EXPECT_EQ(fs::symlink_status(loc.engine_dir() / "ENGINE_COMMIT").type(), fs::file_type::regular);
  EXPECT_EQ(loc.open_signin_script(), fs::path(STAGED_RESOURCE_DIR) / "sidecar" / "open_signin.py");
  EXPECT_TRUE(fs::is_regular_file(loc.open_signin_script()));
  // Spawns directly because start() would use the fixture's launch and not the staged paths.
  auto engine = spawn_sidecar(staged, loc, 0, real_clock(), timings);
  ASSERT_TRUE(engine) << engine.error().message;
  EXPECT_TRUE(engine_ping(**engine, real_clock(), timings));
}

// --- the engine's environment ---

TEST_F(EngineProcess, EnvironmentAndCommandLine) {
  // The three PYTHON variables could make the interpreter load other code, so they must not reach
  // the engine. WORKER_OWN stands for an ordinary variable, which has to pass through, and HOME is
  // what the Chrome profile directory is derived from.
  extra_env = {"PYTHONPATH=/evil", "PYTHONHOME=/evil", "PYTHONSTARTUP=/evil.py",
               "HOME=" + (root / "home").string(), "WORKER_OWN=kept"};
  auto engine = started(Json::object(), 1);
  ASSERT_TRUE(engine);
  EXPECT_EQ(engine->port(), 9434);
  EXPECT_EQ(engine->profile_dir(), data / "browser-profile-1");
  // The profile directory did not exist before; starting the engine creates it.
  EXPECT_TRUE(fs::is_directory(data / "browser-profile-1"));

  auto rec = record();
  ASSERT_FALSE(rec.empty());
  const Json& startup = rec.front()["start"];
  EXPECT_EQ(startup["argv"], Json::array({launch.python, "-u", launch.adapter}));
  // No working directory of its own is set: the engine runs in that of this program.
  EXPECT_EQ(startup["cwd"], fs::current_path().string());
  const Json& env = startup["env"];
  const std::pair<const char*, std::string> expected[] = {
      {"SORVIN_ENGINE_DIR", launch.engine_dir},
      {"TOLV_PROFILE_DIR", (data / "browser-profile-1").string()},
      {"TOLV_CDP_PORT", "9434"},
      {"TOLV_FAILURES_PATH", (data / "failures.jsonl").string()},
      {"PYTHONUNBUFFERED", "1"},
      {"PYTHONNOUSERSITE", "1"},
      {"PYTHONDONTWRITEBYTECODE", "1"},
      {"PYTHONPYCACHEPREFIX", (data / "pycache").string()},
      {"PLAYWRIGHT_BROWSERS_PATH", (data / "ms-playwright").string()},
      {"SORVIN_CHROME_PROFILE_DIR", (root / "home" / ".config" / "google-chrome").string()},
      {"WORKER_OWN", "kept"},
  };
  for (const auto& [name, value] : expected) {
    ASSERT_TRUE(env.contains(name)) << name;
    EXPECT_EQ(env[name], value) << name;
  }
  for (const char* gone : {"PYTHONPATH", "PYTHONHOME", "PYTHONSTARTUP"})
    EXPECT_FALSE(env.contains(gone)) << gone;
}

TEST_F(EngineProcess, WithoutHomeNoChromeProfileIsPassed) {
  // Nothing here puts HOME into the environment, so there is no directory to derive the profile
  // path from. The variable must then be left out altogether rather than passed with a made-up
  // path.
  auto engine = started(Json::object());
  ASSERT_TRUE(engine);
  EXPECT_FALSE(record().front()["start"]["env"].contains("SORVIN_CHROME_PROFILE_DIR"));
}

}  // namespace
}  // namespace sidecar_test
}  // namespace sorvin
