// Every owner of a local file: a file that parses as JSON but that its owner's reader refuses is moved aside
// before the owner first rewrites it, never silently overwritten.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common/file_io.hpp"
#include "config/config.hpp"
#include "config/data_dir.hpp"
#include "config/notices.hpp"
#include "crashlog/crash_marker.hpp"
#include "hold_cache/held_picks.hpp"
#include "lockbox/store_decision.hpp"
#include "portal/host_maps.hpp"
#include "portal/index.hpp"
#include "support/log_capture.hpp"
#include "support/temp_data_dir.hpp"

namespace sorvin {
namespace {

namespace fs = std::filesystem;

struct RefusedCase {
  const char* file;
  std::string bytes;  // valid JSON the owner's reader refuses
  std::function<void()> rewrite;
  std::string kept = bytes;  // what the moved-aside copy holds: a file read entry by entry keeps the entry
};

TEST(RefusedFiles, EveryOwnerMovesAsideAFileItsReaderRefuses) {
  const std::string notice_of_unknown_kind =
      R"([{"id":"00000000-0000-4000-8000-000000000000","kind":"no_such_kind","severity":"info","title":"t",)"
      R"("created_at":"2026-06-01T12:00:00Z","read":false,"dismissed":false}])";
  const std::vector<RefusedCase> cases = {
      {"config.json", R"({"pace_per_hour": -1, "device_id": "dev-1"})",
       [] { save_config(default_config()); }},
      {"config.json", R"({"device_id": "dev-1", "device_id": "dev-2"})",
       [] { save_config(default_config()); }},
      {"notices.json", notice_of_unknown_kind,
       [] {
         NoticeList list;
         persist_notices(list, SysTime{});
       }},
      {"lockbox_prev.json", R"({"jobs.example.com": 1.5})",
       [] {
         std::lock_guard lock(map_files_lock());
         ASSERT_TRUE(save_int_map(kLockboxPrevFile, HostMap{{"a.example.com", 1}}));
       }},
      {"lockbox_walls.json", R"({"jobs.example.com": "soon"})", [] { forget_lockbox_wall("x.example.com"); }},
      {"held_picks.json", R"({"hold-1": {"pick": {"pick_id": 7}}})",
       [] { remember_held_pick("hold-2", PullPick{}); },
       std::string(R"("hold-1": {"pick": {"pick_id": 7}})") + "\n"},
      {"resumes.json", R"([{"resume_id": 1}])", [] { save_resume_kit({}); }},
      {"portals.json", R"([{"host": 5}])",
       [] {
         PortalRow row;
         row.host = "jobs.example.com";
         row.username = "me";
         row.updated_at = "2026-06-01T12:00:00Z";
         ASSERT_TRUE(persist_portal_row(row.host, row));
       }},
      {"last-crash.json", R"({"when": "now", "kind": "panic"})",
       [] { write_crash_marker("panic", "boom", {}, {}); }},
  };
  for (const RefusedCase& c : cases) {
    SCOPED_TRACE(c.file + (" holding " + c.bytes));
    test::TempDataDir temp;  // a fresh path: the check runs on a path's first rewrite in the process
    fs::create_directories(data_dir());
    const fs::path path = data_dir() / c.file;
    std::ofstream(path, std::ios::binary) << c.bytes;

    c.rewrite();

    std::vector<fs::path> aside;
    for (const auto& entry : fs::directory_iterator(data_dir())) {
      if (entry.path().filename().string().starts_with(std::string(c.file) + ".bad-")) aside.push_back(entry);
    }
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(read_file(aside[0]).value_or(""), c.kept);
    auto rewritten = read_file(path);
    ASSERT_TRUE(rewritten);
    EXPECT_NE(*rewritten, c.bytes);
  }
}

// A file the worker reads from its data folder that is not the person's own (another user owns it, or group
// or others can write it) is refused, whatever it holds: the log names it and what is wrong, nothing of it is
// used, and it is moved aside, so the next write never takes its place unseen.
TEST(RefusedFiles, EveryReaderRefusesAFileThatIsNotThePersonsOwn) {
  struct Reader {
    const char* file;
    std::string bytes;  // what its reader would use
    std::function<bool()> used;
  };
  const std::vector<Reader> readers = {
      {"config.json", R"({"api_base": "http://127.0.0.1:1", "device_id": "dev-1"})",
       [] { return load_config().api_base == "http://127.0.0.1:1"; }},
      {"notices.json", "[]", [] { return false; }},
      {"held_picks.json", R"({"hold-1": {"pick_id": "p1"}})",
       [] { return !load_held_picks(held_picks_path()).empty(); }},
      {"resumes.json", "[]", [] { return false; }},
      {"lockbox_walls.json", R"({"jobs.example.com": 1})",
       [] { return !load_int_map(kLockboxWallsFile).empty(); }},
      {"lockbox_prev.json", R"({"jobs.example.com": 1})",
       [] { return !load_int_map(kLockboxPrevFile).empty(); }},
      {"lockbox_stored.json", R"({"jobs.example.com": "box-1"})",
       [] { return !load_string_map(kLockboxStoredFile).empty(); }},
      {"portals.json",
       R"([{"host":"jobs.example.com","username":"me","status":"ok","source":"web",)"
       R"("updated_at":"2026-06-01T12:00:00Z"}])",
       [] { return !load_portal_index().empty(); }},
      {"last-crash.json", R"({"when":"w","app_version":"v","os":"linux","kind":"panic","message":"m"})",
       [] { return read_crash_marker().has_value(); }},
  };
  struct Owner {
    const char* name;
    std::function<void(const fs::path&)> make;
    std::string reason;
  };
  const std::vector<Owner> owners = {
      {"another user", [](const fs::path& p) { ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0); },
       "it is owned by another user (uid 65534)"},
      {"writable by others", [](const fs::path& p) { ASSERT_EQ(::chmod(p.c_str(), 0606), 0); },
       "group or others can write it (mode 0606)"},
      {"writable by the group", [](const fs::path& p) { ASSERT_EQ(::chmod(p.c_str(), 0620), 0); },
       "group or others can write it (mode 0620)"},
  };
  for (const Reader& r : readers) {
    for (const Owner& o : owners) {
      SCOPED_TRACE(std::string(r.file) + ", " + o.name);
      test::TempDataDir temp;
      fs::create_directories(data_dir());
      const fs::path path = data_dir() / r.file;
      std::ofstream(path, std::ios::binary) << r.bytes;
      o.make(path);
      test::LogCapture logs;
      EXPECT_FALSE(r.used());
      if (std::string_view(r.file) == "notices.json") (void)load_notices();
      if (std::string_view(r.file) == "resumes.json") (void)load_resume_kit();
      EXPECT_TRUE(logs.contains("refused " + path.string() + ": " + o.reason))
          << ::testing::PrintToString(logs.lines());
      EXPECT_FALSE(fs::exists(path)) << "moved aside";
    }
  }
}

}  // namespace
}  // namespace sorvin
