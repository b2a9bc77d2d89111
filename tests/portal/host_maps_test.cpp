// The host map files: reading, the locked atomic rewrite, and the removals with their kept-password deletes.
#include "portal/host_maps.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "common/file_io.hpp"
#include "support/fake_credential_store.hpp"
#include "support/log_capture.hpp"
#include "support/temp_data_dir.hpp"
#include "support/tracked_helpers.hpp"

namespace sorvin {
namespace host_maps_test {
namespace {

namespace fs = std::filesystem;
using test::FakeCredentialStore;
using Op = FakeCredentialStore::Op;
using ::testing::ElementsAre;
using ::testing::StartsWith;

// Pruning takes the time as an argument, so a fixed value lets the tests hit the age limit to the
// second.
constexpr std::int64_t kNow = 1'800'000'000;

// Tests write the map files as raw text, call the function, then compare the exact bytes on disk
// and the order of the deletes that reached the fake store.
class HostMapsTest : public test::DataDirTest {
 protected:
  void TearDown() override {
    // The store is released first, so that a helper still held inside it can finish and the join
    // does not wait for ever.
    store->release();
    helpers.join_all();
  }

  fs::path file(std::string_view name) const { return temp_.data_dir() / name; }

  // Goes round save_int_map on purpose, so that broken or unordered text can be put on disk.
  void write_raw(std::string_view name, std::string_view text) {
    fs::create_directories(temp_.data_dir());
    std::ofstream(file(name), std::ios::binary) << text;
  }

  // The marker keeps a file that is not there apart from one that is empty.
  std::string read_raw(std::string_view name) const {
    auto text = read_file(file(name));
    return text ? *text : std::string("<missing>");
  }

  // Gives 0 when the file cannot be read, so a test can tell a replaced file from one written in
  // place.
  ino_t inode(std::string_view name) const {
    struct stat st {};
    return ::stat(file(name).c_str(), &st) == 0 ? st.st_ino : 0;
  }

  std::vector<std::string> deleted_accounts() const {
    std::vector<std::string> out;
    for (const auto& call : store->calls_of(Op::Remove)) out.push_back(call.service + " " + call.account);
    return out;
  }

