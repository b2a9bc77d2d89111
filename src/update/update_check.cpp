#include "update/update_check.hpp"

#include <string>

#include "logging/log.hpp"
#include "state/app.hpp"
#include "update/notes_summary.hpp"

namespace sorvin {

namespace {

void check_once(App& app, const Updater& updater, const std::string& current_version) {
  auto answer = updater.check();
  if (!answer) {
    log::warn(kLogRoot, "update check failed: {}", answer.error());
  } else if (!answer->has_value()) {
    log::info(kLogRoot, "update check: none newer than {}", current_version);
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

}  // namespace

void update_check_pass(App& app, const UpdaterSetup& setup) {
  auto updater = Updater::build(setup, app.timings);
  if (!updater) {
    log::warn(kLogRoot, "updater plugin unavailable: {}", updater.error());
    return;
  }
  check_once(app, *updater, setup.current_version);
}

void update_check_task(App& app, UpdaterSetup setup, std::stop_token stop) {
  remove_previous_program(setup.program);
  // What the updater is built from is fixed when the program is built: when it cannot be built now it never
  // can, so this is said once and the task ends instead of saying it again every period.
  auto updater = Updater::build(setup, app.timings);
  if (!updater) {
    log::warn(kLogRoot, "updater plugin unavailable: {}", updater.error());
    return;
  }
  do {
    check_once(app, *updater, setup.current_version);
  } while (app.clock.sleep_for(app.timings.update_check_period, stop));
}

}  // namespace sorvin
