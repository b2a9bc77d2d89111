/*
 * Turns a browser download into a sequence of setup screens. The three builders are pure: each
 * returns a fresh state from its argument alone. `install_chromium` blocks in
 * `run_browser_install`, whose callback passes percentages through `setup_progress_state` to
 * `show`, and the returned outcome then picks the closing call.
 */
#include "browser/install_chromium.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>

#include "logging/log.hpp"

namespace sorvin {
namespace {}  // namespace

SetupState setup_intro_state() {
  return {"Setting up Sorvin",
          "Sorvin needs a browser of its own, about 165 MB. It never touches your own Chrome.", std::nullopt,
          std::nullopt, true};
}

// The number goes out twice, unclamped: 42 gives a body ending in "42%" and a `percent` of 42.
SetupState setup_progress_state(std::uint32_t percent) {
  return {"Setting up Sorvin", fmt::format("Downloading the browser Sorvin uses to apply · {}%", percent),
          percent, std::nullopt, true};
}

SetupState setup_failure_state(SetupFailure failure) {
  return {"Could not download the browser", std::string(setup_failure_body(failure)), std::nullopt,
          std::string(setup_failure_code(failure)), false};
}

void install_chromium(const EngineLocations& locations, Clock& clock, const Timings& timings,
                      const ShowSetup& show) {
  const std::string interpreter = engine_python_path(locations.resource_dir);
  // Progress is written as it comes, on this thread: the final state below always comes after the last one.
  auto outcome = run_browser_install(locations, interpreter, clock, timings,
                                     [&](std::uint32_t percent) { show(setup_progress_state(percent)); });
  if (outcome) {
    log::info(kLogRoot, "chromium installed");
    show(std::nullopt);
  } else {
    // The log carries the same code as the failure state's `error_code`, so a screen can be
    // matched to its log entry.
    log::error(kLogRoot, "first-run setup failed: {}", setup_failure_code(outcome.error()));
    show(setup_failure_state(outcome.error()));
  }
}

}  // namespace sorvin
