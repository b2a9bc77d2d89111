// The worker's log target, kept here because lockbox's rounds (no include of worker) log under it too.
#pragma once

#include <string_view>

namespace sorvin {

inline constexpr std::string_view kWorkerLogTarget = "sorvin_worker_lib::worker";

}  // namespace sorvin
