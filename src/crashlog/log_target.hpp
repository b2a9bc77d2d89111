// The log target of the crash log's files.
#pragma once

#include <string_view>

namespace sorvin {

inline constexpr std::string_view kCrashlogLogTarget = "sorvin_worker_lib::crashlog";

}  // namespace sorvin
