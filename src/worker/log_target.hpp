// The log target of the worker's files.
#pragma once

#include <string_view>

namespace sorvin {

inline constexpr std::string_view kWorkerLogTarget = "sorvin_worker_lib::worker";

}  // namespace sorvin
