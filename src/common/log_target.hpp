// The log target of the common files' lines.
#pragma once

#include <string_view>

namespace sorvin {

inline constexpr std::string_view kCommonLogTarget = "sorvin_worker_lib::common";

}  // namespace sorvin
