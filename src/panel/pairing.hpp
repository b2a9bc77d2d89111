// Pairing this computer with the person's account from the code the phone shows: the code check, the
// computer's name, the one "worker-register" request, the device token stored in the credential store, and
// the pairing applied to the shared state under one hold of the lock.
//
// One pairing runs at a time in the process: a second submit of the same code while the first is on its way
// waits for it and gets its outcome (no second request, which a single-use code would refuse); a different
// code waits its turn.
#pragma once

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "api/device.hpp"
#include "shell/shell.hpp"

namespace sorvin {

class App;

inline constexpr std::string_view kPairingInvalid = "E_PAIRING_INVALID";
// The panel's pairing error after the device token could not be stored; the reply carries the detail.
inline constexpr std::string_view kPairingKeychainCode = "E_KEYCHAIN";

// The panel's `pair` command: null once paired, else the failure's text ("E_PAIRING_INVALID", the request's
// error code, or "E_KEYCHAIN: {detail}"). Blocks on the backend and the credential store: run it as a task.
// `stop` gives up a wait at the keyring's own prompt (the worker quits).
shell::CommandResult pair(App& app, std::string_view typed_code, std::stop_token stop = {});

}  // namespace sorvin
