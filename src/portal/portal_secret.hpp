// Job-site passwords in the credential store: one entry per canonical job-site host under the job-site
// service (and "<host>#prev" for a previous password a lockbox drop replaced), each holding a compact
// `PortalSecret` JSON value. The password only ever lives in wiping buffers and is never logged.
//
// Locks: `store_portal_secret` holds `portal_store_lock()` across its checks, the credential write and the
// row upsert, so overlapping stores (the panel, a put-back, a lockbox round) see one state. Order: the store
// lock, then the index lock, then the map files' lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "common/secret.hpp"
#include "keychain/keychain.hpp"
#include "portal/index.hpp"

namespace sorvin {

inline constexpr std::size_t kMaxPortalUsernameBytes = 254;
inline constexpr std::size_t kMaxPortalPasswordBytes = 512;
// A new host is refused once the index holds this many rows.
inline constexpr std::size_t kMaxPortalRows = 500;

struct PortalSecret {
  std::string username;
  SecretString password;
  std::int64_t iat = 0;  // Unix seconds when it was stored
  PortalSource source = PortalSource::Panel;
};

// Compact JSON, members in the order username, password, iat, source.
SecretString serialize_portal_secret(const PortalSecret& secret);
// All four members required (unknown ones skipped), `source` one of the three words; nothing otherwise.
std::optional<PortalSecret> parse_portal_secret(std::string_view text);

// What the panel's save command receives.
struct PortalSaveInput {
  std::string username;
  std::string link_or_host;
  SecretString password;
  bool replace = false;
};

enum class PortalStoreError {
  NotWorkday,  // "not_workday"
  // "bad_input": an empty or malformed value, a saved password without replace, or the index full.
  BadInput,
  // "too_long": the user name or the password is over its limit (logged with the sizes alone).
  TooLong,
  StoreFailed,  // "store_failed"
  // "store_failed" as well: the write passed its deadline. It may still land; the index then records it.
  StoreUnanswered,
};
std::string_view portal_store_error_word(PortalStoreError error);

// The one lock around job-site password stores. Re-entrant, so a caller whose several steps make one store
// (the lockbox's store decision) may hold it around them and still call `store_portal_secret`.
std::recursive_mutex& portal_store_lock();

// Checks the input, writes the credential of its canonical host and upserts the host's row with status
// "never". Blocking (credential store and files). A new host whose row could not be saved gets its
// credential deleted again and "store_failed": a password without a row would never be used.
//
// A write that passes its deadline is "store_failed" (StoreUnanswered) at once, but the store may still take
// it. If it lands, the index records what the store then holds for the host (read back, since a later save
// may have landed after it), as a save would have, and `on_late` runs after that, on the write's helper
// thread: a password the store holds is never left out of the index, where nothing would use or show it.
std::expected<PortalRow, PortalStoreError> store_portal_secret(const Keychain& keychain, const Clock& clock,
                                                               const PortalSaveInput& input,
                                                               PortalSource source,
                                                               LateWriteHandler on_late = {});

// Writes one entry under the job-site service. Errors: "keychain unavailable: {}" or
// "could not write the job site password: {}".
std::expected<void, std::string> portal_entry(const Keychain& keychain, std::string_view account,
                                              const SecretString& value);

struct PortalSecretRead {
  enum class Status {
    Found,        // `secret` holds it
    None,         // no entry, a failed read, or a value that does not read as a PortalSecret
    Unavailable,  // the store did not answer within the read deadline
  };
  Status status = Status::None;
  std::optional<PortalSecret> secret;
};

// Reads the entry of `account` exactly as given (a canonical host, or one followed by "#prev"), waiting at
// most the read deadline.
PortalSecretRead read_portal_secret(const Keychain& keychain, std::string_view account);

// The account of the previous password kept for `host`: the host followed by "#prev".
std::string portal_prev_account(std::string_view host);

// Deletes the job-site entry `account` (a host, or a host followed by "#prev") with the delete deadline.
// Failures are logged by the credential store's wrapper, not reported.
void delete_portal_secret(const Keychain& keychain, std::string_view account);

}  // namespace sorvin
