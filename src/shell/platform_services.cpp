#include "shell/platform_services.hpp"

#include <gio/gio.h>

namespace sorvin::shell {
namespace {

class GioUrlOpener final : public UrlOpener {
 public:
  ShellStatus open_url(const std::string& url) override {
    GError* error = nullptr;
    if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) return {};
    ShellError failure{error != nullptr ? error->message : "no handler for the address"};
    if (error != nullptr) g_error_free(error);
    return std::unexpected(std::move(failure));
  }
};

}  // namespace

std::string any_case_pattern(std::string_view pattern) {
  std::string out;
  out.reserve(pattern.size() * 4);
  bool in_bracket = false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (in_bracket) {
      // A "]" right after "[" or "[!" is a member, not the end.
      const bool first = pattern[i - 1] == '[' || (pattern[i - 1] == '!' && i >= 2 && pattern[i - 2] == '[');
      if (c == ']' && !first) in_bracket = false;
      out.push_back(c);
      continue;
    }
    if (c == '\\' && i + 1 < pattern.size()) {
      out.push_back(c);
      out.push_back(pattern[++i]);
      continue;
    }
    if (c == '[') {
      in_bracket = true;
      out.push_back(c);
      continue;
    }
    const bool lower = c >= 'a' && c <= 'z';
    const bool upper = c >= 'A' && c <= 'Z';
    if (!lower && !upper) {
      out.push_back(c);
      continue;
    }
    const char other = static_cast<char>(lower ? c - 'a' + 'A' : c - 'A' + 'a');
    out += '[';
    out += lower ? c : other;
    out += lower ? other : c;
    out += ']';
  }
  return out;
}

std::shared_ptr<UrlOpener> system_url_opener() {
  return std::make_shared<GioUrlOpener>();
}

}  // namespace sorvin::shell
