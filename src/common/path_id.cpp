/*
 * Refuses by length and reserved name first, then byte by byte, so "a.b", "a/b" and bytes above
 * 0x7F fail.
 */
#include "common/path_id.hpp"

namespace sorvin {

bool is_plain_path_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxPathIdChars || id == "last-parked") return false;
  for (const char c : id) {
    const bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace sorvin
