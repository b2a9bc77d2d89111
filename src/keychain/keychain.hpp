// The worker's secrets in the credential store: the fixed service and account names, reads and deletes with
// their log lines, writes with the writers' error texts, the stored lockbox key, and the helper threads with
// deadlines that keep a store which does not answer (usually an unlock prompt nobody answers) from stalling
// the worker. A helper thread that misses its deadline keeps running, blocked in the store; a read's late
// answer still reaches whoever holds its pending read, and is wiped when nobody does.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "common/secret.hpp"
#include "common/threads.hpp"
#include "common/timings.hpp"
#include "keychain/credential_store.hpp"
#include "logging/log.hpp"  // kKeychainLogTarget

namespace sorvin {

// The job-site credential service: the application identifier followed by ".portal".
std::string portal_service();

// "keychain unavailable: {}" with the store's description.
std::string keychain_unavailable(std::string_view store_error);
// The log line for a store that cannot be reached: the same, then in plain words what it means and what to
// start. Logged once per keychain, however many reads meet it.
std::string keychain_unavailable_notice(std::string_view store_error);

// The writers' own texts for a failed write; the store's description follows after ": ".
inline constexpr std::string_view kWriteDeviceTokenFailed = "could not write the device token";
inline constexpr std::string_view kWriteUserSessionFailed =
    "could not write the worker's user-session refresh token";
inline constexpr std::string_view kWriteLockKeyFailed = "could not write the lock key";
inline constexpr std::string_view kWritePortalPasswordFailed = "could not write the job site password";

// The helper threads that read with a deadline; each has its own time-out message.
enum class ReadThread {
  KeychainRead,         // "keychain-read": the start-up device-token read, the lock key, job-site passwords
  KeychainReadSession,  // "keychain-read-session": the start-up read of the user-session refresh token
};

// Where a read's late answer arrives: the value, or nothing (no entry, a failed read, or the helper gone).
using PendingCredentialRead = OneShotReceiver<std::optional<SecretString>>;

// Waits, with no deadline, for a pending read's late answer: the value, or none (no entry, an empty value, a
// failed read, the helper gone without answering, or `stop` requested).
std::optional<SecretString> await_late_answer(PendingCredentialRead& pending, std::stop_token stop = {});

struct DeadlineRead {
  enum class Status {
    Answered,  // `value` holds the answer (none for no entry, an empty value or a failed read)
    TimedOut,  // `pending` will still receive the answer
    NoThread,  // the helper thread could not be started; nothing was read
  };
  Status status = Status::NoThread;
  std::optional<SecretString> value;
  // Answered: the store answered with an error (a locked keyring, no session bus), not with "no entry".
  bool failed = false;
  // Answered: the entry is in a locked keyring (`failed` is set too): nothing is known of it until unlocked.
  bool locked = false;
  std::optional<PendingCredentialRead> pending;
};

inline constexpr std::size_t kLockboxKeyBytes = 32;

// The lockbox key pair of this computer. The secret half is wiped when the pair is destroyed.
struct LockboxKeyPair {
  std::array<std::uint8_t, kLockboxKeyBytes> secret_key{};
  std::array<std::uint8_t, kLockboxKeyBytes> public_key{};

  LockboxKeyPair() = default;
  LockboxKeyPair(const LockboxKeyPair&) = delete;
  LockboxKeyPair& operator=(const LockboxKeyPair&) = delete;
  LockboxKeyPair(LockboxKeyPair&& other) noexcept;
  LockboxKeyPair& operator=(LockboxKeyPair&& other) noexcept;
  ~LockboxKeyPair();
};

struct LockboxKeyRead {
  enum class Status {
    Found,   // `key` holds the pair
    Absent,  // the store holds no usable key for this pairing: nothing, an unreadable value, another pairing
    Failed,  // the read failed (the store answered with an error, or no helper thread): nothing is known
    TimedOut,  // the store did not answer within the read deadline
  };
  Status status = Status::Absent;
  std::optional<LockboxKeyPair> key;  // set when Found
};

// The X25519 public key of a secret key; nothing when the crypto library refuses it.
std::optional<std::array<std::uint8_t, kLockboxKeyBytes>> x25519_public_key(
    const std::array<std::uint8_t, kLockboxKeyBytes>& secret_key);

struct CredentialWriteError {
  std::string message;     // as `write_credential` reports it
  bool timed_out = false;  // the deadline passed while the store was still busy with the write
};

// Runs on the write's helper thread when a write that passed its deadline lands after all.
using LateWriteHandler = std::move_only_function<void()>;

// Starts `body` on a new detached thread named `name`; false when no thread could be started.
using HelperStarter = std::function<bool(std::string name, std::move_only_function<void()> body)>;
bool start_detached_helper(std::string name, std::move_only_function<void()> body);

// A cheap handle on the credential store: copy it freely. The store is shared with the helper threads, so it
// lives until the last of them has answered.
class Keychain {
 public:
  // `start_helper` is a seam for tests (a thread that cannot start); by default `start_detached_helper`.
  explicit Keychain(std::shared_ptr<CredentialStore> store, Clock& clock = real_clock(),
                    const Timings& timings = {}, HelperStarter start_helper = {});

