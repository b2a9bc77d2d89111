// The browser download: the progress rule, the line cutter and the failure classifier as tables, then the
// revision query, the presence test and whole installs against the stand-in.
#include "browser/browser_setup.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/json.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_ownership.hpp"
#include "support/temp_data_dir.hpp"

namespace sorvin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// --- pure rules ---

TEST(InstallProgressRule, SequencesOfLines) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::vector<std::uint32_t> sent;
  };
  // Each entry feeds one InstallProgress its lines in order. The expected numbers fit a
  // rounded-down share of a total near 164, not the percentage of the file at hand: 40% of 150.6
  // is 60.24 and gives 36. In the first entry the earlier file counts in full although its last
  // line said 40%, so 150.6 + 2.3 = 152.9 gives 93. In "never falls", the drop to 10% does not
  // start a second file, or the 51% line would give far more than 46.
  const Case cases[] = {
      {"first download, then a second one adds the first",
       {"|###| 40% of 150.6 MiB", "|#| 100% of 2.3 MiB"},
       {36, 93}},
      {"digits right before the sign", {"12.5% of 150 MiB"}, {4}},
      {"size zero changes nothing", {"100% of 0 MiB"}, {}},
      {"negative or missing size", {"50% of -3 MiB", "50% of", "50% of MiB"}, {}},
      {"no digits", {"% of 150", "abc% of 150"}, {}},
      {"overflowing percent", {"99999999999% of 150"}, {}},
      {"percent above 100 counts as 100", {"250% of 100"}, {60}},
      {"never more than 99 while running", {"100% of 150.6", "100% of 20"}, {91, 99}},
      {"never falls", {"50% of 150.6", "10% of 150.6", "51% of 150.6"}, {45, 46}},
      {"repeats send nothing", {"40% of 150.6", "40% of 150.6"}, {36}},
      {"only the first marker counts", {"5% of 100 then 90% of 100"}, {3}},
      {"lines without a marker", {"Downloading Chromium 1140", "", "of 100%"}, {}},
  };
  for (const auto& c : cases) {
    // A fresh object for each case, because it carries the finished sizes and the last number sent
    // from line to line.
    InstallProgress progress;
    std::vector<std::uint32_t> sent;
    for (const auto& line : c.lines) {
      // An empty result means there is nothing new to send: the line had no usable marker, or the
      // number did not rise. That is why some cases expect fewer numbers than they have lines.
      if (auto p = progress.on_line(line)) sent.push_back(*p);
    }
    EXPECT_EQ(sent, c.sent) << c.name;
  }
}

TEST(InstallLineCutter, CutsAtEitherTerminator) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
  };
  // Carriage return and line feed each end a line on their own, so a progress bar redrawn with CR
  // arrives as separate lines. The price is the empty line between the two halves of a CR LF pair,
  // which the progress rule must tolerate.
  const Case cases[] = {
      {"line feeds", {"a\nb\n"}, {"a", "b"}},
      {"redraws", {"10%\r20%\r30%\n"}, {"10%", "20%", "30%"}},
      {"a CR LF pair gives an empty line", {"a\r\nb\n"}, {"a", "", "b"}},
      {"split across chunks", {"hel", "lo\nwor", "ld\n"}, {"hello", "world"}},
      {"the unterminated rest waits and is dropped at the end", {"a\nrest"}, {"a"}},
  };
  for (const auto& c : cases) {
    // One cutter takes all chunks of a case, since it has to keep the unfinished end of a chunk
    // until the next one completes it: "hel" and "lo\nwor" give "hello", and "wor" waits for
    // "ld\n".
    LineCutter cutter;
    std::vector<std::string> got;
    // The callback gets a view, so the text is copied into a string here and does not depend on
    // the view staying valid after the call.
    for (const auto& chunk : c.chunks) cutter.feed(chunk, [&](std::string_view l) { got.emplace_back(l); });
    EXPECT_EQ(got, c.lines) << c.name;
  }
}

