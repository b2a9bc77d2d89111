/*
 * Carries out the person's commands on saved job-site passwords, which are spread over three
 * places: the keychain holds the secrets, the index the rows, and a map file the hosts with a kept
 * previous password. Commands for one host first reduce it to its canonical form, the key in all
 * three. Revealing and restoring then ask the person to confirm before the keychain is read.
 * Deletions clear the keychain before the index, so an interrupted one still leaves rows that name
 * the hosts.
 */
#include "portal/password_commands.hpp"

#include <algorithm>
#include <utility>

#include "common/secret_json.hpp"
#include "config/record_files.hpp"
#include "logging/log.hpp"
#include "portal/host.hpp"
#include "portal/host_maps.hpp"
#include "portal/log_target.hpp"
#include "portal/portal_secret.hpp"

namespace sorvin {
namespace {

void warn_index_not_saved(const IoError& error) {
  log::warn(kPortalLogTarget, "could not persist the job site index: {}", error.message);
}

}  // namespace

std::optional<std::string_view> UnlockGate::refusal(std::string_view message) const {
  const VerifyResult result = verify_user(check, message, *clock, deadline, start_helper, stop);
  // No result means the check could not be carried out; a result other than Confirmed counts as
  // the person's refusal. Callers go on only when nothing is returned.
  if (!result) return kCodeUnavailable;
  if (*result != VerifyOutcome::Confirmed) return kCodeCancelled;
  return std::nullopt;
}

std::optional<PreviousItem> parse_previous_item(std::string_view text) {
  auto members = read_secret_json_object(text);
  if (!members) return std::nullopt;
  SecretJsonValue* username = nullptr;
  SecretJsonValue* password = nullptr;
  for (auto& [name, value] : *members) {
    if (name == "username") username = &value;
    if (name == "password") password = &value;
  }
  // Both members must be there as strings; other members are ignored. The pointers lead into
  // `members`, so they are used before it goes.
  if (!username || username->kind != SecretJsonValue::Kind::String || !password ||
      password->kind != SecretJsonValue::Kind::String) {
    return std::nullopt;
  }
  return PreviousItem{std::string(username->text.view()), std::move(password->text)};
}

std::expected<SecretString, std::string_view> reveal_portal_secret(const Keychain& keychain,
                                                                   const UnlockGate& unlock,
                                                                   std::string_view host) {
  const auto canonical = workday_host(host);
  if (!canonical) return std::unexpected(kCodeStoreFailed);
  // Asked only after the host has passed, so a malformed one fails without a prompt.
  if (auto refused = unlock.refusal(kRevealMessage)) return std::unexpected(*refused);
  PortalSecretRead read = read_portal_secret(keychain, *canonical);
  if (!read.secret) return std::unexpected(kCodeStoreFailed);
  return std::move(read.secret->password);
}

std::expected<PortalRow, std::string_view> restore_previous_secret(const Keychain& keychain,
                                                                   const Clock& clock,
                                                                   const UnlockGate& unlock,
                                                                   std::string_view host) {
  const auto canonical = workday_host(host);
  if (!canonical) return std::unexpected(kCodeNoPrevious);
  if (auto refused = unlock.refusal(kRestoreMessage)) return std::unexpected(*refused);

  DeadlineRead read = keychain.read_portal_entry(portal_prev_account(*canonical));
  // A keychain that did not answer says nothing about the entry, so this differs from an answer
  // without a value, which means there is no previous password.
  if (read.status != DeadlineRead::Status::Answered) return std::unexpected(kCodeUnavailable);
  if (!read.value) return std::unexpected(kCodeNoPrevious);
  auto item = parse_previous_item(read.value->view());
  // Cleared before the parse result is looked at, so the raw text is gone on both paths.
  read.value->clear();
  if (!item) return std::unexpected(kCodeNoPrevious);

  PortalSaveInput input{std::move(item->username), *canonical, std::move(item->password), true};
  auto stored = store_portal_secret(keychain, clock, input, PortalSource::Panel);
  input.password.clear();
  if (!stored) return std::unexpected(kCodeStoreFailed);
  // The kept copy goes only after the restored password is stored; a failure above leaves it for
  // another try.
  forget_previous_secret(*canonical, keychain);
  forget_lockbox_wall(*canonical);
  return std::move(*stored);
}

void remove_portal_secret(const Keychain& keychain, std::string_view host) {
  const auto canonical = workday_host(host);
  if (!canonical) return;
  delete_portal_secret(keychain, *canonical);
  forget_previous_secret(*canonical, keychain);
  std::expected<void, IoError> saved;
  {
    std::lock_guard lock(portal_index_lock());
    std::vector<PortalRow> rows = load_portal_index();
    // Takes out all rows of the host, should the file hold more than one.
    std::erase_if(rows, [&](const PortalRow& row) { return row.host == *canonical; });
    saved = save_portal_index(rows);
  }
  if (!saved) warn_index_not_saved(saved.error());
}

void forget_all_portal_secrets(const Keychain& keychain) {
  std::set<std::string> hosts;
  {
    std::lock_guard lock(map_files_lock());
    HostMap kept = load_int_map(kLockboxPrevFile);
    if (auto saved = save_int_map(kLockboxPrevFile, {}); saved) {
      // Hosts are collected only once the emptied map is saved. Otherwise their kept copies are
      // reached just through the index rows or the account list below.
      for (const auto& [host, at] : kept) hosts.insert(host);
    } else {
      warn_record_not_persisted(kLockboxPrevFile, saved.error().message);
    }
  }
  const std::vector<PortalRow> rows = load_portal_index();
  for (const PortalRow& row : rows) hosts.insert(row.host);
  for (const std::string& host : hosts) delete_portal_secret(keychain, portal_prev_account(host));
  for (const PortalRow& row : rows) delete_portal_secret(keychain, row.host);
  // A password whose row was lost or never written, or a kept copy no file lists, goes too.
  if (auto accounts = keychain.list_accounts(portal_service())) {
    // Accounts are deleted by their full name, so this covers both plain hosts and "#prev"
    // entries. Without a list, the deletions above still stand.
    for (const std::string& account : *accounts) delete_portal_secret(keychain, account);
  }
  std::expected<void, IoError> saved;
  {
    std::lock_guard lock(portal_index_lock());
    // Emptied last: if a deletion above throws, the rows remain and a repeated command finds the
    // same hosts.
    saved = save_portal_index({});
  }
  if (!saved) warn_index_not_saved(saved.error());
}

std::vector<PortalRow> list_portal_rows(const std::set<std::string>& signing_in) {
  std::vector<PortalRow> rows = load_portal_index();
  for (PortalRow& row : rows) {
    if (signing_in.contains(row.host)) {
      // Laid over the loaded copy only; the file keeps the last recorded status.
      row.status = PortalStatus::SigningIn;
      row.reason.reset();
    }
  }
  // Hosts sort by bytes, not by number: "acme.wd10" comes before "acme.wd5" because '1' is less
  // than '5'.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const PortalRow& a, const PortalRow& b) { return a.host < b.host; });
  return rows;
}

std::optional<std::string> reset_portal_row(std::string_view host) {
  const auto canonical = workday_host(host);
  if (!canonical) return std::nullopt;
  bool found = false;
  // Starts out as success, so nothing is logged when no row matched and no save was tried.
  std::expected<void, IoError> saved;
  {
    std::lock_guard lock(portal_index_lock());
    std::vector<PortalRow> rows = load_portal_index();
    for (PortalRow& row : rows) {
      if (row.host != *canonical) continue;
      row.status = PortalStatus::Never;
      row.reason.reset();
      found = true;
      break;
    }
    // Only a changed index is written: an unreadable one stays as it is.
    if (found) saved = save_portal_index(rows);
  }
  if (!saved) warn_index_not_saved(saved.error());
  // Depends on the row alone: after a failed save the host is still returned.
  if (!found) return std::nullopt;
  return canonical;
}

}  // namespace sorvin
