/*
 * Follows a failure from its description to its three outputs: log lines, the crash marker on disk
 * and the chained handler. The in-process tests swap in a canned stack and a recording logger,
 * then read the marker back from a temporary data directory. The routing tests also replace the
 * process-wide handlers, so that a failure travels from a thread body through the boundary to the
 * report. These replacements are global state, which is why TearDown must undo them before the
 * fixture's members die. Paths that end the process run in death tests: the child writes the
 * marker, the parent reads it.
 */
#include "crashlog/panic.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/file_io.hpp"
#include "common/threads.hpp"
#include "crashlog/crash_marker.hpp"
#include "crashlog/file_logger.hpp"
#include "support/temp_data_dir.hpp"

namespace sorvin {

// Out of line and outside any anonymous namespace, so the executable exports its name for the stack test.
[[gnu::noinline]] std::string capture_from_a_named_frame() {
  GlibcStackCapture capture;
  std::string text = capture.capture();
  asm volatile("" ::: "memory");  // keeps this frame from becoming a tail call
  return text;
}

namespace panic_test {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The masked form the tests expect keeps the prefix and drops the rest: sdt_[redacted].
constexpr std::string_view kToken = "sdt_Q2FmZVNlY3JldFRva2Vu";

class FixedStack final : public StackCapture {
 public:
  explicit FixedStack(std::string text) : text_(std::move(text)) {}
  std::string capture() override { return text_; }

 private:
  std::string text_;
};

// Installs a stack capture and a file logger (its standard-error side recorded) for one test.
class PanicTest : public test::DataDirTest {
 protected:
  // The installed capture is a raw pointer into stack_, so the fixture must outlive the
  // installation. Call it once a test: a second call would free the capture still installed and
  // lose the original one.
  void use_stack(std::string text) {
    stack_ = std::make_unique<FixedStack>(std::move(text));
    previous_stack_ = replace_stack_capture(stack_.get());
  }
  // The sink captures this, so the logger must be taken out again before lines_ is destroyed;
  // TearDown does that.
  void use_logger(log::Level level) {
    previous_logger_ = log::replace_for_tests(
        std::make_unique<FileLogger>(level, std::nullopt, temp_.path() / "logs",
                                     [this](std::string_view line) { lines_.emplace_back(line); }));
    // A flag of its own, because a null previous_logger_ cannot tell "nothing replaced" from "the
    // replaced logger was null".
    logger_replaced_ = true;
  }
  void TearDown() override {
    if (stack_) replace_stack_capture(previous_stack_);
    if (logger_replaced_) log::replace_for_tests(std::move(previous_logger_));
  }

  // The recorded log lines without their time stamp: "LEVEL target: message".
  std::vector<std::string> log_lines() const {
    std::vector<std::string> out;
    for (std::string line : lines_) {
      if (line.ends_with('\n')) line.pop_back();
      // The first "] " ends the time stamp. Searching from the end would cut too late: a masked
      // message such as "refused sdt_[redacted] (src" holds the same two characters. A line
      // without them is kept whole.
      const std::size_t close = line.find("] ");
      out.push_back(close == std::string::npos ? line : line.substr(close + 2));
    }
    return out;
  }

