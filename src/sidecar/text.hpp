// Text helpers for what crosses the engine boundary: UTF-8 checks and lossy decoding.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace sorvin {

bool is_valid_utf8(std::string_view bytes);
// Every invalid sequence becomes U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// A path as text for an engine command or the engine's environment (U+FFFD where it is not UTF-8).
std::string path_text(const std::filesystem::path& path);

}  // namespace sorvin
