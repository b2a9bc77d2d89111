// Release signatures in the minisign format, verified with Ed25519 (OpenSSL):
//
//   public key:  "untrusted comment: ..." line, then base64 of "Ed" | key id (8) | Ed25519 key (32)
//   signature:   "untrusted comment: ..." line,
//                base64 of "Ed" (signs the file) or "ED" (signs its BLAKE2b-512) | key id (8) | signature
//                (64), "trusted comment: <text>" line, base64 of the global signature: Ed25519 over
//                (signature (64) | <text>)
//
// Every part is checked: exact prefixes, strict base64 with exact lengths, matching key ids, the file's and
// the trusted comment's signatures. Anything else is refused; there is no fallback.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorvin {

struct MinisignKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> public_key{};
};

// Strict standard base64 (RFC 4648 section 4, "=" padding required, no white space).
std::optional<std::vector<std::uint8_t>> base64_decode_strict(std::string_view text);

// The key from the text of a public-key file (both lines) or its key line alone.
std::expected<MinisignKey, std::string> parse_minisign_key(std::string_view text);
// The same from the base64 of that text (how the build setting carries it).
std::expected<MinisignKey, std::string> parse_minisign_key_base64(std::string_view base64_text);

// Checks `signature_text` (a whole .minisig file) over `file` with `key`; the verified trusted comment (the
// text after "trusted comment: "), or what failed.
std::expected<std::string, std::string> verify_minisign(const MinisignKey& key,
                                                        std::string_view signature_text,
                                                        std::string_view file);

}  // namespace sorvin
