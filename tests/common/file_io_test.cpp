/*
 * Runs the file helpers against a real temporary folder: atomic replacement, capped reads, setting
 * damaged JSON aside, refusing links and pipes, and sweeping abandoned temp files. The fixture
 * gives each test a fresh folder; tests read bytes back and often list the names left behind, so a
 * forgotten temp file shows up as an extra name. Log output is checked by swapping the installed
 * logger for one that keeps its lines in memory. Failures are judged by errno value, by message
 * text, or both.
 */
#include "common/file_io.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/file_aside.hpp"
#include "logging/log.hpp"

namespace sorvin {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// Holds messages in memory. The mutex guards lines, so a reader must take it too, as LogCapture
// does.
class CapturingLogger : public log::Logger {
 public:
  bool enabled(log::Level level, std::string_view) const override { return level <= log::Level::Info; }
  // Copies the text, because a string_view may not outlive the call. The level and the other
  // string are dropped.
  void write(log::Level, std::string_view, std::string_view message) override {
    std::lock_guard lock(mu);
    lines.emplace_back(message);
  }
  void flush() override {}

  std::mutex mu;
  std::vector<std::string> lines;
};

// Installs a capturing logger for one test and puts the previous one back, even when the test stops early.
class LogCapture {
 public:
  LogCapture() {
    auto logger = std::make_unique<CapturingLogger>();
    // The raw pointer is taken before the move, since ownership passes to replace_for_tests on the
    // next line.
    logger_ = logger.get();
    previous_ = log::replace_for_tests(std::move(logger));
  }
  ~LogCapture() { log::replace_for_tests(std::move(previous_)); }
  // Returns a copy made under the lock, so a test can inspect it without holding up later writes.
  std::vector<std::string> lines() {
    std::lock_guard lock(logger_->mu);
    return logger_->lines;
  }

