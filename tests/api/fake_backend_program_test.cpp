// The fake-backend program as the run command starts it: the demo a newcomer walks through with the worker.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "api/client.hpp"
#include "api/decisions.hpp"
#include "api/device.hpp"
#include "api/holds.hpp"
#include "api/http.hpp"
#include "api/picks.hpp"
#include "api/receipts.hpp"
#include "api/resumes.hpp"
#include "childproc/child_process.hpp"
#include "childproc/line_reader.hpp"
#include "common/clock.hpp"
#include "common/file_io.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_data_dir.hpp"

namespace sorvin {
namespace {

using namespace std::chrono_literals;

// Runs the fake-backend program as a child process and talks to it over loopback HTTP with the
// same client calls the worker uses. start() spawns it and returns the URL it prints; a test then
// builds a client on that URL, pairs, and hands the returned token to the client before it pulls
// picks, opens holds or files receipts. The control paths read back what the program recorded.
// Tests that look at the state file after a run, or start again on it, first send SIGTERM and wait
// for the exit. The key set here must match the one the clients are built with.
childproc::SpawnSpec program(std::vector<std::string> args) {
  childproc::SpawnSpec spec;
  spec.program = FAKE_BACKEND_PROGRAM;
  spec.args = std::move(args);
  spec.env_edits = {childproc::EnvEdit::set("SORVIN_ANON_KEY", "anon-key")};
  spec.out = childproc::Stdio::Pipe;
  return spec;
}

class FakeBackendProgramTest : public ::testing::Test {
 protected:
  // Starts the program and reads the URL it prints once it serves.
  std::string start(std::vector<std::string> args) {
    auto child = childproc::spawn_child(program(std::move(args)));
    EXPECT_TRUE(child.has_value());
    // A failed spawn is recorded above and gives an empty URL, so the caller has to check the URL
    // before using it.
    if (!child) return {};
    // Takes the place of the child from an earlier start(), so a test that starts the program
    // again stops and waits for the first one beforehand.
    child_ = std::move(*child);
    // The member keeps the pipe's read end open after the reader below is gone. If it closed on
    // return, a later write by the program to its output would fail.
    out_ = child_.take_stdout();
    childproc::LineReader reader(out_.get(), -1, 4096);
    // Waiting for this line is also the wait for readiness, since the program prints it once it
    // serves. No sleep or connection retry is needed.
    const childproc::ReadLine line = reader.next();
    EXPECT_EQ(line.kind, childproc::ReadLine::Kind::Line);
    return line.text;
  }

  // Sends a request without the client's headers or token, for the control paths. A transport
  // failure is recorded and yields an empty reply.
  HttpReply control(const std::string& url, const char* method, const char* path) {
    HttpRequest request;
    request.method = method;
    request.url = url + path;
    auto reply = http_->perform(request);
    EXPECT_TRUE(reply.has_value()) << path;
    return reply ? std::move(*reply) : HttpReply{};
  }

