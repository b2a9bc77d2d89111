// This computer's lockbox key pair: made once per pairing, its secret half kept only in the credential store,
// its public half published to the backend; the key id drops are addressed to and the lock code the person
// compares with the phone both come from the key digest.
//
// `ensure_lock_key` runs on a background thread and takes the shared state's lock twice, briefly; runs
// started from different places never overlap (one process-wide lock), so two runs never make two keys.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "api/lockbox.hpp"
#include "common/json.hpp"
#include "keychain/keychain.hpp"
#include "lockbox/drop_format.hpp"  // lockbox_key_id

namespace sorvin {

class App;
class BackendClient;

inline constexpr std::string_view kLockboxLogTarget = "sorvin_worker_lib::lockbox";

// "XXXX-XXXX-XXXX": the digest's top 60 bits, five at a time, in Crockford's base32 digits.
std::string lock_code_of(const LockboxPublicKey& public_key);

// A new key pair from 32 bytes of the system's random generator; none when the generator or the curve fails.
std::optional<LockboxKeyPair> generate_lock_key_pair();

enum class KeyUploadOutcome { Uploaded, KeyAlreadySet, UploadFailed };
KeyUploadOutcome upload_lock_key(const BackendClient& client, const LockboxPublicKey& public_key);

// Makes sure the key for the current device id is stored (in the App's credential store) and published;
// every failure is logged and left for a later run. Nothing while unpaired (no device token, whatever device
// id the settings keep), and nothing more once the pairing the run began under has ended.
void ensure_lock_key(App& app);

// The lock code of the key stored for `device_id`; never creates a key.
std::optional<std::string> compute_lock_code(const Keychain& keychain, std::string_view device_id);

// The lock code as the panel's "lock_code" command replies it: {"code": text}, or null while unpaired (no
// device token) or before the key exists; "E_INTERNAL" when the credential store read failed abnormally.
// Reads the store on the calling thread.
std::expected<Json, std::string> lock_code_reply(App& app);

// The panel's "lock_code" command: {"code": text}, or null while unpaired or before the key exists; the
// credential store is read on a task of the App's spawner, never on the caller's thread.
void lock_code_command(App& app, std::function<void(std::expected<Json, std::string>)> reply);

}  // namespace sorvin
