/*
 * Runs credential store calls so that a store stuck on a prompt need not hold up its caller. The
 * timed operations put the blocking call on a detached helper thread and wait up to a deadline;
 * the helper works on copies and shared pointers, since it may outlive the wait and the keychain
 * itself. A timed-out read hands back its pending answer, and a write stops its clock while the
 * person is at a prompt. When no thread can be started, timed reads give up, while writes, timed
 * deletes and listings run on the calling thread. The lock key is kept as a small JSON record tied
 * to a device id.
 */
#include "keychain/keychain.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include "common/json.hpp"
#include "common/secret_json.hpp"
#include "logging/log.hpp"

namespace sorvin {
namespace {

constexpr std::string_view kReadThreadName = "keychain-read";
// Linux keeps 15 bytes of a thread name, so this one shows as "keychain-read-s".
constexpr std::string_view kReadSessionThreadName = "keychain-read-session";
constexpr std::string_view kClearThreadName = "keychain-clear";
constexpr std::string_view kWriteThreadName = "keychain-write";
constexpr std::string_view kListThreadName = "keychain-list";

// Rounds towards zero: a deadline of 1500 ms is reported as 1s.
long long whole_seconds(std::chrono::milliseconds d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

// What a read met besides a value or "no entry".
enum class ReadTrouble { none, failed, locked };

// Holds references only, so whoever builds one must keep both flags alive for the whole read. A
// helper thread does so by capturing the shared pointers that own them.
struct SaidOnce {
  std::atomic<bool>& unavailable;
  std::atomic<bool>& locked;
};

// `trouble` (when given) is set when the store answered with an error rather than a value or "no entry". A
// store that cannot be reached is said once per keychain, and a locked keyring once until a read is answered
// again: every start-up read meets the one, and a locked keyring is asked again until it is unlocked.
std::optional<SecretString> read_entry(CredentialStore& store, std::string_view service,
                                       std::string_view account, SaidOnce said,
                                       std::atomic<ReadTrouble>* trouble = nullptr) {
  auto result = store.read(service, account);
  if (!result) {
    const CredentialError::Kind kind = result.error().kind;
    if (trouble)
      trouble->store(kind == CredentialError::Kind::Locked ? ReadTrouble::locked : ReadTrouble::failed);
    if (kind == CredentialError::Kind::Unavailable) {
      // exchange() gives back the old value, so when two reads on separate threads find the store
      // unreachable at the same moment, just one of them logs.
      if (!said.unavailable.exchange(true)) {
        log::warn(kKeychainLogTarget, "{}", keychain_unavailable_notice(result.error().message));
      }
    } else if (kind == CredentialError::Kind::Failed || !said.locked.exchange(true)) {
      // Every Failed error gets here, a Locked one only while its flag was still clear. The kind
      // is tested first, so a Failed error does not set the locked flag by accident.
      log::warn(kKeychainLogTarget, "keychain read failed: {}", result.error().message);
    }
    return std::nullopt;
  }
  // "No such entry" counts as an answer too, so it also re-arms the locked warning. The
  // unavailable flag is left as it is.
  said.locked.store(false);
  // An empty stored value means nothing is stored.
  if (!*result || (*result)->empty()) return std::nullopt;
  return std::move(*result);
}

// The outcome stays here: a failure ends as a log line, and callers cannot tell a removed entry
// from one that was never there.
void delete_entry(CredentialStore& store, std::string_view service, std::string_view account) {
  auto result = store.remove(service, account);
  // A store that cannot be reached has nothing to delete; a missing entry is what we wanted.
  if (!result && result.error().kind != CredentialError::Kind::Unavailable) {
    log::warn(kKeychainLogTarget, "keychain delete failed: {}", result.error().message);
  }
}

// An unreachable store gives the same sentence whatever was being written, so `failure_text` is
// used for the other kinds only.
std::string write_error_text(const CredentialError& error, std::string_view failure_text) {
  if (error.kind == CredentialError::Kind::Unavailable) return keychain_unavailable(error.message);
  return fmt::format("{}: {}", failure_text, error.message);
}

// Wakes the waiting caller when the helper's body is over, whatever became of its answer. Declared before
// the sender so it fires after the sender has sent or gone.
struct NotifyOnExit {
  // Shared with the waiting caller, so notifying is still valid after that caller has timed out
  // and returned.
  std::shared_ptr<WakeSignal> signal;
  ~NotifyOnExit() { signal->notify(); }
};

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes exactly 32 bytes of hexadecimal digits of either case into `out`.
bool decode_key_hex(std::string_view hex, std::array<std::uint8_t, kLockboxKeyBytes>& out) {
  if (hex.size() != 2 * kLockboxKeyBytes) return false;
  for (std::size_t i = 0; i < kLockboxKeyBytes; ++i) {
    const int hi = hex_digit(hex[2 * i]);
    const int lo = hex_digit(hex[2 * i + 1]);
    // The bytes decoded so far stay in `out`. The caller passes the key of a local pair, whose
    // destructor wipes them.
    if (hi < 0 || lo < 0) return false;
    // The first digit is the high half: "3f" gives 3 * 16 + 15 = 63.
    out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return true;
}

// The stored lock key as read back: the pair when the record is whole, of this pairing and 32 bytes long.
// Read with the secret-record reader: the general reader's buffers would free copies of the hex unwiped.
std::optional<LockboxKeyPair> decode_stored_lockbox_key(std::string_view text,
                                                        std::string_view expected_device_id) {
  auto members = read_secret_json_object(text);
  if (!members) return std::nullopt;
  // Both pointers point into `members`, which therefore has to stay alive until the key is
  // decoded.
  const SecretJsonValue* device_id = nullptr;
  const SecretJsonValue* sk = nullptr;
  for (const auto& [name, value] : *members) {
    if (name == "device_id") device_id = &value;
    if (name == "sk") sk = &value;
  }
  using Kind = SecretJsonValue::Kind;
  if (!device_id || device_id->kind != Kind::String || !sk || sk->kind != Kind::String) return std::nullopt;
  if (device_id->text.view() != expected_device_id) return std::nullopt;
  LockboxKeyPair pair;
  if (!decode_key_hex(sk->text.view(), pair.secret_key)) return std::nullopt;
  // The record holds the secret half alone; the public half is worked out again on each read, so
  // the two cannot disagree.
  auto pub = x25519_public_key(pair.secret_key);
  if (!pub) return std::nullopt;
  pair.public_key = *pub;
  return pair;
}

const char kHexDigits[] = "0123456789abcdef";

}  // namespace

// Folds "no answer came" and "the answer was that there is no value" into one nullopt; a caller
// that must tell them apart has to wait on `pending` itself.
std::optional<SecretString> await_late_answer(PendingCredentialRead& pending, std::stop_token stop) {
  auto answer = pending.wait(stop);
  if (!answer || !*answer) return std::nullopt;
  return std::move(*answer);
}

std::string portal_service() {
  return fmt::format("{}{}", kWorkerService, kPortalServiceSuffix);
}

std::string keychain_unavailable(std::string_view store_error) {
  return fmt::format("keychain unavailable: {}", store_error);
}

std::string keychain_unavailable_notice(std::string_view store_error) {
  return fmt::format(
      "{} \u2014 no Secret Service is running, so the worker cannot store its credentials (it cannot stay "
      "paired); start a keyring (gnome-keyring-daemon, or the desktop's own) in a session with a session "
      "bus, "
      "then start the worker again",
      keychain_unavailable(store_error));
}

// An array has no buffer to hand over, so a move copies the bytes. The source is wiped to leave a
// single copy of the secret.
LockboxKeyPair::LockboxKeyPair(LockboxKeyPair&& other) noexcept
    : secret_key(other.secret_key), public_key(other.public_key) {
  OPENSSL_cleanse(other.secret_key.data(), other.secret_key.size());
}

LockboxKeyPair& LockboxKeyPair::operator=(LockboxKeyPair&& other) noexcept {
  // Without this test, moving a pair onto itself would wipe the key it is meant to keep.
  if (this != &other) {
    secret_key = other.secret_key;
    public_key = other.public_key;
    OPENSSL_cleanse(other.secret_key.data(), other.secret_key.size());
  }
  return *this;
}

// OPENSSL_cleanse rather than memset, which a compiler may drop for memory that is about to go
// away.
LockboxKeyPair::~LockboxKeyPair() {
  OPENSSL_cleanse(secret_key.data(), secret_key.size());
}

std::optional<std::array<std::uint8_t, kLockboxKeyBytes>> x25519_public_key(
    const std::array<std::uint8_t, kLockboxKeyBytes>& secret_key) {
  EVP_PKEY* key =
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret_key.data(), secret_key.size());
  if (!key) return std::nullopt;
  std::array<std::uint8_t, kLockboxKeyBytes> pub{};
  // Goes in as the room in `pub` and comes out as the bytes written, which must fill the array
  // exactly.
  std::size_t length = pub.size();
  const bool ok = EVP_PKEY_get_raw_public_key(key, pub.data(), &length) == 1 && length == pub.size();
  // Freed before the result is looked at, so success and failure both release the key.
  EVP_PKEY_free(key);
  if (!ok) return std::nullopt;
  return pub;
}

// Returns false when the thread cannot be created. `body` and all it captured are gone by then, so
// a caller with a fallback must still hold its own service, account and value.
bool start_detached_helper(std::string name, std::move_only_function<void()> body) {
  try {
    std::thread([name = std::move(name), body = std::move(body)]() mutable {
      set_current_thread_name(name);
      // An exception leaving a thread's function would end the whole process, hence the boundary
      // around the body.
      run_in_failure_boundary(name, [&] { body(); });
    }).detach();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// The clock is kept by address and must outlive the keychain. The three flags are shared pointers
// because detached helpers may still set them after the keychain is gone. An empty `start_helper`
// selects the real thread starter.
Keychain::Keychain(std::shared_ptr<CredentialStore> store, Clock& clock, const Timings& timings,
                   HelperStarter start_helper)
    : store_(std::move(store)),
      clock_(&clock),
      read_deadline_(timings.keychain_read_deadline),
      delete_deadline_(timings.keychain_delete_deadline),
      write_deadline_(timings.keychain_write_deadline),
      start_helper_(start_helper ? std::move(start_helper) : HelperStarter(start_detached_helper)),
      said_unavailable_(std::make_shared<std::atomic<bool>>(false)),
      said_locked_(std::make_shared<std::atomic<bool>>(false)),
      asked_person_(std::make_shared<std::atomic<bool>>(false)) {}

// Asks the store on the calling thread with no deadline, so it can block for as long as an unlock
// prompt stays open.
std::optional<SecretString> Keychain::keychain_read(std::string_view service,
                                                    std::string_view account) const {
  return read_entry(*store_, service, account, SaidOnce{*said_unavailable_, *said_locked_});
}

void Keychain::keychain_delete(std::string_view service, std::string_view account) const {
  delete_entry(*store_, service, account);
}

// Ends in one of three ways: no helper could be started, and the store was never asked; the helper
// finished in time; or the deadline passed, and the answer is still to come through `pending`.
DeadlineRead Keychain::read_with_deadline(std::string_view service, std::string_view account,
                                          ReadThread thread) const {
  auto channel = make_oneshot<std::optional<SecretString>>();
  auto answered = std::make_shared<WakeSignal>();
  // Set by the helper before it answers, read only after the answer arrived.
  auto trouble = std::make_shared<std::atomic<ReadTrouble>>(ReadTrouble::none);
  const std::string_view name = thread == ReadThread::KeychainRead ? kReadThreadName : kReadSessionThreadName;
  const bool started = start_helper_(
      std::string(name), [store = store_, service = std::string(service), account = std::string(account),
                          tx = std::move(channel.first), answered, trouble, unavailable = said_unavailable_,
                          locked = said_locked_]() mutable {
        NotifyOnExit notify{answered};
        // Moved into a local declared after `notify`, so the sending end is gone before the caller
        // is woken. Left in the closure, it would live until the closure itself is destroyed.
        OneShotSender<std::optional<SecretString>> sender = std::move(tx);
        // A late answer nobody waits for comes back here and is wiped as it goes out of scope.
        auto unclaimed =
            sender.send(read_entry(*store, service, account, SaidOnce{*unavailable, *locked}, trouble.get()));
      });
  DeadlineRead out;
  if (!started) return out;
  // Waits for the helper's body to end rather than for a value, so a helper that ends without
  // sending does not cost the caller the full deadline.
  if (answered->wait_for(*clock_, read_deadline_)) {
    // The helper has sent or gone by now, so this does not block.
    auto value = channel.second.wait();
    out.status = DeadlineRead::Status::Answered;
    out.failed = trouble->load() != ReadTrouble::none;
    out.locked = trouble->load() == ReadTrouble::locked;
    if (value) out.value = std::move(*value);
    return out;
  }
  const long long seconds = whole_seconds(read_deadline_);
  if (thread == ReadThread::KeychainRead) {
    log::warn(kKeychainLogTarget,
              "the keychain did not answer in {}s \u2014 starting on the pairing screen; this is usually an "
              "unanswered access prompt",
              seconds);
  } else {
    log::warn(kKeychainLogTarget, "the keychain did not answer a user-session read in {}s", seconds);
  }
  out.status = DeadlineRead::Status::TimedOut;
  // The receiving end moves to the caller, who can still collect the answer later, for instance
  // with await_late_answer. Dropping it leaves the helper to discard the value.
  out.pending.emplace(std::move(channel.second));
  return out;
}

std::optional<SecretString> Keychain::read_device_token() const {
  return keychain_read(kWorkerService, kDeviceTokenAccount);
}

Keychain::DeviceTokenRead Keychain::read_device_token_or_lock() const {
  // A local is enough here: the read runs on this thread and is over before the function returns.
  std::atomic<ReadTrouble> trouble{ReadTrouble::none};
  DeviceTokenRead out;
  out.token = read_entry(*store_, kWorkerService, kDeviceTokenAccount,
                         SaidOnce{*said_unavailable_, *said_locked_}, &trouble);
  out.locked = trouble.load() == ReadTrouble::locked;
  return out;
}

DeadlineRead Keychain::read_device_token_at_startup() const {
  return read_with_deadline(kWorkerService, kDeviceTokenAccount, ReadThread::KeychainRead);
}

DeadlineRead Keychain::read_session_at_startup() const {
  return read_with_deadline(kWorkerService, kUserSessionAccount, ReadThread::KeychainReadSession);
}

DeadlineRead Keychain::read_portal_entry(std::string_view account) const {
  return read_with_deadline(portal_service(), account, ReadThread::KeychainRead);
}

// A timeout or a store error is kept apart from "no key stored", so that a caller does not take a
// key it merely could not read for a missing one.
LockboxKeyRead Keychain::read_lockbox_key(std::string_view expected_device_id) const {
  LockboxKeyRead out;
  DeadlineRead read = read_with_deadline(kWorkerService, kLockboxKeyAccount, ReadThread::KeychainRead);
  if (read.status == DeadlineRead::Status::TimedOut) {
    // Dropping the pending read: its late answer is wiped by the helper.
    out.status = LockboxKeyRead::Status::TimedOut;
    return out;
  }
  // A store that could not be asked, or answered with an error, has not said that no key is stored.
  if (read.status == DeadlineRead::Status::NoThread || read.failed) {
    out.status = LockboxKeyRead::Status::Failed;
    return out;
  }
  if (!read.value) return out;
  // A record that is broken or carries another device id leaves the status as it was, the same
  // result as when nothing is stored.
  out.key = decode_stored_lockbox_key(read.value->view(), expected_device_id);
  if (out.key) out.status = LockboxKeyRead::Status::Found;
  return out;
}

std::expected<void, std::string> Keychain::store_lockbox_key(
    std::string_view device_id, std::array<std::uint8_t, kLockboxKeyBytes> secret_key) const {
  std::string text;
  std::expected<void, std::string> result;
  // Only the id goes through the general JSON writer, for its quoting and escaping; the key's
  // digits are appended by hand, so they stay out of that writer's buffers.
  const std::string quoted_id = dump_json(Json(std::string(device_id)));
  // Reserved up front so the secret is never left behind in a buffer given up by a reallocation.
  text.reserve(32 + quoted_id.size() + 2 * kLockboxKeyBytes);
  text.append("{\"device_id\":").append(quoted_id).append(",\"sk\":\"");
  for (std::uint8_t byte : secret_key) {
    // High half first, as decode_key_hex expects: byte 63 gives 63 >> 4 = 3 and 63 & 15 = 15,
    // written "3f".
    text.push_back(kHexDigits[byte >> 4]);
    text.push_back(kHexDigits[byte & 0x0f]);
  }
  text.append("\"}");
  // `secret_key` came by value, so this wipes the function's own copy; the caller's array is still
  // the caller's to wipe.
  OPENSSL_cleanse(secret_key.data(), secret_key.size());
  const SecretString value(std::move(text));
  return write_credential(kWorkerService, kLockboxKeyAccount, value, kWriteLockKeyFailed);
}

std::expected<void, std::string> Keychain::write_credential(std::string_view service,
                                                            std::string_view account,
                                                            const SecretString& value,
                                                            std::string_view failure_text,
                                                            std::stop_token stop) const {
  // No late handler is passed, so a write that lands after this call has given up goes unreported.
  auto written = write_credential_watched(service, account, value, failure_text, {}, std::move(stop));
  if (!written) return std::unexpected(std::move(written.error().message));
  return {};
}

// The caller and the helper meet in one shared WriteWait. The error's second member is set to true
// where the caller stops waiting, on a stop request or a timeout: the write is still under way and
// may yet land. An error the store itself gave, or a helper that ended without an outcome, leaves
// it unset.
std::expected<void, CredentialWriteError> Keychain::write_credential_watched(
    std::string_view service, std::string_view account, const SecretString& value,
    std::string_view failure_text, LateWriteHandler on_late, std::stop_token stop) const {
  using Outcome = std::expected<void, CredentialError>;
  // What the write's helper tells its caller: the outcome, and whether the store is waiting for the person
  // at a prompt of its own.
  struct WriteWait {
    // Held for each access to the members below that both threads use; `changed` is waited on with
    // it.
    std::mutex mu;
    std::condition_variable_any changed;
    std::optional<Outcome> outcome;
    bool over = false;       // the helper's body has ended, with or without an outcome
    bool abandoned = false;  // the caller gave up waiting
    bool prompt_open = false;
    // A count, because `prompt_open` alone would miss a prompt that opens and closes between two
    // looks: the flag is false both times, while the count has gone from 0 to 2.
    std::uint64_t prompts = 0;  // counts each opening and closing of a prompt
  };
  auto wait = std::make_shared<WriteWait>();
  struct EndOnExit {
    std::shared_ptr<WriteWait> wait;
    ~EndOnExit() {
      // `over` is set under the lock, so the caller cannot miss it between testing its condition
      // and going to sleep.
      std::lock_guard lock(wait->mu);
      wait->over = true;
      wait->changed.notify_all();
    }
  };
  PromptWatch watch = [wait, asked = asked_person_](bool open) {
    if (open) {
      asked->store(true);
      log::info(kKeychainLogTarget,
                "the keychain is showing a prompt of its own; the write waits for the person's answer");
    }
    // Taken only after logging, so the waiting caller is not held up by the log.
    std::lock_guard lock(wait->mu);
    wait->prompt_open = open;
    ++wait->prompts;
    wait->changed.notify_all();
  };
  // The helper gets its own clone of the value, because the caller may give up and destroy the
  // original while the store is still working.
  const bool started =
      start_helper_(std::string(kWriteThreadName),
                    [store = store_, service = std::string(service), account = std::string(account),
                     value = value.clone(), wait, watch, on_late = std::move(on_late)]() mutable {
                      // Declared first and so destroyed last: `over` is set once the outcome is
                      // stored and any late handler has returned.
                      EndOnExit end{wait};
                      Outcome outcome = store->write_watching_prompts(service, account, value.view(), watch);
                      // The store is done with the copy, so it goes before the lock and the late
                      // handler, neither of which needs it.
                      value.clear();
                      const bool landed = outcome.has_value();
                      bool late = false;
                      {
                        std::lock_guard lock(wait->mu);
                        // `abandoned` and `outcome` are settled under the same lock, so either the
                        // caller gets the outcome or the helper learns that nobody is waiting,
                        // never both.
                        late = wait->abandoned;
                        if (!late) wait->outcome = std::move(outcome);
                      }
                      // Called on the helper's thread with the lock released, and only for a write
                      // that succeeded after its caller had been told it failed.
                      if (late && landed && on_late) on_late();
                    });
  Outcome outcome;
  if (started) {
    std::unique_lock lock(wait->mu);
    // The deadline is for a store that does not answer: it counts from the last sign of a prompt, and never
    // runs while the store waits for the person at one.
    std::uint64_t seen = wait->prompts;
    // Take a deadline of 10 s. A prompt opening at 4 s moves it to 14 s; at 14 s the prompt is
    // still open, so it moves to 24 s, and so on. When the prompt closes at 60 s, the store has
    // until 70 s to answer.
    SteadyTime deadline = clock_->steady_now() + write_deadline_;
    for (;;) {
      clock_->wait_until(wait->changed, lock, deadline, stop,
                         [&] { return wait->over || wait->outcome || wait->prompts != seen; });
      // Looked at before the stop request and the deadline, so an outcome that arrives together
      // with either of them is still used.
      if (wait->outcome || wait->over) break;
      if (stop.stop_requested()) {
        // Set while the lock is held; from here on the helper keeps the outcome to itself and
        // calls `on_late` if the write lands.
        wait->abandoned = true;
        return std::unexpected(
            CredentialWriteError{fmt::format("{}: the worker is stopping", failure_text), true});
      }
      if (wait->prompts != seen || wait->prompt_open) {
        seen = wait->prompts;
        deadline = clock_->steady_now() + write_deadline_;
        continue;
      }
      wait->abandoned = true;
      return std::unexpected(CredentialWriteError{fmt::format("{}: the keychain did not answer within {}s",
                                                              failure_text, whole_seconds(write_deadline_)),
                                                  true});
    }
    // The helper's body ended before it could store an outcome, for example through an exception.
    if (!wait->outcome) {
      return std::unexpected(
          CredentialWriteError{fmt::format("{}: the keychain write ended without an answer", failure_text)});
    }
    outcome = std::move(*wait->outcome);
  } else {
    // No thread: the write runs here without a deadline and ignores `stop`. `wait->mu` must not be
    // held, since `watch` locks it on this same thread.
    outcome = store_->write_watching_prompts(service, account, value.view(), watch);
  }
  if (!outcome) return std::unexpected(CredentialWriteError{write_error_text(outcome.error(), failure_text)});
  return {};
}

// Set when a write first meets a prompt, and not cleared when that prompt closes.
bool Keychain::asked_person() const {
  return asked_person_->load();
}

void Keychain::delete_credential_timed(std::string_view service, std::string_view account) const {
  auto channel = make_oneshot<bool>();
  const bool started =
      start_helper_(std::string(kClearThreadName),
                    [store = store_, service = std::string(service), account = std::string(account),
                     tx = std::move(channel.first)]() mutable {
                      OneShotSender<bool> sender = std::move(tx);
                      delete_entry(*store, service, account);
                      // Says only that the attempt is over; it is sent after a failed delete too,
                      // which delete_entry has already logged.
                      sender.send(true);
                    });
  if (!started) {
    // Deletes on the calling thread instead, where no deadline applies.
    delete_entry(*store_, service, account);
    return;
  }
  // Running out of time does not cancel the delete: the helper carries on, and the entry may still
  // go later.
  if (!channel.second.wait_for(*clock_, delete_deadline_)) {
    log::warn(
        kKeychainLogTarget,
        "the keychain did not answer a delete within {}s \u2014 proceeding with the local unpair anyway; "
        "this is usually an unanswered access prompt",
        whole_seconds(delete_deadline_));
  }
}

// The deletes run one after another, each with its own deadline, so with 5 s each a silent store
// holds the caller for up to 15 s. Job-site passwords under portal_service() are not touched.
void Keychain::clear_all_credentials() const {
  delete_credential_timed(kWorkerService, kDeviceTokenAccount);
  delete_credential_timed(kWorkerService, kUserSessionAccount);
  delete_credential_timed(kWorkerService, kLockboxKeyAccount);
}

std::expected<std::vector<std::string>, CredentialError> Keychain::list_accounts(
    std::string_view service) const {
  using Outcome = std::expected<std::vector<std::string>, CredentialError>;
  auto channel = make_oneshot<Outcome>();
  const bool started = start_helper_(
      std::string(kListThreadName),
      [store = store_, service = std::string(service), tx = std::move(channel.first)]() mutable {
        OneShotSender<Outcome> sender = std::move(tx);
        // When the caller has stopped waiting, the list comes back here and is dropped.
        auto unclaimed = sender.send(store->list_accounts(service));
      });
  // Asks on the calling thread, which may block for as long as the store does.
  if (!started) return store_->list_accounts(service);
  auto answer = channel.second.wait_for(*clock_, read_deadline_);
  if (!answer) {
    // A timeout is reported as Failed, not Unavailable: the store was asked but stayed silent,
    // which does not show that it cannot be reached.
    return std::unexpected(CredentialError{
        CredentialError::Kind::Failed,
        fmt::format("the keychain did not answer within {}s", whole_seconds(read_deadline_))});
  }
  return std::move(*answer);
}

}  // namespace sorvin
