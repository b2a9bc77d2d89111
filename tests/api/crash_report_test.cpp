// The crash report: its body written whole, one attempt, and the code text the caller gets.
#include "api/crash_report.hpp"

#include <gtest/gtest.h>

#include <string>

#include "back_office_fixture.hpp"

namespace sorvin {
namespace {

using testing_api::BackOfficeTest;

// These tests pin down a crash report from three sides: the JSON text of its body, the replies
// that read as a success, and the call that posts it to the fake back office. panic_body supplies
// the sample report that the body and call tests start from. The call tests script a reply first,
// then post, then look at the requests that arrived. The call hands failures back as plain code
// text, so they are compared as strings.
constexpr std::string_view kPath = "worker-crash-report";

// The marker's time and sidecar tail are filled in here, yet the exact texts below hold neither,
// so leaking one into the body would fail the comparison.
CrashReportBody panic_body() {
  CrashMarker marker;
  marker.when = "2024-01-01T00:00:00+00:00";
  marker.app_version = "0.1.39";
  marker.os = "windows";
  marker.kind = "panic";
  marker.message = "boom";
  marker.sidecar_stderr_tail = {"not sent"};
  CrashReportBody body = crash_report_from_marker(marker);
  // Emptied so that the exact text doesn't depend on log lines the conversion may have added.
  body.log_tail.clear();
  return body;
}

TEST(CrashReportBodyTest, EveryMemberIsWrittenEvenWhenEmpty) {
  EXPECT_EQ(dump_json(crash_report_body_json(panic_body())),
            R"({"app_version":"0.1.39","os":"windows","kind":"panic","message":"boom","backtrace":[],)"
            R"("log_tail":[],"device_id":null})");
  CrashReportBody full = panic_body();
  full.backtrace = {"at a", "at b"};
  full.log_tail = {"line"};
  full.device_id = "dev-1";
  EXPECT_EQ(
      dump_json(crash_report_body_json(full)),
      R"({"app_version":"0.1.39","os":"windows","kind":"panic","message":"boom","backtrace":["at a","at b"],)"
      R"("log_tail":["line"],"device_id":"dev-1"})");
}

TEST(CrashReportReplyTest, AnyReadableReplyIsASuccess) {
  // A reply without ok still reads, and ok then defaults to false.
  auto empty = read_reply<CrashReportResponse>("{}");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->ok);
  EXPECT_TRUE(read_reply<CrashReportResponse>(R"({"ok":false,"other":1})"));
  // A repeated member is refused even when both values agree, while an unknown member, as above,
  // is ignored.
  EXPECT_FALSE(read_reply<CrashReportResponse>(R"({"ok":true,"ok":true})"));
  EXPECT_FALSE(read_reply<CrashReportResponse>(R"("ok")"));
}

class CrashReportCallsTest : public BackOfficeTest {};

TEST_F(CrashReportCallsTest, TheDeviceIdOfTheMomentReplacesTheCallers) {
  BackendClient c = client();
  CrashReportBody body = panic_body();
  // The third argument decides what is sent: nullopt turns this value into null, and "dev-9"
  // replaces it.
  body.device_id = "stale";
  ASSERT_TRUE(post_crash_report(c, body, std::nullopt));
  ASSERT_TRUE(post_crash_report(c, body, std::string("dev-9")));
  const auto reports = office_->crash_reports();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_TRUE(reports[0]["device_id"].is_null());
  EXPECT_EQ(reports[1]["device_id"], "dev-9");
  // Checked on the raw text too, to show that the member is written as null and not left out.
  EXPECT_TRUE(sent(kPath).at(0).body.ends_with(R"("device_id":null})"));
}

TEST_F(CrashReportCallsTest, FailuresComeBackAsCodesAfterOneAttempt) {
  BackendClient c = client();
  // A readable error body passes on its own code. Without one the code comes from the kind of
  // failure: an HTML 503 and a 200 holding an array both give E_INTERNAL, an empty 401 gives
  // E_GATEWAY_AUTH and a dropped connection gives E_UNREACHABLE.
  struct Case {
    fake::Reply reply;
    std::string code;
  } cases[] = {
      {fake::Reply::error(503, "E_MAINTENANCE"), "E_MAINTENANCE"},
      {fake::Reply::text(503, "<html>busy</html>", "text/html"), "E_INTERNAL"},
      {fake::Reply::text(401, ""), "E_GATEWAY_AUTH"},
      {fake::Reply::close_connection(), "E_UNREACHABLE"},
      {fake::Reply::text(200, "[1,2]", "application/json"), "E_INTERNAL"},
  };
  for (const auto& k : cases) {
    // Cleared for each case, so the count of one below covers this case alone.
    fake_->clear_requests();
    fake_->script("POST", fn(kPath), k.reply);
    auto r = post_crash_report(c, panic_body(), std::nullopt);
    ASSERT_FALSE(r) << k.code;
    EXPECT_EQ(r.error(), k.code);
    EXPECT_EQ(calls(kPath), 1u) << k.code;
  }
  // ok false is still a success.
  fake_->script("POST", fn(kPath), fake::Reply::json({{"ok", false}}));
  EXPECT_TRUE(post_crash_report(c, panic_body(), std::nullopt));
  EXPECT_TRUE(sleeps_->taken().empty());
}

TEST_F(CrashReportCallsTest, WithoutADeviceTokenNothingIsSent) {
  BackendClient c = client();
  c.clear_device_token();
  // Emptied after the client is set up and its token dropped, so that the last check sees just
  // what the post itself logs.
  logs_.clear();
  auto r = post_crash_report(c, panic_body(), std::string("dev-1"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), codes::kDeviceTokenInvalid);
  EXPECT_TRUE(fake_->requests().empty());
  EXPECT_TRUE(logs_.records().empty());
}

}  // namespace
}  // namespace sorvin
