// UUIDs in their lower-case 8-4-4-4-12 text form.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace sorvin {

using UuidBytes = std::array<std::uint8_t, 16>;

std::string uuid_v4();
// Name-based (SHA-1) UUID of `name` in `namespace_id`.
std::string uuid_v5(const UuidBytes& namespace_id, std::string_view name);
std::string uuid_to_string(const UuidBytes& bytes);

// The RFC 4122 URL namespace.
inline constexpr UuidBytes kUuidNamespaceUrl = {0x6b, 0xa7, 0xb8, 0x11, 0x9d, 0xad, 0x11, 0xd1,
                                                0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};

}  // namespace sorvin
