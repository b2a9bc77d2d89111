// Unpairing this computer at the person's request, optionally forgetting every job-site password too.
#pragma once

#include "shell/shell.hpp"

namespace sorvin {

class App;

// The panel's `unpair_this_computer` command: the local unpair (under the state lock, as one step), then,
// when asked, every job-site password and kept previous password deleted (without the lock); null, or
// "E_INTERNAL" when forgetting the passwords could not run to its end (the unpair stands, nothing is pushed).
shell::CommandResult unpair_this_computer(App& app, bool forget_passwords);

}  // namespace sorvin
