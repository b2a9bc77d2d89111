// The operating system's credential store, seen as entries named by (service, account) holding a secret text.
// Every call may block for as long as the store takes (an unlock prompt nobody answers), so callers that must
// not stall go through the deadlines of keychain.hpp.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/secret.hpp"

namespace sorvin {

// The application identifier: the worker's own credential service.
inline constexpr std::string_view kWorkerService = "app.sorvinlabs.worker";
// Job-site passwords live under the identifier followed by this.
inline constexpr std::string_view kPortalServiceSuffix = ".portal";

inline constexpr std::string_view kDeviceTokenAccount = "device-token";
inline constexpr std::string_view kUserSessionAccount = "user-session";
inline constexpr std::string_view kLockboxKeyAccount = "lockbox-key";

struct CredentialError {
  enum class Kind {
    Unavailable,  // the store could not be reached at all (no session bus, no keyring daemon)
    Failed,       // the store answered with an error for this entry
  };
  Kind kind = Kind::Failed;
  std::string message;  // the store's own description; never holds a stored value
};

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;

  // The stored value, or nullopt when there is no such entry. An empty value is returned as it is.
  virtual std::expected<std::optional<SecretString>, CredentialError> read(std::string_view service,
                                                                           std::string_view account) = 0;
  // Creates or replaces the entry.
  virtual std::expected<void, CredentialError> write(std::string_view service, std::string_view account,
                                                     std::string_view value) = 0;
  // True when an entry was removed, false when there was none.
  virtual std::expected<bool, CredentialError> remove(std::string_view service, std::string_view account) = 0;
  // The accounts that have an entry under the service, in no particular order.
  virtual std::expected<std::vector<std::string>, CredentialError> list_accounts(
      std::string_view service) = 0;
};

}  // namespace sorvin
