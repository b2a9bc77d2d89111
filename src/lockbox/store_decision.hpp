// Whether an opened drop's password becomes the host's saved password: only hosts that asked for one, never
// over a password saved well after the drop was sealed, the replaced password kept as "<host>#prev" for seven
// days, and the last stored drop per host remembered in lockbox_stored.json so an offer repeated after a lost
// acknowledgement is stored once.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "api/lockbox.hpp"
#include "common/clock.hpp"
#include "common/secret.hpp"
#include "keychain/keychain.hpp"
#include "portal/index.hpp"

namespace sorvin {

inline constexpr std::string_view kLockboxStoredFile = "lockbox_stored.json";

// What the decision does to the credential store and the data folder; a seam for tests.
class LockboxStore {
 public:
  struct Unanswered {};  // the credential store did not answer in time

  virtual ~LockboxStore() = default;
  // The `iat` of the host's saved password; none when there is none or it does not read.
  virtual std::expected<std::optional<std::int64_t>, Unanswered> stored_iat(std::string_view host) = 0;
  // Keeps the saved password as the previous copy unless one younger than seven days exists.
  virtual bool previous_secret_state(std::string_view host) = 0;
  virtual std::optional<std::string> stored_box_lookup(std::string_view host) = 0;
  virtual void record_stored_box(std::string_view host, std::string_view box_id) = 0;
  enum class Stored {
    Yes,
    Failed,      // the store refused it: "store_failed"
    Unanswered,  // the write passed its deadline: deferred; if it lands, the drop is recorded as stored
  };
  virtual Stored store_phone_secret(std::string_view host, std::string_view box_id,
                                    const SecretString& username, const SecretString& password,
                                    PortalSource source) = 0;
};

// The store over the credential store and the data folder. Holds nothing between calls.
class KeychainLockboxStore final : public LockboxStore {
 public:
  KeychainLockboxStore(const Keychain& keychain, const Clock& clock) : keychain_(keychain), clock_(clock) {}
  std::expected<std::optional<std::int64_t>, Unanswered> stored_iat(std::string_view host) override;
  bool previous_secret_state(std::string_view host) override;
  std::optional<std::string> stored_box_lookup(std::string_view host) override;
  void record_stored_box(std::string_view host, std::string_view box_id) override;
  Stored store_phone_secret(std::string_view host, std::string_view box_id, const SecretString& username,
                            const SecretString& password, PortalSource source) override;

 private:
  const Keychain& keychain_;
  const Clock& clock_;
};

struct StoreDecision {
  BoxOutcome outcome = BoxOutcome::stored;  // stored, superseded, not_asked or store_failed
  bool replaced = false;
  friend bool operator==(const StoreDecision&, const StoreDecision&) = default;
};

// None: deferred (not acknowledged; the backend offers the drop again).
std::optional<StoreDecision> decide_store(LockboxStore& store, const std::set<std::string>& asked_hosts,
                                          PortalSource default_source, const BoxRow& box,
                                          const SecretString& username, const SecretString& password);

// A JSON object of texts from the data folder; a missing or unreadable file, or any value not a text, reads
// as empty (a file that is not the person's own is also said and moved aside); the last of a repeated name
// wins.
std::map<std::string, std::string> load_string_map(std::string_view file_name);
// The map such a file's text holds; none when the text is refused (the writer's check).
std::optional<std::map<std::string, std::string>> parse_string_map(std::string_view text);

}  // namespace sorvin
