// UTF-8 checks for texts that come from outside (environment, files, child processes) and must be valid
// before they are written to a log or shown.
#pragma once

#include <string>
#include <string_view>

namespace sorvin {

// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view text);

// A copy of `text` with each maximal ill-formed subsequence replaced by U+FFFD, the usual lossy decoding.
std::string to_valid_utf8(std::string_view text);

}  // namespace sorvin
