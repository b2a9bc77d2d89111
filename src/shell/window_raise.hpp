// Bringing another program's window to the front: the worker asks this for a hand-off, whose form stays open
// in the engine's own browser window. Which window is meant is decided here, the same on every desktop; the
// desktop-specific part only lists the windows and asks for the activation.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace sorvin::shell {

// One top-level window as the desktop lists it.
struct TopLevelWindow {
  std::uint64_t id = 0;
  std::optional<std::uint32_t> pid;  // the process showing it, when the window names one
  bool visible = false;              // shown, or minimised
  bool owned = false;                // tied to another window (a dialog)
  bool titled = false;
  bool minimised = false;
};

// The first visible, unowned, titled window of process `pid`, in the order given (top of the stacking order
// first); none when there is no such window.
std::optional<TopLevelWindow> find_browser_window(const std::vector<TopLevelWindow>& windows,
                                                  std::uint32_t pid);

class WindowRaiser {
 public:
  virtual ~WindowRaiser() = default;
  // Brings the window `find_browser_window` picks for `pid` to the front, restoring it first when minimised.
  // True when the desktop took the request; false when there was no such window or it refused. Callable from
  // any thread.
  virtual bool raise_process_window(std::uint32_t pid) = 0;
};

}  // namespace sorvin::shell
