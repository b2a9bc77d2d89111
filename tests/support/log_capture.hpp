// Captures every log record while it lives (all levels, unredacted, so a test sees exactly what the code
// handed to the log) and restores the previous logger on destruction.
//
//   LogCapture logs;
//   run_the_thing();
//   EXPECT_TRUE(logs.contains("swept 2 snapshot directories"));
//   logs.expect_never_contains(password);
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "logging/log.hpp"

namespace sorvin::test {

struct LogCaptureStore;

struct LogRecord {
  log::Level level;
  std::string target;
  std::string message;
};

class LogCapture {
 public:
  // Captures records up to `max_level` (trace: everything).
  explicit LogCapture(log::Level max_level = log::Level::Trace);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogRecord> records() const;
  // Each record as "LEVEL target: message".
  std::vector<std::string> lines() const;
  // Whether any line holds `text`.
  bool contains(std::string_view text) const;
  // How many lines hold `text`.
  int count(std::string_view text) const;
  // Records of exactly this level and target.
  std::vector<LogRecord> records_at(log::Level level, std::string_view target) const;
  // The messages of those records.
  std::vector<std::string> messages_at(log::Level level, std::string_view target) const;
  void clear();

  // Passes when no captured line (target or message) holds `secret`; the failure names the line's index and
  // level but never prints the secret.
  ::testing::AssertionResult never_contains(std::string_view secret) const;
  void expect_never_contains(std::string_view secret) const { EXPECT_TRUE(never_contains(secret)); }

 private:
  std::shared_ptr<LogCaptureStore> store_;
  std::unique_ptr<log::Logger> previous_;
};

}  // namespace sorvin::test
