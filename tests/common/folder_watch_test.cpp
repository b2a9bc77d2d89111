/*
 * Checks folder watching against real file changes: which ones reach the callback, which stay
 * silent, and how a folder is followed while it vanishes and returns. Callbacks bump counters
 * behind a mutex and condition variable, and tests wait on those. Silence is established through
 * /proc: once the watch threads are seen asleep in poll, earlier changes have been handled, so an
 * unchanged count means something. The order is therefore wait for idle, take the count, act, wait
 * for idle, compare. A second kind of callback blocks the watch thread on purpose, to test
 * batching and destruction.
 */
#include "common/folder_watch.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>

#include "support/eventually.hpp"

namespace sorvin {
namespace folder_watch_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A safety net only: every wait below normally ends at once.
constexpr auto kSafety = 20s;

// Appends, so a second call on the same file changes it without emptying it. One call can raise
// several events, such as create, write and close.
void put(const fs::path& p, const std::string& bytes = "x") {
  std::ofstream out(p, std::ios::binary | std::ios::app);
  out << bytes;
}

// A file that cannot be opened gives an empty string. Entries under /proc can vanish between
// listing and reading, and callers simply see no match.
std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Whether the thread `task` (a folder under /proc/self/task) sleeps in the system call `number`.
bool sleeps_in(const fs::path& task, long number) {
  // The file begins with the number of the current system call.
  std::istringstream syscall(read_text(task / "syscall"));
  long now = -1;
  if (!(syscall >> now) || now != number) return false;  // "running", or another call
  const std::string stat = read_text(task / "stat");
  // The thread name stands in parentheses and may itself contain spaces or a closing one, so the
  // state is found after the last. In "12 (folder-watch) S 1" the three characters compared are ")
  // S", an interruptible sleep.
  const auto close = stat.rfind(')');
  return close != std::string::npos && stat.compare(close, 3, ") S") == 0;
}

// Whether every watch thread of this process sleeps in poll. A thread seen asleep there after a change was
// made has read that change and made any call for it (a pending event would have woken it or kept it from
// sleeping), so a test can tell "nothing was told" from "not told yet" without waiting a guessed time.
bool watch_threads_idle() {
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
    // The kernel ends comm with a newline, hence the one in the comparison. Other threads are
    // ignored, and with no watch thread at all the answer is true.
    if (read_text(task.path() / "comm") != "folder-watch\n") continue;
#ifdef SYS_poll
    if (sleeps_in(task.path(), SYS_poll)) continue;
#endif
    // Some architectures, arm64 among them, have no poll system call, and the C library goes
    // through ppoll there.
    if (!sleeps_in(task.path(), SYS_ppoll)) return false;
  }
  return true;
}

// How many folders this process's inotify descriptors watch.
int inotify_watches() {
  int count = 0;
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator("/proc/self/fd", ec)) {
    std::error_code link_ec;
    // A descriptor that closed during the listing gives an empty path and is skipped.
    if (fs::read_symlink(fd.path(), link_ec) != "anon_inode:inotify") continue;
    std::istringstream info(read_text(fs::path("/proc/self/fdinfo") / fd.path().filename()));
    // fdinfo has one such line per watch. The total covers the whole process, so a test using it
    // must not keep another watch running.
    for (std::string line; std::getline(info, line);) count += line.starts_with("inotify wd:") ? 1 : 0;
  }
  return count;
}

