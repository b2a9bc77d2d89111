// What every backend loop does with a refused device token, and the local unpair.
//
// - on_device_token_rejected: one refusal is not believed at once; one re-verification at a time waits a
//   little, sends one heartbeat with the token that was refused, and unpairs only when that is refused too
//   (never on a network failure, and never when a new pairing replaced the refused token meanwhile). Takes
//   the state lock briefly; never holds it across the wait or the request.
// - unpair_device: forgets the credentials, the session and the token, empties the work lists and closes
//   the held forms. Runs under the caller's state lock (up to the credential store's three delete deadlines).
// - heartbeat_summary: the caller-side members of a heartbeat, under the caller's lock.
// - stored_pairing_for: the stored device token is taken up only for the backend that issued it; another
//   address in the settings leaves the worker unpaired until the person pairs it with that one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "api/device.hpp"
#include "common/file_io.hpp"
#include "common/secret.hpp"
#include "common/time.hpp"
#include "state/app_state.hpp"

namespace sorvin {

class App;

// The context texts callers pass (they name the refused call in the log).
namespace refused_by {
inline constexpr std::string_view kPull = "worker-queue";
inline constexpr std::string_view kHoldDecision = "worker-hold-decision";
inline constexpr std::string_view kRegister = "worker-register";
inline constexpr std::string_view kHeartbeat = "worker-heartbeat";
inline constexpr std::string_view kNeedsYou = "needs_you_list";
}  // namespace refused_by

// The pairing screen's code while the stored pairing belongs to another backend address.
inline constexpr std::string_view kPairedElsewhereCode = "E_PAIRED_ELSEWHERE";

// The stored device token as the backend at `base_url` may use it.
struct StoredPairing {
  std::optional<SecretString> token;         // issued by that backend: taken up
  std::optional<std::string> other_backend;  // issued by this other address: kept stored, never sent here
};
StoredPairing stored_pairing_for(std::optional<SecretString> stored, std::string_view base_url);

// The pairing screen's code while the keyring holding the pairing is locked.
inline constexpr std::string_view kKeyringLockedCode = "E_KEYRING_LOCKED";
// What the person reads (the log's line; the panel words the code alike).
inline constexpr std::string_view kKeyringLockedText =
    "Unlock your keyring so Sorvin can use this computer's pairing";

// The keyring holding the pairing is locked: said once, in the log and on the pairing screen, unless a
// pairing was made meanwhile. The pairing is not known, so nothing of it is deleted and no work is let go.
// True when it was said now (the panel is to be told). Takes the state lock briefly.
bool on_keyring_locked(App& app);

// A stored pairing of another backend: with an unpair on record it is deleted (never revoked: the revoke
// would carry it to this backend); otherwise, unless a pairing was made meanwhile, the log and the pairing
// screen say that this computer is paired with another address and must be paired again. Takes the state
// lock briefly.
void on_pairing_of_other_backend(App& app, std::string_view other_backend);

struct HeartbeatSummary {
  HeartbeatState state = HeartbeatState::Idle;
  std::uint32_t queue_depth = 0;
  std::uint32_t held_count = 0;
  std::optional<std::string> error_code;
};

// "paused" when paused; else "filling" while a fill or held-form work runs or a hand-off fill is current;
// else "error" while an error is shown; else "idle". Counts saturate at the 32-bit limit.
HeartbeatSummary heartbeat_summary(const AppState& state);

// Handles one refusal of the device token by the call named `context`. `stop` cuts the wait short (then
// nothing is decided and the mark is cleared).
void on_device_token_rejected(App& app, std::string_view context, std::stop_token stop = {});

// An unpair on record: written (flushed) in the data directory before the unpair deletes the credentials,
// and removed only once a new pairing has stored its device token. While it exists, a device token found in
// the credential store is one an unpair could not delete (a dismissed keyring prompt, a locked keyring).
inline constexpr std::string_view kUnpairRecordFile = "unpaired.json";
std::expected<void, IoError> record_unpair(SysTime now);
bool unpair_on_record();
// Whether an unpair on record was written no earlier than `file` was last written; a time that cannot be read
// counts as later, as any record in the way counts as one.
bool unpaired_since_written(const std::filesystem::path& file);
void clear_unpair_record();

// For a device token read from the credential store at start-up: with an unpair on record, it is deleted
// again and revoked with the backend (best effort, on a task of the app's spawner), and true says it must
// not be used. False (nothing done) without such a record.
bool discard_token_left_by_unpair(App& app, const SecretString& token);

// The local unpair (see the header comment) of `state`, the caller's locked state of `app`. `by_person` is
// true for the panel's unpair, false after a confirmed refusal (which raises the "pairing lost" notice and
// leaves E_DEVICE_TOKEN_INVALID on the pairing screen). The revoke request runs on a task of the app's
// spawner that nobody waits for. The held holds leave held_picks.json once the lock is let go
// (forget_left_holds).
void unpair_device(App& app, AppState& state, bool by_person);

}  // namespace sorvin
