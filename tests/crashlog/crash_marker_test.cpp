#include "crashlog/crash_marker.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/file_io.hpp"
#include "crashlog/file_logger.hpp"
#include "support/temp_data_dir.hpp"

namespace sorvin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kToken = "sdt_Q2FmZVNlY3JldFRva2Vu";
constexpr std::string_view kJwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ4In0.c2lnbmF0dXJl";

void put_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string file_bytes(const fs::path& path) {
  auto text = read_file(path);
  return text ? *text : std::string("<unreadable>");
}

// The file's bytes with the "when" value swapped for a fixed text, after checking its form.
std::string bytes_with_fixed_when(const fs::path& path) {
  std::string text = file_bytes(path);
  static const std::regex when(
      R"re("when": "(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)")re");
  std::smatch m;
  EXPECT_TRUE(std::regex_search(text, m, when)) << text;
  return std::regex_replace(text, when, R"("when": "WHEN")", std::regex_constants::format_first_only);
}

class CrashMarkerTest : public test::DataDirTest {};

TEST_F(CrashMarkerTest, SidecarMarkerIsWrittenPrettyAndRedacted) {
  write_crash_marker(kCrashKindSidecar, fmt::format("sidecar slot 2 died, token {}", kToken), {},
                     {"Traceback (most recent call last):", fmt::format("auth={} jwt {}", kToken, kJwt)});
  EXPECT_EQ(bytes_with_fixed_when(crash_marker_path()),
            "{\n"
            "  \"when\": \"WHEN\",\n"
            "  \"app_version\": \"0.1.39\",\n"
            "  \"os\": \"windows\",\n"
            "  \"kind\": \"sidecar\",\n"
            "  \"message\": \"sidecar slot 2 died, token sdt_[redacted]\",\n"
            "  \"backtrace\": [],\n"
            "  \"sidecar_stderr_tail\": [\n"
            "    \"Traceback (most recent call last):\",\n"
            "    \"auth=sdt_[redacted] jwt [redacted-jwt]\"\n"
            "  ]\n"
            "}");
}

TEST_F(CrashMarkerTest, PanicMarkerKeepsBacktraceLinesAsGiven) {
  write_crash_marker(kCrashKindPanic, "boom (src/x.cpp:1:2)", {"0: a", "1: b"}, {});
  EXPECT_EQ(bytes_with_fixed_when(crash_marker_path()),
            "{\n"
            "  \"when\": \"WHEN\",\n"
            "  \"app_version\": \"0.1.39\",\n"
            "  \"os\": \"windows\",\n"
            "  \"kind\": \"panic\",\n"
            "  \"message\": \"boom (src/x.cpp:1:2)\",\n"
            "  \"backtrace\": [\n"
            "    \"0: a\",\n"
            "    \"1: b\"\n"
            "  ],\n"
            "  \"sidecar_stderr_tail\": []\n"
            "}");
  const auto marker = read_crash_marker();
  ASSERT_TRUE(marker);
  EXPECT_EQ(marker->kind, "panic");
  EXPECT_EQ(marker->backtrace, (std::vector<std::string>{"0: a", "1: b"}));
  EXPECT_TRUE(marker->sidecar_stderr_tail.empty());
}

TEST_F(CrashMarkerTest, WhenUsesFewestExactFractionDigits) {
  const SysTime base = *parse_rfc3339("2026-06-01T12:00:00Z");
  EXPECT_EQ(build_crash_marker(base, "panic", "m", {}, {}).when, "2026-06-01T12:00:00+00:00");
  EXPECT_EQ(build_crash_marker(base + 500ms, "panic", "m", {}, {}).when, "2026-06-01T12:00:00.500+00:00");
  EXPECT_EQ(build_crash_marker(base + 1500us, "panic", "m", {}, {}).when, "2026-06-01T12:00:00.001500+00:00");
  EXPECT_EQ(build_crash_marker(base + 7ns, "panic", "m", {}, {}).when, "2026-06-01T12:00:00.000000007+00:00");
}

TEST_F(CrashMarkerTest, ALaterMarkerReplacesTheEarlierOne) {
  write_crash_marker(kCrashKindPanic, "first", {}, {});
  write_crash_marker(kCrashKindSidecar, "second", {}, {"x"});
  const auto marker = read_crash_marker();
  ASSERT_TRUE(marker);
  EXPECT_EQ(marker->message, "second");
}

TEST_F(CrashMarkerTest, CrashesAtTheSameMomentLeaveOneWholeMarker) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 15; ++i) {
        write_crash_marker(kCrashKindSidecar, fmt::format("thread {} crash {}", t, i), {},
                           std::vector<std::string>(40, std::string(200, static_cast<char>('a' + t))));
      }
    });
  }
  for (std::thread& t : threads) t.join();
  const auto marker = read_crash_marker();
  ASSERT_TRUE(marker);
  EXPECT_EQ(marker->message.substr(0, 7), "thread ");
  EXPECT_EQ(marker->sidecar_stderr_tail.size(), 40u);
}

TEST_F(CrashMarkerTest, ReadingAcceptsOtherOrderMissingListsAndExtraMembers) {
  put_file(
      crash_marker_path(),
      R"({"message":"m","kind":"sidecar","os":"windows","app_version":"0.1.0","when":"w","extra":{"a":[1]}})"
      "\n\t ");
  const auto marker = read_crash_marker();
  ASSERT_TRUE(marker);
  EXPECT_EQ(*marker, (CrashMarker{"w", "0.1.0", "windows", "sidecar", "m", {}, {}}));
}

