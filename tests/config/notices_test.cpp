/*
 * Exercises the notice list from raising through pruning to its JSON file and back, against a
 * fixed clock so that ages are exact. Small builders make notices or place raw file text; the
 * tests pass an in-memory list and a time to the raise and persist calls, then compare the return
 * value, the list and the bytes at notices_path(). The list and the file are separate state: a
 * call may change one and leave the other, and several tests check exactly that. Later tests feed
 * the loader damaged text, block the write, and walk the kind names by enum value.
 */
#include "config/notices.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "common/file_io.hpp"
#include "support/log_capture.hpp"
#include "support/temp_data_dir.hpp"

namespace sorvin {
namespace notices_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::LogCapture;

// Ages in these tests are offsets from this instant, not from the real clock, so limits can be
// probed one nanosecond either side.
const SysTime kNow = *parse_rfc3339("2026-06-01T12:00:00Z");

// Writes raw bytes without using the code under test, so a test can place text that
// persist_notices would not produce. Binary mode and an explicit size keep odd bytes, such as a
// lone 0xC3, exactly as given.
void put_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A failed read turns into a marker string, so a comparison with the expected text fails with
// readable output instead of dereferencing an empty result.
std::string file_bytes(const fs::path& path) {
  auto text = read_file(path);
  return text ? *text : std::string("<unreadable>");
}

// Notices made here share one id and one title, so a test that must tell entries apart sets the
// title itself. Members not set here keep the defaults of Notice.
Notice notice_at(SysTime created, NoticeKind kind = NoticeKind::offline,
                 std::optional<std::string> host = std::nullopt) {
  Notice n;
  n.id = "00000000-0000-4000-8000-000000000000";
  n.kind = kind;
  n.severity = NoticeSeverity::info;
  n.title = "t";
  n.created_at = created;
  n.portal_host = std::move(host);
  return n;
}

// Passes on the result of raise_notice: true when a notice was added, false when it was dropped as
// a duplicate. Kind and text are fixed, so only the time, the host and the list's contents decide
// the outcome.
bool raise_offline(NoticeList& list, SysTime now, std::optional<std::string> host = std::nullopt) {
  return raise_notice(list, now, NoticeKind::offline, NoticeSeverity::info, "Offline", std::nullopt,
                      std::nullopt, std::move(host));
}

class NoticesTest : public test::DataDirTest {
 protected:
  // Creates the folder before each test body because most tests go straight to raising or
  // persisting, without put_file, which makes the parent folder itself.
  void SetUp() override { fs::create_directories(temp_.data_dir()); }
};

TEST_F(NoticesTest, WrittenCompactNewestFirstWithEveryMember) {
  Notice full;
  full.id = "0f8e1c9a-2b3d-4e5f-8a9b-0c1d2e3f4a5b";
  full.kind = NoticeKind::failed_receipt;
  full.severity = NoticeSeverity::needs_you;
  full.title = "Receipt \"not\" filed";
  full.detail = "Try again";
  // Gives 11:59:59.5, which is expected as ".500Z". The resolved_at below, one nanosecond past
  // noon, needs all nine digits, and the second notice's whole second is written with no fraction
  // at all.
  full.created_at = kNow - 1s + 500ms;
  full.read = true;
  full.link = NoticeLink{"pick-7"};
  full.resolved_at = kNow + 1ns;
  full.portal_host = "jobs.example";
  // Leaves the optional members empty, to show that they are written as null and not left out.
  NoticeList list{full, notice_at(kNow - 2h, NoticeKind::lockbox_returned)};
  persist_notices(list, kNow);

  // The comparison is byte for byte, so member order, the absence of spaces and the escaping of
  // the inner quotes are fixed along with the values.
  EXPECT_EQ(file_bytes(notices_path()),
            R"([{"id":"0f8e1c9a-2b3d-4e5f-8a9b-0c1d2e3f4a5b","kind":"failed_receipt","severity":"needs_you",)"
            R"("title":"Receipt \"not\" filed","detail":"Try again","created_at":"2026-06-01T11:59:59.500Z",)"
            R"("read":true,"dismissed":false,"link":{"pick_id":"pick-7"},)"
            R"("resolved_at":"2026-06-01T12:00:00.000000001Z","portal_host":"jobs.example"},)"
            R"({"id":"00000000-0000-4000-8000-000000000000","kind":"lockbox_returned","severity":"info",)"
            R"("title":"t","detail":null,"created_at":"2026-06-01T10:00:00Z","read":false,"dismissed":false,)"
            R"("link":null,"resolved_at":null,"portal_host":null}])");
  // Reading back must give equal notices, down to the single nanosecond in resolved_at.
  EXPECT_EQ(load_notices(), list);
}

