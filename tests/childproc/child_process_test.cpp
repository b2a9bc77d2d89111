// The child-process layer with real shell children.
#include "childproc/child_process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "childproc/line_reader.hpp"
#include "common/clock.hpp"
#include "support/eventually.hpp"

namespace sorvin::childproc {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::process_gone;

SpawnSpec sh(std::string script) {
  SpawnSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", std::move(script)};
  spec.in = Stdio::Pipe;
  spec.out = Stdio::Pipe;
  spec.err = Stdio::Null;
  return spec;
}

// Everything the child wrote to stdout until it closed it.
std::string read_all(UniqueFd fd) {
  LineReader reader(fd.get(), -1, 1 << 20);
  std::string out;
  for (auto l = reader.next(); l.kind != ReadLine::Kind::End; l = reader.next()) out += l.text + "\n";
  return out;
}

SteadyTime after(std::chrono::milliseconds d) {
  return real_clock().steady_now() + d;
}

TEST(Spawn, MissingProgramFailsWithItsErrno) {
  SpawnSpec spec;
  spec.program = "/nonexistent/interpreter";
  auto c = spawn_child(spec);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().os_error, ENOENT);
  EXPECT_FALSE(c.error().message.empty());

  spec.program = "/dev/null";  // not executable
  c = spawn_child(spec);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().os_error, EACCES);
}

TEST(Spawn, PipesCarryBothWaysAndExitStatusIsRead) {
  auto c = spawn_child(sh("read line; echo \"got $line\"; exit 7"));
  ASSERT_TRUE(c) << c.error().message;
  UniqueFd in = c->take_stdin();
  ASSERT_TRUE(write_all_until(in.get(), "hello\n", real_clock(), after(2s)));
  EXPECT_EQ(read_all(c->take_stdout()), "got hello\n");
  auto status = c->wait_until(real_clock(), after(5s));
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, (ExitStatus{false, 7}));
}

TEST(Spawn, ChildLeadsItsOwnGroupWithOnlyItsStandardStreams) {
  // a descriptor the worker holds without close-on-exec must still not reach the child
  int leaked = dup(STDERR_FILENO);
  ASSERT_GE(leaked, 0);
  // Read from outside while the shell waits in a builtin: a shell blocks signals around children of its
  // own, so it must start none.
  auto c = spawn_child(sh("echo ready; read line"));
  close(leaked);
  ASSERT_TRUE(c);
  UniqueFd out = c->take_stdout();
  LineReader reader(out.get(), -1, 64);
  ASSERT_EQ(reader.next().text, "ready");
  const std::string proc = "/proc/" + std::to_string(c->pid());

  std::vector<std::string> fds;
  for (const auto& entry : std::filesystem::directory_iterator(proc + "/fd")) {
    fds.push_back(entry.path().filename().string());
  }
  std::sort(fds.begin(), fds.end());
  EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2"}));
  std::ifstream status_file(proc + "/status");
  const std::string status((std::istreambuf_iterator<char>(status_file)), {});
  EXPECT_NE(status.find("SigBlk:\t0000000000000000"), std::string::npos) << status;
  // SIGPIPE is ignored in the worker but back to its default in the child
  EXPECT_NE(status.find("SigIgn:\t0000000000000000"), std::string::npos) << status;
  EXPECT_EQ(getpgid(c->pid()), c->pid());

  UniqueFd in = c->take_stdin();
  ASSERT_TRUE(write_all_until(in.get(), "\n", real_clock(), after(5s)));
  ASSERT_TRUE(c->wait_until(real_clock(), after(20s)));
}

TEST(Spawn, EnvironmentEditsApplyInOrder) {
  SpawnSpec spec = sh("echo \"$A|${B-unset}|$C\"");
  spec.base_env = Environment{"A=1", "B=2", "PATH=/usr/bin:/bin"};
  spec.env_edits = {EnvEdit::set("A", "x"), EnvEdit::unset("B"), EnvEdit::set("C", "a=b"),
                    EnvEdit::set("A", "y")};
  auto c = spawn_child(spec);
  ASSERT_TRUE(c);
  EXPECT_EQ(read_all(c->take_stdout()), "y|unset|a=b\n");
}

// Every program starts by its absolute path: a name is never looked up on PATH (whose empty entries mean the
// current folder) and a relative path never depends on the folder the worker was started from.
TEST(Spawn, AProgramNotGivenByAnAbsolutePathIsRefused) {
  const std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path("/");  // where "bin/sh" and "./bin/sh" would name a real shell
  for (const char* program : {"sh", "bin/sh", "./bin/sh", ""}) {
    SpawnSpec spec = sh("echo ran");
    spec.program = program;
    spec.base_env = Environment{"PATH=:/bin:/usr/bin"};
    auto c = spawn_child(spec);
    ASSERT_FALSE(c) << program;
    EXPECT_EQ(c.error().os_error, EINVAL) << program;
    EXPECT_NE(c.error().message.find("not an absolute path"), std::string::npos) << c.error().message;
  }
  std::filesystem::current_path(before);
}

