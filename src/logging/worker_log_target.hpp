// The log target of the worker's files. Kept with the logger, not in worker, because lockbox's rounds log
// under it too (a failed pull or acknowledgement shows as the loop's) and lockbox may not include worker.
#pragma once

#include <string_view>

namespace sorvin {

inline constexpr std::string_view kWorkerLogTarget = "sorvin_worker_lib::worker";

}  // namespace sorvin