TEST_F(NoticesTest, EmptyListIsWrittenAsEmptyArray) {
  NoticeList list;
  // The file has to hold "[]" and not nothing: an empty file is one of the unusable texts further
  // down and would be moved aside on the next load.
  persist_notices(list, kNow);
  EXPECT_EQ(file_bytes(notices_path()), "[]");
}

TEST_F(NoticesTest, RaisedNoticeIsFreshAndFirst) {
  // The entry already present has another kind, so it cannot count as a duplicate, and it shows
  // that the new notice goes in front.
  NoticeList list{notice_at(kNow - 1h, NoticeKind::pairing_lost)};
  ASSERT_TRUE(raise_notice(list, kNow, NoticeKind::sidecar_crash, NoticeSeverity::needs_you, "Engine crashed",
                           "It restarted", NoticeLink{"p1"}, "jobs.example"));
  ASSERT_EQ(list.size(), 2u);
  const Notice& n = list.front();
  EXPECT_EQ(n.kind, NoticeKind::sidecar_crash);
  EXPECT_EQ(n.severity, NoticeSeverity::needs_you);
  EXPECT_EQ(n.title, "Engine crashed");
  EXPECT_EQ(n.detail, "It restarted");
  EXPECT_EQ(n.link, NoticeLink{"p1"});
  EXPECT_EQ(n.portal_host, "jobs.example");
  EXPECT_EQ(n.created_at, kNow);
  EXPECT_FALSE(n.read);
  EXPECT_FALSE(n.dismissed);
  EXPECT_FALSE(n.resolved_at);
  // An id has 36 characters with its hyphens. Eight characters, a hyphen, four characters and
  // another hyphen come first, so index 14 is the start of the third group, where a UUID keeps its
  // version digit.
  EXPECT_EQ(n.id.size(), 36u);
  EXPECT_EQ(n.id[14], '4');  // version 4
  EXPECT_NE(n.id, list[1].id);
  // No persist call was made here: raise_notice saves the list itself when it adds a notice.
  EXPECT_EQ(load_notices(), list);
}

TEST_F(NoticesTest, DuplicateWindowIsSixHundredWholeSeconds) {
  struct Case {
    std::chrono::nanoseconds age;
    bool added;
  };
  // An age of 599.999 s is still inside the window, so it must not be rounded up to 600; exactly
  // 600 s is outside. A notice dated three hours after kNow has a negative age and also counts as
  // recent.
  for (const Case c : {Case{599s, false}, Case{599s + 999ms, false}, Case{600s, true}, Case{700s, true},
                       Case{0s, false}, Case{-3h, false} /* created in the future */}) {
    // A new list for each case, so that a notice added in one round cannot match in the next.
    NoticeList list{notice_at(kNow - c.age)};
    EXPECT_EQ(raise_offline(list, kNow), c.added) << c.age.count();
    EXPECT_EQ(list.size(), c.added ? 2u : 1u);
    if (c.added) {
      EXPECT_EQ(list.front().created_at, kNow);
    }
  }
}

