// The heartbeat: every 30 s (end to start) the worker reports its state and carries out what the backend
// answers with: pausing or resuming, and bringing back holds to fill again. Each outcome also keeps the
// outage state current, and a refused token goes to the re-verification.
//
// heartbeat_cycle is the pass tests call; heartbeat_task is the loop the setup step starts. The state lock
// is taken only for the summary and for the reply; never across the request, the recoveries or the check.
#pragma once

#include <stop_token>

namespace sorvin {

class App;

// One heartbeat (nothing while unpaired).
void heartbeat_cycle(App& app, std::stop_token stop = {});

// Pulls the settings once, then runs a cycle at once and every `heartbeat_period` after the end of the
// last; ends only through `stop`.
void heartbeat_task(App& app, std::stop_token stop);

}  // namespace sorvin