  test::LogCapture logs;
  std::shared_ptr<FakeCredentialStore> store = std::make_shared<FakeCredentialStore>();
  test::TrackedHelpers helpers;
  // Members are built in the order they are declared, so the store and the helpers must stay above
  // the keychain that takes them.
  Keychain keychain{store, real_clock(), Timings{}, helpers.starter()};
};

// Reading is all or nothing: one bad value empties the whole map. In {"a":1,"b":1.5} the good
// entry for a is lost as well.
TEST_F(HostMapsTest, ReadsOnlyWholeObjectsOfWholeNumbers) {
  struct Case {
    const char* name;
    std::optional<std::string> text;  // none: no file
    HostMap expected;
  };
  // The limits are those of a signed 64-bit number: 9223372036854775807 is read, and one more
  // gives an empty map.
  const std::vector<Case> cases = {
      {"no file", std::nullopt, {}},
      {"empty object", "{}", {}},
      {"two hosts, white space around",
       " {\"b.example\": 2, \"a.example\":-1}\n\t",
       {{"a.example", -1}, {"b.example", 2}}},
      {"a repeated host keeps the later value", R"({"a.example":1,"a.example":7})", {{"a.example", 7}}},
      {"largest value", R"({"a":9223372036854775807})", {{"a", 9223372036854775807LL}}},
      {"smallest value", R"({"a":-9223372036854775808})", {{"a", std::numeric_limits<std::int64_t>::min()}}},
      {"beyond the range", R"({"a":1,"b":9223372036854775808})", {}},
      {"a fraction", R"({"a":1,"b":1.5})", {}},
      {"a whole number written as a fraction", R"({"a":1.0})", {}},
      {"a text value", R"({"a":"1"})", {}},
      {"null", R"({"a":null})", {}},
      {"not an object", "[1]", {}},
      {"text after the object", R"({"a":1} {})", {}},
      {"empty file", "", {}},
      {"broken JSON", R"({"a":1)", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // Each row starts without a file, so a row never reads what the one before it wrote. The error
    // code keeps a missing file from throwing.
    fs::remove(file(kLockboxWallsFile), ec);
    if (c.text) write_raw(kLockboxWallsFile, *c.text);
    EXPECT_EQ(load_int_map(kLockboxWallsFile), c.expected);
  }
  // A file that cannot be used counts as empty without a warning.
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(HostMapsTest, SavesCompactlyInKeyOrderThroughATemporaryFile) {
  // save_int_map is called with the lock already held, as its other callers in these tests do.
  std::lock_guard lock(map_files_lock());
  ASSERT_TRUE(save_int_map(kLockboxPrevFile, {{"b.example", 2}, {"a.example", -1}, {"B.example", 3}}));
  // Keys are ordered by byte value, so the capital B (0x42) comes before the small a (0x61).
  EXPECT_EQ(read_raw(kLockboxPrevFile), R"({"B.example":3,"a.example":-1,"b.example":2})");
  ASSERT_TRUE(save_int_map(kLockboxPrevFile, {}));
  EXPECT_EQ(read_raw(kLockboxPrevFile), "{}");
  EXPECT_FALSE(fs::exists(file(std::string(kLockboxPrevFile) + "." + std::to_string(::getpid()) + ".tmp")));
}

TEST_F(HostMapsTest, PruningDropsEntriesSevenDaysOldWithTheirKeptPasswords) {
  // Seven days are 604,800 seconds. An entry of exactly that age goes, one a second younger stays,
  // and so does one from the future. With the smallest 64-bit value, now minus then would
  // overflow, yet the entry must still count as old.
  write_raw(
      kLockboxPrevFile,
      fmt::format(R"({{"old.example":{},"young.example":{},"future.example":{},"ancient.example":{}}})",
                  kNow - 604'800, kNow - 604'799, kNow + 100, std::numeric_limits<std::int64_t>::min()));
  prune_previous_secrets(kNow, keychain);
  EXPECT_EQ(read_raw(kLockboxPrevFile),
            fmt::format(R"({{"future.example":{},"young.example":{}}})", kNow + 100, kNow - 604'799));
  // The deletes follow key order, not the order in the file: ancient comes before old although it
  // was written last.
  EXPECT_THAT(deleted_accounts(), ElementsAre(portal_service() + " ancient.example#prev",
                                              portal_service() + " old.example#prev"));
}

TEST_F(HostMapsTest, PruningWithNothingOldStillRewritesTheSameBytes) {
  const std::string text = fmt::format(R"({{"a.example":{}}})", kNow);
  write_raw(kLockboxPrevFile, text);
  // The old file still exists while the temporary one is made, so the two cannot share an inode
  // number and a rename must show as a change.
  const ino_t before = inode(kLockboxPrevFile);
  prune_previous_secrets(kNow, keychain);
  EXPECT_EQ(read_raw(kLockboxPrevFile), text);
  EXPECT_NE(inode(kLockboxPrevFile), before);  // replaced by rename, not written in place
  EXPECT_TRUE(deleted_accounts().empty());
}

// The file is rewritten before any password is deleted. If the rewrite fails, the entry and its
// password both stay, and a later prune can still find them.
TEST_F(HostMapsTest, FailedRewriteDeletesNoPasswordAndLeavesTheFile) {
  // 700,000 seconds is past the limit of 604,800, so only the failed write can be what saves this
  // entry.
  const std::string text = fmt::format(R"({{"old.example":{}}})", kNow - 700'000);
  write_raw(kLockboxPrevFile, text);
  // A folder where the temporary file should go makes the write fail.
  fs::create_directories(file(std::string(kLockboxPrevFile) + "." + std::to_string(::getpid()) + ".tmp"));
  prune_previous_secrets(kNow, keychain);
  EXPECT_EQ(read_raw(kLockboxPrevFile), text);
  EXPECT_TRUE(deleted_accounts().empty());
  const auto warns = logs.records_at(log::Level::Warn, "sorvin_worker_lib::config");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_THAT(warns[0].message, StartsWith("could not persist lockbox_prev.json: "));
}

TEST_F(HostMapsTest, DataDirectoryThatCannotBeMadeIsReported) {
  // A plain file where the data directory's parent should be.
  fs::create_directories(temp_.data_dir().parent_path().parent_path());
  std::ofstream(temp_.data_dir().parent_path()) << "in the way";
  // Nothing is returned to the caller, so the warning is the only sign that the file was not
  // saved.
  forget_lockbox_wall("a.example");
  const auto warns = logs.records_at(log::Level::Warn, "sorvin_worker_lib::config");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_THAT(warns[0].message, StartsWith("could not persist lockbox_walls.json: "));
}

TEST_F(HostMapsTest, ForgettingAWallRemovesOnlyThatHost) {
  write_raw(kLockboxWallsFile, R"({"a.example":1,"b.example":2})");
  // A host that is not in the map leaves the other entries as they were.
  forget_lockbox_wall("c.example");
  EXPECT_EQ(read_raw(kLockboxWallsFile), R"({"a.example":1,"b.example":2})");
  forget_lockbox_wall("a.example");
  EXPECT_EQ(read_raw(kLockboxWallsFile), R"({"b.example":2})");
  // Walls have no passwords of their own, so forgetting one must not touch the store.
  EXPECT_TRUE(store->calls().empty());
}

TEST_F(HostMapsTest, ForgettingAPreviousSecretDeletesItFirstEvenWithoutAFile) {
  store->put(portal_service(), "a.example#prev", R"({"username":"u","password":"p"})");
  store->put(portal_service(), "a.example", "current");
  // There is no map file yet. The password must go all the same, and the rewrite leaves an empty
  // map behind.
  forget_previous_secret("a.example", keychain);
  EXPECT_THAT(deleted_accounts(), ElementsAre(portal_service() + " a.example#prev"));
  EXPECT_FALSE(store->peek(portal_service(), "a.example#prev"));
  EXPECT_TRUE(store->peek(portal_service(), "a.example"));
  EXPECT_EQ(read_raw(kLockboxPrevFile), "{}");
}

// This is the reverse of pruning: the delete comes first, and its failure is logged but does not
// keep the entry.
TEST_F(HostMapsTest, ForgettingAPreviousSecretDropsTheEntryEvenWhenTheDeleteFails) {
  write_raw(kLockboxPrevFile, R"({"a.example":5,"b.example":6})");
  store->fail(Op::Remove, {CredentialError::Kind::Failed, "locked"});
  forget_previous_secret("a.example", keychain);
  EXPECT_EQ(read_raw(kLockboxPrevFile), R"({"b.example":6})");
  EXPECT_TRUE(logs.contains("keychain delete failed: locked"));
}

TEST_F(HostMapsTest, WritersUnderTheLockNeverLoseAnEntry) {
  std::vector<std::thread> writers;
  for (int i = 0; i < 8; ++i) {
    writers.emplace_back([i] {
      for (int j = 0; j < 10; ++j) {
        // The lock covers the load, the change and the save together. If it covered the save
        // alone, two writers could start from the same map and the later one would drop the
        // other's entry.
        std::lock_guard lock(map_files_lock());
        HostMap map = load_int_map(kLockboxWallsFile);
        map[fmt::format("h{}-{}.example", i, j)] = j;
        ASSERT_TRUE(save_int_map(kLockboxWallsFile, map));
      }
    });
  }
  // These calls load and save the same file from the main thread while the writers run, so they
  // would lose entries too if they did not take the lock.
  for (int i = 0; i < 3; ++i) forget_lockbox_wall("nothing.example");
  for (auto& t : writers) t.join();
  // Eight writers with ten different hosts each make 80 entries; a lost update would leave fewer.
  EXPECT_EQ(load_int_map(kLockboxWallsFile).size(), 80u);
}

}  // namespace
}  // namespace host_maps_test
}  // namespace sorvin
