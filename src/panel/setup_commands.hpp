// The two commands that start work in the engine's world on the person's request: a new try of the
// first-run browser download after it failed, and the window in which the person signs in to Google once in
// the engine's own browser (so job sites then treat them as a regular person).
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "sidecar/engine_paths.hpp"

namespace sorvin {

class App;

inline constexpr std::string_view kBrowserNotInstalledYet = "the bundled browser is not installed yet";
inline constexpr std::string_view kCouldNotOpenSignin = "could not open the sign-in window";

// Only from the failed setup screen: shows the downloading state, pushes, and runs the download again as the
// task "retry-setup". Without a setup screen, or while a download runs, it does nothing. Two calls at the
// same time start one download: the state is decided and changed under one hold of the lock.
void retry_setup(App& app, const EngineLocations& where);

// Starts the sign-in script with the engine's interpreter on the profile of engine slot 0 and marks the
// sign-in nudge seen (saved, pushed). The process is left to itself: never waited on, read or stopped.
// Fails with kBrowserNotInstalledYet while no downloaded browser is complete, or with kCouldNotOpenSignin
// when the interpreter cannot be started; then nothing changes.
std::expected<void, std::string> open_google_signin(App& app, const EngineLocations& where);

// Whether the browsers folder holds a completely downloaded Chromium of any build.
bool any_chromium_installed(const EngineLocations& where);

}  // namespace sorvin
