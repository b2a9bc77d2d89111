// UTF-8 checks for texts that come from outside (environment, files, child processes) and must be valid
// before they are written to a log or shown.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace sorvin {

// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view text);

// A copy of `text` with each maximal ill-formed subsequence replaced by U+FFFD, the usual lossy decoding.
std::string to_valid_utf8(std::string_view text);

// The code point starting at byte `i`, moving `i` past it; an ill-formed sequence gives U+FFFD and moves past
// its maximal ill-formed prefix. `i` must be below text.size().
char32_t next_code_point(std::string_view text, std::size_t& i);

// The Unicode White_Space set: U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000.
bool is_unicode_white_space(char32_t c);
// C0 controls, DEL and C1 controls (U+0000..U+001F, U+007F..U+009F).
bool is_control_code_point(char32_t c);

// `text` without leading and trailing Unicode white space.
std::string_view trim_unicode_white_space(std::string_view text);

// The longest start of `text` of at most `max_bytes` bytes that does not end inside a code point.
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes);

}  // namespace sorvin
