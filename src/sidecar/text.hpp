// Paths as text for what crosses the engine boundary.
#pragma once

#include <filesystem>
#include <string>

namespace sorvin {

// A path as text for an engine command or the engine's environment (U+FFFD where it is not UTF-8).
std::string path_text(const std::filesystem::path& path);

}  // namespace sorvin
