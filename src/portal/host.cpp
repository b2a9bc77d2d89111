#include "portal/host.hpp"

#include <cstddef>
#include <vector>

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

bool equals_https_ignoring_case(std::string_view scheme) {
  constexpr std::string_view kHttps = "https";
  if (scheme.size() != kHttps.size()) return false;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    char c = scheme[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kHttps[i]) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> workday_host(std::string_view text) {
  const std::string_view trimmed = trim_unicode_white_space(text);
  if (trimmed.empty()) return std::nullopt;
  for (std::size_t i = 0; i < trimmed.size();) {
    const char32_t c = next_code_point(trimmed, i);
    if (is_unicode_white_space(c) || is_control_code_point(c) || c == U'\\') return std::nullopt;
  }

  std::string_view rest = trimmed;
  if (const auto sep = trimmed.find("://"); sep != std::string_view::npos) {
    if (!equals_https_ignoring_case(trimmed.substr(0, sep))) return std::nullopt;
    rest = trimmed.substr(sep + 3);
  }
  const std::string_view host_part = rest.substr(0, rest.find_first_of("/?#"));
  if (host_part.empty() || host_part.find_first_of("@:") != std::string_view::npos) return std::nullopt;

  std::string host(host_part);
  for (char& c : host) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }

  std::vector<std::string_view> labels;
  const std::string_view view = host;
  for (std::size_t start = 0;;) {
    const std::size_t dot = view.find('.', start);
    labels.push_back(view.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (labels.size() != 4) return std::nullopt;
  if (!is_tenant(labels[0]) || !is_wd_label(labels[1]) || labels[2] != kJobsSiteDomainLabel ||
      labels[3] != "com") {
    return std::nullopt;
  }
  return host;
}

}  // namespace sorvin
