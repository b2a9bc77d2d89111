// The plaintext inside a lockbox drop: {"u": user name, "p": password} (or ["u", "p"]) padded with spaces.
// Read with the secret-record reader, so the two texts are only ever copied into wiping buffers; nothing of
// the plaintext is logged.
#pragma once

#include <optional>
#include <string_view>

#include "common/secret.hpp"

namespace sorvin {

struct LockboxPayload {
  SecretString username;
  SecretString password;
};

// Valid UTF-8; trailing U+0020 removed; then one JSON object with string members "u" and "p" (others
// skipped, any member given twice refused) or an array of exactly two strings, with only JSON white space
// around it. Lengths are not checked here.
std::optional<LockboxPayload> read_lockbox_payload(std::string_view plaintext);

}  // namespace sorvin
