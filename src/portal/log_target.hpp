// The log target of the job sites' files.
#pragma once

#include <string_view>

namespace sorvin {

inline constexpr std::string_view kPortalLogTarget = "sorvin_worker_lib::portal";

}  // namespace sorvin
