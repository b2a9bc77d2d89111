// The operating system's credential store, seen as entries named by (service, account) holding a secret text.
// Every call may block for as long as the store takes (an unlock prompt nobody answers), so callers that must
// not stall go through the deadlines of keychain.hpp.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/secret.hpp"

namespace sorvin {

// The application identifier: the credential service of a worker that talks to the hosted backend.
inline constexpr std::string_view kInstalledWorkerService = "app.sorvinlabs.worker";
// A worker built for a backend on this computer (the stand-in the run command starts) keeps its entries under
// the identifier followed by this, so a demo run can never read, replace or delete a real install's.
inline constexpr std::string_view kStandInServiceSuffix = ".stand-in";

// Whether a backend address names this computer: "http://" or "https://" followed by 127.x.y.z, localhost or
// [::1], then the end, a port or a path.
constexpr bool is_loopback_backend(std::string_view api_base) {
  for (std::string_view scheme : {std::string_view("http://"), std::string_view("https://")}) {
    if (!api_base.starts_with(scheme)) continue;
    std::string_view host = api_base.substr(scheme.size());
    host = host.substr(0, host.find('/'));
    if (host.starts_with("[::1]")) return host.size() == 5 || host[5] == ':';
    host = host.substr(0, host.find(':'));
    if (host == "localhost") return true;
    if (!host.starts_with("127.") || host.size() == 4) return false;
    for (char c : host) {
      if (c != '.' && (c < '0' || c > '9')) return false;
    }
    return true;
  }
  return false;
}

// The worker's own credential service in this build: the application identifier, or for a build whose
// default backend is on this computer, the identifier followed by ".stand-in". Two literals, so the name is a
// constant either way.
inline constexpr std::string_view kWorkerService = is_loopback_backend(SORVIN_DEFAULT_API_BASE)
                                                       ? std::string_view("app.sorvinlabs.worker.stand-in")
                                                       : kInstalledWorkerService;
// Job-site passwords live under the identifier followed by this.
inline constexpr std::string_view kPortalServiceSuffix = ".portal";

inline constexpr std::string_view kDeviceTokenAccount = "device-token";
inline constexpr std::string_view kUserSessionAccount = "user-session";
inline constexpr std::string_view kLockboxKeyAccount = "lockbox-key";

struct CredentialError {
  enum class Kind {
    Unavailable,  // the store could not be reached at all (no session bus, no keyring daemon)
    Failed,       // the store answered with an error for this entry
    Locked,       // the entry is in a keyring that is locked (an unlock prompt dismissed or not shown)
  };
  Kind kind = Kind::Failed;
  std::string message;  // the store's own description; never holds a stored value
};

// Told, on the writing thread, when a write starts waiting for the person at the store's own prompt (the
// password of a keyring that does not exist yet, or of a locked one) and when that prompt has closed.
using PromptWatch = std::function<void(bool open)>;

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;

  // The stored value, or nullopt when there is no such entry. An empty value is returned as it is.
  virtual std::expected<std::optional<SecretString>, CredentialError> read(std::string_view service,
                                                                           std::string_view account) = 0;
  // Creates or replaces the entry.
  virtual std::expected<void, CredentialError> write(std::string_view service, std::string_view account,
                                                     std::string_view value) = 0;
  // The same write, saying through `watch` while it waits on a prompt of the store's own. A store that never
  // asks the person writes as `write` does.
  virtual std::expected<void, CredentialError> write_watching_prompts(std::string_view service,
                                                                      std::string_view account,
                                                                      std::string_view value,
                                                                      const PromptWatch& watch) {
    (void)watch;
    return write(service, account, value);
  }
  // True when an entry was removed, false when there was none.
  virtual std::expected<bool, CredentialError> remove(std::string_view service, std::string_view account) = 0;
  // The accounts that have an entry under the service, in no particular order.
  virtual std::expected<std::vector<std::string>, CredentialError> list_accounts(
      std::string_view service) = 0;
};

}  // namespace sorvin
