#include "panel/relative_time.hpp"

#include <fmt/format.h>

#include "app/app_state.hpp"

namespace sorvin {

std::string relative_time_text(SysTime now, SysTime then) {
  const std::int64_t s = std::chrono::duration_cast<std::chrono::seconds>(now - then).count();
  if (s < 60) return "just now";
  if (s <= 3599) return fmt::format("{}m ago", s / 60);
  if (s <= 86399) return fmt::format("{}h ago", s / 3600);
  if (s < 172800) return "yesterday";
  return fmt::format("{}d ago", s / 86400);
}

SysTime server_now(const AppState& state, SysTime utc_now) {
  return utc_now + std::chrono::duration_cast<SysTime::duration>(state.server_clock_offset);
}

}  // namespace sorvin