// Counts the calls of `on_change`.
class Calls {
 public:
  // The returned function points back at this object, which must outlive the watch that calls it.
  std::function<void()> counter() {
    return [this] {
      std::lock_guard lock(mu_);
      ++count_;
      cv_.notify_all();
    };
  }
  int count() {
    std::lock_guard lock(mu_);
    return count_;
  }
  // Waits for more than n calls, not for a fixed number, because one action may cause several.
  // Calls made before the wait began count too, as the predicate looks at the total; false means
  // the safety time ran out.
  bool wait_above(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kSafety, [&] { return count_ > n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

// An `on_change` that holds the watch thread inside each call until `open`: what happens meanwhile piles up.
class HeldCalls {
 public:
  // A call is counted as entered before it blocks and as finished only after release. Waiting
  // gives up the mutex, so the counters stay readable while the watch thread is held.
  std::function<void()> callback() {
    return [this] {
      std::unique_lock lock(mu_);
      ++entered_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return open_; });
      ++finished_;
    };
  }
  bool wait_entered(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kSafety, [&] { return entered_ >= n; });
  }
  // There is no way back: once opened, later calls pass straight through.
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  int entered() {
    std::lock_guard lock(mu_);
    return entered_;
  }
  int finished() {
    std::lock_guard lock(mu_);
    return finished_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int entered_ = 0;
  int finished_ = 0;
};

class FolderWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::path(::testing::TempDir()) / "folder_watch.XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // The watch is stopped before the folder is deleted, so the clean-up itself causes no calls.
    watch_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  void watch(std::vector<fs::path> folders) {
    auto w = FolderWatch::start(std::move(folders), calls_.counter());
    // A fatal check ends only this helper, and then watch_ keeps its old value.
    ASSERT_TRUE(w.has_value()) << w.error();
    watch_ = std::move(*w);
  }

  // `act` is told at least once, and everything it caused is handled before the next step.
  void expect_told(const std::string& what, const std::function<void()>& act) {
    SCOPED_TRACE(what);
    // Starting from idle keeps leftovers of an earlier step from being counted as this one's.
    ASSERT_TRUE(test::eventually(watch_threads_idle));
    const int before = calls_.count();
    act();
    EXPECT_TRUE(calls_.wait_above(before)) << "not told";
    ASSERT_TRUE(test::eventually(watch_threads_idle));
  }
  // inotify queues an event before the changing call returns. A watch thread found asleep in poll
  // after act has therefore dealt with it, and the count can be compared without a delay.
  void expect_quiet(const std::string& what, const std::function<void()>& act) {
    SCOPED_TRACE(what);
    ASSERT_TRUE(test::eventually(watch_threads_idle));
    const int before = calls_.count();
    act();
    ASSERT_TRUE(test::eventually(watch_threads_idle));
    EXPECT_EQ(calls_.count(), before) << "told";
  }

  fs::path dir_;
  Calls calls_;
  // Declared after calls_ and so destroyed before it, since the watch thread calls into that
  // counter.
  std::unique_ptr<FolderWatch> watch_;
};

// Each row has two steps: before prepares the folders while nothing is watching, act makes the one
// change that must be told.
TEST_F(FolderWatchTest, EveryKindOfEntryChangeIsTold) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& kit, const fs::path& outside)> before;
    std::function<void(const fs::path& kit, const fs::path& outside)> act;
  };
  const auto nothing = [](const fs::path&, const fs::path&) {};
  const auto file_f = [](const fs::path& kit, const fs::path&) { put(kit / "f"); };
  const std::vector<Case> cases = {
      {"file created", nothing, [](const fs::path& kit, const fs::path&) { put(kit / "new"); }},
      {"file written and closed", file_f,
       [](const fs::path& kit, const fs::path&) { put(kit / "f", "more"); }},
      {"file renamed away", file_f,
       [](const fs::path& kit, const fs::path& outside) { fs::rename(kit / "f", outside / "f"); }},
      {"file renamed in", [](const fs::path&, const fs::path& outside) { put(outside / "f"); },
       [](const fs::path& kit, const fs::path& outside) { fs::rename(outside / "f", kit / "f"); }},
      {"file renamed in place", file_f,
       [](const fs::path& kit, const fs::path&) { fs::rename(kit / "f", kit / "g"); }},
      {"file removed", file_f, [](const fs::path& kit, const fs::path&) { fs::remove(kit / "f"); }},
      {"file made unreadable", file_f,
       [](const fs::path& kit, const fs::path&) { fs::permissions(kit / "f", fs::perms::none); }},
      {"sub-folder made", nothing,
       [](const fs::path& kit, const fs::path&) { fs::create_directory(kit / "sub"); }},
      {"link pointed elsewhere",
       [](const fs::path& kit, const fs::path& outside) { fs::create_symlink(outside / "a", kit / "link"); },
       [](const fs::path& kit, const fs::path& outside) {
         // The link is replaced under the same name; what changes is the entry in kit, while
         // neither target exists.
         fs::remove(kit / "link");
         fs::create_symlink(outside / "b", kit / "link");
       }},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path kit = dir_ / std::to_string(i) / "kit";
    // The index advances only on its second use, so both folders of a row share one number, such
    // as 0/kit and 0/outside.
    const fs::path outside = dir_ / std::to_string(i++) / "outside";
    fs::create_directories(kit);
    fs::create_directories(outside);
    c.before(kit, outside);
    Calls calls;
    auto w = FolderWatch::start({kit}, calls.counter());
    ASSERT_TRUE(w.has_value()) << w.error();
    c.act(kit, outside);
    // At least one call is required, not exactly one, because creating a file can be seen as more
    // than one event.
    EXPECT_TRUE(calls.wait_above(0));
  }
}

