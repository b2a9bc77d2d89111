// The update check: at once, then one period (Timings::update_check_period) after each check, it asks the
// updater for a newer release and keeps the offer in App's update cell and the shared state.
#pragma once

#include <stop_token>

#include "update/updater.hpp"

namespace sorvin {

class App;

// One check: builds the updater, asks it, stores the answer and pushes the panel state (no push when the
// updater cannot be built).
void update_check_pass(App& app, const UpdaterSetup& setup);

// Removes what a finished update left (the previous program), then checks until `stop` is requested. A
// build whose updater cannot be built (no valid release key, no feed) says so once and the task ends.
void update_check_task(App& app, UpdaterSetup setup, std::stop_token stop);

}  // namespace sorvin
