/*
 * Parses version text into a SemVer and orders two of them, holding no state. The parser peels the
 * text from the right: the build part is checked and cut off, then the pre-release list, and what
 * remains must be three numbers. Any malformed piece makes the whole parse give nullopt. The
 * comparison relies on the parser's refusal of leading zeros, so a SemVer filled in by hand must
 * keep that rule too.
 */
#include "update/version.hpp"

#include <algorithm>
#include <limits>

namespace sorvin {
namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool is_ident_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), is_digit);
}

// A numeric part: digits only, no leading zero (unless it is "0"), fits 64 bits.
std::optional<std::uint64_t> read_number(std::string_view s) {
  if (!all_digits(s) || (s.size() > 1 && s.front() == '0')) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : s) {
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tested before the multiplication, since unsigned overflow would wrap silently to a small
    // number.
    if (n > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

// Dot-separated identifiers, none empty, each of [0-9A-Za-z-].
std::optional<std::vector<std::string>> read_identifiers(std::string_view s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    // After a trailing dot `start` equals the size, so substr gives an empty identifier and "rc."
    // is refused, as is an empty list.
    const std::size_t dot = s.find('.', start);
    const std::string_view id = s.substr(start, dot == std::string_view::npos ? s.npos : dot - start);
    if (id.empty() || !std::all_of(id.begin(), id.end(), is_ident_char)) return std::nullopt;
    out.emplace_back(id);
    if (dot == std::string_view::npos) return out;
    start = dot + 1;
  }
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
  std::string_view core = text;
  // The plus is cut first because build metadata may hold hyphens: in "1.0.0+a-b" the dash starts
  // no pre-release.
  if (const auto plus = core.find('+'); plus != std::string_view::npos) {
    if (!read_identifiers(core.substr(plus + 1))) return std::nullopt;
    core = core.substr(0, plus);
  }
  SemVer v;
  if (const auto dash = core.find('-'); dash != std::string_view::npos) {
    auto pre = read_identifiers(core.substr(dash + 1));
    if (!pre) return std::nullopt;
    for (const auto& id : *pre) {
      if (all_digits(id) && !read_number(id)) return std::nullopt;  // a leading zero
    }
    v.pre = std::move(*pre);
    core = core.substr(0, dash);
  }
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  std::size_t start = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    const std::size_t dot = core.find('.', start);
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    const auto n = read_number(core.substr(start, i < 2 ? dot - start : core.npos));
    if (!n) return std::nullopt;
    *parts[i] = *n;
    start = dot + 1;
  }
  return v;
}

std::strong_ordering compare_semver(const SemVer& a, const SemVer& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A release sorts after any of its pre-releases.
  if (a.pre.empty() != b.pre.empty())
    return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  for (std::size_t i = 0; i < std::min(a.pre.size(), b.pre.size()); ++i) {
    const std::string& x = a.pre[i];
    const std::string& y = b.pre[i];
    const bool xn = all_digits(x);
    const bool yn = all_digits(y);
    if (xn && yn) {
      // "9" sorts before "10" by length; at equal length, text order is numeric order, so nothing
      // is converted.
      if (auto c = x.size() <=> y.size(); c != 0) return c;  // no leading zeros: longer is larger
      if (auto c = x <=> y; c != 0) return c;
    } else if (xn != yn) {
      return xn ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto c = x <=> y; c != 0) {
      return c;
    }
  }
  // All shared identifiers are equal here, so "rc" sorts before "rc.1".
  return a.pre.size() <=> b.pre.size();
}

}  // namespace sorvin