  // Reads on the calling thread, without a deadline. None for no entry or an empty value; a failure is
  // logged.
  std::optional<SecretString> keychain_read(std::string_view service, std::string_view account) const;
  // Deletes on the calling thread, without a deadline. A missing entry is not an error; other failures are
  // logged.
  void keychain_delete(std::string_view service, std::string_view account) const;

  // `keychain_read` on the named helper thread, waited for until the read deadline.
  DeadlineRead read_with_deadline(std::string_view service, std::string_view account,
                                  ReadThread thread) const;

  // The device token, without a deadline (for a blocking thread).
  std::optional<SecretString> read_device_token() const;
  struct DeviceTokenRead {
    std::optional<SecretString> token;
    bool locked = false;  // the keyring holding it is locked: whether there is a pairing is not known
  };
  // The same, telling a locked keyring apart from no entry.
  DeviceTokenRead read_device_token_or_lock() const;
  // The start-up read of the device token ("keychain-read").
  DeadlineRead read_device_token_at_startup() const;
  // The start-up read of the user-session refresh token ("keychain-read-session").
  DeadlineRead read_session_at_startup() const;
  // A job-site entry: a host, or a host followed by "#prev" ("keychain-read").
  DeadlineRead read_portal_entry(std::string_view account) const;

  // The stored lock key of the pairing `expected_device_id`, with its public half.
  LockboxKeyRead read_lockbox_key(std::string_view expected_device_id) const;
  // Stores the lock key of a pairing. The job's copy of the key is wiped before it returns.
  std::expected<void, std::string> store_lockbox_key(
      std::string_view device_id, std::array<std::uint8_t, kLockboxKeyBytes> secret_key) const;

  // Writes an entry on a helper thread, waited for until the write deadline. The error is
  // "keychain unavailable: {}" when the store cannot be reached, else "<failure_text>: {}".
  // A write waiting at a prompt is given up when `stop` is requested (the worker quits).
  std::expected<void, std::string> write_credential(std::string_view service, std::string_view account,
                                                    const SecretString& value, std::string_view failure_text,
                                                    std::stop_token stop = {}) const;
  // The same, telling a write that passed its deadline apart; such a write may still land, and `on_late`
  // then runs on the helper thread (whoever reconciles owns what the entry means). While the store waits for
  // the person at a prompt of its own (a new keyring's password, an unlock) the write is waited for however
  // long that takes; the deadline then counts from the prompt's end.
  std::expected<void, CredentialWriteError> write_credential_watched(
      std::string_view service, std::string_view account, const SecretString& value,
      std::string_view failure_text, LateWriteHandler on_late, std::stop_token stop = {}) const;

  // Whether a write through this keychain (or a copy of it) waited on the store's own prompt to the person.
  bool asked_person() const;

  // Deletes on a "keychain-clear" helper thread, waited for until the delete deadline; then carries on as if
  // deleted. Without a thread the delete runs here, without a deadline.
  void delete_credential_timed(std::string_view service, std::string_view account) const;
  // Deletes the device token, the user-session token and the lock key, one after the other.
  void clear_all_credentials() const;

  // The accounts stored under a service, listed on a "keychain-list" helper thread within the read deadline
  // (without a thread, on the calling thread). A store that stays silent is a failure.
  std::expected<std::vector<std::string>, CredentialError> list_accounts(std::string_view service) const;

 private:
  std::shared_ptr<CredentialStore> store_;
  Clock* clock_;
  std::chrono::milliseconds read_deadline_;
  std::chrono::milliseconds delete_deadline_;
  std::chrono::milliseconds write_deadline_;
  HelperStarter start_helper_;
  // Whether a read already said that the store cannot be reached, or that a keyring is locked (until a read
  // is answered again); shared by every copy.
  std::shared_ptr<std::atomic<bool>> said_unavailable_;
  std::shared_ptr<std::atomic<bool>> said_locked_;
  // Whether a write met a prompt; shared by every copy.
  std::shared_ptr<std::atomic<bool>> asked_person_;
};

}  // namespace sorvin
