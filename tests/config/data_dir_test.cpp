/*
 * Exercises the data folder's whole life on a real temporary tree: where it is, who may use it,
 * how its permissions are narrowed and what is swept from it by age. The tests build files with
 * chosen modes, owners and modified times, call one function, then check the disk and the exact
 * log lines. The sweeps take the current time as an argument, so ages are set relative to one
 * fixed moment and no test waits. The locking test needs a second process, which is forked and
 * then killed.
 */
#include "config/data_dir.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/scoped_ownership.hpp"
#include "support/scoped_umask.hpp"
#include "support/temp_data_dir.hpp"

namespace sorvin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using log::Level;
using test::LogCapture;
using test::ScopedEnv;

constexpr std::string_view kConfigTarget = "sorvin_worker_lib::config";
// A fixed present for the age tests; file times are set as offsets from it, so the edges are exact
// to the second and do not depend on the machine's clock.
const SysTime kNow{std::chrono::seconds{1'800'000'000}};

void write_bytes(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Sets the modified time of `p` itself (a link's own time, not its target's).
void set_mtime(const fs::path& p, SysTime t) {
  // The tick count is taken as nanoseconds and split in two: 1'500'000'000 becomes 1 second and
  // 500'000'000 nanoseconds. Both entries get the same time, the first being the access time and
  // the second the modified time. A time before 1970 with a fraction would give a negative
  // remainder, which utimensat refuses, so callers stay after it.
  const auto ns = t.time_since_epoch().count();
  const timespec times[2] = {{ns / 1'000'000'000, ns % 1'000'000'000},
                             {ns / 1'000'000'000, ns % 1'000'000'000}};
  // A fatal assertion in a helper returns from the helper only; the test is marked as failed but
  // runs on.
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

std::vector<std::string> messages_at(const LogCapture& logs, Level level, std::string_view target) {
  std::vector<std::string> out;
  for (const auto& r : logs.records_at(level, target)) out.push_back(r.message);
  return out;
}

TEST(DataDir, FollowsTheXdgRules) {
  struct Case {
    std::optional<std::string> xdg, home;
    fs::path expected;
  };
  // An absolute XDG_DATA_HOME wins, and a relative one is ignored in favour of HOME. A value that
  // is not valid UTF-8 leads to the current folder, and for XDG_DATA_HOME that holds even when
  // HOME is good, as the last row shows.
  for (const auto& c : std::initializer_list<Case>{
           {"/x/data", "/home/u", "/x/data/Sorvin/worker"},
           {std::nullopt, "/home/u", "/home/u/.local/share/Sorvin/worker"},
           {"", "/home/u", "/home/u/.local/share/Sorvin/worker"},
           {"relative/data", "/home/u", "/home/u/.local/share/Sorvin/worker"},
           {std::nullopt, std::nullopt, "./Sorvin/worker"},
           {std::nullopt, "", "./Sorvin/worker"},
           {std::nullopt, "/home/\xFF", "./Sorvin/worker"},
           {"/x/\xC3", "/home/u", "./Sorvin/worker"},
       }) {
    ScopedEnv xdg("XDG_DATA_HOME", c.xdg);
    ScopedEnv home("HOME", c.home);
    EXPECT_EQ(data_dir(), c.expected) << c.expected;
  }
}

TEST(DataDir, TempDataDirPointsItIntoTheTempFolder) {
  // Declared outside the block so that the path is still known after the temporary folder has been
  // removed.
  fs::path root;
  {
    test::TempDataDir temp;
    root = temp.path();
    EXPECT_EQ(data_dir(), temp.data_dir());
    EXPECT_TRUE(fs::is_directory(root));
  }
  EXPECT_FALSE(fs::exists(root));
}

class DataDirFiles : public test::DataDirTest {
 protected:
  fs::path dir() const { return temp_.data_dir(); }
  fs::path shots() const { return dir() / "shots"; }
  fs::path parked() const { return shots() / "last-parked"; }
  // The file is written before the time is set, because adding an entry updates the folder's own
  // modified time and would make an old folder look new. Anything a test adds to the folder
  // afterwards calls for setting the time again.
  fs::path make_folder(const fs::path& p, SysTime mtime) {
    fs::create_directories(p);
    write_bytes(p / "shot.png", "png");
    set_mtime(p, mtime);
    return p;
  }
};

TEST_F(DataDirFiles, EnsureCreatesTheThreeFolders) {
  LogCapture logs;
  ensure_data_dirs();
  ensure_data_dirs();  // existing folders are no error
  EXPECT_TRUE(fs::is_directory(dir() / "resumes"));
  EXPECT_TRUE(fs::is_directory(shots()));
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(DataDirFiles, EnsureWarnsOnceAndStopsAtTheFirstFailure) {
  fs::create_directories(dir());
  // A plain file on the path makes creating the resumes folder fail. That shots is then missing
  // shows that resumes is tried before it.
  write_bytes(dir() / "resumes", "a file where a folder belongs");
  LogCapture logs;
  ensure_data_dirs();
  EXPECT_FALSE(fs::exists(shots()));  // not attempted after the failure
  const auto warns = messages_at(logs, Level::Warn, "sorvin_worker_lib");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_TRUE(warns[0].starts_with("could not create the worker's data directory: ")) << warns[0];
  EXPECT_EQ(logs.lines().size(), 1u);
}

// An earlier version made its folders 0755 and its files 0644: the first start-up narrows them to their
// owner all the way down, the engine's and the web view's own files included, says so once, and leaves links,
// what they point to, and a record file others could write (for its reader to refuse) as they were.
TEST_F(DataDirFiles, EnsureNarrowsWhatAnEarlierVersionLeftOpenAllTheWayDownOnce) {
  const fs::path outside = temp_.path() / "outside.txt";
  write_bytes(outside, "not ours");
  ::chmod(outside.c_str(), 0644);
  // The mode before is a number for chmod; the mode after is four octal digits as text, the form
  // that mode_of returns.
  struct Entry {
    fs::path path;
    bool folder;
    mode_t before;
    std::string after;
  };
  // Parents come before their children, since the loop below creates the rows in order. Of the 25
  // rows, notices.json is left as it is and old.docx is already 0600, so 23 change, which is the
  // number in the log line further down. A new row has to be counted there unless its mode stays
  // the same.
  const std::vector<Entry> layout = {
      {dir(), true, 0755, "0700"},
      {dir() / "config.json", false, 0644, "0600"},
      {dir() / "notices.json", false, 0666, "0666"},  // its reader refuses it
      {dir() / "failures.jsonl", false, 0666, "0600"},
      {dir() / "logs", true, 0755, "0700"},
      {dir() / "logs" / "worker.log", false, 0644, "0600"},
      {dir() / "logs" / "worker.log.3", false, 0664, "0600"},
      {dir() / "resumes", true, 0775, "0700"},
      {dir() / "resumes" / "cv.pdf", false, 0644, "0600"},
      {dir() / "resumes" / "old.docx", false, 0600, "0600"},
      {shots(), true, 0755, "0700"},
      {shots() / "p1", true, 0777, "0700"},
      {shots() / "p1" / "hold.png", false, 0666, "0600"},
      {parked(), true, 0755, "0700"},
      {parked() / "p2", true, 0755, "0700"},
      {parked() / "p2" / "hold.png", false, 0644, "0600"},
      {dir() / "browser-profile-0", true, 0755, "0700"},
      {dir() / "browser-profile-0" / "Default", true, 0755, "0700"},
      {dir() / "browser-profile-0" / "Default" / "Preferences", false, 0644, "0600"},
      {dir() / "ms-playwright", true, 0755, "0700"},
      {dir() / "ms-playwright" / "chromium-1140", true, 0755, "0700"},
      {dir() / "webview", true, 0755, "0700"},
      {dir() / "webview" / "data", true, 0755, "0700"},
      {dir() / "webview" / "cache", true, 0755, "0700"},
      {dir() / "webview" / "cache" / "entry", false, 0644, "0600"},
  };
  for (const Entry& e : layout) {
    if (e.folder) {
      fs::create_directories(e.path);
    } else {
      write_bytes(e.path, "x");
    }
    // The mode is set explicitly because the umask would otherwise take bits away from what
    // creation asks for.
    ASSERT_EQ(::chmod(e.path.c_str(), e.before), 0) << e.path;
  }
  fs::create_symlink(outside, dir() / "resumes" / "linked.pdf");
  // This link leads to the temporary root, which contains the data folder itself, so a walk that
  // followed links would leave the folder and come round to it again.
  fs::create_symlink(temp_.path(), shots() / "linked-folder");

  LogCapture logs;
  ensure_data_dirs();
  for (const Entry& e : layout) EXPECT_EQ(test::mode_of(e.path.c_str()), e.after) << e.path;
  EXPECT_EQ(test::mode_of(outside.c_str()), "0644");
  EXPECT_EQ(test::mode_of(temp_.path().c_str()), "0700");  // the link's target, as mkdtemp made it
  EXPECT_THAT(messages_at(logs, Level::Info, kConfigTarget),
              ::testing::ElementsAre("made 23 entries of the data directory private to its user"));
  // The first pass leaves a mark file behind, and that file is private as well.
  EXPECT_EQ(test::mode_of((dir() / kNarrowedMarkFile).c_str()), "0600");

  // Done once: the folders the engine and the web view fill are not walked again at the next start.
  logs.clear();
  ::chmod((dir() / "webview" / "cache" / "entry").c_str(), 0644);
  ensure_data_dirs();
  EXPECT_TRUE(logs.lines().empty());
  EXPECT_EQ(test::mode_of((dir() / "webview" / "cache" / "entry").c_str()), "0644");
}

// --- one worker per data folder, and only on a folder that is the person's own ---

// Runs `claim_data_dir` in a child process that holds what it claimed until it is killed; returns its id.
pid_t holder_process() {
  // The pipe lets the parent wait for the exact moment when the child has finished its claim, so
  // no sleep is needed.
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    // The claim has to stay in scope while the child pauses, because destroying it would let go of
    // the folder. The child never returns from here, so it can't run the remaining tests a second
    // time.
    DataDirClaim claim = claim_data_dir();
    const char told = claim.outcome == DataDirClaim::Outcome::held ? 'y' : 'n';
    if (::write(ready[1], &told, 1) != 1) ::_exit(1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char told = 'n';
  // The parent's copy of the write end is closed by now, so a child that dies early gives end of
  // file and not an endless wait. The same holds when the fork failed.
  const bool held = ::read(ready[0], &told, 1) == 1 && told == 'y';
  ::close(ready[0]);
  // The check on pid matters: after a failed fork it is -1, and kill with -1 signals every process
  // the user may signal. A child that did not get the folder is killed and reaped before the
  // failure is reported.
  if (!held && pid > 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return -1;
  }
  return pid;
}

TEST_F(DataDirFiles, ASecondClaimFindsTheFolderTakenByItsHolderUntilTheHolderIsKilled) {
  const pid_t holder = holder_process();
  ASSERT_GT(holder, 0);
  // Taken before the second claim, to show later that a claim which loses does not write to the
  // lock file and so leaves the holder's process id in it.
  const auto before = fs::last_write_time(dir() / kDataDirLockFile);

  DataDirClaim second = claim_data_dir();
  EXPECT_EQ(second.outcome, DataDirClaim::Outcome::taken);
  EXPECT_FALSE(second.lock.held());
  EXPECT_EQ(second.holder, holder);
  EXPECT_EQ(second.message,
            "another worker is running with this data folder (pid " + std::to_string(holder) + ")");
  EXPECT_EQ(fs::last_write_time(dir() / kDataDirLockFile), before);

  // SIGKILL gives the holder no chance to clean up, so the folder must become free through the
  // kernel ending the process. Waiting for the child makes sure that it is gone before the next
  // claim is tried.
  ASSERT_EQ(::kill(holder, SIGKILL), 0);
  ASSERT_EQ(::waitpid(holder, nullptr, 0), holder);
  DataDirClaim next = claim_data_dir();
  EXPECT_EQ(next.outcome, DataDirClaim::Outcome::held) << next.message;
  EXPECT_TRUE(next.lock.held());
  EXPECT_EQ(test::mode_of((dir() / kDataDirLockFile).c_str()), "0600");
}

TEST_F(DataDirFiles, AClaimRefusesAFolderThatIsNotThePersonsOwnAndMakesTheirOwnFoldersPrivate) {
  // Each setup changes the owner, group or mode of freshly made folders, so it runs inside the
  // loop.
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::string message;  // empty: the claim holds the folder
  };
  const fs::path sorvin = dir().parent_path();
  test::ScopedOwnership as_the_person;
  // The two 0775 rows differ only in the group: with the private group the folder is accepted and
  // narrowed, with the shared group it is refused. Mode 0707 is refused for its write bit for
  // others. The folder above is judged by its owner; being open at 0777 does not stop the claim,
  // which narrows it instead.
  const std::vector<Case> cases = {
      {"the data folder of another user", [&] { ASSERT_EQ(::chown(dir().c_str(), 65534, 65534), 0); },
       "refusing the data folder " + dir().string() + ": it is owned by another user (uid 65534)"},
      // Debian and Ubuntu give each person a group of their own and umask 002: a data folder they restored
      // or made themselves is 0775 with that group, and is theirs.
      {"the person's data folder made at umask 002",
       [&] {
         ASSERT_EQ(::chown(dir().c_str(), ::geteuid(), test::kPrivateGroup), 0);
         ASSERT_EQ(::chmod(dir().c_str(), 0775), 0);
       },
       ""},
      {"a data folder a shared group can write",
       [&] {
         ASSERT_EQ(::chown(dir().c_str(), ::geteuid(), test::kSharedGroup), 0);
         ASSERT_EQ(::chmod(dir().c_str(), 0775), 0);
       },
       "refusing the data folder " + dir().string() + ": group or others can write it (mode 0775)"},
      {"a data folder others can write", [&] { ASSERT_EQ(::chmod(dir().c_str(), 0707), 0); },
       "refusing the data folder " + dir().string() + ": group or others can write it (mode 0707)"},
      {"the folder above of another user", [&] { ASSERT_EQ(::chown(sorvin.c_str(), 65534, 65534), 0); },
       "refusing the data folder " + dir().string() + ": the folder it is in, " + sorvin.string() +
           ", it is owned by another user (uid 65534)"},
      {"the folder above left open", [&] { ASSERT_EQ(::chmod(sorvin.c_str(), 0777), 0); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the parent as well clears the owners, modes and lock file of the case before, so
    // the order of the rows doesn't matter.
    fs::remove_all(sorvin);
    fs::create_directories(dir());
    c.prepare();
    DataDirClaim claim = claim_data_dir();
    if (c.message.empty()) {
      EXPECT_EQ(claim.outcome, DataDirClaim::Outcome::held) << claim.message;
    } else {
      EXPECT_EQ(claim.outcome, DataDirClaim::Outcome::refused);
      EXPECT_EQ(claim.message, c.message);
      // A refusal has to come before the lock file is created, so the checks run first.
      EXPECT_FALSE(fs::exists(dir() / kDataDirLockFile)) << "nothing made in a folder that is not theirs";
    }
    // The folder above is expected at 0700 even where the data folder in it was refused. The one
    // exception is the row in which it belongs to another user, recognised here by its message.
    if (c.message.find("the folder it is in") == std::string::npos) {
      EXPECT_EQ(test::mode_of(sorvin.c_str()), "0700") << "the folder the worker made is private";
    }
    if (c.message.empty()) {
      EXPECT_EQ(test::mode_of(dir().c_str()), "0700") << "the person's own, made private";
    }
  }
  // A first start makes the whole path private to its user.
  fs::remove_all(sorvin);
  // With a umask of 0 nothing is masked at creation, so the 0700 modes below must come from the
  // claim itself and not from the settings of the shell that runs the tests.
  test::ScopedUmask open(0);
  EXPECT_EQ(claim_data_dir().outcome, DataDirClaim::Outcome::held);
  EXPECT_EQ(test::mode_of(sorvin.c_str()), "0700");
  EXPECT_EQ(test::mode_of(dir().c_str()), "0700");
}

TEST_F(DataDirFiles, SweepOldShotsRemovesOnlyFoldersOlderThanADay) {
  ensure_data_dirs();
  // The limit is strict: at exactly 86400 seconds a folder stays, and one second more removes it.
  // A time in the future counts as young.
  make_folder(shots() / "exactly-a-day", kNow - 86400s);
  make_folder(shots() / "a-second-less", kNow - 86399s);
  make_folder(shots() / "in-the-future", kNow + 3600s);
  make_folder(shots() / "a-day-and-a-second", kNow - 86401s);
  // Only the exact spelling last-parked is exempt, so this name is swept like any other while the
  // real one, far older, stays.
  make_folder(shots() / "Last-Parked", kNow - 2 * 86400s);
  make_folder(parked(), kNow - 30 * 86400s);
  // A plain file stays however old it is, since the sweep removes folders.
  write_bytes(shots() / "old-file.png", "x");
  set_mtime(shots() / "old-file.png", kNow - 30 * 86400s);

  // The capture starts after the setup, so the single line expected at the end is the sweep's own.
  LogCapture logs;
  sweep_old_shots(kNow);

  EXPECT_TRUE(fs::exists(shots() / "exactly-a-day"));
  EXPECT_TRUE(fs::exists(shots() / "a-second-less"));
  EXPECT_TRUE(fs::exists(shots() / "in-the-future"));
  EXPECT_FALSE(fs::exists(shots() / "a-day-and-a-second"));
  EXPECT_FALSE(fs::exists(shots() / "Last-Parked"));
  EXPECT_TRUE(fs::exists(parked() / "shot.png"));
  EXPECT_TRUE(fs::exists(shots() / "old-file.png"));
  EXPECT_THAT(messages_at(logs, Level::Info, kConfigTarget),
              ::testing::ElementsAre("swept 2 snapshot directories"));
  EXPECT_EQ(logs.lines().size(), 1u);
}

TEST_F(DataDirFiles, SweepCountsInTheSingularAndStaysQuietForNone) {
  ensure_data_dirs();
  make_folder(shots() / "young", kNow - 10s);
  {
    // The inner block ends this capture before the next one starts, so each sees one sweep.
    LogCapture logs;
    sweep_old_shots(kNow);
    EXPECT_TRUE(logs.lines().empty());
  }
  make_folder(shots() / "old", kNow - 2 * 86400s);
  LogCapture logs;
  sweep_old_shots(kNow);
  EXPECT_THAT(messages_at(logs, Level::Info, kConfigTarget),
              ::testing::ElementsAre("swept 1 snapshot directory"));
}

TEST_F(DataDirFiles, SweepLastParkedUsesSevenDays) {
  ensure_data_dirs();
  // The limit here is seven days, again strict: eight and nine days go, exactly seven stays. These
  // folders lie inside last-parked, which the daily sweep passes over.
  make_folder(parked() / "eight-days", kNow - 8 * 86400s);
  make_folder(parked() / "nine-days", kNow - 9 * 86400s);
  make_folder(parked() / "exactly-seven", kNow - 7 * 86400s);
  make_folder(parked() / "six-days", kNow - 6 * 86400s);
  LogCapture logs;
  sweep_last_parked(kNow);
  EXPECT_FALSE(fs::exists(parked() / "eight-days"));
  EXPECT_FALSE(fs::exists(parked() / "nine-days"));
  EXPECT_TRUE(fs::exists(parked() / "exactly-seven"));
  EXPECT_TRUE(fs::exists(parked() / "six-days"));
  EXPECT_THAT(messages_at(logs, Level::Info, kConfigTarget),
              ::testing::ElementsAre("swept 2 retained parked-run directories"));
}

TEST_F(DataDirFiles, MissingFoldersAreQuiet) {
  LogCapture logs;
  sweep_old_shots(kNow);
  sweep_last_parked(kNow);
  clear_old_failure_log(kNow);
  EXPECT_TRUE(logs.lines().empty());
  // Emptying a log by opening it for writing could create it, so its absence is checked too.
  EXPECT_FALSE(fs::exists(dir() / "failures.jsonl"));
}

TEST_F(DataDirFiles, LinksAreRemovedAsLinksAndTheirTargetsStay) {
  ensure_data_dirs();
  const fs::path outside = temp_.path() / "outside";
  fs::create_directories(outside);
  write_bytes(outside / "keep.txt", "keep");
  // The target is made old on purpose: judged by the target's age, the fresh link further down
  // would be swept.
  set_mtime(outside, kNow - 30 * 86400s);

  // A link inside an old snapshot folder, and an old link as an entry of shots itself.
  const fs::path run = make_folder(shots() / "old-run", kNow - 2 * 86400s);
  fs::create_directory_symlink(outside, run / "link");
  // Adding the link has just renewed the folder's modified time, so it is set back again to keep
  // the folder over the limit.
  set_mtime(run, kNow - 2 * 86400s);
  fs::create_directory_symlink(outside, shots() / "entry-link");
  set_mtime(shots() / "entry-link", kNow - 2 * 86400s);
  // A fresh link to an old folder: its own time counts, so it stays.
  fs::create_directory_symlink(outside, shots() / "fresh-link");
  set_mtime(shots() / "fresh-link", kNow - 10s);

  LogCapture logs;
  sweep_old_shots(kNow);
  EXPECT_FALSE(fs::exists(run));
  // The link's own status is asked for, because a plain exists on the path would follow the link
  // and look at the target, which is still there.
  EXPECT_FALSE(fs::exists(fs::symlink_status(shots() / "entry-link")));
  EXPECT_TRUE(fs::is_symlink(shots() / "fresh-link"));
  EXPECT_EQ(fs::file_size(outside / "keep.txt"), 4u);
  // The two are old-run and entry-link; a link removed as an entry counts like a folder.
  EXPECT_THAT(messages_at(logs, Level::Info, kConfigTarget),
              ::testing::ElementsAre("swept 2 snapshot directories"));
}

TEST_F(DataDirFiles, ALinkedShotsFolderIsNotSwept) {
  // Only the data folder is made here: ensure_data_dirs would create a real shots folder, and the
  // link could not take its name.
  fs::create_directories(dir());
  const fs::path outside = temp_.path() / "elsewhere";
  make_folder(outside / "old", kNow - 30 * 86400s);
  fs::create_directory_symlink(outside, shots());
  sweep_old_shots(kNow);
  EXPECT_TRUE(fs::exists(outside / "old" / "shot.png"));
}

TEST_F(DataDirFiles, OldFailureLogIsEmptiedNotDeleted) {
  ensure_data_dirs();
  const fs::path failures = dir() / "failures.jsonl";
  struct Case {
    SysTime mtime;
    bool emptied;
  };
  for (const auto& c : std::initializer_list<Case>{{kNow - 86400s, false},
                                                   {kNow - 7 * 86400s, false},
                                                   {kNow + 86400s, false},
                                                   {kNow - 8 * 86400s, true}}) {
    // Each round writes the 14 bytes afresh, because an earlier round may have emptied the file.
    // The time is set after the write, which would otherwise reset it. As with the folders,
    // exactly seven days is still kept and eight days is not.
    write_bytes(failures, "{\"failure\":1}\n");
    set_mtime(failures, c.mtime);
    LogCapture logs;
    clear_old_failure_log(kNow);
    ASSERT_TRUE(fs::exists(failures));
    EXPECT_EQ(fs::file_size(failures), c.emptied ? 0u : 14u);
    if (c.emptied) {
      EXPECT_THAT(messages_at(logs, Level::Info, kConfigTarget),
                  ::testing::ElementsAre("cleared the engine failure log; it was older than 7 days"));
    } else {
      EXPECT_TRUE(logs.lines().empty());
    }
  }
}

TEST_F(DataDirFiles, ALinkedFailureLogIsLeftAlone) {
  ensure_data_dirs();
  const fs::path outside = temp_.path() / "other.jsonl";
  write_bytes(outside, "keep\n");
  // Both the target and the link are made 30 days old, so age can't be what spares the file; being
  // a link is. The size of 5 bytes shows that the target was not emptied through it.
  set_mtime(outside, kNow - 30 * 86400s);
  fs::create_symlink(outside, dir() / "failures.jsonl");
  set_mtime(dir() / "failures.jsonl", kNow - 30 * 86400s);
  clear_old_failure_log(kNow);
  EXPECT_EQ(fs::file_size(outside), 5u);
}

}  // namespace
}  // namespace sorvin
