// The notice commands and the crash card's commands: the list's order and ages, marking, dismissing, and the
// crash marker's life across a failed send, a good one and the next try.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "api/crash_report.hpp"
#include "command_fixture.hpp"
#include "common/file_io.hpp"
#include "panel/crash_commands.hpp"
#include "panel/notice_commands.hpp"
#include "panel/relative_time.hpp"

namespace sorvin {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

const std::string kReportPath = "/functions/v1/worker-crash-report";
const std::string kIdA = "aaaaaaaa-0000-4000-8000-000000000001";
const std::string kIdB = "bbbbbbbb-0000-4000-8000-000000000002";
const std::string kIdC = "cccccccc-0000-4000-8000-000000000003";

class NoticeCommandsTest : public test::PanelCommandTest {
 protected:
  // Adds a notice at the front (newest), `age` before now.
  void add(App& app, std::string id, NoticeKind kind, NoticeSeverity severity, std::chrono::seconds age) {
    Notice n;
    n.id = std::move(id);
    n.kind = kind;
    n.severity = severity;
    n.title = "T";
    n.created_at = clock_.utc_now() - age;
    app.state->lock()->notices.push_front(n);
  }
  std::vector<std::string> listed_ids(App& app) {
    std::vector<std::string> ids;
    for (const Json& row : notices_list(app)) ids.push_back(row["id"]);
    return ids;
  }
  void write_marker(std::string_view kind, std::string message) {
    write_crash_marker(kind, message, {}, {"stderr line"});
    ASSERT_TRUE(read_crash_marker());
  }
};

TEST(RelativeTime, Boundaries) {
  const SysTime now{std::chrono::seconds{2'000'000'000}};
  const std::pair<std::int64_t, std::string_view> cases[] = {
      {-5, "just now"}, {0, "just now"},    {59, "just now"},     {60, "1m ago"},        {3599, "59m ago"},
      {3600, "1h ago"}, {86399, "23h ago"}, {86400, "yesterday"}, {172799, "yesterday"}, {172800, "2d ago"},
  };
  for (const auto& [age, text] : cases)
    EXPECT_EQ(relative_time_text(now, now - std::chrono::seconds{age}), text);
}

TEST_F(NoticeCommandsTest, ListShowsNeedsYouFirstWithServerAgesAndEveryKey) {
  auto app = make_app();
  EXPECT_EQ(dump_json(notices_list(*app)), "[]");
  add(*app, kIdC, NoticeKind::offline, NoticeSeverity::info, 30s);
  add(*app, kIdB, NoticeKind::failed_receipt, NoticeSeverity::needs_you, 30s);
  add(*app, kIdA, NoticeKind::sidecar_crash, NoticeSeverity::info, 30s);
  add(*app, "dddddddd-0000-4000-8000-000000000004", NoticeKind::offline, NoticeSeverity::needs_you, 1s);
  app->state->lock()->notices.front().dismissed = true;
  EXPECT_THAT(listed_ids(*app), ElementsAre(kIdB, kIdA, kIdC));

  {
    auto state = app->state->lock();
    state->server_clock = ServerReading{clock_.utc_now() + 120s, clock_.boot_now()};
    state->notices[1].resolved_at = clock_.utc_now();
    state->notices[1].read = true;
  }
  const Json rows = notices_list(*app);
  EXPECT_EQ(
      dump_json(rows[1]),
      R"({"id":"aaaaaaaa-0000-4000-8000-000000000001","kind":"sidecar_crash","severity":"info","title":"T",)"
      R"("detail":null,"ago":"2m ago","read":true,"link":null,"resolved":true,"portal_host":null})");
  // A notice stamped later than the server's now is "just now".
  app->state->lock()->server_clock = ServerReading{clock_.utc_now() - 10min, clock_.boot_now()};
  EXPECT_EQ(notices_list(*app)[0]["ago"], "just now");
}

TEST_F(NoticeCommandsTest, MarkAndDismissFindOnlyWhatIsThereAndAlwaysPush) {
  auto app = make_app();
  notices_mark_all_read(*app);  // an empty list is still written
  EXPECT_EQ(read_file(notices_path()).value_or(""), "[]");
  add(*app, kIdA, NoticeKind::offline, NoticeSeverity::info, 10s);
  add(*app, kIdB, NoticeKind::offline, NoticeSeverity::info, 5s);

  EXPECT_TRUE(notices_mark_read(*app, kIdA, true));
  EXPECT_TRUE(notices_mark_read(*app, kIdA, false));  // unread again
  EXPECT_EQ(notices_list(*app)[1]["read"], false);
  EXPECT_EQ(notices_mark_read(*app, kIdC, true), std::unexpected(std::string("E_NOT_FOUND")));

  EXPECT_TRUE(notices_dismiss(*app, kIdB));
  EXPECT_EQ(notices_dismiss(*app, kIdB), std::unexpected(std::string("E_NOT_FOUND")));
  EXPECT_EQ(notices_mark_read(*app, kIdB, true), std::unexpected(std::string("E_NOT_FOUND")));
  EXPECT_THAT(listed_ids(*app), ElementsAre(kIdA));
  EXPECT_EQ(load_notices().size(), 1u);

  notices_mark_all_read(*app);
  EXPECT_TRUE(load_notices().front().read);
  EXPECT_EQ(app->state_pushes.load(), 8u);
}

TEST_F(NoticeCommandsTest, SendReportNeedsALiveEngineCrashNoticeAndAMarker) {
  auto app = make_app();
  add(*app, kIdA, NoticeKind::offline, NoticeSeverity::info, 5s);
  add(*app, kIdB, NoticeKind::sidecar_crash, NoticeSeverity::info, 5s);
  write_marker(kCrashKindSidecar, "engine died");
  EXPECT_EQ(notices_send_report(*app, kIdA), std::unexpected(std::string("E_NOT_FOUND")));
  EXPECT_EQ(notices_send_report(*app, kIdC), std::unexpected(std::string("E_NOT_FOUND")));
  EXPECT_EQ(fake_->count("POST", kReportPath), 0u);
  EXPECT_TRUE(read_crash_marker());

  // Unreachable, then sent, then nothing left to send.
  fake_->script("POST", kReportPath, fake::Reply::close_connection(), 1);
  fake_->script("POST", kReportPath, fake::Reply::json({{"ok", true}}), 1);
  EXPECT_EQ(notices_send_report(*app, kIdB), std::unexpected(std::string("E_UNREACHABLE")));
  EXPECT_TRUE(read_crash_marker());
  EXPECT_FALSE(app->state->lock()->notices.front().read);
  EXPECT_TRUE(notices_send_report(*app, kIdB));
  EXPECT_FALSE(read_crash_marker());
  EXPECT_TRUE(app->state->lock()->notices.front().read);
  EXPECT_TRUE(load_notices().front().read);
  EXPECT_EQ(notices_send_report(*app, kIdB), std::unexpected(std::string("E_NO_CRASH_RECORDED")));

  const auto sent = fake_->requests_to("POST", kReportPath);
  ASSERT_FALSE(sent.empty());
  const Json body = sent.back().json();
  EXPECT_EQ(body["kind"], "sidecar");
  EXPECT_EQ(body["message"], "engine died");
  EXPECT_EQ(dump_json(body["backtrace"]), "[]");
  EXPECT_FALSE(body.contains("sidecar_stderr_tail"));
  EXPECT_EQ(app->state_pushes.load(), 0u);
}

class CrashCommandsTest : public NoticeCommandsTest {};

TEST_F(CrashCommandsTest, MarkerLifeAcrossAFailedSendAGoodOneAndTheNext) {
  auto app = make_app(/*paired=*/false);
  EXPECT_EQ(dump_json(get_last_crash()), "null");
  EXPECT_EQ(send_last_crash_report(*app), std::unexpected(std::string("E_NO_CRASH_RECORDED")));
  dismiss_last_crash();  // nothing to forget

  write_marker(kCrashKindPanic, "boom");
  EXPECT_EQ(get_last_crash()["kind"], "panic");
  // Unpaired: refused without a request, the marker kept.
  EXPECT_EQ(send_last_crash_report(*app), std::unexpected(std::string("E_DEVICE_TOKEN_INVALID")));
  EXPECT_EQ(fake_->count("POST", kReportPath), 0u);

  auto paired = make_app();
  fake_->script("POST", kReportPath, fake::Reply::close_connection(), 1);
  fake_->script("POST", kReportPath, fake::Reply::json({{"ok", true}}), 1);
  EXPECT_EQ(send_last_crash_report(*paired), std::unexpected(std::string("E_UNREACHABLE")));
  EXPECT_TRUE(read_crash_marker());
  EXPECT_TRUE(send_last_crash_report(*paired));
  EXPECT_EQ(dump_json(get_last_crash()), "null");
  EXPECT_EQ(send_last_crash_report(*paired), std::unexpected(std::string("E_NO_CRASH_RECORDED")));

  // A marker that does not parse reads as none, and dismissing removes the file.
  ASSERT_TRUE(write_file_atomic(crash_marker_path(), "{not json"));
  EXPECT_EQ(dump_json(get_last_crash()), "null");
  dismiss_last_crash();
  EXPECT_FALSE(std::filesystem::exists(crash_marker_path()));
}

TEST(CrashStack, LinesSplitAsThePageSendsThem) {
  const std::pair<std::string_view, std::vector<std::string>> cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a\r\nb\n", {"a", "b"}},
      {"a\n\nb", {"a", "", "b"}},
      {"a\r\r\n", {"a\r"}},
      {"\n", {""}},
      {"a\rb", {"a\rb"}},
  };
  for (const auto& [stack, lines] : cases) EXPECT_EQ(stack_lines(stack), lines) << stack;
}

TEST(CrashStack, FrontendReportKeepsTwentyRedactedLines) {
  std::string stack;
  for (int i = 0; i < 25; ++i) stack += "at f" + std::to_string(i) + " sdt_secretvalue123\n";
  const CrashReportBody body = frontend_crash_report(
      "failed with sdt_abcdefghijklmnop and eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2lnbmF0dXJl", stack);
  EXPECT_EQ(body.kind, "frontend");
  EXPECT_EQ(body.os, std::string(kCrashOs));
  EXPECT_EQ(body.app_version, std::string(kAppVersion));
  ASSERT_EQ(body.backtrace.size(), 20u);
  EXPECT_EQ(body.backtrace.back(), "at f19 sdt_[redacted]");
  EXPECT_EQ(body.message.find("abcdefghijklmnop"), std::string::npos);
  EXPECT_EQ(body.message.find("eyJzdWIiOiIxIn0"), std::string::npos);
  EXPECT_TRUE(frontend_crash_report("m", std::nullopt).backtrace.empty());
}

TEST_F(CrashCommandsTest, FrontendReportLeavesTheMarkerAlone) {
  auto app = make_app();
  write_marker(kCrashKindPanic, "boom");
  fake_->script("POST", kReportPath, fake::Reply::json({{"ok", true}}), 1);
  EXPECT_TRUE(send_crash_report(*app, "page failed", std::string("a\nb")));
  EXPECT_TRUE(read_crash_marker());
  const Json body = fake_->requests_to("POST", kReportPath).front().json();
  EXPECT_EQ(body["kind"], "frontend");
  EXPECT_EQ(dump_json(body["backtrace"]), R"(["a","b"])");
  EXPECT_EQ(app->state_pushes.load(), 0u);
}

}  // namespace
}  // namespace sorvin