  std::unique_ptr<FixedStack> stack_;
  StackCapture* previous_stack_ = nullptr;
  std::unique_ptr<log::Logger> previous_logger_;
  bool logger_replaced_ = false;
  std::vector<std::string> lines_;
};

// The index is right-aligned to two places, so frame 0 gives " 0: frame_0" and frame 19 gives "19:
// frame_19"; the expectations below rely on that leading space.
std::string numbered_lines(int n, std::string_view line_end = "\n") {
  std::string text;
  for (int i = 0; i < n; ++i) text += fmt::format("{:>2}: frame_{}{}", i, i, line_end);
  return text;
}

PanicInfo failure_with(std::optional<std::string> payload) {
  return PanicInfo{std::move(payload), "src/worker/loop.cpp", 42, 7};
}

TEST(PanicMessage, PayloadAndLocation) {
  EXPECT_EQ(panic_message(failure_with("boom")), "boom (src/worker/loop.cpp:42:7)");
  EXPECT_EQ(panic_message(failure_with(std::nullopt)),
            "panic with a non-string payload (src/worker/loop.cpp:42:7)");
}

// Of the 57 frames given, the first 20 reach both the log and the marker, and the rest are
// dropped. With the PANIC line in front, that makes 21 log lines.
TEST_F(PanicTest, LogsTwentyStackLinesWritesTheMarkerThenCallsThePreviousHandler) {
  use_stack(numbered_lines(57));
  use_logger(log::Level::Info);
  std::vector<std::string> calls;
  panic_hook(failure_with("boom"), [&](const PanicInfo& f) {
    // The marker is already on disk when the previous handler runs.
    calls.push_back(panic_message(f) + (read_crash_marker() ? " +marker" : " -marker"));
  });
  EXPECT_THAT(calls, ElementsAre("boom (src/worker/loop.cpp:42:7) +marker"));

  const std::vector<std::string> lines = log_lines();
  ASSERT_EQ(lines.size(), 21u);
  EXPECT_EQ(lines[0], "ERROR sorvin_worker_lib::crashlog: PANIC: boom (src/worker/loop.cpp:42:7)");
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(lines[static_cast<std::size_t>(i) + 1],
              fmt::format("ERROR sorvin_worker_lib::crashlog:   {:>2}: frame_{}", i, i));
  }

  const auto marker = read_crash_marker();
  ASSERT_TRUE(marker);
  EXPECT_EQ(marker->kind, "panic");
  EXPECT_EQ(marker->message, "boom (src/worker/loop.cpp:42:7)");
  ASSERT_EQ(marker->backtrace.size(), 20u);
  EXPECT_EQ(marker->backtrace.front(), " 0: frame_0");
  EXPECT_EQ(marker->backtrace.back(), "19: frame_19");
  EXPECT_TRUE(marker->sidecar_stderr_tail.empty());
}

// The frames end in CR LF here; the exact match on the marker's "1: run" shows that the carriage
// return is stripped too. The empty handler passed to panic_hook shows that a chain may end there.
TEST_F(PanicTest, SecretsAreMaskedInTheLogAndTheMarker) {
  use_stack(fmt::format("0: handler token={}\r\n1: run\r\n", kToken));
  use_logger(log::Level::Info);
  panic_hook(failure_with(fmt::format("refused {}", kToken)), {});

  // Checks the raw recorded lines, so that a token in the part log_lines() cuts off would be
  // caught as well.
  for (const std::string& line : lines_) EXPECT_THAT(line, ::testing::Not(HasSubstr(kToken)));
  EXPECT_THAT(log_lines(),
              ElementsAre(HasSubstr("PANIC: refused sdt_[redacted] (src/worker/loop.cpp:42:7)"),
                          HasSubstr(":   0: handler token=sdt_[redacted]"), HasSubstr(":   1: run")));
  const auto marker = read_crash_marker();
  ASSERT_TRUE(marker);
  EXPECT_EQ(marker->message, "refused sdt_[redacted] (src/worker/loop.cpp:42:7)");
  EXPECT_THAT(marker->backtrace, ElementsAre("0: handler token=sdt_[redacted]", "1: run"));
}

// The log level governs the log lines alone: the marker and the previous handler do not depend on
// it.
TEST_F(PanicTest, WithLoggingOffTheMarkerIsStillWritten) {
  use_stack(numbered_lines(3));
  use_logger(log::Level::Off);
  int previous_calls = 0;
  panic_hook(failure_with(std::nullopt), [&](const PanicInfo&) { ++previous_calls; });
  EXPECT_TRUE(lines_.empty());
  EXPECT_EQ(previous_calls, 1);
  const auto marker = read_crash_marker();
  ASSERT_TRUE(marker);
  EXPECT_EQ(marker->message, "panic with a non-string payload (src/worker/loop.cpp:42:7)");
  EXPECT_EQ(marker->backtrace.size(), 3u);
}

TEST_F(PanicTest, AnEmptyStackGivesAnEmptyBacktrace) {
  use_stack("");
  use_logger(log::Level::Info);
  panic_hook(failure_with("boom"), {});
  // Just the PANIC line: an empty stack text must not turn into one blank frame.
  EXPECT_EQ(lines_.size(), 1u);
  const auto marker = read_crash_marker();
  ASSERT_TRUE(marker);
  EXPECT_TRUE(marker->backtrace.empty());
}

// Routes the process-wide chain and the failure boundary to a recording hook for one test.
class PanicRoutingTest : public PanicTest {
 protected:
  void SetUp() override {
    use_stack("0: frame\n");
    use_logger(log::Level::Info);
    // The installed handler runs the real panic_hook and puts the recorder in the place of the
    // previous handler, so reported_ fills only after the log and the marker are done.
    previous_handler_ = set_panic_handler([this](const PanicInfo& f) {
      panic_hook(f, [this](const PanicInfo& g) { reported_.push_back(panic_message(g)); });
    });
    // Sends what a boundary catches to on_thread_failure, which leads to the handler installed
    // above.
    set_failure_handler(&on_thread_failure);
  }
  // Both handlers go first: the panic handler captures this and uses the canned stack and logger,
  // which the base TearDown then takes out.
  void TearDown() override {
    set_failure_handler(nullptr);
    set_panic_handler(std::move(previous_handler_));
    PanicTest::TearDown();
  }

