#include "update/update_check.hpp"

#include "crashlog/log.hpp"
#include "state/app.hpp"
#include "update/notes_summary.hpp"

namespace sorvin {

void update_check_pass(App& app, const UpdaterSetup& setup) {
  auto updater = Updater::build(setup, app.timings);
  if (!updater) {
    log::warn(kLogRoot, "updater plugin unavailable: {}", updater.error());
    return;
  }
  auto answer = updater->check();
  if (!answer) {
    log::warn(kLogRoot, "update check failed: {}", answer.error());
  } else if (!answer->has_value()) {
    log::info(kLogRoot, "update check: none newer than {}", setup.current_version);
    *app.update_offer->lock() = std::nullopt;
    auto state = app.state->lock();
    state->update_shown.reset();
    state->update_error.reset();
  } else {
    PendingUpdate& update = **answer;
    UpdateShown shown{update.version, update_notes_summary(update.notes).value_or("")};
    log::info(kLogRoot, "update available: {}", update.version);
    *app.update_offer->lock() = std::move(update);
    auto state = app.state->lock();
    state->update_shown = std::move(shown);
    state->update_error.reset();
  }
  push_state(app);
}

void update_check_task(App& app, UpdaterSetup setup, std::stop_token stop) {
  remove_previous_program(setup.program);
  do {
    update_check_pass(app, setup);
  } while (app.clock.sleep_for(app.timings.update_check_period, stop));
}

}  // namespace sorvin
