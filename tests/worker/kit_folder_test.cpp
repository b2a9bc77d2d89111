// Lookups in the resume kit folder on a temporary tree: which entries count as kit files, listing order,
// byte-exact hashes, the whole folder read at once, and hashes remembered only while a file is unchanged.
#include "worker/kit_folder.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "kit_files/kit_files.hpp"
#include "support/temp_data_dir.hpp"

namespace sorvin {
namespace {

namespace fs = std::filesystem;

// SHA-256 of the three bytes "abc" and, below it, of "abd", in lowercase hex. The two contents
// have the same length, so a file can change from one to the other without its size changing.
constexpr const char* kAbcSha = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
constexpr const char* kAbdSha = "a52d159f262b2c6ddb724a61840befc36eb30c88877a4030b65cbe86298449c9";

class KitFolderTest : public test::DataDirTest {
 protected:
  // Lies inside the data directory, so removing that directory also clears the kit between table
  // cases.
  fs::path kit() const { return temp_.data_dir() / "resumes"; }
  // Creates missing parent folders and truncates an existing file in place, so rewriting a path
  // keeps its inode.
  void write(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
  }
  // Kit entries in the order the file system lists them.
  std::vector<std::string> listing() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(kit())) out.push_back(e.path().filename().string());
    return out;
  }
};

