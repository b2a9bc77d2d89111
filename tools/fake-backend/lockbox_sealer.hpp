// Seals job-site passwords into lockbox drops as the phone and the account web site do: HPKE to the
// computer's uploaded public key, with the same key id, labels and additional data as the worker (the very
// same source files). Tests use it to make drops, good and bad; the stand-in backend uses it to deliver them.
#pragma once

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace sorvin::fake {

using Json = nlohmann::ordered_json;

struct DropSpec {
  std::string account_id;
  std::string device_id;
  std::string box_id;
  std::string host;
  std::int64_t iat = 0;
  std::int64_t exp = 0;
  std::optional<std::string> origin;
  std::string payload;                // the plaintext before padding, e.g. lockbox_payload_text("u", "p")
  std::size_t pad_to = 512;           // padded with spaces to this many bytes (never cut)
  std::optional<std::string> key_id;  // sealed under the key id of `public_key` unless given
  std::optional<std::vector<std::uint8_t>> ikm_e;  // random unless given
};

// {"u": username, "p": password} as compact JSON.
std::string lockbox_payload_text(const std::string& username, const std::string& password);

// The drop as the lockbox pull reply carries it (`enc` and `ct` in unpadded base64url); null when sealing
// failed (a public key the curve refuses).
Json seal_lockbox_drop(const std::array<std::uint8_t, 32>& public_key, const DropSpec& spec);

// The 32 bytes of an uploaded key text (unpadded base64url), or none.
std::optional<std::array<std::uint8_t, 32>> decode_public_key(const std::string& text);

}  // namespace sorvin::fake