TEST(InstallFailureClassifier, FirstWordDecides) {
  // Disk words win over network words wherever they stand: "network down; No Space Left" is
  // DiskFull although the network word comes first. Letter case does not matter, as "PROXY" and
  // "No Space Left" show. Text with neither kind of word, empty text included, falls through to
  // Failed.
  const std::pair<const char*, SetupFailure> cases[] = {
      {"Error: ENOSPC: write failed", SetupFailure::DiskFull},
      {"no space left on device", SetupFailure::DiskFull},
      {"network down; No Space Left", SetupFailure::DiskFull},
      {"getaddrinfo ENOTFOUND cdn.example", SetupFailure::Offline},
      {"connect ECONNREFUSED", SetupFailure::Offline},
      {"read ECONNRESET", SetupFailure::Offline},
      {"ETIMEDOUT", SetupFailure::Offline},
      {"a Network error", SetupFailure::Offline},
      {"PROXY refused", SetupFailure::Offline},
      {"self signed certificate in chain", SetupFailure::Offline},
      {"", SetupFailure::Failed},
      {"\n", SetupFailure::Failed},
      {"Error: browser archive is corrupt", SetupFailure::Failed},
  };
  for (auto [text, want] : cases) EXPECT_EQ(classify_install_failure(text), want) << text;
  EXPECT_EQ(setup_failure_code(SetupFailure::Offline), "E_SETUP_OFFLINE");
  EXPECT_EQ(setup_failure_code(SetupFailure::DiskFull), "E_SETUP_DISK_FULL");
  EXPECT_EQ(setup_failure_code(SetupFailure::Failed), "E_SETUP_FAILED");
}

TEST(ChromiumRevision, PlainNamesOnly) {
  for (const char* ok : {"1140", "1140.2", "r_1-2"}) EXPECT_TRUE(is_plain_revision(ok)) << ok;
  // The revision becomes part of a folder name such as chromium-1140, so anything that could step
  // out of the browsers folder is refused: separators, "." and "..". Spaces, non-ASCII letters and
  // the empty string are refused too, while a dot inside a name, as in "1140.2", is fine.
  for (const char* bad : {"", ".", "..", "../1140", "11 40", "1140/x", "é"})
    EXPECT_FALSE(is_plain_revision(bad)) << bad;
  // Length is limited as well: 129 otherwise acceptable characters are too many.
  EXPECT_FALSE(is_plain_revision(std::string(129, '1')));
}

// --- with the stand-in ---

class BrowserSetup : public ::testing::Test {
 protected:
  // A wide deadline for the tests in which the query should answer; the test with a hanging query
  // sets its own short one.
  BrowserSetup() { timings.revision_query_deadline = 20s; }

  EngineLocations locations(const Json& scenario, std::vector<std::string> extra = {}) {
    std::ofstream(root / "scenario.json") << dump_json(scenario);
    EngineLocations loc;
    loc.env = {"PATH=/usr/bin:/bin", "STANDIN_ENGINE_SCENARIO=" + (root / "scenario.json").string()};
    for (auto& e : extra) loc.env.push_back(std::move(e));
    loc.data_dir = temp.data_dir();
    return loc;
  }

  // Runs an install on the real clock and appends each reported number to sent. It does not clear
  // sent first, so a caller may pass one vector through several installs and check them together.
  std::expected<void, SetupFailure> install(const EngineLocations& loc, std::vector<std::uint32_t>& sent,
                                            const std::string& python = STANDIN_ENGINE) {
    return run_browser_install(loc, python, real_clock(), timings,
                               [&](std::uint32_t p) { sent.push_back(p); });
  }

  // Must stay declared before root, which is initialised from its path; members are initialised in
  // order of declaration.
  test::TempDataDir temp;
  fs::path root = temp.path();
  Timings timings;
};

