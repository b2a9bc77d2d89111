// The pending delayed save of the panel position, shared by the app's handle and the panel's window-event
// handler: its cancel handle, replaced (and the old one cancelled) by each newer move.
#pragma once

#include <mutex>
#include <optional>
#include <stop_token>

namespace sorvin {

struct PositionSave {
  std::mutex mu;
  std::optional<std::stop_source> pending;
};

}  // namespace sorvin
