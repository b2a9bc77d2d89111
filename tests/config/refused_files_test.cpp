// Every owner of a local file: a file that parses as JSON but that its owner's reader refuses is moved aside
// before the owner first rewrites it, never silently overwritten.
#include <gtest/gtest.h>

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
#include "portal/host_maps.hpp"
#include "portal/index.hpp"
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
       [] { remember_held_pick("hold-2", PullPick{}); }, std::string(R"("hold-1": {"pick": {"pick_id": 7}})") + "\n"},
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

}  // namespace
}  // namespace sorvin
