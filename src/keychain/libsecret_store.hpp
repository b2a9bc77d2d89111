// The credential store on Linux: the desktop's Secret Service (gnome-keyring, KWallet, ...) through
// libsecret. Each entry is an item of the default collection with the attributes "service" and "account" and
// the label
// "<account>.<service>". Safe to call from several threads at once.
//
// A read of an item in a locked keyring asks the desktop to unlock it (its prompt) once; when the person
// declines, the read fails as Locked, and later reads report Locked without prompting again until the keyring
// is found unlocked (the person unlocks it themselves).
#pragma once

#include <atomic>

#include "keychain/credential_store.hpp"

namespace sorvin {

class LibsecretStore final : public CredentialStore {
 public:
  std::expected<std::optional<SecretString>, CredentialError> read(std::string_view service,
                                                                   std::string_view account) override;
  std::expected<void, CredentialError> write(std::string_view service, std::string_view account,
                                             std::string_view value) override;
  // Opens a connection of its own, whose prompts (a new keyring's password, an unlock) `watch` is told of.
  std::expected<void, CredentialError> write_watching_prompts(std::string_view service,
                                                              std::string_view account,
                                                              std::string_view value,
                                                              const PromptWatch& watch) override;
  std::expected<bool, CredentialError> remove(std::string_view service, std::string_view account) override;
  std::expected<std::vector<std::string>, CredentialError> list_accounts(std::string_view service) override;

 private:
  std::atomic<bool> unlock_declined_{false};
};

}  // namespace sorvin
