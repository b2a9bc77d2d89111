// The X11 window raiser: lists the top-level windows through the window manager's EWMH properties and asks
// it to activate the chosen one (`_NET_ACTIVE_WINDOW`), mapping a minimised window again first. It talks to
// the display over a connection of its own, so it may be called from any thread; X errors on that connection
// (a window gone between two requests) are ignored by GDK's handler, which only stops on its own displays.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "shell/window_raise.hpp"

namespace sorvin::shell {

class X11WindowRaiser final : public WindowRaiser {
 public:
  // `display_name`: the X display to talk to; none: the one $DISPLAY names.
  explicit X11WindowRaiser(std::optional<std::string> display_name = std::nullopt);
  bool raise_process_window(std::uint32_t pid) override;

 private:
  std::optional<std::string> display_name_;
};

}  // namespace sorvin::shell