TEST_F(NoticesTest, RaisingTwiceSixHundredSecondsApart) {
  NoticeList list;
  EXPECT_TRUE(raise_offline(list, kNow));
  EXPECT_FALSE(raise_offline(list, kNow + 599s));
  EXPECT_EQ(list.size(), 1u);
  // The raise dropped at 599 s must not restart the window. Had it moved the first notice's
  // created_at, the age here would be 1 s and this raise would be dropped too.
  EXPECT_TRUE(raise_offline(list, kNow + 600s));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].created_at, kNow + 600s);
  EXPECT_EQ(list[1].created_at, kNow);
}

TEST_F(NoticesTest, MatchNeedsSameKindSameHostAndUnresolved) {
  struct Case {
    const char* name;
    Notice existing;
    std::optional<std::string> host;
    bool added;
  };
  // The existing notices in this table are 10 s old, well inside the window, so the age alone
  // would make each a duplicate. What differs between cases is the kind, the host or a flag.
  Notice resolved = notice_at(kNow - 10s);
  resolved.resolved_at = kNow - 5s;
  // Dismissing or reading a notice does not let a second one in during the window; resolving it
  // does. Hosts must be equal to the letter, and a missing host matches only a missing host.
  Notice dismissed = notice_at(kNow - 10s);
  dismissed.dismissed = true;
  Notice read = notice_at(kNow - 10s);
  read.read = true;
  const Case cases[] = {
      {"other host", notice_at(kNow - 10s, NoticeKind::offline, "b.example"), "a.example", true},
      {"host vs none", notice_at(kNow - 10s), "a.example", true},
      {"none vs host", notice_at(kNow - 10s, NoticeKind::offline, "a.example"), std::nullopt, true},
      {"host differs in case", notice_at(kNow - 10s, NoticeKind::offline, "A.example"), "a.example", true},
      {"same host", notice_at(kNow - 10s, NoticeKind::offline, "a.example"), "a.example", false},
      {"other kind", notice_at(kNow - 10s, NoticeKind::server_hiccup), std::nullopt, true},
      {"resolved", resolved, std::nullopt, true},
      {"dismissed but unresolved", dismissed, std::nullopt, false},
      {"read", read, std::nullopt, false},
  };
  for (const Case& c : cases) {
    NoticeList list{c.existing};
    EXPECT_EQ(raise_offline(list, kNow, c.host), c.added) << c.name;
  }
}

TEST_F(NoticesTest, OnlyTheNewestMatchIsExamined) {
  // The first match from the front is 700 s old; a later entry that would match within the window is not
  // looked at.
  NoticeList list{notice_at(kNow - 700s), notice_at(kNow - 10s)};
  // This list is out of order on purpose. Searching from the front finds the newest match only
  // because raised notices are put in front, so code that adds entries elsewhere changes which one
  // is compared.
  EXPECT_TRUE(raise_offline(list, kNow));
  EXPECT_EQ(list.size(), 3u);
}

TEST_F(NoticesTest, DroppedDuplicateLeavesTheFileUntouched) {
  NoticeList list;
  ASSERT_TRUE(raise_offline(list, kNow));
  const std::string before = file_bytes(notices_path());
  list.front().read = true;  // would show in the file if it were rewritten
  EXPECT_FALSE(raise_offline(list, kNow + 10s));
  EXPECT_EQ(file_bytes(notices_path()), before);
}

TEST_F(NoticesTest, RaiseAlwaysIsNeverSwallowed) {
  NoticeList list;
  // Same kind, host and time in each round, so raise_notice would add only the first.
  // raise_notice_always skips the duplicate check, and the last check shows that it saves as well.
  for (int i = 0; i < 3; ++i) {
    raise_notice_always(list, kNow, NoticeKind::lockbox_saved, NoticeSeverity::needs_you, "Replaced",
                        std::nullopt, std::nullopt, "jobs.example");
  }
  EXPECT_EQ(list.size(), 3u);
  EXPECT_EQ(load_notices().size(), 3u);
}

