// Tests of the main road's endpoints: the fake backend with its main-road routes on loopback, a paired client
// pointed at it whose session reads the time from a fake clock, back-off waits skipped, and the log captured.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "api/client.hpp"
#include "api/device.hpp"
#include "api/session.hpp"
#include "common/clock.hpp"
#include "fake_backend.hpp"
#include "main_road.hpp"
#include "support/log_capture.hpp"

namespace sorvin::testing_road {

class MainRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // libcurl sends even loopback requests through a configured proxy unless told otherwise.
    ::setenv("no_proxy", "127.0.0.1,localhost,::1", 1);
    ::setenv("NO_PROXY", "127.0.0.1,localhost,::1", 1);
    fake_ = fake::FakeBackend::start();
    ASSERT_NE(fake_, nullptr);
    fake::MainRoad::Options options;
    options.max_pull_hold = std::chrono::seconds{5};
    options.now = [this] { return unix_seconds(clock_.utc_now()); };
    road_ = fake::MainRoad::install(*fake_, options);
    http_ = std::make_shared<HttpClient>(Timings{}, [](std::chrono::milliseconds) { return true; });
  }
  void TearDown() override {
    if (road_) road_->stop();
    if (fake_) fake_->stop();
  }

  // A client with the publishable key, paired unless `paired` is false. The test's one worker pairs once
  // through the fake's pairing route (the code is single-use, the account takes one worker); later clients
  // carry the same device token, as the worker's copies of its client do.
  BackendClient client(bool paired = true) {
    BackendClient c(fake_->url(), std::string("anon-key"), http_);
    c.session()->set_clock(clock_);
    if (paired) {
      if (!device_token_) {
        auto reply = post_pair(c, "123456", "test-desk");
        EXPECT_TRUE(reply.has_value());
        if (reply) device_token_ = reply->device_token;
        fake_->clear_requests();
      }
      if (device_token_) c.set_device_token(SecretString(std::string_view(*device_token_)));
    }
    return c;
  }

  std::int64_t now() { return unix_seconds(clock_.utc_now()); }
  std::size_t calls(std::string_view method, std::string_view path) { return fake_->count(method, path); }

  FakeClock clock_;
  std::unique_ptr<fake::FakeBackend> fake_;
  std::unique_ptr<fake::MainRoad> road_;
  std::shared_ptr<const HttpClient> http_;
  std::optional<std::string> device_token_;  // the test's paired worker
  test::LogCapture logs_;
};

}  // namespace sorvin::testing_road
