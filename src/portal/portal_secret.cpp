#include "portal/portal_secret.hpp"

namespace sorvin {

void delete_portal_secret(const Keychain& keychain, std::string_view account) {
  keychain.delete_credential_timed(portal_service(), account);
}

}  // namespace sorvin