TEST_F(BrowserSetup, RevisionQuery) {
  struct Case {
    const char* name;
    Json scenario;
    std::expected<std::string, std::string> want;
  };
  // The expected value is compared whole, so a case checks either the revision or the exact error
  // text. White space is trimmed at both ends before the checks: "  1187 \r\n\n" gives "1187", and
  // " \n" becomes empty and gets its own error. A non-zero exit rejects even a well-formed "1140".
  const Case cases[] = {
      {"default", Json::object(), "1140"},
      {"trimmed", {{"revision_query", {{"stdout_raw", "  1187 \r\n\n"}}}}, "1187"},
      {"non-zero exit",
       {{"revision_query", {{"stdout", "1140"}, {"exit", 1}}}},
       std::unexpected(std::string("the bundled playwright did not report a Chromium revision"))},
      {"nothing printed",
       {{"revision_query", {{"stdout_raw", " \n"}}}},
       std::unexpected(std::string("empty Chromium revision"))},
      {"not a plain name",
       {{"revision_query", {{"stdout", "../../etc"}}}},
       std::unexpected(std::string("the Chromium revision is not a plain name"))},
  };
  for (const auto& c : cases) {
    auto loc = locations(c.scenario);
    EXPECT_EQ(query_chromium_revision(loc, STANDIN_ENGINE, real_clock(), timings), c.want) << c.name;
  }
  auto loc = locations(Json::object());
  auto missing = query_chromium_revision(loc, "", real_clock(), timings);
  ASSERT_FALSE(missing);
  // Just the beginning is compared, which leaves room for a cause after it.
  EXPECT_TRUE(missing.error().starts_with("could not ask the bundled interpreter for the Chromium revision"));
}

TEST_F(BrowserSetup, AHungRevisionQueryIsCutShort) {
  // Far below the 5 s bound checked afterwards, which in turn is below the fixture's 20 s. Passing
  // therefore shows that this deadline ended the query, with slack left for ending the child.
  timings.revision_query_deadline = 300ms;
  auto loc = locations({{"revision_query", {{"hang", true}}}});
  auto t0 = std::chrono::steady_clock::now();
  auto r = query_chromium_revision(loc, STANDIN_ENGINE, real_clock(), timings);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  ASSERT_FALSE(r);
}

TEST_F(BrowserSetup, SuccessfulInstallMarksTheBuildAndRisesTo100) {
  auto loc = locations(Json::object());
  EXPECT_FALSE(chromium_present(loc, "1140"));
  std::vector<std::uint32_t> sent;
  ASSERT_TRUE(install(loc, sent));
  EXPECT_TRUE(chromium_present(loc, "1140"));
  EXPECT_TRUE(
      fs::is_regular_file(temp.data_dir() / "ms-playwright" / "chromium-1140" / "INSTALLATION_COMPLETE"));
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back(), 100u);
  // The last element is left out of the 99 limit, since it is the closing 100. All before it must
  // rise strictly and stay at 99 or less, so 100 can be read as "finished".
  for (std::size_t i = 0; i + 1 < sent.size(); ++i) {
    EXPECT_LT(sent[i], sent[i + 1]);
    EXPECT_LE(sent[i], 99u);
  }
  // 150.6 at 100 % then the 2.3 download: 91, then 92 and 93.
  EXPECT_EQ(std::vector<std::uint32_t>(sent.end() - 3, sent.end()),
            (std::vector<std::uint32_t>{92, 93, 100}));
}

TEST_F(BrowserSetup, TheWorkersOwnBrowsersFolderIsUsedThroughout) {
  fs::path own = root / "own-browsers";
  auto loc = locations(Json::object(), {"PLAYWRIGHT_BROWSERS_PATH=" + own.string()});
  std::vector<std::uint32_t> sent;
  ASSERT_TRUE(install(loc, sent));
  EXPECT_TRUE(fs::exists(own / "chromium-1140" / "INSTALLATION_COMPLETE"));
  EXPECT_TRUE(chromium_present(loc, "1140"));
  // Without the variable the lookup goes back to the data folder, where this test installed
  // nothing.
  EXPECT_FALSE(chromium_present(locations(Json::object()), "1140"));
  EXPECT_FALSE(chromium_present(loc, "..")) << "never looked up outside the folder";
}