TEST(Spawn, AnAddressSpaceLimitBindsTheChildOnly) {
  SpawnSpec spec = sh("ulimit -S -v; ulimit -H -v");
  spec.address_space_limit = 256u * 1024 * 1024;
  auto c = spawn_child(spec);
  ASSERT_TRUE(c) << c.error().message;
  // In KiB, soft and hard alike, so the child cannot raise it again.
  EXPECT_EQ(read_all(c->take_stdout()), "262144\n262144\n");

  // Without one the child keeps the worker's own.
  rlimit own{};
  ASSERT_EQ(getrlimit(RLIMIT_AS, &own), 0);
  auto free = spawn_child(sh("ulimit -S -v"));
  ASSERT_TRUE(free);
  EXPECT_EQ(read_all(free->take_stdout()),
            own.rlim_cur == RLIM_INFINITY ? "unlimited\n" : std::to_string(own.rlim_cur / 1024) + "\n");
}

TEST(Spawn, SiblingsDoNotHoldEachOthersPipes) {
  auto a = spawn_child(sh("cat >/dev/null"));
  ASSERT_TRUE(a);
  auto b = spawn_child(sh("sleep 30"));
  ASSERT_TRUE(b);
  // b must not have inherited a's stdin: closing it gives a its end of input
  a->take_stdin().reset();
  EXPECT_TRUE(a->wait_until(real_clock(), after(5s)));
}

TEST(Write, TimesOutWhenTheChildStopsReading) {
  auto c = spawn_child(sh("sleep 30"));
  ASSERT_TRUE(c);
  UniqueFd in = c->take_stdin();
  std::string big(1 << 20, 'x');
  auto t0 = std::chrono::steady_clock::now();
  auto w = write_all_until(in.get(), big, real_clock(), after(200ms));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind, WriteFailure::TimedOut);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
}

TEST(Write, ToAnExitedChildFailsWithEpipe) {
  auto c = spawn_child(sh("exit 0"));
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->wait_until(real_clock(), after(5s)));
  UniqueFd in = c->take_stdin();
  auto w = write_all_until(in.get(), "line\n", real_clock(), after(1s));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind, WriteFailure::Failed);
  EXPECT_EQ(w.error().os_error, EPIPE);
}

TEST(Wait, TimedWaitAndAPeekThatKeepsThePid) {
  auto c = spawn_child(sh("read x; exit 3"));
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->try_wait());
  EXPECT_FALSE(c->wait_until(real_clock(), after(100ms)));
  c->take_stdin().reset();
  auto status = c->wait_until(real_clock(), after(5s));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 3);
  // not reaped yet: the pid stays ours (a zombie) until the child is dropped
  EXPECT_EQ(kill(c->pid(), 0), 0);
  EXPECT_EQ(c->reap(), (ExitStatus{false, 3}));
}

TEST(Kill, GroupKillEndsGrandchildrenAndReportsTheSignal) {
  auto c = spawn_child(sh("sleep 60 & echo $!; wait"));
  ASSERT_TRUE(c);
  UniqueFd out = c->take_stdout();
  LineReader reader(out.get(), -1, 1024);
  auto line = reader.next();
  ASSERT_EQ(line.kind, ReadLine::Kind::Line);
  pid_t grandchild = std::stoi(line.text);
  c->kill_group();
  auto status = c->wait_until(real_clock(), after(5s));
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, (ExitStatus{true, SIGKILL}));
  EXPECT_TRUE(eventually([&] { return process_gone(grandchild); }));
}

TEST(Kill, DroppingTheChildEndsAndReapsIt) {
  pid_t pid;
  {
    auto c = spawn_child(sh("sleep 60"));
    ASSERT_TRUE(c);
    pid = c->pid();
  }
  EXPECT_TRUE(process_gone(pid));
  EXPECT_NE(kill(pid, 0), 0);
}

TEST(DeathSignal, ChildOutlivesTheThreadThatAskedForIt) {
  std::optional<ChildProcess> child;
  std::thread short_lived([&] {
    auto c = spawn_child(sh("sleep 30"));
    ASSERT_TRUE(c);
    child.emplace(std::move(*c));
  });
  short_lived.join();
  ASSERT_TRUE(child);
  // the death signal follows the forking thread; only the worker's own end may fire it
  EXPECT_FALSE(child->wait_until(real_clock(), after(200ms)));
}