TEST_F(KitFolderTest, WhatCountsAsAKitFile) {
  // The two expectations are separate because a file can count as present and still yield no hash,
  // as the unreadable one does.
  struct Case {
    std::string name;
    std::function<void()> arrange;
    bool has_file;
    bool finds_abc;
  };
  const std::vector<Case> cases = {
      {"no kit folder", [] {}, false, false},
      {"the kit folder is a file", [this] { write(kit(), "abc"); }, false, false},
      {"empty folder", [this] { fs::create_directories(kit()); }, false, false},
      {"only a sub-folder holding the file", [this] { write(kit() / "sub" / "cv.pdf", "abc"); }, false,
       false},
      {"hidden file", [this] { write(kit() / ".cv", "abc"); }, true, true},
      {"file without an extension", [this] { write(kit() / "cv", "abc"); }, true, true},
      {"link to a file outside",
       [this] {
         write(temp_.path() / "elsewhere.pdf", "abc");
         fs::create_directories(kit());
         // The link is followed for its content, but the path reported is the link's own: the loop
         // below checks that its parent is the kit folder.
         fs::create_symlink(temp_.path() / "elsewhere.pdf", kit() / "cv.pdf");
       },
       true, true},
      {"dangling link and a link to a folder",
       [this] {
         fs::create_directories(kit());
         fs::create_symlink(temp_.path() / "nowhere", kit() / "a.pdf");
         fs::create_directory_symlink(temp_.path(), kit() / "b");
       },
       false, false},
      {"a pipe is never opened",
       [this] {
         fs::create_directories(kit());
         // Opening a pipe for reading blocks until a writer appears, so a lookup that tried it
         // would hang here rather than fail.
         ASSERT_EQ(::mkfifo((kit() / "pipe").c_str(), 0600), 0);
       },
       false, false},
      {"an unreadable file is passed over",
       [this] {
         // A regular file whose first read fails (this process's unmapped address 0).
         fs::create_directories(kit());
         fs::create_symlink("/proc/self/mem", kit() / "unreadable");
       },
       true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(temp_.data_dir());
    // This link target sits outside the data directory, so the line above does not remove it.
    fs::remove_all(temp_.path() / "elsewhere.pdf");
    c.arrange();
    EXPECT_EQ(kit_folder_has_file(), c.has_file);
    const auto found = find_kit_file_by_sha256(kAbcSha);
    EXPECT_EQ(found.has_value(), c.finds_abc);
    if (found) {
      EXPECT_EQ(found->parent_path(), kit());
    }
    const KitFiles files = kit_files_by_sha256();
    EXPECT_EQ(files.size(), c.finds_abc ? 1u : 0u);
    if (found) {
      // Both lookups must name the same path, not just agree that a match exists.
      EXPECT_EQ(files.at(kAbcSha), *found);
    }
    // One listing answers both.
    const KitFolderLook look = look_at_kit_folder();
    EXPECT_EQ(look.has_file, c.has_file);
    EXPECT_EQ(look.files, files);
  }
}

TEST_F(KitFolderTest, HashesMatchByteForByteInListingOrder) {
  write(kit() / "one.pdf", "abc");
  write(kit() / "two.pdf", "abc");
  write(kit() / "three.pdf", "abd");
  // Content found nowhere else in the kit, so its hash could only match if the search went into
  // sub-folders.
  write(kit() / "sub" / "four.pdf", "xyz");
  fs::create_symlink("/proc/self/mem", kit() / "unreadable");
  const auto order = listing();
  std::string first_abc;
  // Directory order is up to the file system, so the expected winner among the two identical files
  // is taken from the listing, not assumed.
  for (const auto& name : order) {
    if (name == "one.pdf" || name == "two.pdf") {
      first_abc = name;
      break;
    }
  }
  EXPECT_EQ(find_kit_file_by_sha256(kAbcSha), kit() / first_abc);
  EXPECT_EQ(find_kit_file_by_sha256(kAbdSha), kit() / "three.pdf");
  std::string upper = kAbcSha;
  // The cast to unsigned char keeps toupper defined for any char value. The lookup compares text
  // exactly, so the uppercase form of a right hash finds nothing.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(find_kit_file_by_sha256(upper), std::nullopt);
  EXPECT_EQ(find_kit_file_by_sha256(std::string(kAbcSha).substr(0, 63)), std::nullopt);
  EXPECT_EQ(find_kit_file_by_sha256(""), std::nullopt);
  EXPECT_EQ(find_kit_file_by_sha256(*sha256_of_file(kit() / "sub" / "four.pdf")), std::nullopt);
  // One listing answers every SHA-256 the same way.
  EXPECT_EQ(kit_files_by_sha256(), (KitFiles{{kAbcSha, kit() / first_abc}, {kAbdSha, kit() / "three.pdf"}}));
}

TEST_F(KitFolderTest, AChangedFileIsHashedAgain) {
  write(kit() / "cv.pdf", "abc");
  // This first lookup gives the code a hash to remember; without it the later checks could not
  // catch a stale one.
  ASSERT_EQ(find_kit_file_by_sha256(kAbcSha), kit() / "cv.pdf");
  // Same size, other content, and a different modification time.
  const auto before = fs::last_write_time(kit() / "cv.pdf");
  write(kit() / "cv.pdf", "abd");
  // Size and inode are unchanged by the rewrite, and two quick writes may share a timestamp, so
  // the time is moved on by five seconds to make the change visible.
  fs::last_write_time(kit() / "cv.pdf", before + std::chrono::seconds(5));
  EXPECT_EQ(find_kit_file_by_sha256(kAbcSha), std::nullopt);
  EXPECT_EQ(find_kit_file_by_sha256(kAbdSha), kit() / "cv.pdf");
  // Replaced by another file (another inode) with the old content.
  write(kit() / "new.pdf", "abc");
  // The rename puts a different inode under the same name, again three bytes long, so the hash
  // remembered for "abd" must not be returned.
  fs::rename(kit() / "new.pdf", kit() / "cv.pdf");
  EXPECT_EQ(find_kit_file_by_sha256(kAbcSha), kit() / "cv.pdf");
}

TEST(LowercaseExtension, Table) {
  EXPECT_EQ(lowercase_extension("PDF"), "pdf");
  EXPECT_EQ(lowercase_extension("DocX"), "docx");
  // Only ASCII letters are lowered: the B becomes b while the two-byte letter before it stays as
  // it was.
  EXPECT_EQ(lowercase_extension("\u00c4B"), "\u00c4b");
  EXPECT_EQ(lowercase_extension(""), "");
  // No extension stays distinct from an empty one.
  EXPECT_EQ(lowercase_extension(std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace sorvin
