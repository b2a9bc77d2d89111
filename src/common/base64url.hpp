// Unpadded base64url (RFC 4648 section 5: A-Z a-z 0-9 - _, no "=").
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace sorvin {

std::string base64url_encode(std::span<const std::uint8_t> bytes);

}  // namespace sorvin
