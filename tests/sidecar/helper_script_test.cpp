// The one-off helper runner: exit codes, captured and capped output, the expected output file, deadlines and
// the group kill, with the stand-in's helper roles and plain shell children.
#include "sidecar/helper_script.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "common/json.hpp"
#include "support/eventually.hpp"
#include "support/temp_data_dir.hpp"

namespace sorvin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::eventually;
using test::process_gone;
using Status = HelperScriptOutcome::Status;

// Builds runs whose files live in a temporary folder. Tests then set limits, callbacks or an
// expected output on the returned run before handing it to run_helper_script.
class HelperScript : public ::testing::Test {
 protected:
  // The stand-in in the role its script names, with `scenario`.
  HelperScriptRun standin(const Json& scenario, std::vector<std::string> args) {
    // The unnamed stream is closed at the end of this statement, so the scenario is complete on
    // disk before the child starts. A second call replaces the scenario of the first.
    std::ofstream(root / "scenario.json") << dump_json(scenario);
    HelperScriptRun run;
    run.command.program = STANDIN_ENGINE;
    run.command.args = std::move(args);
    run.command.base_env = childproc::Environment{
        "PATH=/usr/bin:/bin", "STANDIN_ENGINE_SCENARIO=" + (root / "scenario.json").string()};
    run.deadline = 20s;  // safety net
    return run;
  }

  // Runs the script through sh -c; an argument pushed after it becomes $0 inside the script.
  static HelperScriptRun shell(std::string script) {
    HelperScriptRun run;
    run.command.program = "/bin/sh";
    run.command.args = {"-c", std::move(script)};
    run.deadline = 20s;
    return run;
  }

  test::TempDataDir temp;
  fs::path root = temp.path();
};

TEST_F(HelperScript, ExitCodesOutputAndTheExpectedFile) {
  const std::string script = (root / "extract_text.py").string();
  {
    auto out = run_helper_script(standin(Json::object(), {script, "resume.pdf"}), real_clock());
    EXPECT_EQ(out.status, Status::Succeeded);
    EXPECT_EQ(out.exit_code, 0);
    EXPECT_NE(out.out.find("Stand-in resume text."), std::string::npos);
  }
  {
    Json failing = {{"extract_text", {{"stdout", ""}, {"stderr", R"({"error":"E_EXTRACT"})"}, {"exit", 3}}}};
    auto out = run_helper_script(standin(failing, {script, "x"}), real_clock());
    EXPECT_EQ(out.status, Status::Failed);
    EXPECT_EQ(out.exit_code, 3);
    EXPECT_EQ(out.err, "{\"error\":\"E_EXTRACT\"}\n");
  }
  // apply_docx: exit 0 counts only once the output file is there.
  const std::string apply = (root / "apply_docx.py").string();
  std::ofstream(root / "source.docx") << "doc";
  {
    auto run =
        standin(Json::object(), {apply, (root / "source.docx").string(), (root / "out.docx").string(), "e"});
    run.expected_output = root / "out.docx";
    EXPECT_EQ(run_helper_script(std::move(run), real_clock()).status, Status::Succeeded);
  }
  {
    // Exits 0 without copying (the scripted answer skips the copy only on failure, so point it elsewhere).
    auto run = standin(Json::object(),
                       {apply, (root / "source.docx").string(), (root / "other.docx").string(), "e"});
    // The child really ends with 0, and exit_code still says so; the absent file alone turns
    // success into OutputMissing.
    run.expected_output = root / "missing.docx";
    auto out = run_helper_script(std::move(run), real_clock());
    EXPECT_EQ(out.status, Status::OutputMissing);
    EXPECT_EQ(out.exit_code, 0);
  }
  {
    // $0 is the path pushed below, so the child makes a folder at exactly the place where the file
    // is expected.
    auto run = shell("mkdir \"$0\"; exit 0");
    run.command.args.push_back((root / "a-dir").string());
    run.expected_output = root / "a-dir";  // a folder is not the file asked for
    EXPECT_EQ(run_helper_script(std::move(run), real_clock()).status, Status::OutputMissing);
  }
}

TEST_F(HelperScript, StartFailuresAndSignals) {
  HelperScriptRun missing;
  missing.command.program = (root / "no-such-interpreter").string();
  auto out = run_helper_script(std::move(missing), real_clock());
  EXPECT_EQ(out.status, Status::StartFailed);
  EXPECT_FALSE(out.start_error.empty());

  HelperScriptRun empty;  // no resource folder: the interpreter path is empty
  EXPECT_EQ(run_helper_script(std::move(empty), real_clock()).status, Status::StartFailed);

  // $$ is the shell's own process id, so it ends by a signal. That counts as Failed, not
  // StartFailed, and leaves exit_code empty because there was no exit.
  auto killed = run_helper_script(shell("kill -9 $$"), real_clock());
  EXPECT_EQ(killed.status, Status::Failed);
  EXPECT_FALSE(killed.exit_code);
}

