// Keeping a parked run's screenshots: the move under last-parked, the copy when the move fails, the prune to
// the size limit, and links and unsafe ids that must never lead outside the shots folder. Files are sparse,
// so their sizes cost no disk.
#include "worker/shots.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "support/log_capture.hpp"
#include "support/temp_data_dir.hpp"

namespace sorvin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each test builds folders of known size and age, hands a run id to retain_parked_shots and then
// reads what is left under last-parked. make_folder makes both the folders parked earlier and the
// arriving run, and parked_names returns the survivors in sorted order. The last-parked folder
// lies inside the shots root, so removing that root resets everything between table cases. The
// move itself can be replaced by a callback, which reaches the copy road without a second file
// system.
constexpr std::uint64_t kMiB = 1024 * 1024;

class ShotsTest : public test::DataDirTest {
 protected:
  // A folder holding one file of `bytes`, last written `age` ago.
  static void make_folder(const fs::path& dir, std::uint64_t bytes, std::chrono::hours age = 0h) {
    fs::create_directories(dir);
    std::ofstream(dir / "shot.png").close();
    fs::resize_file(dir / "shot.png", bytes);
    // The time is set on the folder and comes last: creating shot.png updates the folder's own
    // modification time and would wipe out the age.
    fs::last_write_time(dir, fs::file_time_type::clock::now() - age);
  }
  static std::vector<std::string> parked_names() {
    std::vector<std::string> out;
    std::error_code ec;
    // With the error code a missing last-parked gives an empty list instead of an exception.
    for (const auto& e : fs::directory_iterator(last_parked_root(), ec)) out.push_back(e.path().filename());
    // Directory order is unspecified, so the names are sorted and the expected lists are written
    // in that order.
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(ShotsTest, RetainedFoldersArePrunedOldestFirstToTheLimit) {
  struct Old {
    const char* name;
    std::uint64_t bytes;
    std::chrono::hours age;
  };
  struct Case {
    const char* name;
    std::vector<Old> parked;  // already under last-parked
    std::uint64_t arriving;
    std::vector<std::string> kept;
  };
  // The sizes place the limit at 10 MiB. 5 + 5 MiB stays whole, while one byte more removes "a"
  // and leaves 5 MiB + 1. With "z" and "a" the total is 6 + 6 + 1 = 13 MiB, and dropping the
  // 30-hour-old "z" leaves 7. The arriving run has no exemption: at 11 MiB it is removed itself
  // and nothing remains.
  const Case cases[] = {
      {"13 MiB: the oldest 4 MiB goes, 9 MiB stays",
       {{"a", 4 * kMiB, 30h}, {"b", 4 * kMiB, 20h}, {"c", 4 * kMiB, 10h}},
       1 * kMiB,
       {"b", "c", "p1"}},
      {"the oldest by time, not by name",
       {{"z", 6 * kMiB, 30h}, {"a", 6 * kMiB, 10h}},
       1 * kMiB,
       {"a", "p1"}},
      {"a single 11 MiB arrival goes too", {}, 11 * kMiB, {}},
      {"exactly at the limit nothing goes", {{"a", 5 * kMiB, 10h}}, 5 * kMiB, {"a", "p1"}},
      {"one byte over removes the oldest", {{"a", 5 * kMiB, 10h}}, 5 * kMiB + 1, {"p1"}},
  };
  for (const auto& c : cases) {
    fs::remove_all(shots_root());
    for (const auto& old : c.parked) make_folder(last_parked_root() / old.name, old.bytes, old.age);
    make_folder(shots_root() / "p1", c.arriving);

    retain_parked_shots("p1");
    EXPECT_EQ(parked_names(), c.kept) << c.name;
    // The run's own folder has to be gone whether it was kept or pruned.
    EXPECT_FALSE(fs::exists(shots_root() / "p1")) << c.name;
    EXPECT_LE(dir_size(last_parked_root()), kLastParkedMaxBytes) << c.name;
  }
}

TEST_F(ShotsTest, WithoutARunFolderNothingIsMovedOrPruned) {
  // 11 MiB is already over the limit, so a prune would remove this folder; that it stays shows the
  // call ended before pruning.
  make_folder(last_parked_root() / "big", 11 * kMiB, 5h);
  retain_parked_shots("p1");
  EXPECT_EQ(parked_names(), std::vector<std::string>{"big"});

  // Nor when there is no shots folder at all.
  fs::remove_all(shots_root());
  retain_parked_shots("p1");
  EXPECT_FALSE(fs::exists(shots_root()));
}

TEST_F(ShotsTest, AFailedMoveFallsBackToACopyThatKeepsLinksAsLinks) {
  const fs::path run = shots_root() / "p1";
  make_folder(run / "step1", 100);
  std::ofstream(run / "final.png") << "png";
  fs::create_symlink("/etc/hostname", run / "outside");
  // This puts shot.png at the top of the stale folder, where the new run has none, so a merge of
  // the two can be told from a replacement.
  make_folder(last_parked_root() / "p1", 50);  // a stale copy of the same pick is replaced

  std::vector<fs::path> tried;
  // The callback takes the place of the move and returns the error a rename gives between two file
  // systems. Recording the source shows that the move is tried once, on the whole run folder.
  retain_parked_shots("p1", [&](const fs::path& from, const fs::path&) {
    tried.push_back(from);
    return std::make_error_code(std::errc::cross_device_link);
  });

  ASSERT_EQ(tried, std::vector<fs::path>{run});
  const fs::path kept = last_parked_root() / "p1";
  EXPECT_FALSE(fs::exists(run));
  EXPECT_EQ(fs::file_size(kept / "step1" / "shot.png"), 100u);
  std::ifstream in(kept / "final.png");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "png");
  EXPECT_TRUE(fs::is_symlink(kept / "outside"));
  EXPECT_EQ(fs::read_symlink(kept / "outside"), "/etc/hostname");
  EXPECT_FALSE(fs::exists(kept / "shot.png")) << "the stale folder was removed first";
}

TEST_F(ShotsTest, AFolderThatCanBeNeitherMovedNorCopiedIsDiscarded) {
  test::LogCapture logs;
  make_folder(shots_root() / "p1", 100);
  // last-parked is a file, so nothing can be placed under it.
  fs::create_directories(shots_root());
  std::ofstream(last_parked_root()) << "not a folder";

  retain_parked_shots("p1");
  EXPECT_TRUE(logs.contains("could not retain parked shots for p1; discarding instead"));
  EXPECT_FALSE(fs::exists(shots_root() / "p1"));
  // The file in last-parked's place is left as it was; only the run's folder is given up.
  EXPECT_TRUE(fs::is_regular_file(last_parked_root()));
}

TEST_F(ShotsTest, LinksAreMeasuredAndDeletedWithoutBeingFollowed) {
  // An 11 MiB file outside the shots folder, linked from an old parked folder and from the arriving run.
  const fs::path outside = temp_.path() / "keep" / "large.bin";
  make_folder(outside.parent_path(), 0);
  std::ofstream(outside).close();
  fs::resize_file(outside, 11 * kMiB);
  make_folder(last_parked_root() / "old", 1 * kMiB);
  fs::create_symlink(outside, last_parked_root() / "old" / "link");
  fs::create_symlink(outside.parent_path(), last_parked_root() / "old" / "dirlink");
  // Adding the links changed the folder's time, so the age is set again. Without it "old" would
  // not be clearly the oldest when p2 forces a prune.
  fs::last_write_time(last_parked_root() / "old", fs::file_time_type::clock::now() - 10h);
  make_folder(shots_root() / "p1", 4 * kMiB);
  fs::create_symlink(outside, shots_root() / "p1" / "link");

  // The two links add only the length of their target paths, well under the 1024 bytes of slack.
  // Following either one would add 11 MiB.
  EXPECT_LT(dir_size(last_parked_root() / "old"), 1 * kMiB + 1024) << "a link counts its own size";
  retain_parked_shots("p1");
  // The real total is 1 + 4 = 5 MiB; counting the linked file would put it over the limit.
  EXPECT_EQ(parked_names(), (std::vector<std::string>{"old", "p1"})) << "under the limit: nothing pruned";

  make_folder(shots_root() / "p2", 5 * kMiB + 512 * 1024);  // 10.5 MiB with "old"
  retain_parked_shots("p2");
  // 1 + 4 + 5.5 = 10.5 MiB is over the limit, and removing "old" brings it to 9.5.
  EXPECT_EQ(parked_names(), (std::vector<std::string>{"p1", "p2"}));
  EXPECT_EQ(fs::file_size(outside), 11 * kMiB) << "deleting a link never deletes its target";

  // A run "folder" that is a link or a file is dropped, a link as a link.
  fs::create_symlink(outside.parent_path(), shots_root() / "p3");
  std::ofstream(shots_root() / "p4").close();
  fs::resize_file(shots_root() / "p4", 20 * kMiB);
  for (const char* id : {"p3", "p4"}) {
    retain_parked_shots(id);
    // symlink_status looks at the entry itself, so a link left behind would be found even if its
    // target were gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(shots_root() / id))) << id;
    EXPECT_FALSE(fs::exists(fs::symlink_status(last_parked_root() / id))) << id;
  }
  EXPECT_TRUE(fs::exists(outside));
}

TEST_F(ShotsTest, IdsThatAreNotPlainNeverBecomePaths) {
  test::LogCapture logs;
  // "last-parked" has only plain characters but is refused as well, because a run of that name
  // would be the folder that holds the kept ones.
  for (const char* id : {"", ".", "..", "../p1", "a/b", "/tmp", "last-parked", "p1\n"}) {
    EXPECT_FALSE(shots_dir(id)) << '"' << id << '"';
  }
  EXPECT_FALSE(shots_dir(std::string(129, 'a')));
  EXPECT_EQ(shots_dir("3f2a-B_9"), shots_root() / "3f2a-B_9");

  // ".." would name the data directory itself.
  make_folder(shots_root() / "p1", 100);
  // Again over the limit, so its survival shows that a refused id does not lead to a prune either.
  make_folder(last_parked_root() / "old", 11 * kMiB, 5h);
  for (const char* id : {"..", "last-parked"}) retain_parked_shots(id);
  EXPECT_TRUE(fs::exists(shots_root() / "p1"));
  EXPECT_EQ(parked_names(), std::vector<std::string>{"old"});
  // One line for each of the two retain calls; the ids refused by shots_dir above add none.
  EXPECT_EQ(logs.count("not keeping the shots of a parked pick whose id is not a plain id"), 2);
}

TEST_F(ShotsTest, ListingAndSizeHelpers) {
  // A missing folder gives no list at all, which a caller can tell from an empty one, while its
  // size is simply zero.
  EXPECT_FALSE(list_dir(shots_root() / "missing"));
  EXPECT_EQ(dir_size(shots_root() / "missing"), 0u);

  const fs::path root = shots_root() / "listing";
  make_folder(root / "a", 10);
  make_folder(root / "a" / "inner", 20);
  std::ofstream(root / "file.txt") << "12345";
  fs::create_symlink(root / "a", root / "link-to-a");
  auto listed = list_dir(root);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u) << "files and links are not listed";
  EXPECT_EQ((*listed)[0].path, root / "a");
  EXPECT_EQ(dir_size(root / "a"), 30u) << "files at every depth";
  // 10 + 20 + 5 = 35 bytes of files, plus the link. Following the link would count the 30 bytes
  // under "a" twice.
  EXPECT_EQ(dir_size(root), 35u + (root / "a").string().size()) << "the link counts its target's path only";
}

}  // namespace
}  // namespace sorvin
