// Bringing a hand-off's browser window to the front: the engine holding the form is asked to focus it, says
// whether the window is still open and which browser process shows it, and the worker then raises that
// process's window through the desktop (a closed window gives its hand-off slot up).
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string_view>

#include "common/json.hpp"
#include "shell/shell.hpp"

namespace sorvin {

class App;

struct HandoffFocus {
  std::optional<std::uint32_t> browser_pid;
  bool focused = false;
  bool closed = false;
  friend bool operator==(const HandoffFocus&, const HandoffFocus&) = default;
};

// The engine's answer read strictly: only JSON booleans count for `focused` and `closed`; `browser_pid` only
// as a non-negative integer written without fraction or exponent, at most 4294967295. Anything else is false
// or unknown.
HandoffFocus read_handoff_focus(const Json& result);

// Asks the engine of the pick's hand-off to focus its window and raises it; never fails (every failure is
// logged and gives the empty result). A window reported closed releases the hand-off before this returns.
// Waits for the engine: never on the event-loop thread.
HandoffFocus focus_handoff_window(App& app, std::string_view pick_id, std::stop_token stop = {});

// The panel's `focus_handoff` command: the engine's `focused` as JSON true or false; always pushes.
shell::CommandResult focus_handoff(App& app, std::string_view pick_id, std::stop_token stop = {});

}  // namespace sorvin
