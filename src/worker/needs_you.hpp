// The needs-you rows the panel shows (kept from the last fetch) and the request that sends the picks parked
// for a missing resume back to the queue once a resume file is on this computer.
//
// Each function takes the state lock only briefly (to copy the client, store rows, collect candidates),
// never across a request.
#pragma once

#include <stop_token>

namespace sorvin {

class App;

// One fetch of the rows; then `requeue_resume_parks`. Nothing without a device token.
void refresh_needs_you(App& app, std::stop_token stop = {});

// Asks the backend to queue the resume parks again when the kit folder holds a file and the rows name a
// resume park not asked for yet; the asked picks are remembered on success only. Then the rows are fetched
// once more.
void requeue_resume_parks(App& app, std::stop_token stop = {});

}  // namespace sorvin
