#include "common/utf8.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace sorvin {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed sequence starting at `i`, or 0 when it is ill-formed; `bad` receives how many
// bytes form the maximal ill-formed prefix (at least 1) so the caller can skip exactly those.
std::size_t sequence_length(std::string_view s, std::size_t i, std::size_t& bad) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  bad = 1;
  if (b0 < 0x80) return 1;
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  for (std::size_t k = 1; k < need; ++k) {
    if (i + k >= s.size()) {
      bad = k;
      return 0;
    }
    const unsigned char b = byte(i + k);
    const unsigned char min = k == 1 ? lo : 0x80;
    const unsigned char max = k == 1 ? hi : 0xBF;
    if (b < min || b > max) {
      bad = k;
      return 0;
    }
  }
  return need;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  std::size_t bad = 0;
  while (i < text.size()) {
    // ASCII, the usual case, eight bytes at a time.
    if (text.size() - i >= 8) {
      std::uint64_t word;
      std::memcpy(&word, text.data() + i, 8);
      if ((word & 0x8080808080808080) == 0) {
        i += 8;
        continue;
      }
    }
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t n = sequence_length(text, i, bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string to_valid_utf8(std::string_view text) {
  if (is_valid_utf8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  std::size_t i = 0;
  std::size_t bad = 0;
  while (i < text.size()) {
    const std::size_t n = sequence_length(text, i, bad);
    if (n == 0) {
      out += kReplacement;
      i += bad;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

char32_t next_code_point(std::string_view text, std::size_t& i) {
  std::size_t bad = 0;
  const std::size_t n = sequence_length(text, i, bad);
  if (n == 0) {
    i += bad;
    return U'\uFFFD';
  }
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
  char32_t cp = 0;
  switch (n) {
    case 1:
      cp = byte(0);
      break;
    case 2:
      cp = (char32_t{byte(0)} & 0x1F) << 6 | (byte(1) & 0x3F);
      break;
    case 3:
      cp = (char32_t{byte(0)} & 0x0F) << 12 | (char32_t{byte(1)} & 0x3F) << 6 | (byte(2) & 0x3F);
      break;
    default:
      cp = (char32_t{byte(0)} & 0x07) << 18 | (char32_t{byte(1)} & 0x3F) << 12 |
           (char32_t{byte(2)} & 0x3F) << 6 | (byte(3) & 0x3F);
      break;
  }
  i += n;
  return cp;
}

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool is_control_code_point(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

std::string_view trim_unicode_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    if (!is_unicode_white_space(next_code_point(text, next))) break;
    begin = next;
  }
  // Scan forward and remember where the last non-space code point ended: UTF-8 cannot be decoded backwards
  // safely when it may be ill-formed.
  std::size_t end = begin;
  for (std::size_t i = begin; i < text.size();) {
    if (!is_unicode_white_space(next_code_point(text, i))) end = i;
  }
  return text.substr(begin, end - begin);
}

std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // Step back over continuation bytes to the start of the code point the cut would split.
  std::size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

}  // namespace sorvin