TEST_F(CrashMarkerTest, UnreadableMarkersReadAsNone) {
  const std::string base = R"("when":"w","app_version":"v","os":"windows","kind":"panic")";
  const std::vector<std::string> bad = {
      "",
      "  ",
      "{",
      "{" + base + R"(,"message":"m")",
      "[]",
      "null",
      "{" + base + "}",                                       // no message
      "{" + base + R"(,"message":null})",                     // null message
      "{" + base + R"(,"message":5})",                        // wrong kind
      "{" + base + R"(,"message":"m","message":"n"})",        // given twice
      "{" + base + R"(,"message":"m"} x)",                    // trailing text
      "{" + base + R"(,"message":"m"}{})",                    // a second document
      "{" + base + R"(,"message":"m","backtrace":null})",     // null list
      "{" + base + R"(,"message":"m","backtrace":"a"})",      // not a list
      "{" + base + R"(,"message":"m","backtrace":["a",1]})",  // a non-text line
      "{" + base + R"(,"message":"m","sidecar_stderr_tail":[[]]})",
      "{" + base +
          R"(,"message":"caf)"
          "\xc3"
          R"("})",                                     // invalid UTF-8
      "{" + base + R"(,"message":"m","x":1e999999})",  // huge number in an unknown member
      "{" + base + R"(,"message":123456789012345678901234567890123})",
      R"({"when":1,"app_version":"v","os":"windows","kind":"panic","message":"m"})",
  };
  for (const std::string& text : bad) {
    put_file(crash_marker_path(), text);
    EXPECT_FALSE(read_crash_marker()) << text;
  }
  fs::remove(crash_marker_path());
  EXPECT_FALSE(read_crash_marker());
  fs::create_directories(crash_marker_path());  // a folder in its place
  EXPECT_FALSE(read_crash_marker());
}

TEST_F(CrashMarkerTest, ClearingDeletesAndIgnoresAMissingFile) {
  clear_crash_marker();  // nothing there: no effect, no report
  write_crash_marker(kCrashKindPanic, "m", {}, {});
  ASSERT_TRUE(fs::exists(crash_marker_path()));
  clear_crash_marker();
  EXPECT_FALSE(fs::exists(crash_marker_path()));
  clear_crash_marker();
}

TEST_F(CrashMarkerTest, ClearingTheSentMarkerSparesANewerOne) {
  write_crash_marker(kCrashKindPanic, "sent", {}, {});
  const auto sent = read_crash_marker();
  ASSERT_TRUE(sent);

  // A newer crash was recorded while the report was in flight: it stays, byte for byte.
  write_crash_marker(kCrashKindSidecar, "newer", {}, {"line"});
  const std::string newer = file_bytes(crash_marker_path());
  EXPECT_FALSE(clear_crash_marker(*sent));
  EXPECT_EQ(file_bytes(crash_marker_path()), newer);

  const auto current = read_crash_marker();
  ASSERT_TRUE(current);
  EXPECT_TRUE(clear_crash_marker(*current));
  EXPECT_FALSE(fs::exists(crash_marker_path()));
  EXPECT_FALSE(clear_crash_marker(*current));  // nothing left to clear

  // Nothing but the marker itself is left behind.
  EXPECT_TRUE(fs::is_empty(crash_marker_path().parent_path()));
}

TEST_F(CrashMarkerTest, FailedWriteReportsOnStandardErrorAndKeepsThePreviousMarker) {
  write_crash_marker(kCrashKindPanic, "first", {}, {});
  const std::string before = file_bytes(crash_marker_path());
  fs::path tmp = crash_marker_path();
  tmp += fmt::format(".{}.tmp", static_cast<long>(::getpid()));
  fs::create_directories(tmp);

  ::testing::internal::CaptureStderr();
  write_crash_marker(kCrashKindPanic, "second", {}, {});
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("crashlog: could not write last-crash.json: "), std::string::npos) << err;
  EXPECT_EQ(file_bytes(crash_marker_path()), before);
}

TEST_F(CrashMarkerTest, DataDirectoryUnderARegularFileIsReportedNotThrown) {
  const fs::path data_home = temp_.path() / "data";
  fs::remove_all(data_home);
  put_file(data_home, "not a folder");
  ::testing::internal::CaptureStderr();
  write_crash_marker(kCrashKindPanic, "m", {}, {});
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("crashlog: could not write last-crash.json: "), std::string::npos) << err;
  EXPECT_FALSE(read_crash_marker());
}

TEST_F(CrashMarkerTest, ReportCopiesTheMarkerAndTakesTheLogTailWhenBuilt) {
  const CrashMarker marker{"2026-06-01T12:00:00+00:00", "0.1.39", "windows", "sidecar", "m", {"b1"}, {"e1"}};
  put_file(log_file_path(), "old line\n");
  CrashReportBody report = crash_report_from_marker(marker);
  EXPECT_EQ(report.log_tail, (std::vector<std::string>{"old line"}));

  // What the log holds at the moment of building is what is sent, masked again.
  put_file(log_file_path(), fmt::format("line one\r\nline two {}\n", kToken));
  report = crash_report_from_marker(marker);
  EXPECT_EQ(report, (CrashReportBody{"0.1.39",
                                     "windows",
                                     "sidecar",
                                     "m",
                                     {"b1"},
                                     {"line one", "line two sdt_[redacted]"},
                                     std::nullopt}));

  fs::remove(log_file_path());
  EXPECT_TRUE(crash_report_from_marker(marker).log_tail.empty());
}

}  // namespace
}  // namespace sorvin
