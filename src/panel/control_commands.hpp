// The panel's settings and control commands: pause, keep-awake, pace, the active tab, an early retry, the
// two dismissals, and the window and address commands that run on the event-loop thread.
//
// Locks: the settings commands take the state lock once, briefly (saving config.json under it), and push the
// panel state after releasing it; `set_keep_awake` takes the keep-awake mutex only after the state lock is
// released. The in-place commands take no lock and make no request.
#pragma once

#include <cstdint>
#include <expected>
#include <stop_token>
#include <string>
#include <string_view>

#include "state/state_records.hpp"

namespace sorvin {

class App;
namespace shell {
class UrlOpener;
}

// The account web site's root (secure scheme and host, no trailing slash) and the Chrome download page:
// build settings.
extern const std::string_view kAccountWebRoot;
extern const std::string_view kChromeDownloadUrl;

inline constexpr std::string_view kRefusedNotSorvinUrl = "refused: not a Sorvin URL";
inline constexpr std::string_view kDevOnly = "E_DEV_ONLY";

// The pace stop nearest to `per_hour` among 6, 12 and 20; ties go to the lower stop.
std::uint32_t nearest_pace_stop(std::uint32_t per_hour);

// The shortest decimal text that reads back as `value`, never with an exponent; whole numbers without a
// fraction ("360", "1.25", "0.0001").
std::string shortest_number_text(double value);

// Whether `url` may be opened: the account site's root or its www form, followed by the end, "/", "?" or
// "#"; exactly the Chrome download page; or exactly "https://{host}" (with or without one "/") for a
// canonical job-site host. Byte for byte, case-sensitive.
bool external_url_allowed(std::string_view url);
// Opens an allowed `url` with the opener: nothing on success, else "refused: not a Sorvin URL" or the
// opener's own error text (also for a missing opener).
std::expected<void, std::string> open_external_url(shell::UrlOpener* opener, std::string_view url);

void set_paused(App& app, bool paused);
void set_keep_awake(App& app, bool on);
void set_pace(App& app, std::uint32_t per_hour);
void set_tab(App& app, PanelTab tab, std::stop_token stop = {});
void retry_now(App& app);
void dismiss_onboarding(App& app);
void dismiss_google_signin_nudge(App& app);

// In place, on the event-loop thread.
void hide_panel(App& app);
// What the page is told of its window, logical pixels: the height it got, and the tallest it can get on its
// screen (its monitor's work area can be smaller than the panel's largest height): the page keeps within it
// and scrolls inside.
struct PanelFit {
  std::uint32_t height = 0;
  std::uint32_t max_height = 0;
  friend bool operator==(const PanelFit&, const PanelFit&) = default;
};
PanelFit set_panel_height(App& app, std::uint32_t height);
void report_panel_metrics(double inner_width, double inner_height, double device_pixel_ratio);

}  // namespace sorvin
