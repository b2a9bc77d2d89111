// The backend client's tests: a fake backend on loopback, a client pointed at it, back-off waits recorded
// instead of slept, and the log captured.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/client.hpp"
#include "fake_backend.hpp"
#include "logging/log.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"

namespace sorvin::testing_api {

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
    fake_ = fake::FakeBackend::start();
    ASSERT_NE(fake_, nullptr);
  }
  void TearDown() override {
    if (fake_) fake_->stop();
    // Whatever a test did, the device token and the key never reach the log.
    logs_.expect_never_contains("sdt_");
    logs_.expect_never_contains("anon-key");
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

  std::vector<test::LogRecord> logs() const { return logs_.records(); }
  // The backend client's messages at one level, in order.
  std::vector<std::string> logs_at(log::Level level) const {
    std::vector<std::string> out;
    for (const auto& r : logs_.records_at(level, kApiLogTarget)) out.push_back(r.message);
    return out;
  }

  // libcurl sends even loopback requests through a configured proxy unless told otherwise.
  test::ScopedEnv no_proxy_{"no_proxy", "127.0.0.1,localhost,::1"};
  test::ScopedEnv no_proxy_upper_{"NO_PROXY", "127.0.0.1,localhost,::1"};
  test::LogCapture logs_;
  std::unique_ptr<fake::FakeBackend> fake_;
  std::shared_ptr<SleepRecorder> sleeps_ = std::make_shared<SleepRecorder>();
};

}  // namespace sorvin::testing_api