TEST_F(NoticesTest, PruningKeepsTheNewestTwoHundredInOrder) {
  NoticeList list;
  // The index serves as both age in seconds and title, with 0 the newest. All entries are far
  // below the age limit, so only the count matters: titles 0 to 199 stay and 200 to 249 go.
  for (int i = 0; i < 250; ++i) {
    Notice n = notice_at(kNow - std::chrono::seconds(i));
    n.title = std::to_string(i);
    list.push_back(n);
  }
  persist_notices(list, kNow);
  // Pruning changes the caller's list as well as the file, so iterators and references into the
  // list must not be kept across a persist.
  ASSERT_EQ(list.size(), 200u);
  EXPECT_EQ(list.front().title, "0");
  EXPECT_EQ(list.back().title, "199");
  const NoticeList on_disk = load_notices();
  ASSERT_EQ(on_disk.size(), 200u);
  EXPECT_EQ(on_disk.front().title, "0");
  EXPECT_EQ(on_disk.back().title, "199");
}

TEST_F(NoticesTest, PruningDropsDismissedAndOlderThanThirtyDays) {
  Notice dismissed = notice_at(kNow - 1s);
  dismissed.dismissed = true;
  // Exactly kNoticeMaxAge is still kept, while one nanosecond more is dropped. A notice from the
  // future has a negative age and stays.
  Notice exactly = notice_at(kNow - kNoticeMaxAge);
  exactly.title = "exactly 30 days";
  Notice older = notice_at(kNow - kNoticeMaxAge - 1s);
  Notice barely_older = notice_at(kNow - kNoticeMaxAge - 1ns);
  Notice future = notice_at(kNow + 24h);
  future.title = "future";
  NoticeList list{dismissed, exactly, older, future, barely_older};
  persist_notices(list, kNow);
  ASSERT_EQ(list.size(), 2u);
  // The future notice is newer yet stays second: pruning removes entries and keeps the order of
  // the rest, without sorting.
  EXPECT_EQ(list[0].title, "exactly 30 days");
  EXPECT_EQ(list[1].title, "future");
}

TEST_F(NoticesTest, OptionalMembersMayBeMissingAndAreWrittenBackAsNull) {
  put_file(notices_path(),
           R"([{"created_at":"2026-06-01T14:00:00.25+02:00","dismissed":false,"read":false,)"
           R"("title":"x","severity":"info","kind":"offline","id":"ABCDEF01-2345-4678-89AB-CDEF01234567",)"
           R"("other":{"future":[1,2]}}])");
  // The loader accepts members in another order and one it does not know. It also normalises
  // values: the id becomes lower case, and 14:00:00.25 at +02:00 becomes 12:00:00.25 in UTC.
  NoticeList list = load_notices();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].id, "abcdef01-2345-4678-89ab-cdef01234567");
  EXPECT_EQ(list[0].created_at, *parse_rfc3339("2026-06-01T12:00:00.25Z"));
  EXPECT_FALSE(list[0].detail);
  EXPECT_FALSE(list[0].link);
  EXPECT_FALSE(list[0].resolved_at);
  EXPECT_FALSE(list[0].portal_host);
  // Saving again writes the fixed member order, and the unknown "other" member is gone, so a load
  // followed by a save does not preserve foreign members.
  persist_notices(list, kNow);
  EXPECT_EQ(file_bytes(notices_path()),
            R"([{"id":"abcdef01-2345-4678-89ab-cdef01234567","kind":"offline","severity":"info","title":"x",)"
            R"("detail":null,"created_at":"2026-06-01T12:00:00.250Z","read":false,"dismissed":false,)"
            R"("link":null,"resolved_at":null,"portal_host":null}])");
}

// `extra` lands just before the closing brace, so it has to begin with a comma. The doubled braces
// are fmt's escape for literal ones; the single pair takes the argument.
std::string valid_notice(std::string_view extra = "") {
  return fmt::format(
      R"({{"id":"00000000-0000-4000-8000-000000000000","kind":"offline","severity":"info","title":"t",)"
      R"("created_at":"2026-06-01T12:00:00Z","read":false,"dismissed":false{}}})",
      extra);
}

