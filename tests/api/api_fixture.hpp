// The backend client's tests: a fake backend on loopback, a client pointed at it, back-off waits recorded
// instead of slept, and the log captured.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/client.hpp"
#include "crashlog/log.hpp"
#include "fake_backend.hpp"

namespace sorvin::testing_api {

struct LogLine {
  log::Level level;
  std::string target;
  std::string message;
};

class CapturingLogger final : public log::Logger {
 public:
  bool enabled(log::Level level, std::string_view) const override { return level <= log::Level::Trace; }
  void write(log::Level level, std::string_view target, std::string_view message) override {
    std::lock_guard lock(mu);
    lines.push_back({level, std::string(target), std::string(message)});
  }
  void flush() override {}

  std::mutex mu;
  std::vector<LogLine> lines;
};

// Records every back-off wait; never sleeps.
struct SleepRecorder {
  std::mutex mu;
  std::vector<std::chrono::milliseconds> waits;
  std::vector<std::chrono::milliseconds> taken() {
    std::lock_guard lock(mu);
    return waits;
  }
};

class ApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // libcurl sends even loopback requests through a configured proxy unless told otherwise.
    ::setenv("no_proxy", "127.0.0.1,localhost,::1", 1);
    ::setenv("NO_PROXY", "127.0.0.1,localhost,::1", 1);
    auto logger = std::make_unique<CapturingLogger>();
    logger_ = logger.get();
    previous_logger_ = log::replace_for_tests(std::move(logger));
    fake_ = fake::FakeBackend::start();
    ASSERT_NE(fake_, nullptr);
  }
  void TearDown() override {
    if (fake_) fake_->stop();
    // Whatever a test did, the device token and the key never reach the log.
    for (const auto& line : logs()) {
      EXPECT_EQ(line.message.find("sdt_"), std::string::npos) << line.message;
      EXPECT_EQ(line.message.find("anon-key"), std::string::npos) << line.message;
    }
    log::replace_for_tests(std::move(previous_logger_));
  }

  std::shared_ptr<const HttpClient> http(const Timings& timings = {}) {
    auto sleeps = sleeps_;
    return std::make_shared<HttpClient>(timings, [sleeps](std::chrono::milliseconds d) {
      std::lock_guard lock(sleeps->mu);
      sleeps->waits.push_back(d);
      return true;
    });
  }

  // A paired client with a publishable key, pointed at the fake.
  BackendClient client(const Timings& timings = {}) {
    BackendClient c(fake_->url(), std::string("anon-key"), http(timings));
    c.set_device_token(SecretString(std::string_view("sdt_test_token")));
    return c;
  }

  std::vector<LogLine> logs() {
    std::lock_guard lock(logger_->mu);
    return logger_->lines;
  }
  std::vector<std::string> logs_at(log::Level level) {
    std::vector<std::string> out;
    for (const auto& l : logs()) {
      if (l.level == level) out.push_back(l.message);
    }
    return out;
  }

  std::unique_ptr<fake::FakeBackend> fake_;
  std::shared_ptr<SleepRecorder> sleeps_ = std::make_shared<SleepRecorder>();

 private:
  CapturingLogger* logger_ = nullptr;
  std::unique_ptr<log::Logger> previous_logger_;
};

}  // namespace sorvin::testing_api