TEST_F(FolderWatchTest, WhatIsNotAnEntryChangeIsNotTold) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& kit, const fs::path& outside)> act;
  };
  const fs::path kit = dir_ / "kit";
  const fs::path outside = dir_ / "outside";
  fs::create_directories(kit / "sub");
  fs::create_directories(outside);
  put(kit / "f");
  put(kit / "sub" / "old");
  watch({kit});
  // The rows share one folder and depend on their order: the third removes the file that the
  // second has written to.
  const std::vector<Case> cases = {
      {"file made in a sub-folder", [](const fs::path& k, const fs::path&) { put(k / "sub" / "new"); }},
      {"file written in a sub-folder",
       [](const fs::path& k, const fs::path&) { put(k / "sub" / "old", "more"); }},
      {"file removed from a sub-folder",
       [](const fs::path& k, const fs::path&) { fs::remove(k / "sub" / "old"); }},
      {"file read", [](const fs::path& k, const fs::path&) { EXPECT_EQ(read_text(k / "f"), "x"); }},
      {"file made in a folder beside", [](const fs::path&, const fs::path& o) { put(o / "g"); }},
  };
  for (const Case& c : cases) {
    // Silence alone could also come from a dead watch, so each quiet step is paired with one that
    // must be told. The call count in the new file's name grows every time, which keeps the names
    // distinct.
    expect_quiet(c.name, [&] { c.act(kit, outside); });
    // The watch is alive: an entry change right after is told.
    expect_told(c.name + ", then a file made",
                [&] { put(kit / ("after-" + std::to_string(calls_.count()))); });
  }
}

