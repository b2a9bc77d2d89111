// Being told when folders change, so whoever shows what the disk holds can sleep until then instead of asking
// the disk again and again.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace sorvin {

// Tells `on_change` (from a thread of its own) when an entry of one of `folders` is added, removed, renamed,
// has its attributes changed (a file made unreadable reads differently), or a file in it is written and
// closed; folders are not entered. A folder that does not exist (yet) is watched through its nearest existing
// ancestor until it appears (then a change is told, and the folder itself is watched); a watched folder that
// is removed or moved away goes back to that. Several events read at once are told once. Idle, the thread
// sleeps in the kernel (no timeout, no polling).
//
// Not seen: a change behind a link (the target of a kit entry that is a link to a file elsewhere, a folder
// given as a link that is pointed elsewhere), and a folder whose parent is renamed (the watch follows the
// folder to its new place).
class FolderWatch {
 public:
  // Fails with a message when the kernel gives no watch (inotify_init1 fails, e.g. at the per-user limit) or
  // the thread cannot start. A folder that cannot be watched at all (no ancestor can be) is skipped. Relative
  // paths are taken from the working folder. The folders are watched when this returns.
  static std::expected<std::unique_ptr<FolderWatch>, std::string> start(
      std::vector<std::filesystem::path> folders, std::function<void()> on_change);
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;
  // Stops and joins the thread (it waits for a call of `on_change` under way, so never destroy from inside
  // one); `on_change` is never called after this returns.
  ~FolderWatch();

 private:
  // One of the folders asked for: watched itself (`here`), or through the ancestor `wd` is on, waiting for
  // its entry `next` (the next part of the folder's path) to appear; `wd` -1 when skipped.
  struct Tracked {
    std::filesystem::path folder;
    int wd = -1;
    bool here = false;
    std::string next;
  };

  FolderWatch() = default;
  void run();
  void note(std::uint32_t mask, int wd, std::string_view name, bool& changed, bool& rearm);
  bool arm_all();
  void arm(Tracked& t);

  int inotify_fd_ = -1;
  int stop_fd_ = -1;
  std::vector<Tracked> tracked_;
  std::vector<int> live_;  // the watches added and not yet removed
  std::function<void()> on_change_;
  std::thread thread_;
};

}  // namespace sorvin