TEST_F(HelperScript, OutputIsCappedAndChunked) {
  auto run = shell("head -c 100000 /dev/zero | tr '\\0' a; echo oops >&2");
  // The child prints 100000 bytes: the first 1000 are kept, and the rest is read and passed to the
  // observer but not stored. The cap is counted per stream: the five bytes of stderr are kept
  // whole, with no truncation mark.
  run.max_output_bytes = 1000;
  std::string seen;
  std::size_t biggest = 0;
  run.on_stdout = [&](std::string_view chunk) {
    seen.append(chunk);
    biggest = std::max(biggest, chunk.size());
  };
  auto out = run_helper_script(std::move(run), real_clock());
  EXPECT_EQ(out.status, Status::Succeeded);
  EXPECT_EQ(out.out, std::string(1000, 'a'));
  EXPECT_TRUE(out.out_truncated);
  EXPECT_EQ(out.err, "oops\n");
  EXPECT_FALSE(out.err_truncated);
  EXPECT_EQ(seen.size(), 100000u) << "the observer sees everything";
  EXPECT_LE(biggest, kHelperReadChunk);

  auto quiet = shell("echo out; echo err >&2");
  quiet.capture_stderr = false;
  auto q = run_helper_script(std::move(quiet), real_clock());
  EXPECT_EQ(q.out, "out\n");
  EXPECT_EQ(q.err, "");
}

TEST_F(HelperScript, WhatAFinishedHelperLeftRunningEnds) {
  // The background sleep keeps the output pipe open; the run still ends when the helper does, and ends it.
  auto t0 = std::chrono::steady_clock::now();
  auto out = run_helper_script(shell("sleep 100 & echo $!"), real_clock());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_EQ(out.status, Status::Succeeded);
  // The script printed $!, the id of the background sleep; stoi stops at the line break.
  pid_t left = std::stoi(out.out);
  EXPECT_TRUE(eventually([&] { return process_gone(left); }));
}

TEST_F(HelperScript, AHungHelperIsKilledWithItsGroupAtTheDeadline) {
  FakeClock clock;
  auto run = shell("sleep 100 & echo $! ; wait");
  run.deadline = 60s;
  // Atomic because the run happens on another thread while the test polls the flag.
  std::atomic<bool> spoke{false};
  run.on_stdout = [&](std::string_view) { spoke = true; };
  auto result = std::async(std::launch::async, [&] { return run_helper_script(std::move(run), clock); });
  // Output proves that the run has started. If the clock jumped before that, the 60 s would be
  // counted from the later time and never pass.
  ASSERT_TRUE(eventually([&] { return spoke.load(); }, 20s));
  EXPECT_NE(result.wait_for(0s), std::future_status::ready);
  clock.advance(61s);
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  auto out = result.get();
  EXPECT_EQ(out.status, Status::TimedOut);
  EXPECT_FALSE(out.exit_code);
  // What was printed before the deadline is kept, and here it is the id of the background sleep.
  // Its end shows that the kill reaches the group, not just the shell.
  EXPECT_TRUE(eventually([&] { return process_gone(std::stoi(out.out)); }));
}

TEST_F(HelperScript, TheSilenceLimitSparesAHelperThatKeepsTalking) {
  FakeClock clock;
  const fs::path stop = root / "stop";
  auto run = shell("while [ ! -e '" + stop.string() + "' ]; do echo tick; sleep 0.02; done");
  run.silence_limit = 10s;
  // shell() sets a 20 s deadline, which the clock passes in the fourth step (4 x 6 = 24 s);
  // without this reset the run would end for the wrong reason.
  run.deadline.reset();
  std::atomic<int> ticks{0};
  run.on_stdout = [&](std::string_view) { ++ticks; };
  auto result = std::async(std::launch::async, [&] { return run_helper_script(std::move(run), clock); });
  for (int i = 0; i < 5; ++i) {
    // Each step of the clock follows output seen after the step before: never 10 s without a byte, however
    // slowly the helper runs.
    const int seen = ticks.load();
    ASSERT_TRUE(eventually([&] { return ticks.load() > seen; }, 20s));
    clock.advance(6s);  // 30 s in all
  }
  std::ofstream(stop).put('x');
  ASSERT_EQ(result.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(result.get().status, Status::Succeeded);

  auto silent = shell("echo once; sleep 100");
  // The 20 s deadline from shell() stays, but the clock moves just 11 s: past the silence limit of
  // 10 s and short of the deadline, so the silence must be what ends the run.
  silent.silence_limit = 10s;
  std::atomic<bool> spoke{false};
  silent.on_stdout = [&](std::string_view) { spoke = true; };
  auto quiet = std::async(std::launch::async, [&] { return run_helper_script(std::move(silent), clock); });
  ASSERT_TRUE(eventually([&] { return spoke.load(); }, 20s));
  clock.advance(11s);
  ASSERT_EQ(quiet.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(quiet.get().status, Status::TimedOut);
}

}  // namespace
}  // namespace sorvin