TEST_F(FolderWatchTest, FolderThatComesAndGoesIsFollowed) {
  const fs::path a = dir_ / "a";
  const fs::path kit = a / "kit";
  // Neither kit nor its parent exists yet, so watching has to begin at an ancestor and move down
  // as folders appear.
  watch({kit});
  expect_quiet("another folder made beside the missing parent",
               [&] { fs::create_directory(dir_ / "other"); });
  // Quiet because kit is still missing; only its own coming, going and entries matter to the
  // caller.
  expect_quiet("the parent made", [&] { fs::create_directory(a); });
  expect_quiet("a file made in the parent", [&] { put(a / "f"); });
  expect_told("the folder made", [&] { fs::create_directory(kit); });
  expect_told("a file in it", [&] { put(kit / "f"); });
  expect_told("the folder removed", [&] { fs::remove_all(kit); });
  expect_quiet("a file made in the parent", [&] { put(a / "g"); });
  expect_told("the folder made again", [&] { fs::create_directory(kit); });
  expect_told("a file in it", [&] { put(kit / "g"); });
  // An inotify watch belongs to the folder itself and not to its path, so it would follow kit to
  // its new name unless dropped. The next two checks look for exactly that.
  expect_told("the folder moved away", [&] { fs::rename(kit, a / "kit-old"); });
  EXPECT_EQ(inotify_watches(), 1) << "only the parent is watched";
  expect_quiet("a file in the moved folder", [&] { put(a / "kit-old" / "h"); });
  expect_told("the folder made again", [&] { fs::create_directory(kit); });
  expect_told("a file in it", [&] { put(kit / "h"); });
  expect_told("the folder and its parent removed", [&] { fs::remove_all(a); });
  // Both made at once: the folder is there before its parent is watched.
  expect_told("the folder made with its parent", [&] { fs::create_directories(kit); });
  expect_told("a file in it", [&] { put(kit / "i"); });
  expect_told("the folder removed", [&] { fs::remove_all(kit); });
  expect_quiet("a folder made elsewhere", [&] { fs::create_directory(dir_ / "spare"); });
  // A rename brings the folder in under the watched name without creating it, a different event
  // from the steps above.
  expect_told("that folder moved in as it", [&] { fs::rename(dir_ / "spare", kit); });
  expect_told("a file in it", [&] { put(kit / "j"); });
}

TEST_F(FolderWatchTest, FoldersSharingAPlaceAreEachTracked) {
  const fs::path one = dir_ / "one";
  const fs::path two = dir_ / "two";
  const fs::path deep = one / "sub" / "deep";  // its ancestor is the other folder
  // The list repeats one folder and includes another that lies below it. inotify keeps a single
  // watch per folder, and adding it again normally replaces the events asked for, so the different
  // needs must be combined.
  watch({one, two, one, deep});
  expect_told("the second folder made", [&] { fs::create_directory(two); });
  expect_told("a file in the second", [&] { put(two / "f"); });
  expect_told("the first folder made", [&] { fs::create_directory(one); });
  expect_told("a file in the first", [&] { put(one / "f"); });
  // The first is also the way to the deep one: watching it for that keeps what it is watched for itself.
  expect_told("that file written again", [&] { put(one / "f", "more"); });
  expect_told("that file removed", [&] { fs::remove(one / "f"); });
  expect_told("the sub-folder on the way to the deep one made", [&] { fs::create_directory(one / "sub"); });
  // The sub-folder is only a step towards the deep one, so its other entries are of no interest.
  expect_quiet("a file in that sub-folder", [&] { put(one / "sub" / "f"); });
  expect_told("the deep folder made", [&] { fs::create_directory(deep); });
  expect_told("a file in the deep folder", [&] { put(deep / "f"); });
  // This takes the sub-folder and the deep folder with it; the following steps show that the first
  // is found again and the second was unaffected.
  expect_told("the first folder removed", [&] { fs::remove_all(one); });
  expect_told("the first folder made again", [&] { fs::create_directory(one); });
  expect_told("a file in the first", [&] { put(one / "g"); });
  expect_told("a file in the second", [&] { put(two / "g"); });
}

TEST_F(FolderWatchTest, RelativeFolderIsTakenFromTheWorkingFolder) {
  const fs::path kit = dir_ / "kit";
  // The folder does not exist at this point, and the relative path is worked out from the current
  // working folder.
  watch({fs::relative(kit)});
  expect_told("the folder made", [&] { fs::create_directory(kit); });
  expect_told("a file in it", [&] { put(kit / "f"); });
}

TEST_F(FolderWatchTest, FolderWithNothingToWatchIsSkipped) {
  const fs::path kit = dir_ / "kit";
  fs::create_directory(kit);
  // The empty path must not make the start fail, nor keep the real folder beside it from being
  // watched.
  watch({fs::path(), kit});
  expect_told("a file in the other folder", [&] { put(kit / "f"); });
}

