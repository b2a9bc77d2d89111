#include "crashlog/file_logger.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/scoped_env.hpp"
#include "support/temp_data_dir.hpp"

namespace sorvin {
namespace {

namespace fs = std::filesystem;
using log::Level;
using test::ScopedEnv;

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_bytes(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(LogLevel, ParsesTheVariable) {
  struct Case {
    std::optional<std::string_view> value;
    Level expected;
  };
  for (const auto& c : std::initializer_list<Case>{{std::nullopt, Level::Info},
                                                   {"off", Level::Off},
                                                   {"error", Level::Error},
                                                   {"Warn", Level::Warn},
                                                   {"info", Level::Info},
                                                   {"DEBUG", Level::Debug},
                                                   {"tRaCe", Level::Trace},
                                                   {" debug", Level::Info},
                                                   {"debug ", Level::Info},
                                                   {"warning", Level::Info},
                                                   {"", Level::Info},
                                                   {"\xFF", Level::Info}}) {
    EXPECT_EQ(parse_log_level(c.value), c.expected) << (c.value ? std::string(*c.value) : "<unset>");
  }
}

TEST(LogLevel, ReadsSorvinLog) {
  {
    ScopedEnv env(kLogLevelVariable, "DEBUG");
    EXPECT_EQ(log_level_from_env(), Level::Debug);
  }
  ScopedEnv env(kLogLevelVariable, std::nullopt);
  EXPECT_EQ(log_level_from_env(), Level::Info);
}

TEST(FileLoggerFilter, LevelsAndTheCredentialStoreTarget) {
  const std::string keychain(kKeychainLogTarget);
  struct Case {
    Level max;
    std::string target;
    Level record;
    bool passes;
  };
  for (const auto& c : std::initializer_list<Case>{
           {Level::Warn, "sorvin_worker_lib::worker", Level::Info, false},
           {Level::Warn, "sorvin_worker_lib::worker", Level::Warn, true},
           {Level::Off, "sorvin_worker_lib::worker", Level::Error, false},
           {Level::Trace, "sorvin_worker_lib::worker", Level::Trace, true},
           {Level::Trace, keychain, Level::Warn, true},
           {Level::Trace, keychain, Level::Error, true},
           {Level::Trace, keychain, Level::Info, false},
           {Level::Trace, keychain, Level::Debug, false},
           {Level::Trace, keychain + "::helper", Level::Info, false},
           {Level::Trace, keychain + "::helper", Level::Warn, true},
           {Level::Trace, keychain + "_extra", Level::Debug, true},  // same letters, no "::": ordinary rule
           {Level::Trace, keychain + ":", Level::Info, true},
           {Level::Error, keychain, Level::Warn, false},
           {Level::Off, keychain, Level::Error, false},
       }) {
    FileLogger logger(c.max, std::nullopt, fs::path("/nonexistent"), [](std::string_view) {});
    EXPECT_EQ(logger.enabled(c.record, c.target), c.passes)
        << "max " << static_cast<int>(c.max) << " target " << c.target << " record "
        << static_cast<int>(c.record);
  }
}

TEST(LogLine, FormatIsFixed) {
  ScopedEnv tz("TZ", "UTC");
  ::tzset();
  using namespace std::chrono;
  const auto t = sys_days{year{2026} / 12 / 13} + hours{19} + minutes{31} + seconds{42} + milliseconds{123};
  EXPECT_EQ(format_log_line(t, Level::Info, "sorvin_worker_lib::worker", "hello"),
            "[2026-12-13T19:31:42.123] INFO  sorvin_worker_lib::worker: hello");
  // The level column is always five wide, so every target starts at the same column.
  for (Level level : {Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace}) {
    const std::string line = format_log_line(t, level, "tgt", "m");
    EXPECT_EQ(line.find("tgt"), 32u) << line;
    EXPECT_EQ(line.substr(26, 6),
              std::string(level_name(level)) + std::string(6 - level_name(level).size(), ' '));
  }
  {
    ScopedEnv other_zone("TZ", "XST-2");  // POSIX form: two hours east of UTC; no offset is written
    ::tzset();
    EXPECT_EQ(format_log_line(t, Level::Warn, "x", "y"), "[2026-12-13T21:31:42.123] WARN  x: y");
  }
  ::tzset();
}

class FileLoggerTest : public test::DataDirTest {
 protected:
  fs::path logs() const { return temp_.path() / "logs"; }
  fs::path file(int n = 0) const {
    return logs() / (n == 0 ? std::string("worker.log") : "worker.log." + std::to_string(n));
  }

  std::unique_ptr<FileLogger> make(Level level = Level::Trace) {
    auto opened = open_log_file(logs());
    EXPECT_TRUE(opened.has_value());
    return std::make_unique<FileLogger>(level,
                                        opened ? std::optional<LogFile>(std::move(*opened)) : std::nullopt,
                                        logs(), [this](std::string_view line) {
                                          std::lock_guard lock(mu_);
                                          err_.emplace_back(line);
                                        });
  }
  std::vector<std::string> err() {
    std::lock_guard lock(mu_);
    return err_;
  }

  std::mutex mu_;
  std::vector<std::string> err_;
};

TEST_F(FileLoggerTest, WritesOneRedactedLineToBothOutputs) {
  auto logger = make();
  const std::string token = "sdt_Secret123";
  const std::string jwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.sig_part";
  logger->write(Level::Info, "sorvin_worker_lib::worker", "paired with " + token + " and " + jwt);
  logger->write(Level::Debug, "sorvin_worker_lib::api", "two\nlines");

  const std::regex shape(R"(\[\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}\] INFO  sorvin_worker_lib::worker: )"
                         R"(paired with sdt_\[redacted\] and \[redacted-jwt\]\n)");
  const auto errs = err();
  ASSERT_EQ(errs.size(), 2u);
  EXPECT_TRUE(std::regex_match(errs[0], shape)) << errs[0];
  const std::string text = read_all(file());
  EXPECT_EQ(text, errs[0] + errs[1]);
  EXPECT_EQ(text.find(token.substr(4)), std::string::npos);
  EXPECT_EQ(text.find(jwt), std::string::npos);
  EXPECT_TRUE(errs[1].ends_with("DEBUG sorvin_worker_lib::api: two\nlines\n"));
  EXPECT_EQ(logger->written(), text.size());
}

TEST_F(FileLoggerTest, FilteredRecordsProduceNoOutput) {
  auto logger = make(Level::Warn);
  logger->write(Level::Info, "sorvin_worker_lib::worker", "dropped");
  logger->write(Level::Info, kKeychainLogTarget, "dropped");
  auto off = make(Level::Off);
  off->write(Level::Error, "sorvin_worker_lib::worker", "dropped");
  EXPECT_TRUE(err().empty());
  EXPECT_EQ(read_all(file()), "");
}

TEST_F(FileLoggerTest, InvalidUtf8IsWrittenWithReplacementCharacters) {
  auto logger = make();
  logger->write(Level::Warn, "t", "bad \xFF\xC3 end");
  const std::string text = read_all(file());
  EXPECT_TRUE(text.ends_with("t: bad \xEF\xBF\xBD\xEF\xBF\xBD end\n")) << text;
}

// Every line of these tests is exactly 88 bytes: 36 bytes of frame around a 52-byte message, target "t".
constexpr std::size_t kLineBytes = 88;
const std::string kMessage(52, 'm');

TEST_F(FileLoggerTest, RotatesOnceMoreThanFiveMebibytesAreWritten) {
  fs::create_directories(logs());
  write_bytes(file(), std::string(5'242'000, 'x'));
  write_bytes(file(1), "one");
  write_bytes(file(2), "two");
  write_bytes(file(3), "three");
  auto logger = make();
  ASSERT_EQ(logger->written(), 5'242'000u);

  // Ten lines bring the file to exactly 5,242,880 bytes: not more than the limit, so no rotation.
  for (int i = 0; i < 10; ++i) logger->write(Level::Info, "t", kMessage);
  ASSERT_EQ(err().front().size(), kLineBytes);
  EXPECT_EQ(logger->written(), 5'242'880u);
  EXPECT_EQ(fs::file_size(file()), 5'242'880u);
  EXPECT_EQ(read_all(file(1)), "one");

  // The crossing line still goes to the old file, which then becomes worker.log.1.
  logger->write(Level::Info, "t", "crossing" + kMessage.substr(8));
  EXPECT_EQ(logger->written(), 0u);
  EXPECT_EQ(fs::file_size(file(1)), 5'242'880u + kLineBytes);
  EXPECT_TRUE(read_all(file(1)).ends_with("t: crossing" + kMessage.substr(8) + "\n"));
  EXPECT_EQ(read_all(file(2)), "one");
  EXPECT_EQ(read_all(file(3)), "two");
  EXPECT_EQ(fs::file_size(file()), 0u);

  logger->write(Level::Info, "t", "next");
  EXPECT_EQ(split_lines(read_all(file())).size(), 1u);
  EXPECT_TRUE(read_all(file()).ends_with("t: next\n"));
  EXPECT_EQ(err().size(), 12u);
}

TEST_F(FileLoggerTest, RotatesWithNoOlderFiles) {
  fs::create_directories(logs());
  write_bytes(file(), std::string(5'242'870, 'x'));
  auto logger = make();
  logger->write(Level::Info, "t", kMessage);
  EXPECT_TRUE(fs::exists(file(1)));
  EXPECT_FALSE(fs::exists(file(2)));
  EXPECT_FALSE(fs::exists(file(3)));
  EXPECT_EQ(fs::file_size(file(1)), 5'242'870u + kLineBytes);
  EXPECT_TRUE(logger->file_open());
  EXPECT_EQ(fs::file_size(file()), 0u);
}

TEST_F(FileLoggerTest, RestartKeepsTheBudget) {
  {
    auto first = make();
    for (int i = 0; i < 100; ++i) first->write(Level::Info, "t", kMessage);
  }
  auto second = make();
  EXPECT_EQ(second->written(), 100 * kLineBytes);
  second->write(Level::Info, "t", kMessage);
  EXPECT_EQ(second->written(), 101 * kLineBytes);
  EXPECT_EQ(fs::file_size(file()), 101 * kLineBytes);
}

TEST_F(FileLoggerTest, FailedReopenEndsFileLogging) {
  fs::create_directories(logs());
  write_bytes(file(), std::string(5'242'870, 'x'));
  auto logger = make();
  // Put a plain file where the folder was: the rotation's reopen cannot create worker.log.
  fs::rename(logs(), temp_.path() / "moved");
  write_bytes(logs(), "not a folder");
  logger->write(Level::Info, "t", kMessage);
  EXPECT_FALSE(logger->file_open());
  logger->write(Level::Info, "t", "after");
  EXPECT_EQ(err().size(), 2u);  // standard error still gets every line
  EXPECT_EQ(read_all(logs()), "not a folder");
  logger->flush();
}

TEST_F(FileLoggerTest, LinesOfManyThreadsStayWhole) {
  auto logger = make();
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&logger] {
      for (int i = 0; i < 200; ++i) logger->write(Level::Info, "t", kMessage);
    });
  }
  threads.clear();
  const auto lines = split_lines(read_all(file()));
  ASSERT_EQ(lines.size(), 800u);
  for (const auto& line : lines) ASSERT_EQ(line.size(), kLineBytes - 1);
  EXPECT_EQ(logger->written(), 800 * kLineBytes);
}

