/*
 * Turns a path's native bytes into text, without touching the disk.
 */
#include "sidecar/text.hpp"

#include "common/utf8.hpp"

namespace sorvin {

std::string path_text(const std::filesystem::path& path) {
  return to_valid_utf8(path.native());
}

}  // namespace sorvin