// Runs in a separate worker process (the test program started again, see below): starts a child that
// should die with it, writes the child's pid and exits at once.
TEST(DeathSignal, HelperProcess) {
  const char* pid_file = std::getenv("CHILDPROC_TEST_PID_FILE");
  if (pid_file == nullptr) GTEST_SKIP() << "only run by ChildDiesWithTheWorker";
  auto c = spawn_child(sh("sleep 60"));
  if (!c) _exit(2);
  std::ofstream(pid_file) << c->pid() << "\n";
  _exit(0);  // no destructors: only the death signal can end the child
}

TEST(DeathSignal, ChildDiesWithTheWorker) {
  char dir_template[] = "/tmp/childproc-test-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  std::string pid_file = std::string(dir_template) + "/pid";
  SpawnSpec worker;
  worker.program = "/proc/self/exe";
  worker.args = {"--gtest_filter=DeathSignal.HelperProcess"};
  worker.env_edits = {EnvEdit::set("CHILDPROC_TEST_PID_FILE", pid_file)};
  auto w = spawn_child(worker);
  ASSERT_TRUE(w) << w.error().message;
  // The helper is this test program started again, which under a loaded machine and the sanitizers may take
  // its time: waited for without a deadline of ours (the test's own timeout is the safety net).
  const ExitStatus status = w->reap();
  ASSERT_EQ(status, (ExitStatus{false, 0}));
  pid_t grandchild = 0;
  std::ifstream(pid_file) >> grandchild;
  std::filesystem::remove_all(dir_template);
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(eventually([&] { return process_gone(grandchild); }));
}

TEST(LineReading, EndingsLimitsAndTheStopDescriptor) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  UniqueFd r(fds[0]), w(fds[1]);
  std::string input = "a\r\nb\n\n" + std::string(40, 'x') + "\nlast";
  ASSERT_EQ(write(w.get(), input.data(), input.size()), static_cast<ssize_t>(input.size()));
  w.reset();
  LineReader reader(r.get(), -1, 16);
  EXPECT_EQ(reader.next().text, "a");
  EXPECT_EQ(reader.next().text, "b");
  auto empty = reader.next();
  EXPECT_EQ(empty.kind, ReadLine::Kind::Line);
  EXPECT_EQ(empty.text, "");
  EXPECT_EQ(reader.next().kind, ReadLine::Kind::TooLong);
  auto last = reader.next();
  EXPECT_EQ(last.kind, ReadLine::Kind::Line);
  EXPECT_EQ(last.text, "last");
  EXPECT_EQ(reader.next().kind, ReadLine::Kind::End);

  // a pipe nobody closes: the stop descriptor ends the reading
  int p2[2], stop[2];
  ASSERT_EQ(pipe2(p2, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(stop, O_CLOEXEC), 0);
  UniqueFd r2(p2[0]), w2(p2[1]), stop_r(stop[0]), stop_w(stop[1]);
  LineReader blocked(r2.get(), stop_r.get(), 16);
  auto ended = std::async(std::launch::async, [&] { return blocked.next().kind; });
  ASSERT_EQ(write(stop_w.get(), "x", 1), 1);
  const bool stopped = ended.wait_for(20s) == std::future_status::ready;
  if (!stopped) w2.reset();  // the end of the stream releases the reader, so the test fails, not hangs
  ASSERT_TRUE(stopped) << "the stop descriptor did not end the reading";
  EXPECT_EQ(ended.get(), ReadLine::Kind::End);
}

TEST(LineReading, TheExitWatchEndsAfterWhatWasWrittenBeforeTheEnd) {
  int out[2], exited[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(exited, O_CLOEXEC), 0);
  UniqueFd r(out[0]), w(out[1]), exit_r(exited[0]), exit_w(exited[1]);
  const std::string before = "one\n" + std::string(LineReader::kBufferBytes + 5, 'y') + "\nlast";
  ASSERT_EQ(write(w.get(), before.data(), before.size()), static_cast<ssize_t>(before.size()));
  ASSERT_EQ(write(exit_w.get(), "x", 1), 1);  // the child ends; its write end stays open elsewhere
  LineReader reader(r.get(), -1, 1 << 20, exit_r.get());
  EXPECT_EQ(reader.next().text, "one");
  EXPECT_EQ(reader.next().text.size(), LineReader::kBufferBytes + 5);
  // Written after the end was seen: a grandchild's, never waited for.
  ASSERT_EQ(write(w.get(), "more\n", 5), 5);
  EXPECT_EQ(reader.next().text, "last");
  EXPECT_EQ(reader.next().kind, ReadLine::Kind::End);
}

}  // namespace
}  // namespace sorvin::childproc