// Replaces the first occurrence of `from` in a valid notice.
std::string valid_notice_with(std::string_view from, std::string_view to) {
  std::string s = valid_notice();
  // `from` must occur in the notice. If it did not, find would return npos and replace would throw
  // std::out_of_range, so a misspelt case cannot pass by testing an unchanged notice.
  s.replace(s.find(from), from.size(), to);
  return s;
}

TEST_F(NoticesTest, UnusableFilesLoadAsAnEmptyListAreSaidOnceAndMovedAside) {
  // The first texts are broken or wrong as a whole; the later ones spoil mostly one member each.
  // One bad entry makes the entire file unusable: "[valid,null]" holds a good notice and still
  // loads as empty. Optional members may be absent, but when present they must have the right
  // type.
  const std::vector<std::string> bad = {
      "",
      " ",
      "[",
      "[" + valid_notice(),
      "{}",
      "null",
      "[" + valid_notice() + "] x",
      "[" + valid_notice() + ",null]",
      "[" + valid_notice_with("\"offline\"", "\"weather\"") + "]",
      "[" + valid_notice_with("\"info\"", "\"urgent\"") + "]",
      "[" + valid_notice_with("\"info\"", "1") + "]",
      "[" + valid_notice_with(R"("title":"t",)", "") + "]",
      "[" + valid_notice_with(R"("read":false)", R"("read":null)") + "]",
      "[" + valid_notice_with(R"("read":false)", R"("read":0)") + "]",
      "[" + valid_notice_with(R"("read":false)", R"("read":false,"read":true)") + "]",
      "[" + valid_notice_with(R"("title":"t")", R"("title":null)") + "]",
      "[" + valid_notice_with("00000000-0000-4000-8000-000000000000", "not-a-uuid") + "]",
      "[" + valid_notice_with("00000000-0000-4000-8000-000000000000", "00000000000040008000000000000000") +
          "]",
      "[" + valid_notice_with("2026-06-01T12:00:00Z", "2026-06-01 12:00") + "]",
      "[" + valid_notice_with("\"2026-06-01T12:00:00Z\"", "1780000000") + "]",
      "[" + valid_notice(R"(,"link":{})") + "]",
      "[" + valid_notice(R"(,"link":{"pick_id":7})") + "]",
      "[" + valid_notice(R"(,"link":"p1")") + "]",
      "[" + valid_notice(R"(,"link":{"pick_id":"a","pick_id":"b"})") + "]",
      "[" + valid_notice(R"(,"resolved_at":"yesterday")") + "]",
      "[" + valid_notice(R"(,"detail":5)") + "]",
      "[" + valid_notice(R"(,"portal_host":["a"])") + "]",
      "[" + valid_notice(R"(,"extra":1e999999)") + "]",
      "[" + valid_notice_with(R"("read":false)", R"("read":123456789012345678901234567890)") + "]",
      "[" + valid_notice_with("\"t\"", "\"caf\xc3\"") + "]",
  };
  for (const std::string& text : bad) {
    LogCapture logs;
    put_file(notices_path(), text);
    EXPECT_TRUE(load_notices().empty()) << text;
    // Said once, with its reason, and kept aside before anything is saved over it.
    EXPECT_EQ(
        logs.count("notices.json could not be used (it does not read as a notice list); moved it aside"), 1)
        << text;
    EXPECT_FALSE(fs::exists(notices_path())) << text;
    // The second load finds no file. That also gives an empty list but adds no line, so the total
    // below stays at one.
    EXPECT_TRUE(load_notices().empty());
    EXPECT_EQ(logs.lines().size(), 1u) << text;
  }
  // The loop shares one folder, so the files moved aside pile up in it. As many copies as cases
  // means that each one got a name of its own.
  int aside = 0;
  for (const auto& entry : fs::directory_iterator(notices_path().parent_path())) {
    if (entry.path().filename().string().starts_with("notices.json.bad-")) ++aside;
  }
  EXPECT_EQ(aside, static_cast<int>(bad.size())) << "no kept copy replaced another";
  {
    LogCapture logs;
    // A folder fails at reading, not at parsing, so the reason in the message differs. It must
    // still be cleared away, or put_file below could not write to the same path.
    fs::create_directories(notices_path());  // a folder where the file should be
    EXPECT_TRUE(load_notices().empty());
    EXPECT_EQ(logs.count("notices.json could not be used (could not read"), 1);
    EXPECT_FALSE(fs::exists(notices_path()));
  }

  // A number too large for an integer is still a number: in a member of another name it is skipped.
  put_file(notices_path(), "[" + valid_notice(R"(,"extra":123456789012345678901234567890)") + "]");
  // The same digits in "read" are refused above because that member must be a boolean, and
  // 1e999999 is refused even in an unknown member.
  EXPECT_EQ(load_notices().size(), 1u);
}

