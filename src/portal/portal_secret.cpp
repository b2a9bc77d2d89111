/*
 * Saves, reads back and deletes job-site passwords while keeping the credential store and the
 * index in step. A save finds the canonical host and checks the texts before it takes the store
 * lock; under that lock it consults the index, writes the entry as JSON and then upserts the row.
 * When the write times out, the row is left to a callback that takes the same lock, reads the
 * entry back and builds the row from it. Reads tell an unanswered store from an entry that is
 * absent or unreadable.
 */
#include "portal/portal_secret.hpp"

#include <fmt/format.h>

#include <utility>

#include "common/secret_json.hpp"
#include "common/utf8.hpp"
#include "logging/log.hpp"
#include "portal/host.hpp"
#include "portal/log_target.hpp"

namespace sorvin {
namespace {

// The trimmed user name when it is 1 to 254 bytes of text without a control character; TooLong past 254.
std::expected<std::string_view, PortalStoreError> checked_username(std::string_view raw) {
  // The result is a view into `raw`, so the caller's text must outlive it.
  const std::string_view name = trim_unicode_white_space(raw);
  if (name.size() > kMaxPortalUsernameBytes) return std::unexpected(PortalStoreError::TooLong);
  if (name.empty() || !is_valid_utf8(name)) return std::unexpected(PortalStoreError::BadInput);
  // `next_code_point` moves `i` forward, so the loop has no step of its own. The UTF-8 check above
  // has to come first, so that only well-formed sequences are decoded here.
  for (std::size_t i = 0; i < name.size();) {
    if (is_control_code_point(next_code_point(name, i))) return std::unexpected(PortalStoreError::BadInput);
  }
  return name;
}

// Any text of 1 to 512 bytes; bytes that are not text could be stored but never read back.
std::optional<PortalStoreError> password_refusal(const SecretString& password) {
  // Nothing is trimmed, unlike the user name: a password of one space passes, and spaces at either
  // end count toward the limit. 512 bytes pass, 513 are TooLong.
  if (password.size() > kMaxPortalPasswordBytes) return PortalStoreError::TooLong;
  if (password.empty() || !is_valid_utf8(password.view())) return PortalStoreError::BadInput;
  return std::nullopt;
}

// The worker's own limit, not the store, refused it: said with the sizes only, never the text.
void log_too_long(std::string_view what, std::size_t bytes, std::size_t limit) {
  log::info(kPortalLogTarget, "a job site password was not stored: its {} is {} bytes, over the limit of {}",
            what, bytes, limit);
}

// A password whose write passed its deadline landed after all: the index records what the store now holds
// for the host.
void record_late_store(const Keychain& keychain, const std::string& host) {
  // This runs on another thread than the save, so the lock being re-entrant does not let it in
  // early: it waits until a save in progress has finished with the index.
  std::lock_guard store_lock(portal_store_lock());
  PortalSecretRead read = read_portal_secret(keychain, host);
  if (read.status != PortalSecretRead::Status::Found) {
    log::warn(kPortalLogTarget, "a job site password stored late for {} could not be read back", host);
    return;
  }
  const PortalSecret& secret = *read.secret;
  // The time comes from the stored `iat`, so the row shows when the password was saved, not when
  // the late write landed.
  const PortalRow row{
      host,         secret.username, PortalStatus::Never,
      std::nullopt, secret.source,   portal_time_text(SysTime{std::chrono::seconds{secret.iat}})};
  if (auto saved = persist_portal_row(host, row); !saved) {
    log::warn(kPortalLogTarget, "a job site password stored late for {} could not be added to the list",
              host);
    return;
  }
  log::info(kPortalLogTarget, "a job site password for {} was stored after its deadline; it is now listed",
            host);
}

}  // namespace

std::string_view portal_store_error_word(PortalStoreError error) {
  switch (error) {
    case PortalStoreError::NotWorkday:
      return "not_workday";
    case PortalStoreError::BadInput:
      return "bad_input";
    case PortalStoreError::TooLong:
      return "too_long";
    case PortalStoreError::StoreFailed:
    case PortalStoreError::StoreUnanswered:
      break;
  }
  return "store_failed";
}

std::recursive_mutex& portal_store_lock() {
  static std::recursive_mutex mu;
  return mu;
}

SecretString serialize_portal_secret(const PortalSecret& secret) {
  const std::string_view source = portal_source_word(secret.source);
  std::string text;
  // Room for the worst case up front, so the password is never left behind in a buffer given up by a
  // reallocation.
  text.reserve(96 + 6 * secret.username.size() + 6 * secret.password.size() + source.size());
  text.append("{\"username\":");
  append_json_string(text, secret.username);
  text.append(",\"password\":");
  append_json_string(text, secret.password.view());
  text.append(",\"iat\":").append(fmt::format("{}", secret.iat));
  text.append(",\"source\":\"").append(source).append("\"}");
  return SecretString(std::move(text));
}

std::optional<PortalSecret> parse_portal_secret(std::string_view text) {
  // The pointers below point into `members`, which must stay alive and unchanged until the values
  // are taken out. `password` alone is not const, because its text is moved out rather than
  // copied.
  auto members = read_secret_json_object(text);
  if (!members) return std::nullopt;
  const SecretJsonValue* username = nullptr;
  SecretJsonValue* password = nullptr;
  const SecretJsonValue* iat = nullptr;
  const SecretJsonValue* source = nullptr;
  for (auto& [name, value] : *members) {
    if (name == "username") username = &value;
    if (name == "password") password = &value;
    if (name == "iat") iat = &value;
    if (name == "source") source = &value;
  }
  using Kind = SecretJsonValue::Kind;
  if (!username || username->kind != Kind::String || !password || password->kind != Kind::String || !iat ||
      iat->kind != Kind::Integer || !source || source->kind != Kind::String) {
    return std::nullopt;
  }
  const auto source_word = parse_portal_source(source->text.view());
  // An unknown source word makes the whole entry unreadable, even when its password is intact.
  if (!source_word) return std::nullopt;
  PortalSecret out;
  out.username = std::string(username->text.view());
  out.password = std::move(password->text);
  out.iat = iat->integer;
  out.source = *source_word;
  return out;
}

// Touches neither the index nor the store lock, and checks nothing about `value`. A caller that
// needs the entry and its row to agree has to hold the lock and save the row itself.
std::expected<void, std::string> portal_entry(const Keychain& keychain, std::string_view account,
                                              const SecretString& value) {
  return keychain.write_credential(portal_service(), account, value, kWritePortalPasswordFailed);
}

std::expected<PortalRow, PortalStoreError> store_portal_secret(const Keychain& keychain, const Clock& clock,
                                                               const PortalSaveInput& input,
                                                               PortalSource source,
                                                               LateWriteHandler on_late) {
  const auto host = workday_host(input.link_or_host);
  if (!host) return std::unexpected(PortalStoreError::NotWorkday);
  const auto username = checked_username(input.username);
  if (!username) {
    // The error carries no size, so the name is trimmed again to log the length that was compared
    // with the limit.
    if (username.error() == PortalStoreError::TooLong)
      log_too_long("user name", trim_unicode_white_space(input.username).size(), kMaxPortalUsernameBytes);
    return std::unexpected(username.error());
  }
  if (const auto refused = password_refusal(input.password)) {
    if (*refused == PortalStoreError::TooLong)
      log_too_long("password", input.password.size(), kMaxPortalPasswordBytes);
    return std::unexpected(*refused);
  }

  std::lock_guard store_lock(portal_store_lock());
  const std::vector<PortalRow> rows = load_portal_index();
  bool has_row = false;
  for (const PortalRow& row : rows) {
    if (row.host == *host) has_row = true;
  }
  // `replace` only permits overwriting; it does not require a row, so a new host with `replace`
  // set is stored as usual.
  if (has_row && !input.replace) return std::unexpected(PortalStoreError::BadInput);
  // The limit applies to new hosts alone: with 499 rows one more is accepted, with 500 only hosts
  // already listed can be saved.
  if (!has_row && rows.size() >= kMaxPortalRows) return std::unexpected(PortalStoreError::BadInput);

  // One clock reading serves both the entry's `iat` and the row's time, so the two cannot drift
  // apart during a slow write.
  const SysTime now = clock.utc_now();
  // Declared outside the block so that the result survives it, while the cloned password and its
  // JSON are wiped at the block's end, before the logging and the index write.
  std::expected<void, CredentialWriteError> written;
  {
    PortalSecret secret;
    secret.username = std::string(*username);
    secret.password = input.password.clone();
    secret.iat = unix_seconds(now);
    secret.source = source;
    const SecretString value = serialize_portal_secret(secret);
    // The callback may run after this function has returned, so it owns copies of the keychain and
    // the host and takes over `on_late`.
    written =
        keychain.write_credential_watched(portal_service(), *host, value, kWritePortalPasswordFailed,
                                          [keychain, host = *host, then = std::move(on_late)]() mutable {
                                            record_late_store(keychain, host);
                                            // Runs once `record_late_store` has returned and
                                            // released the store lock, also when the entry could
                                            // not be read back or listed.
                                            if (then) then();
                                          });
  }
  // No row is written on this path, not even after a timeout: whether the entry exists is still
  // open then, and the callback adds the row if it does.
  if (!written) {
    log::warn(kPortalLogTarget, "a job site password could not be stored: {}", written.error().message);
    return std::unexpected(written.error().timed_out ? PortalStoreError::StoreUnanswered
                                                     : PortalStoreError::StoreFailed);
  }

  PortalRow row{*host,  std::string(*username), PortalStatus::Never, std::nullopt,
                source, portal_time_text(now)};
  // Only a new host is rolled back. A host that already had a row keeps the new password, since
  // the old row still leads to it, and the save counts as done.
  if (auto saved = persist_portal_row(*host, row); !saved && !has_row) {
    delete_portal_secret(keychain, *host);
    return std::unexpected(PortalStoreError::StoreFailed);
  }
  return row;
}

PortalSecretRead read_portal_secret(const Keychain& keychain, std::string_view account) {
  DeadlineRead read = keychain.read_portal_entry(account);
  PortalSecretRead out;
  if (read.status != DeadlineRead::Status::Answered) {
    out.status = PortalSecretRead::Status::Unavailable;
    return out;
  }
  // `out.status` starts as None, so a missing entry and one that fails to parse both return it
  // without setting it.
  if (!read.value) return out;
  out.secret = parse_portal_secret(read.value->view());
  // The parsed secret holds its own text by now, so the raw JSON with the password is wiped at
  // once.
  read.value->clear();
  if (out.secret) out.status = PortalSecretRead::Status::Found;
  return out;
}

// A host name cannot contain "#", so this account never collides with the current entry of another
// host.
std::string portal_prev_account(std::string_view host) {
  return fmt::format("{}#prev", host);
}

void delete_portal_secret(const Keychain& keychain, std::string_view account) {
  // Only the credential goes; the index row stays until the caller removes it.
  keychain.delete_credential_timed(portal_service(), account);
}

}  // namespace sorvin
