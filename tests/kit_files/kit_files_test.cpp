// The resume kit's file helpers: hashing, placing files into the kit folder, and safe file names.
#include "kit_files/kit_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_data_dir.hpp"

namespace sorvin {
namespace {

namespace fs = std::filesystem;

constexpr const char* kAbcSha = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
constexpr const char* kEmptySha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

void write(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out << bytes;
}

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class ResumeKitTest : public test::DataDirTest {
 protected:
  fs::path source(const std::string& name, const std::string& bytes) {
    const fs::path p = temp_.path() / "picked" / name;
    write(p, bytes);
    return p;
  }
  fs::path kit() const { return temp_.data_dir() / "resumes"; }
};

TEST_F(ResumeKitTest, Sha256OfFileStreamsAnyFileAndFailsOnWhatCannotBeRead) {
  EXPECT_EQ(sha256_of_file(source("abc.txt", "abc")), kAbcSha);
  EXPECT_EQ(sha256_of_file(source("empty", "")), kEmptySha);
  // Larger than one read chunk: the streamed hash equals the one-shot hash of a known text.
  const std::string big(200000, 'a');
  EXPECT_EQ(sha256_of_file(source("big", big)),
            "2287d207f24a941ff3b56c04c8a25ad56b63e3023207b3bb5b4ac0c9869d74be");
  EXPECT_FALSE(sha256_of_file(temp_.path() / "missing"));
  EXPECT_FALSE(sha256_of_file(temp_.path()));  // a folder
  EXPECT_FALSE(sha256_of_file(source("plain", "x") / "below-a-file"));
  EXPECT_FALSE(sha256_of_file("/dev/zero"));  // would never end
}

TEST_F(ResumeKitTest, PlacingCreatesTheKitAndKeepsTheNameAndCase) {
  ASSERT_FALSE(fs::exists(kit()));
  auto placed = copy_into_resume_kit(source("CV.PDF", "abc"));
  ASSERT_TRUE(placed) << placed.error().message;
  EXPECT_EQ(placed->path, kit() / "CV.PDF");
  EXPECT_EQ(placed->sha256, kAbcSha);
  EXPECT_EQ(placed->size, 3u);
  EXPECT_EQ(read(placed->path), "abc");
}

TEST_F(ResumeKitTest, NumberedNamesForOtherContentAndReuseForTheSame) {
  write(kit() / "cv.pdf", "other one");
  write(kit() / "cv (1).pdf", "other two");
  auto placed = copy_into_resume_kit(source("cv.pdf", "mine"));
  ASSERT_TRUE(placed) << placed.error().message;
  EXPECT_EQ(placed->path, kit() / "cv (2).pdf");

  // The same content again: nothing copied, the existing file answered.
  const auto before = fs::last_write_time(placed->path);
  auto again = copy_into_resume_kit(source("cv.pdf", "mine"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->path, kit() / "cv (2).pdf");
  EXPECT_EQ(fs::last_write_time(again->path), before);

  // Onto itself from inside the kit.
  auto self = copy_into_resume_kit(kit() / "cv.pdf");
  ASSERT_TRUE(self);
  EXPECT_EQ(self->path, kit() / "cv.pdf");
  EXPECT_EQ(read(kit() / "cv.pdf"), "other one");
}

TEST_F(ResumeKitTest, NamesWithoutAnExtension) {
  struct Case {
    const char* source_name;
    const char* placed_name;
  } cases[] = {
      {"report", "report"},
      {".pdf", ".pdf"},
      {"x.", "x"},
  };
  for (const auto& c : cases) {
    auto placed = copy_into_resume_kit(source(c.source_name, std::string("content of ") + c.source_name));
    ASSERT_TRUE(placed) << c.source_name << ": " << placed.error().message;
    EXPECT_EQ(placed->path.filename(), c.placed_name) << c.source_name;
  }
  auto second = copy_into_resume_kit(source("report", "another report"));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->path.filename(), "report (1)");
}

TEST_F(ResumeKitTest, APlaceTakenByAFolderOrADanglingLinkIsPassedOver) {
  fs::create_directories(kit() / "cv.pdf");
  fs::create_symlink(temp_.path() / "nowhere", kit() / "cv (1).pdf");
  auto placed = copy_into_resume_kit(source("cv.pdf", "mine"));
  ASSERT_TRUE(placed) << placed.error().message;
  EXPECT_EQ(placed->path, kit() / "cv (2).pdf");
  EXPECT_FALSE(fs::exists(temp_.path() / "nowhere"));  // never written through the link
}

TEST_F(ResumeKitTest, AnUnreadableSourcePlacesNothing) {
  auto placed = copy_into_resume_kit(temp_.path() / "missing.pdf");
  ASSERT_FALSE(placed);
  EXPECT_EQ(placed.error().message, kUnreadablePickedFile);
  ASSERT_TRUE(fs::is_directory(kit()));
  EXPECT_TRUE(fs::is_empty(kit()));
}

TEST_F(ResumeKitTest, AKitFolderThatCannotBeMadeFails) {
  // The data directory's place is taken by a file, so the kit folder cannot be created below it.
  write(temp_.data_dir(), "not a folder");
  auto placed = copy_into_resume_kit(source("cv.pdf", "abc"));
  ASSERT_FALSE(placed);
  EXPECT_NE(placed.error().code, 0);
}

TEST_F(ResumeKitTest, APipeOrADeviceIsNeverPlaced) {
  fs::create_directories(temp_.path() / "picked");
  ASSERT_EQ(::mkfifo((temp_.path() / "picked" / "cv.pdf").c_str(), 0600), 0);
  for (const fs::path& source : {temp_.path() / "picked" / "cv.pdf", fs::path("/dev/zero")}) {
    auto placed = copy_into_resume_kit(source);
    ASSERT_FALSE(placed) << source;
    EXPECT_EQ(placed.error().message, kUnreadablePickedFile);
  }
  EXPECT_TRUE(fs::is_empty(kit()));
}

TEST_F(ResumeKitTest, ASourceThatFailsPartWayLeavesNoFileBehind) {
  // A regular file whose first read fails (this process's unmapped address 0): the copy has begun out of
  // sight, and nothing may appear in the kit, not even an empty file.
  auto placed = copy_into_resume_kit("/proc/self/mem");
  ASSERT_FALSE(placed);
  EXPECT_EQ(placed.error().message, kUnreadablePickedFile);
  EXPECT_TRUE(fs::is_empty(kit()));
  for (const auto& entry : fs::directory_iterator(temp_.data_dir())) {
    EXPECT_EQ(entry.path().filename(), "resumes");  // no staging file left
  }
}

TEST_F(ResumeKitTest, ConcurrentPlacementsNeverOverwriteEachOther) {
  constexpr int kDistinct = 6;
  constexpr int kRepeats = 3;  // more placements of the first content
  std::vector<fs::path> sources;
  for (int i = 0; i < kDistinct; ++i) {
    sources.push_back(source("p" + std::to_string(i) + "/cv.pdf",
                             "resume number " + std::to_string(i) + std::string(100000 * (i + 1), 'x')));
  }
  for (int i = 0; i < kRepeats; ++i) sources.push_back(sources[0]);
  std::vector<std::expected<PlacedKitFile, IoError>> results(sources.size(), std::unexpected(IoError{}));
  {
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < sources.size(); ++i) {
      threads.emplace_back([&, i] { results[i] = copy_into_resume_kit(sources[i]); });
    }
  }
  std::set<fs::path> paths;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    ASSERT_TRUE(results[i]) << results[i].error().message;
    EXPECT_EQ(read(results[i]->path), read(sources[i]));
    EXPECT_EQ(results[i]->sha256, sha256_of_file(sources[i]));
    paths.insert(results[i]->path);
  }
  EXPECT_EQ(paths.size(), static_cast<std::size_t>(kDistinct));
  EXPECT_EQ(static_cast<int>(std::distance(fs::directory_iterator(kit()), fs::directory_iterator())),
            kDistinct);
  for (int i = 1; i <= kRepeats; ++i) EXPECT_EQ(results[kDistinct - 1 + i]->path, results[0]->path);
}