TEST_F(FolderWatchTest, ChangesReadTogetherAreToldOnce) {
  const fs::path kit = dir_ / "kit";
  fs::create_directory(kit);
  HeldCalls calls;
  auto w = FolderWatch::start({kit}, calls.callback());
  ASSERT_TRUE(w.has_value()) << w.error();
  // If only part of this file's events are read before the first call, the rest join the later
  // batch, and the total stays the same.
  put(kit / "first");
  ASSERT_TRUE(calls.wait_entered(1));
  // Made while the thread is held in the first call: all of them wait to be read at once.
  put(kit / "a");
  fs::rename(kit / "a", kit / "b");
  fs::create_directory(kit / "sub");
  fs::remove(kit / "b");
  calls.open();
  ASSERT_TRUE(calls.wait_entered(2));
  ASSERT_TRUE(test::eventually(watch_threads_idle));
  // Exactly two: one call for the first file and one for the four changes made while the thread
  // was held.
  EXPECT_EQ(calls.entered(), 2);
}

TEST_F(FolderWatchTest, DestructionWaitsForACallUnderWayAndEndsTheCalls) {
  const fs::path kit = dir_ / "kit";
  fs::create_directory(kit);
  HeldCalls calls;
  auto w = FolderWatch::start({kit}, calls.callback());
  ASSERT_TRUE(w.has_value()) << w.error();
  put(kit / "f");
  ASSERT_TRUE(calls.wait_entered(1));
  // Written by the destroying thread and read by this one; zero means it has not started yet.
  std::atomic<pid_t> destroyer{0};
  auto destroyed = std::async(std::launch::async, [&] {
    destroyer = ::gettid();
    // Destruction runs on its own thread because it is expected to block until the held call is
    // let go.
    w->reset();
    return calls.finished();
  });
  // The destructor either returned already (wrong) or sleeps waiting for the thread.
  ASSERT_TRUE(test::eventually([&] {
    // The zero wait only asks whether the future is ready. Waiting for a thread to end sleeps in
    // futex on Linux, which is how a blocked destructor is recognised.
    return destroyed.wait_for(0s) == std::future_status::ready ||
           (destroyer != 0 && sleeps_in(fs::path("/proc/self/task") / std::to_string(destroyer), SYS_futex));
  }));
  put(kit / "g");  // would be a second call, were the thread not stopped
  calls.open();
  ASSERT_EQ(destroyed.wait_for(kSafety), std::future_status::ready);
  // finished() was read straight after the destructor returned, so zero would mean the callback
  // was still running then.
  EXPECT_GE(destroyed.get(), 1) << "the destructor returned during a call";
  const int entered = calls.entered();
  put(kit / "h");
  // With the watch gone, a further change must leave the count as it was.
  EXPECT_EQ(calls.entered(), entered);
}

TEST_F(FolderWatchTest, IdleDestructionReturns) {
  const fs::path kit = dir_ / "kit";
  fs::create_directory(kit);
  watch({kit});
  ASSERT_TRUE(test::eventually(watch_threads_idle));
  // The watch thread is asleep with no change on the way, so destruction has to wake it by itself.
  auto destroyed = std::async(std::launch::async, [&] { watch_.reset(); });
  ASSERT_EQ(destroyed.wait_for(kSafety), std::future_status::ready);
}

TEST_F(FolderWatchTest, NoWatchFromTheKernelIsAnError) {
  // With every descriptor number taken below the limit, the kernel gives no watch.
  const int lowest_free = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit tight = old;
  // open returns the lowest free number, and the limit is one above the highest allowed. If that
  // number is 5, then 0 to 4 are taken, and a limit of 5 leaves none for the watch. Only the soft
  // limit is lowered, so it can be raised again without privilege.
  tight.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  auto w = FolderWatch::start({dir_}, [] {});
  // Restored before the result is checked, because a fatal check would end the test and leave
  // later ones without descriptors.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  ASSERT_FALSE(w.has_value());
  EXPECT_NE(w.error().find("could not watch folders"), std::string::npos) << w.error();
}

}  // namespace
}  // namespace folder_watch_test
}  // namespace sorvin