TEST_F(NoticesTest, FailedPersistWarnsAndKeepsThePrunedList) {
  NoticeList list;
  ASSERT_TRUE(raise_offline(list, kNow));
  const std::string before = file_bytes(notices_path());
  // Builds the temporary name the save goes through: the path, the process id and ".tmp". A folder
  // there cannot be opened for writing, so the save fails before notices.json is replaced. If the
  // writer's naming changes, this must follow.
  fs::path tmp = notices_path();
  tmp += fmt::format(".{}.tmp", static_cast<long>(::getpid()));
  fs::create_directories(tmp);

  LogCapture logs;
  Notice dismissed = notice_at(kNow);
  dismissed.dismissed = true;
  list.push_back(dismissed);
  // The result says whether the notice was added, not whether it was saved, so it is true here
  // although the write fails.
  EXPECT_TRUE(raise_notice(list, kNow, NoticeKind::update_failed, NoticeSeverity::info, "Update failed",
                           std::nullopt, std::nullopt, std::nullopt));
  EXPECT_EQ(list.size(), 2u);  // added, and the dismissed one pruned
  EXPECT_EQ(logs.count("could not persist the notice list: "), 1);
  EXPECT_EQ(logs.records_at(log::Level::Warn, "sorvin_worker_lib::config").size(), 1u);
  // The old file survives whole. Memory now holds a notice that the file lacks.
  EXPECT_EQ(file_bytes(notices_path()), before);
}

TEST(NoticeVocabulary, NamesRoundTripInOrder) {
  // The position in this array is the enum value, so a new kind must be inserted at the same place
  // in both. The array needs at least kNoticeKindCount entries, as the loop indexes it up to that
  // count.
  const char* names[] = {"failed_receipt",
                         "failed_handoff_receipt",
                         "resume_sync_failed",
                         "update_failed",
                         "circuit_breaker_tripped",
                         "sidecar_crash",
                         "pairing_lost",
                         "hold_expired_offline",
                         "server_hiccup",
                         "engine_error_stopped",
                         "offline",
                         "posting_closed",
                         "handoff_opened_late",
                         "lockbox_saved",
                         "lockbox_failed",
                         "lockbox_returned"};
  for (std::size_t i = 0; i < kNoticeKindCount; ++i) {
    const auto kind = static_cast<NoticeKind>(i);
    EXPECT_EQ(notice_kind_name(kind), names[i]);
    EXPECT_EQ(read_notice_kind(names[i]), kind);
    EXPECT_EQ(write_notice_kind_field(kind), Json(names[i]));
  }
  // Names match exactly: neither a capital letter nor a hyphen in place of the underscore is
  // accepted.
  EXPECT_FALSE(read_notice_kind("Offline"));
  EXPECT_EQ(read_notice_severity("needs_you"), NoticeSeverity::needs_you);
  EXPECT_EQ(read_notice_severity("info"), NoticeSeverity::info);
  EXPECT_FALSE(read_notice_severity("needs-you"));
}

}  // namespace
}  // namespace notices_test
}  // namespace sorvin