  PanicHandler previous_handler_;
  std::vector<std::string> reported_;
};

// The panic unwinds out of the body, the boundary stops it, and the thread ends normally, so
// join() returns. One report shows that the boundary does not report again what panic() has
// already reported.
TEST_F(PanicRoutingTest, PanicEndsOnlyTheThreadBodyAndIsRecordedOnce) {
  bool after_panic = false;
  std::thread worker([&] {
    run_in_failure_boundary("pull-loop", [&] {
      panic(fmt::format("bad state {}", kToken));
      after_panic = true;
    });
  });
  worker.join();
  EXPECT_FALSE(after_panic);
  // Read without a lock: join() orders the worker's write before this.
  ASSERT_EQ(reported_.size(), 1u);
  // The chained handler gets the failure unmasked; masking applies to the log and the marker.
  EXPECT_THAT(reported_[0], HasSubstr(fmt::format("bad state {} (", kToken)));  // the raw failure
  EXPECT_THAT(reported_[0], HasSubstr("panic_test.cpp:"));
  const auto marker = read_crash_marker();
  ASSERT_TRUE(marker);
  EXPECT_THAT(marker->message, HasSubstr("bad state sdt_[redacted] ("));
  EXPECT_THAT(marker->message, HasSubstr("panic_test.cpp:"));
}

// Code under a boundary may catch std::exception broadly. The unwind must pass such a handler, or
// the body would carry on after a panic.
TEST_F(PanicRoutingTest, PanicUnwindIsNotAStdException) {
  bool swallowed = false;
  run_in_failure_boundary("t", [&] {
    try {
      panic("boom");
    } catch (const std::exception&) {
      swallowed = true;
    }
  });
  EXPECT_FALSE(swallowed);
  EXPECT_EQ(reported_.size(), 1u);
}

// A standard exception is reported with the thread's name and its what() text; a thrown int has no
// text and gets the fixed wording. Neither carries the place it was thrown from, hence
// <unknown>:0:0.
TEST_F(PanicRoutingTest, AnExceptionEscapingAThreadBodyIsRecorded) {
  run_in_failure_boundary("keychain-read", [] { throw std::runtime_error("lost the bus"); });
  run_in_failure_boundary("keychain-read", [] { throw 7; });
  EXPECT_THAT(reported_,
              ElementsAre("uncaught exception in thread 'keychain-read': lost the bus (<unknown>:0:0)",
                          "panic with a non-string payload (<unknown>:0:0)"));
  const auto marker = read_crash_marker();
  ASSERT_TRUE(marker);
  // The later failure replaces the marker of the earlier one.
  EXPECT_EQ(marker->message, "panic with a non-string payload (<unknown>:0:0)");
}

TEST(GlibcStackCapture, NamesTheCallersDemangled) {
  const std::string text = capture_from_a_named_frame();
  // Frame 0 is the function that called capture(), so the capture's own frames are left out.
  EXPECT_THAT(text, HasSubstr(" 0: sorvin::capture_from_a_named_frame")) << text;
  EXPECT_TRUE(text.ends_with('\n'));
}

// The process-ending paths run in a forked child that installs the real handlers; the parent reads the
// marker the child left behind.
class PanicDeathTest : public test::DataDirTest {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "fast");  // the child must share this test's data directory
    // The link test needs the folder to exist already: create_symlink makes no parent folders.
    fs::create_directories(temp_.data_dir());
  }
};

