/*
 * Scans the list once and copies out the first match; a window that names no process never equals
 * `pid`.
 */
#include "shell/window_raise.hpp"

namespace sorvin::shell {

std::optional<TopLevelWindow> find_browser_window(const std::vector<TopLevelWindow>& windows,
                                                  std::uint32_t pid) {
  for (const TopLevelWindow& w : windows) {
    if (w.pid != pid || !w.visible || w.owned || !w.titled) continue;
    return w;
  }
  return std::nullopt;
}

}  // namespace sorvin::shell
