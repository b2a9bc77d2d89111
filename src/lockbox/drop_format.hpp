// What a sealer and this computer must compute alike for a drop: the key digest and key id of a public key,
// and the additional data sealed with each drop. Depends on nothing but OpenSSL, so the stand-in backend's
// sealer uses the same code.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace sorvin {

// SHA-256 over the key-id label followed by the 32-byte public key.
std::array<std::uint8_t, 32> lockbox_key_digest(const std::array<std::uint8_t, 32>& public_key);
// The digest as 64 lower-case hexadecimal digits: the key id drops carry.
std::string lockbox_key_id(const std::array<std::uint8_t, 32>& public_key);

struct DropAddress {
  std::string_view account_id;
  std::string_view device_id;
  std::string_view key_id;
  std::string_view host;
  std::string_view box_id;
  std::int64_t iat = 0;
  std::int64_t exp = 0;
};
// Eight lines joined by "\n" (none at the end): the info label, then the members above in order, the two
// times in decimal.
std::string lockbox_drop_aad(const DropAddress& address);

}  // namespace sorvin
