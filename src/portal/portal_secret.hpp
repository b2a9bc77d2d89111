// Job-site passwords in the credential store.
#pragma once

#include <string_view>

#include "keychain/keychain.hpp"

namespace sorvin {

// Deletes the job-site entry `account` (a host, or a host followed by "#prev") with the delete deadline.
// Failures are logged by the credential store's wrapper, not reported.
void delete_portal_secret(const Keychain& keychain, std::string_view account);

}  // namespace sorvin
