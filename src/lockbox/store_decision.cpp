#include "lockbox/store_decision.hpp"

#include <filesystem>
#include <mutex>

#include "common/file_aside.hpp"
#include "common/file_io.hpp"
#include "common/json.hpp"
#include "common/secret_json.hpp"
#include "common/time.hpp"
#include "config/data_dir.hpp"
#include "lockbox/lock_key.hpp"  // kLockboxLogTarget
#include "logging/log.hpp"
#include "portal/host_maps.hpp"
#include "portal/portal_secret.hpp"

namespace sorvin {
namespace {

std::int64_t unix_now(const Clock& clock) {
  return unix_seconds(clock.utc_now());
}

// lockbox_stored.json: the last drop stored per host.
void record_stored_box_in_file(std::string_view host, std::string_view box_id) {
  std::lock_guard files(map_files_lock());
  auto map = load_string_map(kLockboxStoredFile);
  map.insert_or_assign(std::string(host), std::string(box_id));
  Json object = Json::object();
  for (const auto& [key, value] : map) object[key] = value;
  if (!make_private_folder(data_dir())) return;
  // A file its reader refuses (valid JSON of another shape included) is moved aside, never written over.
  const ReaderCheck readable = [](std::string_view text) { return parse_string_map(text).has_value(); };
  if (auto r = write_file_atomic(data_dir() / kLockboxStoredFile, dump_json(object), readable); !r) {
    log::warn(kLockboxLogTarget, "could not write {}: {}", kLockboxStoredFile, r.error().message);
  }
}

}  // namespace

std::optional<std::map<std::string, std::string>> parse_string_map(std::string_view text) {
  JsonParseRules rules;
  rules.map_paths = {""};  // a repeated host keeps its later value
  auto parsed = parse_json(text, rules);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  std::map<std::string, std::string> out;
  for (const auto& [key, value] : parsed->items()) {
    if (!value.is_string()) return std::nullopt;
    out.insert_or_assign(key, value.get<std::string>());
  }
  return out;
}

std::map<std::string, std::string> load_string_map(std::string_view file_name) {
  auto text = read_file_if_own_or_aside(data_dir() / file_name, kLockboxLogTarget);
  if (!text) return {};
  return parse_string_map(*text).value_or(std::map<std::string, std::string>{});
}

std::expected<std::optional<std::int64_t>, LockboxStore::Unanswered> KeychainLockboxStore::stored_iat(
    std::string_view host) {
  DeadlineRead read = keychain_.read_portal_entry(host);
  // A failed read has not said that nothing is saved: storing then would overwrite the saved password
  // without keeping it as the previous one.
  if (read.status != DeadlineRead::Status::Answered || read.failed) return std::unexpected(Unanswered{});
  if (!read.value) return std::optional<std::int64_t>{};
  // Only `iat` is needed; the secret-record reader leaves no unwiped copy of the password behind.
  std::optional<std::int64_t> iat;
  if (auto members = read_secret_json_object(read.value->view())) {
    for (const auto& [name, value] : *members) {
      if (name == "iat" && value.kind == SecretJsonValue::Kind::Integer) iat = value.integer;
    }
  }
  return iat;
}

bool KeychainLockboxStore::previous_secret_state(std::string_view host) {
  const std::int64_t now = unix_now(clock_);
  const HostMap kept = load_int_map(kLockboxPrevFile);
  if (auto it = kept.find(std::string(host)); it != kept.end()) {
    std::int64_t age = 0;
    const bool overflow = __builtin_sub_overflow(now, it->second, &age);
    if (!overflow && age < kPreviousSecretMaxAgeSeconds) {
      DeadlineRead prev = keychain_.read_portal_entry(portal_prev_account(host));
      if (prev.status != DeadlineRead::Status::Answered || prev.failed) return false;
      if (prev.value) return true;  // the older copy stays the one that can be put back
    }
  }
  DeadlineRead current = keychain_.read_portal_entry(host);
  if (current.status != DeadlineRead::Status::Answered || !current.value) return false;
  {
    std::lock_guard files(map_files_lock());
    HostMap map = load_int_map(kLockboxPrevFile);
    map.insert_or_assign(std::string(host), now);
    if (!save_int_map(kLockboxPrevFile, map)) return false;
  }
  return portal_entry(keychain_, portal_prev_account(host), *current.value).has_value();
}

std::optional<std::string> KeychainLockboxStore::stored_box_lookup(std::string_view host) {
  const auto map = load_string_map(kLockboxStoredFile);
  if (auto it = map.find(std::string(host)); it != map.end()) return it->second;
  return std::nullopt;
}

void KeychainLockboxStore::record_stored_box(std::string_view host, std::string_view box_id) {
  record_stored_box_in_file(host, box_id);
}

LockboxStore::Stored KeychainLockboxStore::store_phone_secret(std::string_view host, std::string_view box_id,
                                                              const SecretString& username,
                                                              const SecretString& password,
                                                              PortalSource source) {
  PortalSaveInput input;
  input.link_or_host = std::string(host);
  input.username = std::string(username.view());
  input.password = password.clone();
  input.replace = true;
  // A write that lands after its deadline stored this drop after all: recorded, so the drop, offered again
  // since it was never acknowledged, is answered "stored" without a second store.
  auto stored = store_portal_secret(
      keychain_, clock_, input, source,
      [host = std::string(host), box_id = std::string(box_id)] { record_stored_box_in_file(host, box_id); });
  wipe(input.username);
  if (stored) return Stored::Yes;
  return stored.error() == PortalStoreError::StoreUnanswered ? Stored::Unanswered : Stored::Failed;
}

std::optional<StoreDecision> decide_store(LockboxStore& store, const std::set<std::string>& asked_hosts,
                                          PortalSource default_source, const BoxRow& box,
                                          const SecretString& username, const SecretString& password) {
  const std::string_view host = box.host;
  if (store.stored_box_lookup(host) == box.box_id) return StoreDecision{BoxOutcome::stored, false};
  if (!asked_hosts.contains(box.host)) return StoreDecision{BoxOutcome::not_asked, false};

  // Reading the saved password's age, keeping it as the previous one and storing the new one make one store:
  // a panel save or a put-back cannot slip in between (the lock is re-entrant; the store takes it again).
  std::lock_guard store_lock(portal_store_lock());
  auto deferred = [&]() -> std::optional<StoreDecision> {
    log::info(kLockboxLogTarget, "lockbox: box {} -> deferred", box.box_id);
    return std::nullopt;
  };
  bool replaced = false;
  auto saved_iat = store.stored_iat(host);
  if (!saved_iat) return deferred();
  if (*saved_iat) {
    // A password saved more than ten minutes after the drop was sealed is newer than the drop.
    std::int64_t limit = 0;
    const bool overflow = __builtin_add_overflow(box.iat, std::int64_t{600}, &limit);
    if (!overflow && **saved_iat > limit) return StoreDecision{BoxOutcome::superseded, false};
    if (!store.previous_secret_state(host)) return deferred();
    replaced = true;
  }

  PortalSource source = default_source;
  if (box.origin == "phone") source = PortalSource::Phone;
  if (box.origin == "web") source = PortalSource::Web;
  switch (store.store_phone_secret(host, box.box_id, username, password, source)) {
    case LockboxStore::Stored::Yes:
      break;
    case LockboxStore::Stored::Failed:
      return StoreDecision{BoxOutcome::store_failed, false};
    case LockboxStore::Stored::Unanswered:
      // Not known to have failed: the password may still land (and is then recorded as this drop's).
      return deferred();
  }
  store.record_stored_box(host, box.box_id);
  return StoreDecision{BoxOutcome::stored, replaced};
}

}  // namespace sorvin