  // A proxy set in the developer's environment would otherwise receive the loopback requests. Both
  // spellings are set because both are in use, and they stand before http_ so that they are in
  // place when it is built.
  test::ScopedEnv no_proxy_{"no_proxy", "127.0.0.1,localhost,::1"};
  test::ScopedEnv no_proxy_upper_{"NO_PROXY", "127.0.0.1,localhost,::1"};
  // The callback is handed a delay and returns true at once, so it adds no real waiting to a test.
  std::shared_ptr<const HttpClient> http_ =
      std::make_shared<HttpClient>(Timings{}, [](std::chrono::milliseconds) { return true; });
  childproc::ChildProcess child_;  // killed and reaped when the test ends
  childproc::UniqueFd out_;
};

TEST_F(FakeBackendProgramTest, TheDemoPairsHandsOutPicksApprovesHoldsAndShowsReceipts) {
  // --approve-after 0 has holds approved without a wait, and the last argument is the port, where
  // 0 asks for any free one. That is why the URL is read from the output.
  const std::string url = start({"--approve-after", "0", "0"});
  ASSERT_TRUE(url.starts_with("http://127.0.0.1:")) << url;
  BackendClient client(url, std::string("anon-key"), http_);
  auto paired = post_pair(client, "123456", "desk");
  ASSERT_TRUE(paired.has_value()) << paired.error().debug();
  // post_pair returns the token but does not put it into the client; the calls that follow depend
  // on this line.
  client.set_device_token(SecretString(std::string_view(paired->device_token)));

  auto pulled = post_pull(client, 0, 5);
  ASSERT_TRUE(pulled.has_value()) << pulled.error().debug();
  ASSERT_GE(pulled->picks.size(), 3u) << "a handful of demo picks";
  const std::string pick = pulled->picks[0].pick_id;
  // The picks name the account's resume, which downloads into the worker's kit as it is named.
  test::TempDataDir data;
  // All picks must name the same renditions, which is what makes downloading the first pick's file
  // enough.
  for (const auto& p : pulled->picks) ASSERT_EQ(p.resume_renditions, pulled->picks[0].resume_renditions);
  ASSERT_EQ(pulled->picks[0].resume_renditions.size(), 1u);
  const ResumeDownloadOutcome synced = download_resume_file(client, pulled->picks[0].resume_renditions[0]);
  EXPECT_EQ(synced.kind, ResumeDownloadOutcome::Kind::synced) << synced.error;

  HoldOpenRequest request;
  request.pick_id = pick;
  auto opened = post_hold_open(client, request);
  ASSERT_TRUE(opened.has_value()) << opened.error().debug();
  // The hold was opened a moment ago, and with no approval delay the first poll already brings the
  // decision; no loop is needed.
  auto polled = post_hold_decision(client, {opened->hold_id}, 25);
  ASSERT_TRUE(polled.has_value()) << polled.error().debug();
  ASSERT_EQ(polled->decisions.size(), 1u);
  EXPECT_EQ(polled->decisions[0].status, decision_status::kApproved);

  auto filed =
      post_receipt(client, Json{{"outcome", "submitted"}}, pick, opened->hold_id, std::nullopt, std::nullopt);
  ASSERT_TRUE(filed.has_value()) << receipt_error_text(filed.error());
  // Asks the program itself, so the receipt is shown to be stored and not just accepted.
  const Json receipts = Json::parse(control(url, "GET", "/control/v1/receipts").body);
  ASSERT_EQ(receipts.size(), 1u);
  EXPECT_EQ(receipts[0]["pick_id"], pick);
  const Json holds = Json::parse(control(url, "GET", "/control/v1/holds").body);
  ASSERT_EQ(holds.size(), 1u);
  EXPECT_EQ(holds[0]["status"], "approved");
}

// The run command keeps the account under .run/: a second run finds the pairing, the picks already handed
// out, the holds and receipts; a saved file damaged by a byte is no account, and the demo starts afresh.
TEST_F(FakeBackendProgramTest, WithAStateFileASecondRunFindsThePairingAndWhatHappened) {
  test::TempDataDir dir;
  const std::string state = (dir.path() / "fake-backend.json").string();
  // Both starts use this one list, so the second run opens the same state file while port 0 lets
  // it take another port.
  const std::vector<std::string> args = {"--approve-after", "0", "--state", state, "0"};
  std::string url = start(args);
  BackendClient client(url, std::string("anon-key"), http_);
  auto paired = post_pair(client, "123456", "desk");
  ASSERT_TRUE(paired.has_value()) << paired.error().debug();
  client.set_device_token(SecretString(std::string_view(paired->device_token)));
  // Takes a single pick and leaves the rest unserved, so that the second run has something to hand
  // out.
  auto pulled = post_pull(client, 0, 1);
  ASSERT_TRUE(pulled.has_value()) << pulled.error().debug();
  ASSERT_EQ(pulled->picks.size(), 1u);
  const std::string first = pulled->picks[0].pick_id;
  HoldOpenRequest request;
  request.pick_id = first;
  auto opened = post_hold_open(client, request);
  ASSERT_TRUE(opened.has_value()) << opened.error().debug();
  auto filed = post_receipt(client, Json{{"outcome", "submitted"}}, first, opened->hold_id, std::nullopt,
                            std::nullopt);
  ASSERT_TRUE(filed.has_value()) << receipt_error_text(filed.error());

  // Stopped as the run command stops it, then started on the same file (on another free port).
  RealClock clock;
  ::kill(child_.pid(), SIGTERM);
  // The program must be gone before the next start, or the new run could read the file before the
  // old one has finished with it.
  ASSERT_TRUE(child_.wait_until(clock, clock.steady_now() + 30s).has_value());
  url = start(args);
  BackendClient again(url, std::string("anon-key"), http_);
  // The new client has never paired; it works only if the program still knows the token from the
  // first run.
  again.set_device_token(SecretString(std::string_view(paired->device_token)));
  auto beat = post_heartbeat(again, HeartbeatState::Idle, 0, 0, std::nullopt);
  EXPECT_TRUE(beat.has_value()) << "the stored device token was refused: " << beat.error().debug();
  auto next = post_pull(again, 0, 5);
  ASSERT_TRUE(next.has_value()) << next.error().debug();
  for (const auto& p : next->picks) EXPECT_NE(p.pick_id, first) << "a pick handed out before came again";
  // One pick went out before the restart and four come now, five in all. A fresh account would
  // offer the first one again.
  EXPECT_EQ(next->picks.size(), 4u) << "the rest of the demo picks, not a new set";
  EXPECT_EQ(Json::parse(control(url, "GET", "/control/v1/receipts").body).size(), 1u);
  EXPECT_EQ(Json::parse(control(url, "GET", "/control/v1/holds").body).size(), 1u);
  auto repaired = post_pair(again, "123456", "desk");
  EXPECT_FALSE(repaired.has_value()) << "the code was spent by the pairing that stands";

  ::kill(child_.pid(), SIGTERM);
  ASSERT_TRUE(child_.wait_until(clock, clock.steady_now() + 30s).has_value());
  std::string text = read_file(state).value_or("");
  // Guards the index below and makes sure a missing or almost empty file does not pass for a
  // damaged one.
  ASSERT_GT(text.size(), 10u);
  // JSON allows this byte neither inside a string nor between tokens, so the text stops parsing
  // wherever its middle happens to fall.
  text[text.size() / 2] = '\x01';
  std::ofstream(state, std::ios::binary | std::ios::trunc) << text;
  url = start(args);
  BackendClient fresh(url, std::string("anon-key"), http_);
  // The code was spent in the first run, so its working again shows that the old account was not
  // loaded.
  EXPECT_TRUE(post_pair(fresh, "123456", "desk").has_value()) << "a damaged file is a new account";
}

// The saved account holds the demo's tokens and lockbox keys: its file is its owner's alone from its
// creation, whatever the umask, and a file or a temporary file an earlier version left open to others is
// replaced.
TEST_F(FakeBackendProgramTest, TheStateFileIsPrivateFromItsCreationWhateverTheUmask) {
  namespace fs = std::filesystem;
  test::TempDataDir dir;
  const fs::path state = dir.path() / "fake-backend.json";
  const fs::path temporary = dir.path() / "fake-backend.json.tmp";
  // Keeps just the read, write and execute bits of owner, group and others, so the comparisons
  // below test for exactly 0600.
  const auto mode = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; };
  // Both the state file and its temporary name exist beforehand with mode 0666. A program that
  // wrote into either as it stood would keep the open mode.
  for (const fs::path& p : {state, temporary}) {
    std::ofstream(p) << "{}";
    fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                           fs::perms::group_write | fs::perms::others_read | fs::perms::others_write);
  }
  // The child inherits the umask, and with 0 nothing is masked off: the file's mode is what the
  // program itself asks for. It is put back as soon as start() returns, as it applies to this
  // whole process.
  const mode_t umask_before = ::umask(0);
  const std::string url = start({"--state", state.string(), "0"});
  ::umask(umask_before);
  ASSERT_FALSE(url.empty());
  // Read while the program is still running and before any pairing, so this covers the first save.
  EXPECT_EQ(mode(state), fs::perms::owner_read | fs::perms::owner_write)
      << "the account as the program started";

