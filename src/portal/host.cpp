#include "portal/host.hpp"

#include <cstddef>

#include "common/text.hpp"
#include "common/utf8.hpp"

namespace sorvin {
namespace {

constexpr bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}

bool is_tenant(std::string_view label) {
  if (label.empty()) return false;
  for (char c : label) {
    if (!((c >= 'a' && c <= 'z') || is_ascii_digit(c) || c == '-')) return false;
  }
  return true;
}

bool is_wd_label(std::string_view label) {
  if (label.size() < 3 || label.size() > 5 || !label.starts_with("wd")) return false;
  for (char c : label.substr(2)) {
    if (!is_ascii_digit(c)) return false;
  }
  return true;
}

// `text` without the white space around it, or nothing when a white space, control character or backslash
// is left inside. Pure ASCII, the usual case (the panel asks this for its rows under the state lock), is
// settled byte by byte; any other byte takes the code-point walk.
std::optional<std::string_view> checked_text(std::string_view text) {
  // For pure ASCII the white space trimmed is the same.
  const std::string_view ascii_trimmed = trim_ascii(text);
  // Without an early exit the compiler checks many bytes at a time.
  unsigned char all_bits = 0;
  unsigned char refused = 0;
  for (const char c : ascii_trimmed) {
    const auto b = static_cast<unsigned char>(c);
    all_bits |= b;
    // Every ASCII white space and control character is at most a space, or DEL.
    refused |= static_cast<unsigned char>((b <= ' ') | (b == 0x7F) | (b == '\\'));
  }
  // With a byte above ASCII nothing is decided here: a white space after it may still be trimmed away.
  if (all_bits < 0x80) return refused != 0 ? std::nullopt : std::optional(ascii_trimmed);

  const std::string_view trimmed = trim_unicode_white_space(text);
  for (std::size_t i = 0; i < trimmed.size();) {
    const char32_t c = next_code_point(trimmed, i);
    if (is_unicode_white_space(c) || is_control_code_point(c) || c == U'\\') return std::nullopt;
  }
  return trimmed;
}

}  // namespace

std::optional<std::string> workday_host(std::string_view text) {
  const auto trimmed = checked_text(text);
  if (!trimmed || trimmed->empty()) return std::nullopt;

  std::string_view rest = *trimmed;
  if (const auto sep = rest.find("://"); sep != std::string_view::npos) {
    if (!ascii_iequal(rest.substr(0, sep), "https")) return std::nullopt;
    rest = rest.substr(sep + 3);
  }
  // The host ends at the first "/", "?" or "#" (a plain loop: find_first_of searches the set per byte).
  std::size_t host_size = 0;
  for (; host_size < rest.size(); ++host_size) {
    const char c = rest[host_size];
    if (c == '/' || c == '?' || c == '#') break;
    if (c == '@' || c == ':') return std::nullopt;
  }
  const std::string_view host_part = rest.substr(0, host_size);
  if (host_part.empty()) return std::nullopt;

  std::string host(host_part);
  for (char& c : host) c = ascii_lower(c);

  // Exactly four labels: a fifth is a failure as soon as it is seen.
  std::string_view labels[4];
  std::size_t count = 0;
  const std::string_view view = host;
  for (std::size_t start = 0;;) {
    if (count == 4) return std::nullopt;
    const std::size_t dot = view.find('.', start);
    labels[count++] =
        view.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (count != 4) return std::nullopt;
  if (!is_tenant(labels[0]) || !is_wd_label(labels[1]) || labels[2] != kJobsSiteDomainLabel ||
      labels[3] != "com") {
    return std::nullopt;
  }
  return host;
}

}  // namespace sorvin
