// The bodies of the panel's job-site password commands, each run on a blocking thread: reveal and put back
// (both behind the unlock check, which comes before any read), remove, forget everything, the list with its
// "signing_in" overlay, and the retry reset. The canonical host of the first step is the one used by every
// later step. Replies are words (`kCode...`), never error texts, and no password is ever logged.
//
// Locks: each body takes the index lock and the map files' lock only through the functions it calls, never
// both at once.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "common/secret.hpp"
#include "keychain/keychain.hpp"
#include "portal/index.hpp"
#include "portal/unlock.hpp"

namespace sorvin {

inline constexpr std::string_view kCodeCancelled = "cancelled";
inline constexpr std::string_view kCodeUnavailable = "unavailable";
inline constexpr std::string_view kCodeNoPrevious = "no_previous";
inline constexpr std::string_view kCodeStoreFailed = "store_failed";

// Where the unlock check runs and how long it is waited for.
struct UnlockGate {
  std::shared_ptr<UnlockCheck> check;
  Clock* clock = &real_clock();
  std::chrono::milliseconds deadline = std::chrono::seconds{120};
  HelperStarter start_helper;  // default: a detached thread
  std::stop_token stop;        // the waiting task's: a stop request ends the wait as "unavailable"

  // "unavailable" when the check could not run, "cancelled" for every outcome but Confirmed.
  std::optional<std::string_view> refusal(std::string_view message) const;
};

// The kept previous password as the put-back reads it: the text members `username` and `password` of a
// JSON object (others ignored); nothing otherwise.
struct PreviousItem {
  std::string username;
  SecretString password;
};
std::optional<PreviousItem> parse_previous_item(std::string_view text);

// The saved password of `host`: "store_failed" for a text that is not a job-site host (no prompt) or when
// nothing readable is saved; "unavailable" / "cancelled" from the unlock check.
std::expected<SecretString, std::string_view> reveal_portal_secret(const Keychain& keychain,
                                                                   const UnlockGate& unlock,
                                                                   std::string_view host);

// Stores the kept previous password of `host` as its current one (source "panel"), then drops the kept copy
// and the host's sign-in wall. "no_previous" (not a job-site host, without a prompt; nothing kept or not
// readable), "unavailable" (the check could not run, or the store did not answer in time), "cancelled",
// "store_failed" (the kept copy stays for a later try).
std::expected<PortalRow, std::string_view> restore_previous_secret(const Keychain& keychain,
                                                                   const Clock& clock,
                                                                   const UnlockGate& unlock,
                                                                   std::string_view host);

// Deletes the saved and the kept password of the host and its index row; a text that is not a job-site
// host does nothing.
void remove_portal_secret(const Keychain& keychain, std::string_view host);

// Deletes every job-site password: the kept copies of the hosts in lockbox_prev.json (emptied) and in the
// index, the saved passwords of the index's rows, then whatever else the credential store lists under the
// job-site service; last, the index is saved empty.
void forget_all_portal_secrets(const Keychain& keychain);

// The index sorted by host (byte order, stable), rows of `signing_in` hosts shown as "signing_in" without a
// reason. Nothing is saved.
std::vector<PortalRow> list_portal_rows(const std::set<std::string>& signing_in);

// Sets the row of the canonical host of `host` back to "never" without a reason (`updated_at` kept) and
// saves the index; the canonical host when it had a row.
std::optional<std::string> reset_portal_row(std::string_view host);

}  // namespace sorvin