TEST_F(PanicDeathTest, UncaughtExceptionIsRecordedThenAborts) {
  // Thrown on a thread of its own because the death test macro would catch an exception leaving
  // its statement, and std::terminate would not run. The pattern is a regular expression, so the
  // brackets of the mask are escaped.
  EXPECT_DEATH(
      {
        install_panic_hook();
        std::thread([] { throw std::runtime_error(fmt::format("escaped {}", kToken)); }).join();
      },
      "fatal failure: uncaught exception: escaped sdt_\\[redacted\\]");
  const auto marker = read_crash_marker();
  ASSERT_TRUE(marker);
  EXPECT_EQ(marker->kind, "panic");
  EXPECT_EQ(marker->message, "uncaught exception: escaped sdt_[redacted] (<unknown>:0:0)");
  EXPECT_FALSE(marker->backtrace.empty());
}

TEST_F(PanicDeathTest, PanicOutsideABoundaryEndsTheProcessWithItsOwnMarker) {
  // An exception leaving a noexcept function ends in std::terminate, so the terminate handler runs
  // after panic() has already reported. It must leave the first marker in place.
  EXPECT_DEATH(
      {
        install_panic_hook();
        // Nothing catches it here, as in main before any boundary.
        []() noexcept { panic("fatal start-up failure"); }();
      },
      "fatal failure: fatal start-up failure \\(");
  const auto marker = read_crash_marker();
  ASSERT_TRUE(marker);
  EXPECT_THAT(marker->message, HasSubstr("fatal start-up failure (")) << "replaced by a second report";
}

TEST_F(PanicDeathTest, FatalSignalLeavesAMinimalMarker) {
  EXPECT_DEATH(
      {
        install_panic_hook();
        std::raise(SIGSEGV);
      },
      "fatal signal SIGSEGV");
  const auto marker = read_crash_marker();
  ASSERT_TRUE(marker);
  EXPECT_EQ(marker->kind, "panic");
  EXPECT_EQ(marker->message, "fatal signal 11 (SIGSEGV)");
  EXPECT_EQ(marker->app_version, "0.1.39");
  EXPECT_EQ(marker->os, "windows");
  EXPECT_LE(marker->backtrace.size(), 20u);
  EXPECT_FALSE(marker->backtrace.empty());
  EXPECT_TRUE(marker->when.ends_with("+00:00")) << marker->when;
  // The fraction of a second may have 0, 3, 6 or 9 digits. Date and time take 19 characters and
  // the offset 6, which gives 25; a point and the digits add 4, 7 or 10, giving 29, 32 or 35.
  EXPECT_EQ(marker->when.size() == 25 || marker->when.size() == 29 || marker->when.size() == 32 ||
                marker->when.size() == 35,
            true)
      << marker->when;
}

// A link left at the name the signal path writes its marker through leads to a file of the person's: the
// marker is still written, and that file is untouched.
TEST_F(PanicDeathTest, AFatalSignalNeverWritesThroughALinkAtItsTemporaryName) {
  const fs::path precious = temp_.path() / "precious.txt";
  std::ofstream(precious) << "the person's own";
  // The link is made inside the statement because its name holds the process id, and the process
  // that gets the signal is the child.
  EXPECT_DEATH(
      {
        fs::create_symlink(precious,
                           crash_marker_path().string() + "." + std::to_string(::getpid()) + ".signal.tmp");
        install_panic_hook();
        std::raise(SIGSEGV);
      },
      "fatal signal SIGSEGV");
  EXPECT_EQ(read_file(precious).value_or(""), "the person's own");
  const auto marker = read_crash_marker();
  ASSERT_TRUE(marker);
  EXPECT_EQ(marker->message, "fatal signal 11 (SIGSEGV)");
}

}  // namespace
}  // namespace panic_test
}  // namespace sorvin
