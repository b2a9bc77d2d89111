// The first-run browser download as the panel sees it: the setup screen's states, and `install_chromium`,
// which runs the download and writes its progress and its outcome into the shared state's `setup`.
#pragma once

#include <cstdint>

#include "app/app.hpp"
#include "browser/browser_setup.hpp"
#include "common/clock.hpp"
#include "common/timings.hpp"
#include "sidecar/engine_paths.hpp"

namespace sorvin {

// Shown before the download starts (busy, no percentage).
SetupState setup_intro_state();
SetupState setup_progress_state(std::uint32_t percent);
// Not busy, so the panel offers its retry.
SetupState setup_failure_state(SetupFailure failure);

// Runs the download with the interpreter below the resource folder; every rise of the percentage becomes a
// progress state. Ends by writing the final state (none on success, the failure state otherwise) and pushing
// the panel state. It neither starts an engine nor checks the revision again.
void install_chromium(App& app, const EngineLocations& locations, Clock& clock, const Timings& timings);

}  // namespace sorvin
