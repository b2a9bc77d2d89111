// The application context the shell is built from, made once at start-up on a thread with a large stack and
// only read afterwards: the program's identity, the panel window, its page's content security policy, the
// commands the page may call, the self-update settings, the window icon and the embedded panel files.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "crashlog/crash_marker.hpp"  // kAppVersion
#include "shell/assets.hpp"
#include "shell/capabilities.hpp"
#include "shell/shell.hpp"
#include "update/updater.hpp"  // UpdaterSettings

namespace sorvin {

// The application identifier; also the worker's own credential service.
inline constexpr std::string_view kAppIdentifier = "app.sorvinlabs.worker";
inline constexpr std::string_view kProductName = "Sorvin Worker";
inline constexpr std::string_view kPackageName = "sorvin-worker";
inline constexpr std::string_view kAppDescription =
    "Sorvin worker — applies to picked jobs on your own computer, at human pace.";
// Where the release manifest lives on the backend's host.
inline constexpr std::string_view kUpdaterManifestPath =
    "/storage/v1/object/public/downloads/updater/latest.json";

struct WindowConfig {
  std::string label;
  shell::LogicalSize size;
  bool visible = false;  // the setup step shows the panel itself
  std::string url;       // the page, on the app origin
  std::string title;
  bool focused = false;
  bool focusable = true;
  bool resizable = false;
  bool decorations = false;
  bool transparent = true;
  bool shadow = true;
  bool skip_taskbar = true;
  bool always_on_top = false;
  // Files dropped on the window are left to the page; the shell never opens them.
  bool shell_file_drop = false;
};

struct AppContext {
  std::string product_name;
  std::string identifier;
  std::string version;
  std::string package_name;
  std::string description;
  std::vector<WindowConfig> windows;
  std::string content_security_policy;
  shell::CapabilityRules capabilities;
  UpdaterSettings updater;
  shell::RgbaImage window_icon;
  shell::AssetTable assets;
};

// The policy of the panel's page: only the app origin, data URLs for images and fonts, inline style
// attributes; no remote host of any kind.
std::string content_security_policy();

// The release manifest's address on the host of `api_base` ("scheme://host[:port]", any path ignored).
// Throws std::invalid_argument when `api_base` is not an http or https address with a host.
std::string updater_endpoint(std::string_view api_base);

// The build's updater settings: the feed (SORVIN_UPDATER_FEED_URL, or the manifest on the default backend's
// host when that is empty) and the release key (SORVIN_UPDATER_PUBKEY). Throws like updater_endpoint.
UpdaterSettings build_updater_settings();

// The context of this build: the panel window "main", 360 by 640 logical pixels, created hidden. A malformed
// built-in address or version throws (start-up treats that as a crash of the context thread).
AppContext build_app_context();

}  // namespace sorvin
