#include "keychain/libsecret_store.hpp"

#include <libsecret/secret.h>

#include <memory>
#include <string>

namespace sorvin {
namespace {

// One schema for every entry: the two attributes that name it. The schema name is matched as well, so other
// programs' items with the same attribute names are never touched.
const SecretSchema* schema() {
  static const SecretSchema s = [] {
    SecretSchema out{};
    out.name = "app.sorvinlabs.worker.Credential";
    out.flags = SECRET_SCHEMA_NONE;
    out.attributes[0].name = "service";
    out.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    out.attributes[1].name = "account";
    out.attributes[1].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    return out;
  }();
  return &s;
}

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
struct GObjectUnref {
  void operator()(gpointer o) const { g_object_unref(o); }
};
struct HashTableUnref {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
struct SecretValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;
using ServicePtr = std::unique_ptr<SecretService, GObjectUnref>;
using TablePtr = std::unique_ptr<GHashTable, HashTableUnref>;
using ValuePtr = std::unique_ptr<SecretValue, SecretValueUnref>;

std::string error_text(const GError* error, std::string_view fallback) {
  if (error && error->message && *error->message) return error->message;
  return std::string(fallback);
}

// Connects to the Secret Service with an open session: this is where a missing session bus or keyring daemon
// shows up, and it is reported as the store being unavailable.
std::expected<ServicePtr, CredentialError> connect() {
  GError* raw = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &raw);
  ErrorPtr error(raw);
  if (!service) {
    return std::unexpected(
        CredentialError{CredentialError::Kind::Unavailable, error_text(error.get(), "no Secret Service")});
  }
  return ServicePtr(service);
}

TablePtr attributes_of(const std::string& service, const std::string& account) {
  return TablePtr(
      secret_attributes_build(schema(), "service", service.c_str(), "account", account.c_str(), nullptr));
}

CredentialError failed(const GError* error, std::string_view fallback) {
  return CredentialError{CredentialError::Kind::Failed, error_text(error, fallback)};
}

// A Secret Service connection that says when a call waits on the person: libsecret runs every prompt of a
// call (the password of a keyring that does not exist yet, an unlock) through the service's prompt methods.
// Each write opens its own, so the watch it carries is that write's.
struct WatchedService {
  SecretService parent;
  const PromptWatch* watch;
};
struct WatchedServiceClass {
  SecretServiceClass parent_class;
};

GType watched_service_get_type();
gpointer watched_service_parent_class = nullptr;

void tell(const PromptWatch* watch, bool open) {
  if (watch != nullptr && *watch) (*watch)(open);
}

const PromptWatch* watch_of(SecretService* self) {
  return reinterpret_cast<WatchedService*>(self)->watch;
}

SecretServiceClass* parent_service_class() {
  return static_cast<SecretServiceClass*>(watched_service_parent_class);
}

struct PromptCall {
  const PromptWatch* watch;
  GAsyncReadyCallback callback;
  gpointer user_data;
};

void on_prompt_done(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<PromptCall> call(static_cast<PromptCall*>(data));
  tell(call->watch, false);
  call->callback(source, result, call->user_data);
}

void watched_prompt_async(SecretService* self, SecretPrompt* prompt, const GVariantType* return_type,
                          GCancellable* cancellable, GAsyncReadyCallback callback, gpointer user_data) {
  const PromptWatch* watch = watch_of(self);
  tell(watch, true);
  parent_service_class()->prompt_async(self, prompt, return_type, cancellable, on_prompt_done,
                                       new PromptCall{watch, callback, user_data});
}

GVariant* watched_prompt_sync(SecretService* self, SecretPrompt* prompt, GCancellable* cancellable,
                              const GVariantType* return_type, GError** error) {
  const PromptWatch* watch = watch_of(self);
  tell(watch, true);
  GVariant* out = parent_service_class()->prompt_sync(self, prompt, cancellable, return_type, error);
  tell(watch, false);
  return out;
}

void watched_service_class_init(gpointer klass, gpointer) {
  watched_service_parent_class = g_type_class_peek_parent(klass);
  auto* service_class = static_cast<SecretServiceClass*>(klass);
  service_class->prompt_async = watched_prompt_async;
  service_class->prompt_sync = watched_prompt_sync;
}

void watched_service_init(GTypeInstance* instance, gpointer) {
  reinterpret_cast<WatchedService*>(instance)->watch = nullptr;
}

GType watched_service_get_type() {
  static const GType type = [] {
    return g_type_register_static_simple(
        SECRET_TYPE_SERVICE, "SorvinWatchedSecretService", static_cast<guint>(sizeof(WatchedServiceClass)),
        watched_service_class_init, static_cast<guint>(sizeof(WatchedService)), watched_service_init,
        static_cast<GTypeFlags>(0));
  }();
  return type;
}

// A connection of its own for one watched write; unavailable as `connect` says it.
std::expected<ServicePtr, CredentialError> connect_watched(const PromptWatch& watch) {
  GError* raw = nullptr;
  SecretService* service = secret_service_open_sync(watched_service_get_type(), nullptr,
                                                    SECRET_SERVICE_OPEN_SESSION, nullptr, &raw);
  ErrorPtr error(raw);
  if (!service) {
    return std::unexpected(
        CredentialError{CredentialError::Kind::Unavailable, error_text(error.get(), "no Secret Service")});
  }
  reinterpret_cast<WatchedService*>(service)->watch = &watch;
  return ServicePtr(service);
}

CredentialError locked() {
  return CredentialError{CredentialError::Kind::Locked, "the keyring that holds the entry is locked"};
}

struct ItemListFree {
  void operator()(GList* items) const { g_list_free_full(items, g_object_unref); }
};
using ItemListPtr = std::unique_ptr<GList, ItemListFree>;

// Asks the Secret Service to unlock `item`, which may show the desktop's unlock prompt and waits for the
// person's answer. True when it is unlocked now.
std::expected<bool, CredentialError> unlock(SecretService* service, SecretItem* item) {
  GList one{item, nullptr, nullptr};
  GList* unlocked_raw = nullptr;
  GError* raw = nullptr;
  const gint count = secret_service_unlock_sync(service, &one, nullptr, &unlocked_raw, &raw);
  ItemListPtr unlocked(unlocked_raw);
  ErrorPtr error(raw);
  if (error) return std::unexpected(failed(error.get(), "unlock failed"));
  return count > 0;
}

}  // namespace

std::expected<std::optional<SecretString>, CredentialError> LibsecretStore::read(std::string_view service,
                                                                                 std::string_view account) {
  auto connection = connect();
  if (!connection) return std::unexpected(connection.error());
  auto attributes = attributes_of(std::string(service), std::string(account));
  GError* raw = nullptr;
  // A search lists items of a locked keyring too, without a prompt. A lookup cannot be used: when an unlock
  // leaves the item locked (a declined prompt) it answers nothing, as if there were no entry.
  ItemListPtr items(secret_service_search_sync(connection->get(), schema(), attributes.get(),
                                               SECRET_SEARCH_ALL, nullptr, &raw));
  ErrorPtr error(raw);
  if (error) return std::unexpected(failed(error.get(), "search failed"));
  if (!items) return std::optional<SecretString>();
  SecretItem* item = static_cast<SecretItem*>(items->data);
  for (GList* at = items.get(); at != nullptr; at = at->next) {
    if (!secret_item_get_locked(static_cast<SecretItem*>(at->data))) {
      item = static_cast<SecretItem*>(at->data);
      break;
    }
  }
  if (secret_item_get_locked(item)) {
    // Prompted once: a person who declined is not asked again by every read; they unlock it themselves.
    if (unlock_declined_.load()) return std::unexpected(locked());
    auto unlocked = unlock(connection->get(), item);
    if (!unlocked) return std::unexpected(unlocked.error());
    if (!*unlocked) {
      unlock_declined_.store(true);
      return std::unexpected(locked());
    }
  }
  unlock_declined_.store(false);
  raw = nullptr;
  if (!secret_item_load_secret_sync(item, nullptr, &raw)) {
    ErrorPtr load_error(raw);
    return std::unexpected(failed(load_error.get(), "could not load the secret"));
  }
  ValuePtr value(secret_item_get_secret(item));
  if (!value) return std::unexpected(failed(nullptr, "the secret did not arrive"));
  gsize length = 0;
  const gchar* bytes = secret_value_get(value.get(), &length);
  return std::optional<SecretString>(SecretString(std::string_view(bytes, length)));
}

std::expected<void, CredentialError> LibsecretStore::write(std::string_view service, std::string_view account,
                                                           std::string_view value) {
  return write_watching_prompts(service, account, value, PromptWatch());
}

std::expected<void, CredentialError> LibsecretStore::write_watching_prompts(std::string_view service,
                                                                            std::string_view account,
                                                                            std::string_view value,
                                                                            const PromptWatch& watch) {
  auto connection = connect_watched(watch);
  if (!connection) return std::unexpected(connection.error());
  const std::string service_text(service);
  const std::string account_text(account);
  auto attributes = attributes_of(service_text, account_text);
  const std::string label = account_text + "." + service_text;
  // The value is copied into libsecret's own wiped memory.
  ValuePtr secret(secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain"));
  GError* raw = nullptr;
  const gboolean ok =
      secret_service_store_sync(connection->get(), schema(), attributes.get(), SECRET_COLLECTION_DEFAULT,
                                label.c_str(), secret.get(), nullptr, &raw);
  ErrorPtr error(raw);
  // The connection is this write's alone: its watch ends with the write.
  reinterpret_cast<WatchedService*>(connection->get())->watch = nullptr;
  if (!ok || error) return std::unexpected(failed(error.get(), "store failed"));
  return {};
}

std::expected<bool, CredentialError> LibsecretStore::remove(std::string_view service,
                                                            std::string_view account) {
  auto connection = connect();
  if (!connection) return std::unexpected(connection.error());
  auto attributes = attributes_of(std::string(service), std::string(account));
  GError* raw = nullptr;
  const gboolean removed =
      secret_service_clear_sync(connection->get(), schema(), attributes.get(), nullptr, &raw);
  ErrorPtr error(raw);
  if (error) return std::unexpected(failed(error.get(), "clear failed"));
  return removed != FALSE;
}

std::expected<std::vector<std::string>, CredentialError> LibsecretStore::list_accounts(
    std::string_view service) {
  auto connection = connect();
  if (!connection) return std::unexpected(connection.error());
  const std::string service_text(service);
  TablePtr attributes(secret_attributes_build(schema(), "service", service_text.c_str(), nullptr));
  GError* raw = nullptr;
  // Locked items are listed too: their attributes can be read without unlocking (and without a prompt).
  GList* items = secret_service_search_sync(connection->get(), schema(), attributes.get(), SECRET_SEARCH_ALL,
                                            nullptr, &raw);
  ErrorPtr error(raw);
  if (error) {
    g_list_free_full(items, g_object_unref);
    return std::unexpected(failed(error.get(), "search failed"));
  }
  std::vector<std::string> accounts;
  for (GList* at = items; at != nullptr; at = at->next) {
    TablePtr item_attributes(secret_item_get_attributes(static_cast<SecretItem*>(at->data)));
    if (!item_attributes) continue;
    const auto* account = static_cast<const gchar*>(g_hash_table_lookup(item_attributes.get(), "account"));
    if (account) accounts.emplace_back(account);
  }
  g_list_free_full(items, g_object_unref);
  return accounts;
}

}  // namespace sorvin