// `unit` `n` times.
std::string repeat(const std::string& unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

TEST_F(ResumeKitTest, LongNamesAreCutToFitKeepingTheExtensionAndTheNumber) {
  const std::string cjk = "\xE5\xB1\xA5";  // one character of three bytes
  struct Case {
    std::string source;    // as long as a file name may be, or nearly
    std::string numbered;  // where the second file of that name goes
  };
  const Case cases[] = {
      {repeat("a", 251) + ".pdf", repeat("a", 247) + " (1).pdf"},
      {repeat(cjk, 83) + ".pdf",
       repeat(cjk, 82) + " (1).pdf"},  // 253 bytes, then 254: never a split character
      {"cv." + repeat("x", 251), "cv." + repeat("x", 248) + " (1)"},  // no room for a number after it
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.numbered);
    fs::remove_all(kit());
    write(kit() / c.source, "someone else's");
    auto placed = copy_into_resume_kit(source(c.source, "mine"));
    ASSERT_TRUE(placed) << placed.error().message;
    EXPECT_EQ(placed->path.filename(), c.numbered);
    EXPECT_LE(placed->path.filename().string().size(), kMaxFileNameBytes);
    EXPECT_EQ(read(placed->path), "mine");
    // The same content again finds the same file.
    auto again = copy_into_resume_kit(source(c.source, "mine"));
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(again->path, placed->path);
  }
}

