// The first-run browser download as the panel sees it: the setup screen's states, and `install_chromium`,
// which runs the download and hands its progress and its outcome to the caller (start-up writes them into the
// shared state's `setup` and pushes the panel state).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "browser/browser_setup.hpp"
#include "common/clock.hpp"
#include "common/timings.hpp"
#include "sidecar/engine_paths.hpp"

namespace sorvin {

// The first-run browser setup, shown instead of the panel while it runs or after it failed.
struct SetupState {
  std::string headline;
  std::string body;
  std::optional<std::uint32_t> percent;
  std::optional<std::string> error_code;
  bool busy = false;

  friend bool operator==(const SetupState&, const SetupState&) = default;
};

// Shown before the download starts (busy, no percentage).
SetupState setup_intro_state();
SetupState setup_progress_state(std::uint32_t percent);
// Not busy, so the panel offers its retry.
SetupState setup_failure_state(SetupFailure failure);

// Receives each state to show, on the download's thread; none clears the setup screen.
using ShowSetup = std::function<void(std::optional<SetupState> setup)>;

// Runs the download with the interpreter below the resource folder; every rise of the percentage becomes a
// progress state. Ends by showing the final state (none on success, the failure state otherwise). It neither
// starts an engine nor checks the revision again.
void install_chromium(const EngineLocations& locations, Clock& clock, const Timings& timings,
                      const ShowSetup& show);

}  // namespace sorvin
