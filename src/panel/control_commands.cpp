#include "panel/control_commands.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <memory>

#include "api/queue_state.hpp"
#include "config/config.hpp"
#include "logging/log.hpp"
#include "panel/panel_placement.hpp"
#include "portal/host.hpp"
#include "shell/platform_services.hpp"
#include "state/app.hpp"
#include "worker/needs_you.hpp"

namespace sorvin {

const std::string_view kAccountWebRoot = SORVIN_ACCOUNT_WEB_ROOT;
const std::string_view kChromeDownloadUrl = SORVIN_CHROME_DOWNLOAD_URL;

namespace {

// The root alone, or followed by a path, a query or a fragment: never a longer host ("root.evil.example"),
// user information ("root@evil.example") or a port.
bool starts_with_root(std::string_view url, std::string_view root) {
  if (!url.starts_with(root)) return false;
  const std::string_view rest = url.substr(root.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

std::string www_form(std::string_view root) {
  constexpr std::string_view kScheme = "https://";
  if (!root.starts_with(kScheme)) return std::string(root);
  return std::string(kScheme) + "www." + std::string(root.substr(kScheme.size()));
}

// "https://{host}" or "https://{host}/" for a job-site host in its canonical form, so a job-site row's
// "open the site" works.
bool is_job_site_root(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (!url.starts_with(kScheme)) return false;
  std::string_view host = url.substr(kScheme.size());
  if (host.ends_with('/')) host.remove_suffix(1);
  if (host.empty()) return false;
  const auto canonical = workday_host(host);
  return canonical && *canonical == host;
}

// Saves the settings under the lock the caller holds; a failed save is logged by save_config.
template <class Change>
void change_settings(App& app, Change change) {
  {
    auto state = app.state->lock();
    change(state->config);
    save_config(state->config);
  }
  push_state(app);
}

}  // namespace

std::uint32_t nearest_pace_stop(std::uint32_t per_hour) {
  const std::int64_t v = per_hour;
  const std::int64_t d6 = std::llabs(v - 6);
  const std::int64_t d12 = std::llabs(v - 12);
  const std::int64_t d20 = std::llabs(v - 20);
  if (d20 < d6 && d20 < d12) return 20;
  if (d12 < d6) return 12;
  return 6;
}

std::string shortest_number_text(double value) {
  char buf[400];  // the longest fixed form of a double is 309 digits plus sign and point
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  if (ec != std::errc()) return "0";
  return std::string(buf, end);
}

bool external_url_allowed(std::string_view url) {
  if (url == kChromeDownloadUrl) return true;
  if (starts_with_root(url, kAccountWebRoot) || starts_with_root(url, www_form(kAccountWebRoot))) return true;
  return is_job_site_root(url);
}

std::expected<void, std::string> open_external_url(shell::UrlOpener* opener, std::string_view url) {
  if (!external_url_allowed(url)) return std::unexpected(std::string(kRefusedNotSorvinUrl));
  if (opener == nullptr) return std::unexpected(std::string("no program opens web addresses here"));
  if (auto opened = opener->open_url(std::string(url)); !opened)
    return std::unexpected(opened.error().message);
  return {};
}

void set_paused(App& app, bool paused) {
  app.state->lock()->paused = paused;
  BackendClient client = copy_backend_client(*app.state);
  push_state(app);
  if (client.device_token() == nullptr) return;
  // The pause holds locally whatever the backend answers; the next heartbeat tells it again.
  if (auto told = post_queue_state(client, paused ? "pause" : "resume"); !told) {
    log::warn(kLogRoot, "could not sync pause: {}", told.error().code());
  }
}

void set_keep_awake(App& app, bool on) {
  {
    auto state = app.state->lock();
    state->config.keep_awake = on;
    save_config(state->config);
  }
  // Only after the state lock is released: the two are never held together.
  app.awake->set_wanted(on);
  push_state(app);
}

void set_pace(App& app, std::uint32_t per_hour) {
  const std::uint32_t stop = nearest_pace_stop(per_hour);
  change_settings(app, [stop](Config& config) {
    config.pace_per_hour = stop;
    config.pace_chosen_here = true;
  });
}

void set_tab(App& app, PanelTab tab, std::stop_token stop) {
  app.state->lock()->active_tab = tab;
  if (tab != PanelTab::needs_you) return;  // the page already shows the tab it picked
  refresh_needs_you(app, std::move(stop));
  push_state(app);
}

void retry_now(App& app) {
  {
    auto state = app.state->lock();
    state->retry_requested = true;
    state->error_code.reset();
  }
  push_state(app);
}

void dismiss_onboarding(App& app) {
  change_settings(app, [](Config& config) { config.onboarding_seen = true; });
}

void dismiss_google_signin_nudge(App& app) {
  change_settings(app, [](Config& config) { config.google_signin_nudge_seen = true; });
}

void hide_panel(App& app) {
  app.drop_first_panel_show();
  if (auto window = app.panel_window()) (void)window->hide();
}

PanelFit set_panel_height(App& app, std::uint32_t height) {
  const std::uint32_t stored = store_panel_height(app, height);
  // The page's first height: the panel held back at start is sized to it, placed and shown now (placed before
  // it is kept on screen below, which would otherwise call a new panel's first place off-screen).
  app.release_first_panel_show();
  auto window = app.panel_window();
  if (!window) return PanelFit{stored, kPanelMaxHeight};
  const std::uint32_t given = size_panel(*window, stored);
  return PanelFit{given, std::min(kPanelMaxHeight, panel_room(*window).value_or(kPanelMaxHeight))};
}

void report_panel_metrics(double inner_width, double inner_height, double device_pixel_ratio) {
  log::info(kLogRoot, "panel_metrics: innerWidth={} innerHeight={} devicePixelRatio={}",
            shortest_number_text(inner_width), shortest_number_text(inner_height),
            shortest_number_text(device_pixel_ratio));
}

}  // namespace sorvin