// A browsers folder named by PLAYWRIGHT_BROWSERS_PATH: the person's own is used and installed into, also
// when their private group may write it (Debian's umask 002); a system install root owns and only root can
// write is used but never installed into; another user's, or one a shared group can write, is refused.
TEST_F(BrowserSetup, ABrowsersFolderIsUsedWhenOnlyThePersonOrOnlyRootCanChangeIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving folders away needs root, as CI runs";
  constexpr uid_t kPerson = 1000;
  test::ScopedOwnership as(kPerson);
  // Three outcomes are possible: used and installed into, used but not installed into, and
  // refused. A set why means the folder is neither used nor installed into, so installs is false
  // in those cases.
  struct Case {
    const char* name;
    uid_t owner;
    gid_t group;
    mode_t mode;
    std::optional<std::string> why;  // set: refused
    bool installs;
  };
  const Case cases[] = {
      {"the person's, made at umask 002", kPerson, test::kPrivateGroup, 0775, std::nullopt, true},
      {"the person's, a shared group can write", kPerson, test::kSharedGroup, 0775,
       "group or others can write it (mode 0775)", false},
      {"the system's", 0, 0, 0755, std::nullopt, false},
      {"the system's, a shared group can write", 0, test::kSharedGroup, 0775,
       "group or others can write it (mode 0775)", false},
      {"another user's", 65534, 65534, 0755, "it is owned by another user (uid 65534)", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder per case, so that owner, mode and marker of one case cannot influence the next.
    const fs::path folder = root / ("browsers-" + std::to_string(++n));
    const fs::path marker = folder / "chromium-1140" / "INSTALLATION_COMPLETE";
    fs::create_directories(marker.parent_path());
    // An empty marker is enough, because the build counts as present by the file's existence.
    std::ofstream(marker) << "";
    ASSERT_EQ(::chown(folder.c_str(), c.owner, c.group), 0);
    // The mode is set explicitly because the one given by create_directories depends on the umask
    // of the test process.
    ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
    const auto loc = locations(Json::object(), {"PLAYWRIGHT_BROWSERS_PATH=" + folder.string()});

    const auto refused = loc.browsers_folder_refusal();
    if (c.why) {
      ASSERT_TRUE(refused.has_value());
      EXPECT_EQ(refused->log_text, "refusing the browsers folder " + folder.string() + ": " + *c.why);
    } else {
      EXPECT_FALSE(refused.has_value()) << refused->log_text;
    }
    EXPECT_EQ(chromium_present(loc, "1140"), !c.why) << "a build there is used only when it is trusted";

    // The marker made above has to go first. Otherwise it would still be there after a refused
    // install, and the check below could not tell whether the installer had written it.
    fs::remove(marker);
    test::LogCapture logs;
    std::vector<std::uint32_t> sent;
    EXPECT_EQ(install(loc, sent).has_value(), c.installs);
    EXPECT_EQ(fs::exists(marker), c.installs);
    // Selects the system folder that only root can write: usable, but not installed into. The
    // reason has to reach the log, since the refusal above is empty for this case.
    if (!c.why && !c.installs) {
      EXPECT_TRUE(logs.contains("not installing into the browsers folder " + folder.string() +
                                ": it is a system install, kept by its administrator"));
    }
  }
}

TEST_F(BrowserSetup, OutputWithoutProgressStillEndsAt100) {
  // The closing 100 comes from the successful exit, not from the output. The second line has no
  // terminator, so it never reaches the progress rule; otherwise a smaller number would precede
  // the 100.
  auto loc = locations({{"installer", {{"stdout_raw", "nothing to show\n99% of 150"}}}});
  std::vector<std::uint32_t> sent;
  ASSERT_TRUE(install(loc, sent));
  EXPECT_EQ(sent, std::vector<std::uint32_t>{100}) << "the unterminated last line is not counted";
}

TEST_F(BrowserSetup, FailuresAreClassified) {
  struct Case {
    const char* name;
    Json installer;
    SetupFailure want;
  };
  // Both streams feed the classifier, but stdout counts by finished lines: "ENOSPC" followed by a
  // line feed gives DiskFull, while the same word left unterminated gives Failed.
  const Case cases[] = {
      {"offline on stderr",
       {{"stderr", "Error: getaddrinfo ENOTFOUND cdn"}, {"exit", 1}},
       SetupFailure::Offline},
      {"disk full on stdout",
       {{"stdout_raw", "10% of 150\nENOSPC while extracting\n"}, {"exit", 1}},
       SetupFailure::DiskFull},
      {"disk word only in the unterminated tail",
       {{"stdout_raw", "ENOSPC"}, {"exit", 1}},
       SetupFailure::Failed},
      {"nothing said", {{"stdout_raw", ""}, {"exit", 1}}, SetupFailure::Failed},
  };
  for (const auto& c : cases) {
    auto loc = locations({{"installer", c.installer}});
    std::vector<std::uint32_t> sent;
    auto r = install(loc, sent);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.want) << c.name;
    // A failed run must not report 100, even if it had sent progress before, as the disk-full case
    // does with its 10% line.
    EXPECT_TRUE(std::find(sent.begin(), sent.end(), 100u) == sent.end()) << c.name;
    EXPECT_FALSE(chromium_present(loc, "1140")) << c.name;
  }
}

