// Finishing an approved held form: the engine submits it in the slot that kept it open, and the receipt is
// filed. When the submit stops at a page asking for a code e-mailed to the applicant, the wall is reported to
// the backend and the page stays open in its slot (the held pick then carries `code_expires_at`) until a code
// relayed from the phone is entered, the hold is closed, or the engine fails. When the wall cannot be
// reported, the page is closed and the receipt filed with the submit's outcome.
//
// Once the submit command has gone to the engine the form may have been sent, so every road from there drops
// the pick's queued refills and closed-hold entries along with the held pick: a hold that expired or closed
// while the submit ran never leads to the form being filled and sent a second time.
//
// Everything here runs on the job loop's task, one operation at a time; the hold decision loop may remove
// held picks meanwhile, so each step looks the held pick up again. The shared-state and pool locks are each
// taken briefly, never together, never across an engine or backend request, a file rewrite or a receipt.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "api/client.hpp"
#include "common/clock.hpp"
#include "common/json.hpp"
#include "common/timings.hpp"
#include "sidecar/protocol.hpp"
#include "sidecar/run_outcome.hpp"
#include "state/state_records.hpp"

namespace sorvin {

class App;

inline constexpr std::string_view kApprovedPageLost =
    "the approved page was lost before it could be submitted";

// The engine's way to the backend's language model: none while the device token or the key is not set.
std::optional<EngineLlm> engine_llm_of(const BackendClient& client);

// Asks the engine to close a code-wall page (60 s budget). Callers use only success or failure.
std::expected<Json, EngineRequestError> abandon_wall(EngineChannel& engine, Clock& clock,
                                                     const Timings& timings, std::string engine_hold_id);

// Finishes the approved held pick `pick_id`: submit, then the receipt or the code wall. A pick no longer held
// is success with nothing done. The only error is a refused park after the page was lost.
std::expected<void, std::string> submit_approved(App& app, std::string_view pick_id);

// Enters one relayed code into its waiting page. Codes for picks not held, or not waiting on a code, are
// dropped without a line.
void enter_wall_code(App& app, const RelayedCode& code);

// The fall-back when a wall could not be reported: closes the wall page (a failure is only logged; the slot
// is freed, never killed), forgets the held pick and files the receipt with `outcome`.
void close_wall_browser(App& app, const HeldPick& held, const RunOutcome& outcome);

// Closes the page of a waiting wall whose hold was closed: success frees the slot; no engine or a failed
// close kills it; a slot that serves another pick by now is left alone. True when the page was closed.
bool close_waiting_wall(App& app, const HeldPick& held);

}  // namespace sorvin
