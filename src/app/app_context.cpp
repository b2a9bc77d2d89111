/*
 * Builds the AppContext out of built-in constants, compile-time settings and the embedded icon and
 * panel files. build_app_context is the entry point: it refuses a malformed version first, then
 * fills in the identity, the one window, the page's rules and the updater settings. Those settings
 * come from build_updater_settings, which falls back on updater_endpoint when no feed is set. A
 * bad version or fallback address leaves as std::invalid_argument, so a caller gets a whole
 * context or none.
 */
#include "app/app_context.hpp"

#include <stdexcept>

#include "keychain/credential_store.hpp"
#include "panel/panel_placement.hpp"
#include "shell/window_icon.hpp"
#include "state/app.hpp"
#include "tray/tray.hpp"

namespace sorvin {
namespace {

static_assert(kTrayTitle == kProductName, "the tray icon is listed by the window's name");
static_assert(kAppIdentifier == kInstalledWorkerService,
              "an installed worker's credential service is the application identifier");

// The only shell command the page calls: starting a window drag from its header. Everything else the page
// needs goes through the program's own commands, so no other plugin command is open to it.
constexpr std::string_view kGrantedPluginCommands[] = {"plugin:window|start_dragging"};

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// "major.minor.patch", each a run of digits.
bool is_plain_version(std::string_view version) {
  // Each pass takes one run of digits and then one dot. "1.4.0" ends after the third run and
  // passes; "1.4" ends with parts at 2, "1.4." finds no digit after its last dot, and "1.4.0-rc"
  // stops at the '-', so all three are refused.
  int parts = 0;
  while (true) {
    std::size_t digits = 0;
    while (digits < version.size() && is_digit(version[digits])) ++digits;
    if (digits == 0) return false;
    ++parts;
    version.remove_prefix(digits);
    if (version.empty()) return parts == 3;
    if (version.front() != '.') return false;
    version.remove_prefix(1);
  }
}

}  // namespace

std::string content_security_policy() {
  return "default-src 'self'; img-src 'self' data: asset:; style-src 'self' 'unsafe-inline'; "
         "font-src 'self' data:; connect-src 'self' ipc:";
}

std::string updater_endpoint(std::string_view api_base) {
  std::string_view scheme;
  for (std::string_view s : {"https://", "http://"}) {
    if (api_base.starts_with(s)) scheme = s;
  }
  if (scheme.empty()) throw std::invalid_argument("malformed built-in address: " + std::string(api_base));
  std::string_view authority = api_base.substr(scheme.size());
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // A leading ':' is a port without a host, and an '@' would put user information in front of the
  // host.
  bool bad = authority.empty() || authority.front() == ':' || authority.find('@') != std::string_view::npos;
  // The cast matters where char is signed: bytes above 0x7f would be negative there and count as
  // control characters.
  for (char c : authority) bad = bad || static_cast<unsigned char>(c) <= 0x20 || c == 0x7f;
  if (bad) throw std::invalid_argument("malformed built-in address: " + std::string(api_base));
  return std::string(scheme) + std::string(authority) + std::string(kUpdaterManifestPath);
}

UpdaterSettings build_updater_settings() {
  UpdaterSettings settings;
  const std::string_view feed = SORVIN_UPDATER_FEED_URL;
  // A feed that is set is used exactly as written; only the fallback is cut down to its host and
  // can throw.
  settings.endpoints.push_back(feed.empty() ? updater_endpoint(SORVIN_DEFAULT_API_BASE) : std::string(feed));
  settings.pubkey = SORVIN_UPDATER_PUBKEY;
  settings.windows_install_mode = "passive";
  return settings;
}

AppContext build_app_context() {
  if (!is_plain_version(kAppVersion)) {
    throw std::invalid_argument("malformed built-in version: " + std::string(kAppVersion));
  }
  AppContext context;
  context.product_name = std::string(kProductName);
  context.identifier = std::string(kAppIdentifier);
  context.version = std::string(kAppVersion);
  context.package_name = std::string(kPackageName);
  context.description = std::string(kAppDescription);

  WindowConfig main;
  main.label = std::string(shell::kMainWindowLabel);
  main.size = shell::LogicalSize{kPanelWidth, kPanelMaxHeight};
  main.url = std::string(shell::kAppPageUrl);
  main.title = std::string(kProductName);
  context.windows.push_back(std::move(main));

  context.content_security_policy = content_security_policy();
  // The same constant as the window's label above, so the granted commands apply to that window;
  // change the two together.
  context.capabilities.window_label = std::string(shell::kMainWindowLabel);
  context.capabilities.origin = std::string(shell::kAppOrigin);
  for (std::string_view command : kGrantedPluginCommands)
    context.capabilities.plugin_commands.emplace_back(command);

  context.updater = build_updater_settings();

  context.window_icon = shell::render_window_icon();
  context.assets = shell::embedded_panel_assets();
  return context;
}

}  // namespace sorvin