TEST_F(BrowserSetup, InstallerThatCannotStartOrFolderThatCannotBeMade) {
  test::LogCapture logs;
  std::vector<std::uint32_t> sent;
  auto r = install(locations(Json::object()), sent, (root / "no-such-python").string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), SetupFailure::Failed);
  EXPECT_TRUE(logs.contains("could not start the browser download: "));

  // A regular file stands where a parent folder is needed, so creating the directory fails even
  // for root, whom permission bits would not stop. Such a failure is reported as DiskFull.
  std::ofstream(root / "a-file") << "x";
  auto blocked =
      locations(Json::object(), {"PLAYWRIGHT_BROWSERS_PATH=" + (root / "a-file" / "browsers").string()});
  auto d = install(blocked, sent);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error(), SetupFailure::DiskFull);
  EXPECT_TRUE(logs.contains("could not make the browser directory: "));
  // The same vector went through both installs, so this shows that neither reported progress
  // before failing.
  EXPECT_TRUE(sent.empty());
}

TEST_F(BrowserSetup, AStalledInstallerIsKilled) {
  // The stall limit is measured on the clock passed in, so the test can jump past it instead of
  // waiting it out.
  FakeClock clock;
  auto loc =
      locations({{"installer", {{"stdout_raw", "10% of 150\nsocket hang up: network\n"}, {"hang", true}}}});
  // Set by the callback on the installing thread and read by the test thread, hence atomic.
  std::atomic<bool> spoke{false};
  auto result = std::async(std::launch::async, [&] {
    return run_browser_install(loc, STANDIN_ENGINE, clock, timings, [&](std::uint32_t) { spoke = true; });
  });
  // This limit uses the system's steady clock, because the fake one stands still until it is
  // advanced. The test waits for the first progress so that the jump comes after the installer has
  // started and spoken.
  auto until = std::chrono::steady_clock::now() + 20s;
  while (!spoke && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(spoke.load());
  // With the fake time standing still, a silent installer is not yet stalled.
  EXPECT_NE(result.wait_for(0s), std::future_status::ready);
  clock.advance(timings.browser_install_stall + 1s);
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  auto r = result.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), SetupFailure::Offline) << "what it said before it stalled still counts";
}

}  // namespace
}  // namespace sorvin
