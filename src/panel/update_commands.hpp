// The panel's update commands: put the offered update off for a day, or install it and restart.
#pragma once

#include <expected>
#include <stop_token>
#include <string>

#include "update/updater.hpp"

namespace sorvin {

class App;

inline constexpr std::string_view kUpdateBusy = "E_UPDATE_BUSY";
inline constexpr std::string_view kNoUpdatePending = "E_NO_UPDATE_PENDING";
inline constexpr std::string_view kUpdateInstallFailed = "E_UPDATE_INSTALL_FAILED";

// Hides the offered version for 24 hours by the server-corrected clock (saved in config.json); nothing
// happens without an offer.
void snooze_update(App& app);

// Installs the pending update and starts the restart; fails with one of the three codes above. A failed
// install puts the update back (unless a newer check replaced it) and raises the "update_failed" notice.
// When work began during the download, the restart is left to an "update-restart" task (restart_when_idle).
std::expected<void, std::string> install_update(App& app, const ReplaceHook& hook = {});

// Waits (a job loop period at a time) until the worker is not busy, then restarts it; returns early when
// `stop` is requested.
void restart_when_idle(App& app, std::stop_token stop);

}  // namespace sorvin
