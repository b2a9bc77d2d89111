// Engine start-up: the one task that makes the engine usable after the program starts. It resolves the
// engine's files, downloads the private browser when the pinned build is missing, replaces the engine pool
// with one sized from `max_holds`, starts the engine of slot 0 and pings it. A failure leaves the worker
// running with the engine-unavailable error shown until an engine starts.
#pragma once

#include "common/clock.hpp"
#include "common/timings.hpp"
#include "sidecar/engine_paths.hpp"
#include "state/app.hpp"

namespace sorvin {

// Runs once per process (spawned by the setup step) and returns when done.
void engine_startup(App& app, const EngineLocations& locations, Clock& clock, const Timings& timings);

}  // namespace sorvin