TEST_F(ResumeKitTest, AFileOverTheSizeLimitIsRefusedAndNothingPlaced) {
  // Sparse files: large, yet nothing to write out.
  const fs::path at_limit = source("at-limit.pdf", "");
  fs::resize_file(at_limit, kMaxResumeFileBytes);
  auto placed = copy_into_resume_kit(at_limit);
  ASSERT_TRUE(placed) << placed.error().message;
  EXPECT_EQ(placed->size, kMaxResumeFileBytes);

  const fs::path over = source("over.pdf", "");
  fs::resize_file(over, kMaxResumeFileBytes + 1);
  auto refused = copy_into_resume_kit(over);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, EFBIG);
  EXPECT_EQ(refused.error().message, kResumeFileTooLarge);
  EXPECT_FALSE(fs::exists(kit() / "over.pdf"));
}

TEST(SanitizeResumeFileNameTest, Table) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"cv.pdf", "cv.pdf"},
      {"a/b\\c.docx", "a_b_c.docx"},
      {std::string("nul\0here.pdf", 12), "nul_here.pdf"},
      {"", "Resume.docx"},
      {"   ", "Resume.docx"},
      {"\t\n", "Resume.docx"},
      {"\xE3\x80\x80", "Resume.docx"},  // ideographic space only
      {" cv.pdf ", " cv.pdf "},
      {".", "Resume.docx"},
      {"..", "Resume.docx"},
      {"../..", ".._.."},
      {"a\nb\x7f"
       "c.pdf",
       "a_b_c.pdf"},
      {"x\xC2\x85y", "x_y"},  // C1 control
      {"Lebenslauf \xC3\xBC.pdf", "Lebenslauf \xC3\xBC.pdf"},
      {"bad\xFFutf8", "bad\xEF\xBF\xBDutf8"},
      // Longer than a file name may be: cut at a character boundary, the extension kept.
      {repeat("a", 300) + ".pdf", repeat("a", 251) + ".pdf"},
      {repeat("\xE5\xB1\xA5", 100) + ".docx", repeat("\xE5\xB1\xA5", 83) + ".docx"},
      {repeat("\xE5\xB1\xA5", 100), repeat("\xE5\xB1\xA5", 85)},
      {"x." + repeat("y", 300), "x." + repeat("y", 253)},  // an "extension" that leaves no room is cut too
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sanitize_resume_file_name(c.in), c.out) << c.in;
  }
}

}  // namespace
}  // namespace sorvin
