// Unpadded base64url (RFC 4648 section 5: A-Z a-z 0-9 - _, no "=").
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sorvin {

std::string base64url_encode(std::span<const std::uint8_t> bytes);

// Strict unpadded decoding: only the 64 characters of the alphabet ("=", "+", "/" and white space are
// refused), a length of 4n+1 is refused, and the unused bits of a final group are ignored.
std::optional<std::vector<std::uint8_t>> base64url_decode(std::string_view text);

}  // namespace sorvin
