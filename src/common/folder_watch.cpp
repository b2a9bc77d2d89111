#include "common/folder_watch.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "common/threads.hpp"

namespace sorvin {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kThreadName = "folder-watch";

// A watched folder: its entries, and itself going away. Attributes count because a file made unreadable, or
// a folder made unlistable, answers differently.
constexpr std::uint32_t kFolderEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE |
                                        IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;
// An ancestor of a folder not there: only the next part of the path appearing, and itself going away.
constexpr std::uint32_t kAncestorEvents = IN_CREATE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;
// Anything that ends a watch: the folder is found again from its path.
constexpr std::uint32_t kGone = IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT;

// A part of the path found again on a later round was made while the round before looked: bounded so a
// folder made and removed without end cannot hold the thread.
constexpr int kArmRounds = 8;

std::string failed(std::string_view what, int code) {
  return std::string(what) + ": " + std::system_category().message(code);
}

// The folder to watch in place of `p` while `p` is not there; relative paths end at the working folder.
std::optional<fs::path> parent_of(const fs::path& p) {
  if (!p.has_relative_path()) return std::nullopt;  // the root, or nothing at all
  fs::path up = p.parent_path();
  if (up.empty()) {
    if (p == ".") return std::nullopt;
    return fs::path(".");
  }
  return up;
}

fs::path normal_folder(const fs::path& p) {
  fs::path n = p.lexically_normal();
  if (!n.has_filename() && n.has_relative_path()) n = n.parent_path();  // "kit/" is "kit"
  return n;
}

}  // namespace

std::expected<std::unique_ptr<FolderWatch>, std::string> FolderWatch::start(std::vector<fs::path> folders,
                                                                            std::function<void()> on_change) {
  std::unique_ptr<FolderWatch> w(new FolderWatch());
  w->inotify_fd_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (w->inotify_fd_ < 0) return std::unexpected(failed("could not watch folders", errno));
  w->stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (w->stop_fd_ < 0) return std::unexpected(failed("could not watch folders", errno));
  w->on_change_ = std::move(on_change);
  for (const auto& f : folders) w->tracked_.emplace_back().folder = normal_folder(f);
  w->arm_all();
  try {
    w->thread_ = std::thread([raw = w.get()] { raw->run(); });
  } catch (const std::system_error& e) {
    return std::unexpected(std::string("could not start watching folders: ") + e.what());
  }
  return w;
}

FolderWatch::~FolderWatch() {
  if (thread_.joinable()) {
    const std::uint64_t one = 1;
    // An eventfd counter cannot overflow from one write, so the thread is always woken.
    [[maybe_unused]] const ssize_t n = ::write(stop_fd_, &one, sizeof one);
    thread_.join();
  }
  if (stop_fd_ >= 0) ::close(stop_fd_);
  if (inotify_fd_ >= 0) ::close(inotify_fd_);  // removes every watch
}

void FolderWatch::run() {
  set_current_thread_name(kThreadName);
  run_in_failure_boundary(kThreadName, [this] {
    std::array<pollfd, 2> fds{{{inotify_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}}};
    std::array<char, 16 * 1024> buf{};
    for (;;) {
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        throw std::runtime_error(failed("could not wait for folder changes", errno));
      }
      if (fds[1].revents != 0) return;
      bool changed = false;
      bool rearm = false;
      for (;;) {
        const ssize_t n = ::read(inotify_fd_, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // drained (EAGAIN)
        for (std::size_t at = 0; at + sizeof(inotify_event) <= static_cast<std::size_t>(n);) {
          inotify_event ev;
          std::memcpy(&ev, buf.data() + at, sizeof ev);
          const char* name = buf.data() + at + sizeof ev;
          note(ev.mask, ev.wd, std::string_view(name, ::strnlen(name, ev.len)), changed, rearm);
          at += sizeof ev + ev.len;
        }
      }
      if (rearm && arm_all()) changed = true;
      if (changed) on_change_();
    }
  });
}

void FolderWatch::note(std::uint32_t mask, int wd, std::string_view name, bool& changed, bool& rearm) {
  if ((mask & IN_Q_OVERFLOW) != 0) {  // events were lost: anything may have changed
    changed = true;
    rearm = true;
    return;
  }
  if ((mask & IN_IGNORED) != 0) std::erase(live_, wd);
  for (const Tracked& t : tracked_) {
    if (t.wd != wd) continue;
    if ((mask & kGone) != 0) {
      rearm = true;
      if (t.here) changed = true;
    } else if (t.here) {
      changed = true;
    } else if (name == t.next && (mask & (IN_CREATE | IN_MOVED_TO)) != 0) {
      rearm = true;
    }
  }
}

// Finds every folder again from its path; true when one is now watched that was not (it appeared, or was
// replaced).
bool FolderWatch::arm_all() {
  bool came = false;
  for (Tracked& t : tracked_) {
    const int before = t.here ? t.wd : -1;
    arm(t);
    if (t.here && t.wd != before) came = true;
  }
  // A watch no folder uses any more (one moved away stays on it where it went) is removed.
  std::erase_if(live_, [this](int wd) {
    if (std::ranges::any_of(tracked_, [wd](const Tracked& t) { return t.wd == wd; })) return false;
    ::inotify_rm_watch(inotify_fd_, wd);
    return true;
  });
  return came;
}

void FolderWatch::arm(Tracked& t) {
  t.wd = -1;
  t.here = false;
  t.next.clear();
  for (int round = 0; round < kArmRounds; ++round) {
    fs::path at = t.folder;
    std::string next;
    for (;;) {
      // Adding to a watch another folder shares keeps the events that one needs too.
      const std::uint32_t events =
          (next.empty() ? kFolderEvents : kAncestorEvents) | IN_ONLYDIR | IN_MASK_ADD;
      const int wd = ::inotify_add_watch(inotify_fd_, at.c_str(), events);
      if (wd >= 0) {
        if (std::ranges::find(live_, wd) == live_.end()) live_.push_back(wd);
        t.wd = wd;
        t.here = next.empty();
        t.next = std::move(next);
        break;
      }
      auto up = parent_of(at);
      if (!up) return;
      next = at.filename().string();
      at = std::move(*up);
    }
    if (t.here) return;
    // Made after the attempt below the ancestor failed and before the ancestor was watched: no event tells
    // of it, so look again.
    std::error_code ec;
    if (!fs::is_directory(at / t.next, ec)) return;
  }
}

}  // namespace sorvin