 private:
  // Not owned: valid only while the logger installed by the constructor lives.
  CapturingLogger* logger_;
  std::unique_ptr<log::Logger> previous_;
};

class FileIo : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so the template has to be a writable
    // string.
    std::string tmpl = (fs::path(::testing::TempDir()) / "file_io.XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // The error_code overload keeps a failed clean-up from throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Replaces any earlier content, and the stream closes on return, so the bytes can be read back
  // at once. Permissions follow the umask, unlike those of the atomic writer.
  static void put(const fs::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  // A failed read is recorded but does not stop the test; the caller then gets an empty string.
  // The streamed error is evaluated only when the check fails, so error() is not touched on a good
  // result.
  static std::string get(const fs::path& p) {
    auto r = read_file(p);
    EXPECT_TRUE(r.has_value()) << r.error().message;
    return r.value_or("");
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    // Directory order is unspecified; sorting lets tests compare whole lists and pick entries by
    // index.
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path dir_;
};

// The contents shrink from long to short to empty, so a writer that reused the old file without
// truncating it would leave a visible tail.
TEST_F(FileIo, AtomicWriteCreatesAndReplaces) {
  const fs::path p = dir_ / "state.jsonl";
  ASSERT_TRUE(write_file_atomic(p, "first, longer content\n").has_value());
  EXPECT_EQ(get(p), "first, longer content\n");
  ASSERT_TRUE(write_file_atomic(p, "second").has_value());
  EXPECT_EQ(get(p), "second");
  ASSERT_TRUE(write_file_atomic(p, "").has_value());
  EXPECT_EQ(get(p), "");
  EXPECT_EQ(names(), std::vector<std::string>{"state.jsonl"});  // no temp file left
  // The mask keeps the nine permission bits, which must be exactly 0600.
  EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(FileIo, WritesLargeContentWhole) {
  const fs::path p = dir_ / "big.bin";
  // 3 MiB plus 17 is 3145745 bytes, an odd size, so copying in even-sized blocks ends with a
  // partial one.
  std::string bytes(3 * 1024 * 1024 + 17, '\0');
  // Since 31 is odd, each run of 256 bytes holds every byte value once, NUL and newline included;
  // index 9, for example, gives 279, which wraps to 23. Lost or shifted blocks are noticed unless
  // the shift is a multiple of 256, and then the length differs.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31);
  ASSERT_TRUE(write_file_atomic(p, bytes).has_value());
  EXPECT_EQ(get(p), bytes);
}

TEST_F(FileIo, ParentIsARegularFileFailsWithoutLeftovers) {
  put(dir_ / "plain", "keep");
  auto r = write_file_atomic(dir_ / "plain" / "x.json", "{}");
  ASSERT_FALSE(r.has_value());
  // Path lookup fails at "plain", which exists but is no directory, hence ENOTDIR and not ENOENT.
  EXPECT_EQ(r.error().code, ENOTDIR);
  EXPECT_THAT(r.error().message, HasSubstr("x.json"));
  EXPECT_EQ(names(), std::vector<std::string>{"plain"});
  EXPECT_EQ(get(dir_ / "plain"), "keep");
}

TEST_F(FileIo, DirectoryWhereTheFileShouldBeFailsAndRemovesTemp) {
  fs::create_directory(dir_ / "cfg.json");
  // Makes the directory non-empty, so it cannot simply be replaced by an empty-directory removal.
  put(dir_ / "cfg.json" / "inner", "x");
  auto r = write_file_atomic(dir_ / "cfg.json", "{}");
  ASSERT_FALSE(r.has_value());
  // Any non-zero errno will do; the test does not fix which one.
  EXPECT_NE(r.error().code, 0);
  EXPECT_EQ(names(), std::vector<std::string>{"cfg.json"});  // not moved aside, temp removed
  EXPECT_TRUE(fs::is_directory(dir_ / "cfg.json"));
}

// Missing parent folders are reported, not created.
TEST_F(FileIo, MissingFolderFails) {
  auto r = write_file_atomic(dir_ / "no" / "such" / "f.json", "{}");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, ENOENT);
}

TEST_F(FileIo, BrokenJsonIsMovedAsideOnceThenReplaced) {
  LogCapture log;

  const fs::path p = dir_ / "held_picks.json";
  put(p, R"({"token": "Hunter2SecretValue", )");  // truncated
  // The clock is read on both sides of the write, so the suffix check holds even when a second
  // boundary falls in between.
  const auto before = std::time(nullptr);
  ASSERT_TRUE(write_json_file(p, Json{{"a", 1}}).has_value());
  const auto after = std::time(nullptr);
  EXPECT_EQ(get(p), R"({"a":1})");

  std::vector<std::string> files = names();
  ASSERT_EQ(files.size(), 2u);
  // The plain name is a prefix of the moved one and therefore sorts first, which puts the moved
  // copy at index 1.
  const std::string& bad = files[1];
  ASSERT_EQ(bad.rfind("held_picks.json.bad-", 0), 0u) << bad;
  const long long secs = std::stoll(bad.substr(std::string("held_picks.json.bad-").size()));
  EXPECT_GE(secs, before);
  EXPECT_LE(secs, after);
  EXPECT_EQ(get(dir_ / bad), R"({"token": "Hunter2SecretValue", )");

  const std::vector<std::string> lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("held_picks.json"));
  // The log may name the damaged file but must not quote it, as its content can hold secrets.
  EXPECT_THAT(lines[0], Not(HasSubstr("Hunter2")));

  // Only the first write in this process checks: a later broken file is simply replaced.
  put(p, "not json");
  ASSERT_TRUE(write_json_file(p, Json{{"b", 2}}).has_value());
  EXPECT_EQ(get(p), R"({"b":2})");
  // Still two: the second broken content was overwritten and no new copy was kept.
  EXPECT_EQ(names().size(), 2u);
}

TEST_F(FileIo, MoveAsideCases) {
  struct Case {
    const char* name;
    std::string existing;
    bool moved;
  };
  // Being parseable is not enough: duplicate keys, a second value after the first and invalid
  // UTF-8 also count as damage. The .jsonl and .txt rows hold plain text and stay, because the
  // name decides whether content is checked.
  const std::vector<Case> cases = {
      {"valid.json", R"({"a":[1,2]})", false},
      {"valid_with_duplicates.json", R"({"a":1,"a":2})", true},
      {"empty.json", "", true},
      {"whitespace.json", "  \n", true},
      {"garbage.json", "\x01\x02garbage", true},
      {"bad_utf8.json", "[\"\xff\"]", true},
      {"trailing.json", "{} {}", true},
      {"log.jsonl", "not json at all", false},
      {"notes.txt", "not json at all", false},
  };
  for (const Case& c : cases) {
    const fs::path p = dir_ / c.name;
    put(p, c.existing);
    // Several rows expect a move within one process, so the first-write check has to apply to each
    // file and not once for the whole process.
    ASSERT_TRUE(write_file_atomic(p, "{}").has_value()) << c.name;
    EXPECT_EQ(get(p), "{}") << c.name;
    bool found_bad = false;
    for (const std::string& n : names()) {
      if (n.rfind(std::string(c.name) + ".bad-", 0) == 0) found_bad = true;
    }
    EXPECT_EQ(found_bad, c.moved) << c.name;
  }
}

// Copies kept for a person never replace one another, however many land in one second; a side file is never
// written over either.
TEST_F(FileIo, KeptAsideCopiesNeverReplaceOneAnother) {
  const fs::path p = dir_ / "pending_receipts.json";
  std::vector<fs::path> moved;
  for (const char* bytes : {"first", "second", "third"}) {
    // The previous move took p away, so this creates it anew under the same name.
    put(p, bytes);
    auto aside = move_file_aside_to(p, "was damaged");
    ASSERT_TRUE(aside) << aside.error().message;
    moved.push_back(*aside);
  }
  fs::create_directory(p);  // a folder goes aside like a file
  put(p / "inner", "fourth");
  auto folder = move_file_aside_to(p, "was a folder");
  ASSERT_TRUE(folder);
  // The copies are read only after the last move, so a later one that replaced an earlier one
  // would be caught here.
  EXPECT_EQ(get(moved[0]), "first");
  EXPECT_EQ(get(moved[1]), "second");
  EXPECT_EQ(get(moved[2]), "third");
  EXPECT_EQ(get(*folder / "inner"), "fourth");
  const std::string first = moved[0].filename().string();
  ASSERT_EQ(first.rfind("pending_receipts.json.bad-", 0), 0u) << first;
  // The search starts just past the prefix's own dash, at offset 26, so any further dash would
  // mean an added suffix.
  EXPECT_EQ(first.find('-', std::string("pending_receipts.json.bad-").size()), std::string::npos)
      << "the first copy keeps the plain .bad-<unix time> form";

  std::vector<fs::path> sides;
  for (const char* bytes : {"entry one\n", "entry two\n"}) {
    // By now p itself has been moved away; a side file needs only its name.
    auto side = write_aside_file(p, "bad-entries", bytes);
    ASSERT_TRUE(side) << side.error().message;
    sides.push_back(*side);
  }
  EXPECT_NE(sides[0], sides[1]);
  EXPECT_EQ(get(sides[0]), "entry one\n");
  EXPECT_EQ(get(sides[1]), "entry two\n");
  EXPECT_EQ(sides[0].filename().string().rfind("pending_receipts.json.bad-entries-", 0), 0u);
  for (const std::string& n : names()) EXPECT_FALSE(n.ends_with(".tmp")) << n;
}

TEST_F(FileIo, OwnFilesAreReadOnlyWhenTheyAreRegularFiles) {
  put(dir_ / "other.json", "[1]");
  put(dir_ / "plain.json", "[2]");
  fs::create_symlink(dir_ / "other.json", dir_ / "link.json");
  fs::create_directory(dir_ / "folder.json");
  ASSERT_EQ(::mkfifo((dir_ / "fifo.json").c_str(), 0600), 0);  // never blocks the reader

  auto plain = read_own_file(dir_ / "plain.json");
  // Two layers: the outer result says whether the read worked, the inner one whether there was a
  // file.
  ASSERT_TRUE(plain && *plain);
  EXPECT_EQ(**plain, "[2]");
  auto missing = read_own_file(dir_ / "missing.json");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  // The link leads to a perfectly readable file and is still refused, so the entry itself is
  // judged and not its target.
  for (const char* name : {"link.json", "folder.json", "fifo.json"}) {
    auto r = read_own_file(dir_ / name);
    ASSERT_FALSE(r) << name;
    EXPECT_THAT(r.error().message, HasSubstr(name));
  }
}

// A file opened to be written (the log, a copied snapshot) is the person's own regular file standing there
// itself: a link is never followed, even to create what it leads to; another user's file and a pipe are
// refused before anything, a truncation included, touches them.
TEST_F(FileIo, PrivateFilesAreOpenedOnlyWhenTheyAreThePersonsOwnRegularFiles) {
  put(dir_ / "precious.txt", "the person's own");
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    std::string refused;  // empty: opened
  };
  const std::vector<Case> cases = {
      {"a link to a file", [&](const fs::path& p) { fs::create_symlink(dir_ / "precious.txt", p); },
       "it is a symbolic link"},
      {"a link leading nowhere yet", [&](const fs::path& p) { fs::create_symlink(dir_ / "new.txt", p); },
       "it is a symbolic link"},
      {"another user's file",
       [](const fs::path& p) {
         put(p, "theirs");
         // On Linux, giving a file to another user takes CAP_CHOWN, so this row depends on running
         // with that privilege, for example as root.
         ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
       },
       "it is owned by another user (uid 65534)"},
      {"a pipe", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "it is not a regular file"},
      {"the person's file others could read", [](const fs::path& p) { put(p, "old"); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path p = dir_ / "worker.log";
    // Clears the previous row's entry. Removing a link leaves its target alone, so precious.txt
    // survives.
    fs::remove(p);
    c.make(p);
    // Only a plain file is read here: opening a pipe to read it would wait for a writer.
    const auto bytes = [&] { return fs::is_regular_file(fs::symlink_status(p)) ? get(p) : std::string(); };
    const std::string before = bytes();
    // O_TRUNC is the point here: opening first and checking ownership afterwards would already
    // have emptied the file.
    auto opened = open_private_file(p, O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (c.refused.empty()) {
      ASSERT_TRUE(opened) << opened.error().message;
      ::close(*opened);
      EXPECT_EQ(get(p), "");
      EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
      continue;
    }
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message, "refused " + p.string() + ": " + c.refused);
    // Links and pipes give an empty string both times; the comparison bites for the other user's
    // file, which must still read "theirs".
    EXPECT_EQ(bytes(), before);
    EXPECT_EQ(get(dir_ / "precious.txt"), "the person's own");
    EXPECT_FALSE(fs::exists(dir_ / "new.txt"));
  }
}

// The id of a process that has ended and been reaped.
pid_t ended_process_id() {
  const pid_t pid = ::fork();
  // _exit skips exit handlers and stdio flushing, so the child does not repeat the parent's
  // buffered test output.
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Until waitpid has reaped it, the child is a zombie whose id still counts as existing.
  return pid;
}

TEST_F(FileIo, StaleTemporaryFilesOfEndedWritersAreSwept) {
  const std::string dead = std::to_string(ended_process_id());
  const std::string self = std::to_string(::getpid());
  struct Case {
    std::string name;
    bool swept;
  };
  // A name is swept only with a non-empty base, a purely numeric id of a process that is gone, and
  // the .tmp ending.
  const std::vector<Case> cases = {
      {"config.json." + dead + ".tmp", true},
      {"held_picks.json." + dead + ".tmp", true},
      {"config.json." + self + ".tmp", false},  // this process may be writing it right now
      {"notices.json.1.tmp", false},            // a live process
      {"config.json.tmp", false},
      {"config.json.12ab.tmp", false},
      {"config.json.-5.tmp", false},
      {"." + dead + ".tmp", false},
      {"config.json." + dead, false},
  };
  for (const Case& c : cases) put(dir_ / c.name, "partial");
  // The names of this folder and the link below match the pattern, so only their type can spare
  // them.
  fs::create_directory(dir_ / ("folder." + dead + ".tmp"));
  fs::create_symlink(dir_ / "config.json.tmp", dir_ / ("link." + dead + ".tmp"));
  fs::create_directory(dir_ / "sub");
  put(dir_ / "sub" / ("inner." + dead + ".tmp"), "partial");

  EXPECT_EQ(sweep_stale_temp_files(dir_), 2);
  for (const Case& c : cases) EXPECT_EQ(fs::exists(dir_ / c.name), !c.swept) << c.name;
  EXPECT_TRUE(fs::is_directory(dir_ / ("folder." + dead + ".tmp")));
  EXPECT_TRUE(fs::is_symlink(dir_ / ("link." + dead + ".tmp")));
  EXPECT_TRUE(fs::exists(dir_ / "sub" / ("inner." + dead + ".tmp"))) << "only the folder itself is swept";
  // A missing folder counts as nothing to sweep, not as an error.
  EXPECT_EQ(sweep_stale_temp_files(dir_ / "missing"), 0);
}

TEST_F(FileIo, ConcurrentWritersOfOneFileLeaveOneWholeVersion) {
  const fs::path p = dir_ / "shared.json";
  // Each version is padded with 4096 copies of its own letter, so a mix of two writers equals none
  // of them.
  std::vector<std::string> versions;
  for (int i = 0; i < 8; ++i)
    versions.push_back(dump_json(Json{{"writer", i}, {"pad", std::string(4096, 'a' + i)}}));
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // The index is captured by value because the loop goes on changing it; the rest may be by
    // reference, as the threads are joined before those variables go.
    threads.emplace_back([&, i] {
      for (int k = 0; k < 20; ++k) EXPECT_TRUE(write_file_atomic(p, versions[static_cast<std::size_t>(i)]));
    });
  }
  for (auto& t : threads) t.join();
  const std::string final = get(p);
  EXPECT_NE(std::find(versions.begin(), versions.end(), final), versions.end());
  EXPECT_EQ(names(), std::vector<std::string>{"shared.json"});
}

TEST_F(FileIo, ReadFileCapsSize) {
  const fs::path p = dir_ / "f.bin";
  put(p, std::string(100, 'x'));
  // The cap is inclusive: 100 bytes pass a cap of 100 and fail a cap of 99.
  EXPECT_EQ(read_file(p, 100).value_or(""), std::string(100, 'x'));
  auto r = read_file(p, 99);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, EFBIG);
  EXPECT_THAT(r.error().message, HasSubstr("f.bin"));
}

TEST_F(FileIo, ReadFileCapHoldsForFilesWithoutASize) {
  // /proc files report size 0 but have content: the cap must hold while reading.
  auto r = read_file("/proc/self/status", 10);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, EFBIG);
  EXPECT_TRUE(read_file("/proc/self/status").has_value());
}

TEST_F(FileIo, ReadFileErrors) {
  auto missing = read_file(dir_ / "missing.json");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, ENOENT);
  EXPECT_THAT(missing.error().message, HasSubstr("could not read "));
  EXPECT_THAT(missing.error().message, HasSubstr("missing.json"));

  auto folder = read_file(dir_);
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error().code, EISDIR);

  put(dir_ / "plain", "x");
  // Distinct from the missing file above: here the parent exists but cannot contain anything.
  auto under_file = read_file(dir_ / "plain" / "x");
  ASSERT_FALSE(under_file.has_value());
  EXPECT_EQ(under_file.error().code, ENOTDIR);
}

TEST_F(FileIo, WriteJsonFileUsesIndent) {
  const fs::path p = dir_ / "pretty.json";
  ASSERT_TRUE(write_json_file(p, Json{{"k", 1}}, 2).has_value());
  // Indented output ends without a newline, just like the compact form.
  EXPECT_EQ(get(p), "{\n  \"k\": 1\n}");
}

}  // namespace
}  // namespace sorvin
