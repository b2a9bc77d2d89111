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

std::shared_ptr<UrlOpener> system_url_opener() {
  return std::make_shared<GioUrlOpener>();
}

}  // namespace sorvin::shell
