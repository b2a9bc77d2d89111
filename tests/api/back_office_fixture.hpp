// Tests of the endpoints after the pull (holds, decisions, receipts, lockbox, resumes, workshop, crash
// reports): the fake backend with its back-office routes, a paired client pointed at it, back-off waits
// recorded instead of slept, and the log captured.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "api_fixture.hpp"
#include "back_office.hpp"
#include "common/json.hpp"

namespace sorvin::testing_api {

class BackOfficeTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    fake::BackOffice::Options options;
    options.max_decision_hold = std::chrono::seconds{5};
    office_ = fake::BackOffice::install(*fake_, options);
  }
  void TearDown() override {
    if (office_) office_->stop();
    ApiTest::TearDown();
  }

  static std::string fn(std::string_view path) { return "/functions/v1/" + std::string(path); }
  std::vector<fake::RecordedRequest> sent(std::string_view path) const {
    return fake_->requests_to("POST", fn(path));
  }
  std::size_t calls(std::string_view path) const { return fake_->count("POST", fn(path)); }

  std::unique_ptr<fake::BackOffice> office_;
};

// A reply record read from JSON text the way the pipeline reads a 2xx body.
template <class R>
std::expected<R, JsonError> read_text(std::string_view text) {
  return read_reply<R>(text);
}

}  // namespace sorvin::testing_api
