// The settings module's log target: its own files' lines, and those of the record files other modules keep
// in the data directory (record_files.hpp), which the log names as the settings' files.
#pragma once

#include <string_view>

namespace sorvin {

inline constexpr std::string_view kConfigLogTarget = "sorvin_worker_lib::config";

}  // namespace sorvin
