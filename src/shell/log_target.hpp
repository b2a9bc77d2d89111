// The log target of the shell's files, the windowed shell's and the headless one's.
#pragma once

#include <string_view>

namespace sorvin {

inline constexpr std::string_view kShellLogTarget = "sorvin_worker_lib::shell";

}  // namespace sorvin