TEST(OpenLogFile, FailsWhenTheFolderCannotBeMade) {
  test::TempDataDir temp;
  write_bytes(temp.path() / "plain", "x");
  auto opened = open_log_file(temp.path() / "plain" / "logs");
  ASSERT_FALSE(opened.has_value());
  EXPECT_FALSE(opened.error().message.empty());
}

TEST(OpenLogFile, UsesTheDataDirectory) {
  test::TempDataDir temp;
  EXPECT_EQ(log_file_path(), temp.data_dir() / "logs" / "worker.log");
  auto opened = open_log_file();
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->length, 0u);
  EXPECT_TRUE(fs::exists(temp.data_dir() / "logs" / "worker.log"));
}

class LogTailTest : public test::DataDirTest {
 protected:
  void SetUp() override { fs::create_directories(log_file_path().parent_path()); }
  static void write_numbered(int n) {
    std::string text;
    for (int i = 1; i <= n; ++i) text += "line " + std::to_string(i) + "\n";
    write_bytes(log_file_path(), text);
  }
};

TEST_F(LogTailTest, KeepsTheLastTwoHundredLines) {
  write_numbered(150);
  auto tail = log_tail();
  ASSERT_EQ(tail.size(), 150u);
  EXPECT_EQ(tail.front(), "line 1");
  EXPECT_EQ(tail.back(), "line 150");

  write_numbered(1000);
  tail = log_tail();
  ASSERT_EQ(tail.size(), 200u);
  EXPECT_EQ(tail.front(), "line 801");
  EXPECT_EQ(tail.back(), "line 1000");
}

TEST_F(LogTailTest, MissingFileGivesNothing) {
  EXPECT_TRUE(log_tail().empty());
}

TEST_F(LogTailTest, ReadsOnlyTheCurrentFile) {
  write_bytes(log_file_path().parent_path() / "worker.log.1", "older\n");
  write_bytes(log_file_path(), "current\n");
  EXPECT_THAT(log_tail(), ::testing::ElementsAre("current"));
}

TEST_F(LogTailTest, SplitsAtLineFeedsAndDropsTheirCarriageReturns) {
  write_bytes(log_file_path(), "a\r\nb\rc\r\n\r\nlast");
  EXPECT_THAT(log_tail(), ::testing::ElementsAre("a", "b\rc", "", "last"));
}

TEST_F(LogTailTest, RedactsAgainAndSurvivesInvalidUtf8) {
  write_bytes(log_file_path(), "token sdt_abc\nbad \xFF byte\nalready sdt_[redacted]\n");
  EXPECT_THAT(log_tail(), ::testing::ElementsAre("token sdt_[redacted]", "bad \xEF\xBF\xBD byte",
                                                 "already sdt_[redacted]"));
}

}  // namespace
}  // namespace sorvin
