// The pairing's credentials (the device token, the user session's refresh token) are stored with the address
// of the backend that issued them, so that a `config.json` naming another address never receives them: a
// credential goes only to the backend it came from, and another address means pairing again. The stored value
// is one compact JSON object, {"api_base":"<address>","token":"<secret>"}.
//
// A value stored before addresses were kept is the bare secret. The release that stored it sent it to the
// address `config.json` names, so it counts as issued there.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/secret.hpp"

namespace sorvin {

// The address a credential is bound to: the base URL with every trailing "/" removed (as the backend client
// uses it). Compared exactly: an address written another way is another backend.
std::string backend_address(std::string_view api_base);

struct IssuedCredential {
  std::string api_base;  // as `backend_address` gives it
  SecretString secret;
};

// The value to store for `secret` issued by the backend at `api_base`. Built without a copy of the secret
// left behind in freed memory.
SecretString issued_credential_value(std::string_view api_base, std::string_view secret);

// A stored value read back: a record of the form above, or a bare secret, which belongs to
// `settings_api_base` (the address `config.json` names). None for a record that is broken, lacks a member, or
// has an empty token: it is used nowhere.
std::optional<IssuedCredential> read_issued_credential(std::string_view stored,
                                                       std::string_view settings_api_base);

}  // namespace sorvin
