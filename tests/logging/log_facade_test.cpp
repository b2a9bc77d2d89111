/*
 * Tests the logging facade by swapping the logger that the whole process shares and watching which
 * records reach it. LogCapture and replace_for_tests() put a logger in place, log::info() and its
 * siblings send records through it, and counters or captured text show what arrived. Because that
 * logger is global, a test that replaces it keeps the former one in `before` and hands it back at
 * the end. Level filtering, formatting, redaction and replacement under load are each checked this
 * way.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "common/report.hpp"
#include "logging/log.hpp"
#include "support/log_capture.hpp"

namespace sorvin {
namespace {

using log::Level;
using test::LogCapture;

// Counts into a variable owned by the test, because the facade takes ownership of the logger and
// the test has no other way to look inside it.
class CountingLogger final : public log::Logger {
 public:
  explicit CountingLogger(std::atomic<int>& n) : n_(n) {}
  bool enabled(Level, std::string_view) const override { return true; }
  void write(Level, std::string_view, std::string_view) override { ++n_; }
  void flush() override {}

 private:
  std::atomic<int>& n_;
};

TEST(LogFacade, CaptureSeesRecordsAndRestoresThePreviousLogger) {
  std::atomic<int> outer_count{0};
  auto before = log::replace_for_tests(std::make_unique<CountingLogger>(outer_count));
  {
    LogCapture logs;
    log::info("sorvin_worker_lib::worker", "hello {}", 42);
    log::debug("sorvin_worker_lib::api", "detail");
    EXPECT_TRUE(logs.contains("INFO sorvin_worker_lib::worker: hello 42"));
    EXPECT_EQ(logs.count("detail"), 1);
    EXPECT_EQ(logs.records_at(Level::Debug, "sorvin_worker_lib::api").size(), 1u);
    // The capture takes the outer logger's place rather than passing records on, so the outer
    // count stays at zero until the scope ends.
    EXPECT_EQ(outer_count.load(), 0);
  }
  log::warn("t", "back");
  EXPECT_EQ(outer_count.load(), 1);
  log::replace_for_tests(std::move(before));
}

TEST(LogFacade, NeverContainsFindsASecretAnywhere) {
  LogCapture logs;
  log::info("t", "nothing to see");
  EXPECT_TRUE(logs.never_contains("hunter2"));
  // The secret sits inside a longer text, so a search for whole messages would miss it.
  log::trace("t", "password=hunter2;");
  EXPECT_FALSE(logs.never_contains("hunter2"));
  EXPECT_FALSE(logs.never_contains(""));  // an empty secret would prove nothing
}

TEST(LogFacade, SecondInstallIsRefused) {
  // Clears the slot first: install() accepts a logger only while none is set, unlike
  // replace_for_tests(), which swaps in any case.
  auto before = log::replace_for_tests(nullptr);
  std::atomic<int> first{0}, second{0};
  EXPECT_TRUE(log::install(std::make_unique<CountingLogger>(first)));
  EXPECT_FALSE(log::install(std::make_unique<CountingLogger>(second)));
  log::error("t", "x");
  EXPECT_EQ(first.load(), 1);
  EXPECT_EQ(second.load(), 0);
  log::replace_for_tests(std::move(before));
}

// A logger that says how detailed it ever gets is not asked about more detailed calls, and their messages
// are never formatted; a replacement's level takes effect at once.
class LevelledLogger final : public log::Logger {
 public:
  LevelledLogger(Level max, std::atomic<int>& asked, std::atomic<int>& written)
      : max_(max), asked_(asked), written_(written) {}
  bool enabled(Level level, std::string_view) const override {
    ++asked_;
    // Levels grow with detail, so with a maximum of Info a Debug record compares greater and is
    // refused.
    return level <= max_;
  }
  Level max_level() const override { return max_; }
  void write(Level, std::string_view, std::string_view) override { ++written_; }
  void flush() override {}

 private:
  Level max_;
  std::atomic<int>& asked_;
  std::atomic<int>& written_;
};

// Holds a pointer so that formatting a const argument can still raise the counter.
struct CountsFormatting {
  std::atomic<int>* n;
};

}  // namespace
}  // namespace sorvin

template <>
struct fmt::formatter<sorvin::CountsFormatting> : fmt::formatter<int> {
  // Runs only when a message is really built, which makes the counter a measure of formatting
  // work.
  auto format(const sorvin::CountsFormatting& c, format_context& ctx) const {
    return fmt::formatter<int>::format(++*c.n, ctx);
  }
};

namespace sorvin {
namespace {

TEST(LogFacade, CallsAboveTheLoggersLevelNeverReachIt) {
  std::atomic<int> asked{0}, written{0}, formatted{0};
  auto before = log::replace_for_tests(std::make_unique<LevelledLogger>(Level::Info, asked, written));
  log::debug("t", "{}", CountsFormatting{&formatted});
  log::trace("t", "{}", CountsFormatting{&formatted});
  // Answered from the stored maximum level; `asked` staying at zero shows that the logger itself
  // was not consulted.
  EXPECT_FALSE(log::enabled(Level::Debug, "t"));
  EXPECT_EQ(asked.load(), 0);
  EXPECT_EQ(formatted.load(), 0);
  log::info("t", "{}", CountsFormatting{&formatted});
  EXPECT_EQ(asked.load(), 1);
  EXPECT_EQ(written.load(), 1);
  EXPECT_EQ(formatted.load(), 1);

  // The new logger shares the counters, so the one record written before and this trace make two.
  log::replace_for_tests(std::make_unique<LevelledLogger>(Level::Trace, asked, written));
  log::trace("t", "{}", CountsFormatting{&formatted});
  EXPECT_EQ(written.load(), 2);
  // With none installed, warnings and errors still pass (to standard error) and nothing finer does.
  log::replace_for_tests(nullptr);
  EXPECT_TRUE(log::enabled(Level::Warn, "t"));
  EXPECT_FALSE(log::enabled(Level::Info, "t"));
  log::replace_for_tests(std::move(before));
}

// A logger is replaced while other threads are inside it: the old one must not be freed under them.
TEST(LogFacade, ReplacingWhileOtherThreadsLogIsSafe) {
  std::atomic<bool> stop{false};
  // Declared after `stop`, so the threads are joined before the flag they read is destroyed.
  std::vector<std::jthread> writers;
  for (int t = 0; t < 2; ++t) {
    writers.emplace_back([&stop] {
      while (!stop.load()) log::info("sorvin_worker_lib::worker", "line {}", 1);
    });
  }
  // Each turn installs a capture and puts the former logger back, giving two swaps while the
  // writers keep logging.
  for (int i = 0; i < 1000; ++i) {
    LogCapture logs;
    std::this_thread::yield();
  }
  // Must be set before the scope ends: the writers watch this flag and not the jthread's own stop
  // token, so the joins would otherwise wait forever.
  stop = true;
}

// The common toolkit reports through the sink the logger installs, at the level it reported.
TEST(LogFacade, CommonToolkitReportsBecomeRecordsOfTheirLevel) {
  LogCapture logs;
  report(ReportLevel::warn, "sorvin_worker_lib::common", "moved aside");
  report(ReportLevel::error, "sorvin_worker_lib::common", "no thread");
  EXPECT_EQ(logs.records_at(Level::Warn, "sorvin_worker_lib::common").size(), 1u);
  EXPECT_EQ(logs.records_at(Level::Error, "sorvin_worker_lib::common").size(), 1u);
  EXPECT_TRUE(logs.contains("WARN sorvin_worker_lib::common: moved aside"));
}

TEST(LogFacade, EarlyRecordsGoToStandardErrorRedacted) {
  // With no logger installed, the facade itself writes to standard error and has to do the
  // redaction there.
  auto before = log::replace_for_tests(nullptr);
  ::testing::internal::CaptureStderr();
  log::warn("sorvin_worker_lib::worker", "token {}", "sdt_early123");
  log::info("sorvin_worker_lib::worker", "not shown");
  const std::string err = ::testing::internal::GetCapturedStderr();
  log::replace_for_tests(std::move(before));
  // The token's prefix is kept so that a reader can tell what was removed. This form pads the
  // level to five characters, hence the two spaces after WARN.
  EXPECT_NE(err.find("WARN  sorvin_worker_lib::worker: token sdt_[redacted]\n"), std::string::npos) << err;
  EXPECT_EQ(err.find("early123"), std::string::npos);
  EXPECT_EQ(err.find("not shown"), std::string::npos);
}

}  // namespace
}  // namespace sorvin
