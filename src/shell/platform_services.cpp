#include "shell/platform_services.hpp"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <sys/stat.h>

#include <cstdlib>

namespace sorvin::shell {
namespace {

// Runs in the started program between fork and exec: umask is async-signal-safe.
void set_person_umask(gpointer data) {
  ::umask(*static_cast<const mode_t*>(data));
}

// The handler the desktop chose for the address: the one for its scheme, else for what it names (a folder's
// file manager).
GAppInfo* default_handler(const std::string& url) {
  GAppInfo* handler = nullptr;
  if (char* scheme = g_uri_parse_scheme(url.c_str())) {
    if (*scheme != '\0') handler = g_app_info_get_default_for_uri_scheme(scheme);
    g_free(scheme);
  }
  if (handler == nullptr) {
    GFile* file = g_file_new_for_uri(url.c_str());
    handler = g_file_query_default_handler(file, nullptr, nullptr);
    g_object_unref(file);
  }
  return handler;
}

class GioUrlOpener final : public UrlOpener {
 public:
  explicit GioUrlOpener(PersonLaunch person) : person_(std::move(person)) {}

  ShellStatus open_url(const std::string& url) override {
    // The worker's umask and variables are its own and its web view's; the person's program gets theirs.
    GAppLaunchContext* context = g_app_launch_context_new();
    for (const auto& [name, value] : person_.environment) {
      if (value) {
        g_app_launch_context_setenv(context, name.c_str(), value->c_str());
      } else {
        g_app_launch_context_unsetenv(context, name.c_str());
      }
    }
    GError* error = nullptr;
    gboolean launched = FALSE;
    GAppInfo* handler = default_handler(url);
    if (handler != nullptr && G_IS_DESKTOP_APP_INFO(handler)) {
      GList uris{const_cast<char*>(url.c_str()), nullptr, nullptr};
      launched = g_desktop_app_info_launch_uris_as_manager(G_DESKTOP_APP_INFO(handler), &uris, context,
                                                           G_SPAWN_SEARCH_PATH, &set_person_umask,
                                                           &person_.umask, nullptr, nullptr, &error);
    } else {
      // No handler of its own (the desktop's portal, or none at all): GIO's own road and its error.
      launched = g_app_info_launch_default_for_uri(url.c_str(), context, &error);
    }
    if (handler != nullptr) g_object_unref(handler);
    g_object_unref(context);
    if (launched) return {};
    ShellError failure{error != nullptr ? error->message : "no handler for the address"};
    if (error != nullptr) g_error_free(error);
    return std::unexpected(std::move(failure));
  }

 private:
  PersonLaunch person_;
};

}  // namespace

PersonLaunch read_person_launch() {
  PersonLaunch person;
  person.umask = ::umask(022);
  ::umask(person.umask);
  for (std::string_view name : kWorkerOnlyVariables) {
    const char* value = std::getenv(std::string(name).c_str());
    person.environment.emplace_back(std::string(name),
                                    value != nullptr ? std::optional<std::string>(value) : std::nullopt);
  }
  return person;
}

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

std::shared_ptr<UrlOpener> system_url_opener(PersonLaunch person) {
  return std::make_shared<GioUrlOpener>(std::move(person));
}

}  // namespace sorvin::shell
