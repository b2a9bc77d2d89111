// The build-time packer: what it writes for a front-end folder (keys sorted, written exactly, whatever the
// file names hold) and that it refuses a folder without the page.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "support/temp_data_dir.hpp"

namespace sorvin {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Creates the missing parent folders first, so a test can name a nested file directly. The
// temporary stream is closed at the end of its statement, so the bytes are on disk before the
// packer is started.
void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A file that cannot be opened reads as an empty string, so this can also be used inside a failure
// message.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs the packer; its exit status.
int pack(const fs::path& input, const fs::path& output, const fs::path& errors) {
  // The single quotes keep the shell from splitting paths at spaces; a path that itself holds a
  // single quote would end the quoting early.
  const std::string command = std::string("'") + ASSET_PACKER + "' '" + input.string() + "' '" +
                              output.string() + "' 2>'" + errors.string() + "'";
  const int status = std::system(command.c_str());
  // A packer killed by a signal, or a shell that could not be started, gives -1, which matches
  // neither the 0 nor the 1 the tests expect.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The keys of the generated table as the compiler will read them: each literal's octal escapes undone, and
// the length written beside it.
std::vector<std::pair<std::string, std::size_t>> keys_of(const std::string& source) {
  std::vector<std::pair<std::string, std::size_t>> keys;
  // Group 1 accepts plain characters and three-digit octal escapes only. An entry escaped in
  // another way does not match and drops out of the list, which the exact comparison in the test
  // then reports.
  const std::regex entry(R"re(std::string_view\("((?:[^"\\]|\\[0-7]{3})*)", (\d+)\))re");
  for (auto it = std::sregex_iterator(source.begin(), source.end(), entry); it != std::sregex_iterator();
       ++it) {
    const std::string literal = (*it)[1].str();
    std::string key;
    for (std::size_t i = 0; i < literal.size(); ++i) {
      if (literal[i] == '\\') {
        // For the text \303 the three digits are read in base 8 as 195, the byte 0xC3. Skipping 3
        // here plus the loop's own step passes all four characters.
        key += static_cast<char>(std::stoi(literal.substr(i + 1, 3), nullptr, 8));
        i += 3;
      } else {
        key += literal[i];
      }
    }
    // Takes the length as written in the source, not key.size(), so a wrong length shows up in the
    // comparison.
    keys.emplace_back(key, std::stoul((*it)[2].str()));
  }
  return keys;
}

TEST(AssetPacker, WritesEveryFileUnderItsExactKeyInOrder) {
  test::TempDataDir dir;
  const fs::path dist = dir.path() / "dist";
  write(dist / "index.html", "<!doctype html>");
  write(dist / "assets" / "index-Ab_1.js", "x");
  write(dist / "assets" / "sp ace\"quote\\back.css", "y");
  write(dist / "assets" / "\xC3\xA9t\xC3\xA9.woff2", "wOF2");
  write(dist / "assets" / "nested" / "deep.png", "");
  write(dist / "a-first.txt", "z");
  const fs::path out = dir.path() / "table.cpp";
  ASSERT_EQ(pack(dist, out, dir.path() / "errors.txt"), 0) << read(dir.path() / "errors.txt");

  const std::string source = read(out);
  // Lengths count bytes: the accented name is 8 for "/assets/", 5 for its stem and 6 for ".woff2",
  // so 19. It sorts after "sp ace" because 0xC3 is greater than 's' when bytes compare as
  // unsigned.
  EXPECT_THAT(keys_of(source),
              ElementsAre(std::pair<std::string, std::size_t>{"/a-first.txt", 12},
                          std::pair<std::string, std::size_t>{"/assets/index-Ab_1.js", 21},
                          std::pair<std::string, std::size_t>{"/assets/nested/deep.png", 23},
                          std::pair<std::string, std::size_t>{"/assets/sp ace\"quote\\back.css", 29},
                          std::pair<std::string, std::size_t>{"/assets/\xC3\xA9t\xC3\xA9.woff2", 19},
                          std::pair<std::string, std::size_t>{"/index.html", 11}));
  EXPECT_THAT(source, HasSubstr("AssetTable embedded_panel_assets()"));
  EXPECT_FALSE(fs::exists(out.string() + ".tmp"));
}

TEST(AssetPacker, RefusesAFolderWithoutThePage) {
  test::TempDataDir dir;
  const fs::path dist = dir.path() / "dist";
  write(dist / "assets" / "index.js", "x");
  // A page deeper in the tree must not satisfy the check.
  write(dist / "nested" / "index.html", "not at the top");
  const fs::path out = dir.path() / "table.cpp";
  EXPECT_EQ(pack(dist, out, dir.path() / "errors.txt"), 1);
  EXPECT_THAT(read(dir.path() / "errors.txt"), HasSubstr("asset-packer: no index.html in"));
  EXPECT_FALSE(fs::exists(out));
}

}  // namespace
}  // namespace sorvin
