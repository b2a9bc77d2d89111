// The panel's job-site password commands: save, list, retry, reveal, put back and remove, as the command
// dispatcher calls them on a blocking thread with their parsed arguments. Each replies with JSON (a row, a
// list, null, or {"code": word}) or fails with "E_INTERNAL" when its body could not complete. The reveal and
// the put-back wait for the unlock check first. No password is ever logged; the revealed one leaves only in
// the reply.
//
// Locks: none is held across the credential store, the unlock check or the backend; the state lock is taken
// only to copy the backend client and inside the state push.
#pragma once

#include <expected>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "portal/password_commands.hpp"
#include "portal/portal_secret.hpp"
#include "state/app.hpp"

namespace sorvin {

using PortalCommandResult = std::expected<Json, std::string>;

// The unlock check with the App's clock and deadline.
UnlockGate unlock_gate(App& app, std::shared_ptr<UnlockCheck> check);
// The same with the check attached to the App (failing closed when none is), waited for by a task whose
// stop request ends the wait.
UnlockGate unlock_gate(App& app, std::stop_token stop);

// Asks the backend to put the picks parked on the host's sign-in back in the queue; nothing when unpaired.
// Failures are logged, never returned.
void requeue_portal_parks(App& app, std::string_view host);

PortalCommandResult portal_save(App& app, const PortalSaveInput& input);
PortalCommandResult portal_list(App& app);
PortalCommandResult portal_retry(App& app, std::string_view host);
PortalCommandResult portal_reveal(App& app, const UnlockGate& unlock, std::string_view host);
PortalCommandResult portal_restore_prev(App& app, const UnlockGate& unlock, std::string_view host);
PortalCommandResult portal_remove(App& app, std::string_view host);

}  // namespace sorvin