  BackendClient client(url, std::string("anon-key"), http_);
  ASSERT_TRUE(post_pair(client, "123456", "desk").has_value());  // a device token in the file now
  RealClock clock;
  ::kill(child_.pid(), SIGTERM);
  // After the exit no save can still be under way, so the mode read next is the final one.
  ASSERT_TRUE(child_.wait_until(clock, clock.steady_now() + 30s).has_value());
  EXPECT_EQ(mode(state), fs::perms::owner_read | fs::perms::owner_write) << "the account once paired";
}

TEST_F(FakeBackendProgramTest, ABadArgumentEndsItWithUsage) {
  // Covers a missing value, one that is no number, a negative one, an unknown option, a port above
  // 65535, two ports, and a state path that is missing or empty.
  const std::vector<std::vector<std::string>> cases = {
      {"--approve-after"},
      {"--approve-after", "soon"},
      {"--approve-after", "-1"},
      {"--bogus"},
      {"70000"},
      {"1", "2"},
      {"--state"},
      {"--state", ""},
  };
  RealClock clock;
  for (const auto& args : cases) {
    // Spawns directly, because start() waits for a URL and a refused argument gives none.
    auto child = childproc::spawn_child(program(args));
    ASSERT_TRUE(child.has_value());
    // A guard only: a refused argument ends the program at once.
    const auto status = child->wait_until(clock, clock.steady_now() + 30s);
    // No status within the time means the program is still running, so it accepted the argument
    // and began to serve.
    ASSERT_TRUE(status.has_value()) << args[0] << " was taken";
    // Checks the exact exit code, so that a crash or a general failure does not count as a
    // refusal.
    EXPECT_EQ(status->code, 2) << args[0];
  }
}

}  // namespace
}  // namespace sorvin
