#include "panel/update_commands.hpp"

#include "config/config.hpp"
#include "config/notices.hpp"
#include "logging/log.hpp"
#include "panel/panel_builder.hpp"
#include "panel/relative_time.hpp"
#include "state/app.hpp"

namespace sorvin {

void snooze_update(App& app) {
  {
    auto state = app.state->lock();
    if (!state->update_shown) return;
    state->config.update_snoozed = UpdateSnooze{
        state->update_shown->version, saturating_add(server_now(*state, app.clock), std::chrono::hours{24})};
    save_config(state->config);
  }
  push_state(app);
}

std::expected<void, std::string> install_update(App& app, const ReplaceHook& hook) {
  if (worker_busy(*app.state->lock())) return std::unexpected(std::string(kUpdateBusy));
  std::optional<PendingUpdate> update = std::exchange(*app.update_offer->lock(), std::nullopt);
  if (!update) return std::unexpected(std::string(kNoUpdatePending));
  {
    auto state = app.state->lock();
    state->update_busy = true;
    state->update_error.reset();
  }
  push_state(app);

  auto installed = download_and_install(*update, app.timings, hook);
  if (!installed) {
    log::error(kLogRoot, "update install failed: {}", installed.error());
    {
      auto slot = app.update_offer->lock();
      if (!slot->has_value()) *slot = std::move(update);
    }
    {
      auto state = app.state->lock();
      state->update_busy = false;
      state->update_error = std::string(kUpdateInstallFailed);
      raise_notice(state->notices, app.clock.utc_now(), NoticeKind::update_failed, NoticeSeverity::info,
                   "Update didn't finish",
                   "The update couldn't download or install. Sorvin will try again later.", std::nullopt,
                   std::nullopt);
    }
    push_state(app);
    return std::unexpected(std::string(kUpdateInstallFailed));
  }
  // Work that began during the download (a fill, a held form, a hand-off window) would be cut off by the
  // restart: the new program waits on disk until the worker is idle again. No new work starts meanwhile,
  // since `update_busy` stays set until the process ends.
  if (worker_busy(*app.state->lock())) {
    log::info(kLogRoot, "update installed; the restart waits until the work under way has finished");
    push_state(app);
    if (app.spawner.spawn("update-restart", [&app](std::stop_token stop) { restart_when_idle(app, stop); }))
      return {};
  }
  // The restart runs as a task of its own, so this command's reply still reaches the page.
  if (!app.spawner.spawn("shutdown", [&app](std::stop_token) { app.request_shutdown(true); })) {
    app.request_shutdown(true);
  }
  return {};
}

void restart_when_idle(App& app, std::stop_token stop) {
  // Looked at at the job loop's own pace while work runs; nothing of it runs once the worker is idle.
  while (worker_busy(*app.state->lock())) {
    if (!app.clock.sleep_for(app.timings.job_pass_wait, stop)) return;
  }
  log::info(kLogRoot, "the work under way has finished; restarting into the update");
  app.request_shutdown(true);
}

}  // namespace sorvin
