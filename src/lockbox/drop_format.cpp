/*
 * Turns a public key into its digest and hex id, and a drop's address into the text authenticated
 * with its ciphertext. Sealer and opener must get identical bytes, so a changed label, field order
 * or separator makes existing drops unopenable.
 */
#include "lockbox/drop_format.hpp"

#include <openssl/evp.h>

#include "lockbox/labels.hpp"

namespace sorvin {

std::array<std::uint8_t, 32> lockbox_key_digest(const std::array<std::uint8_t, 32>& public_key) {
  std::array<std::uint8_t, 32> digest{};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned int length = 0;
  const bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1 &&
                  EVP_DigestUpdate(ctx, kLockboxKeyIdLabel.data(), kLockboxKeyIdLabel.size()) == 1 &&
                  EVP_DigestUpdate(ctx, public_key.data(), public_key.size()) == 1 &&
                  EVP_DigestFinal_ex(ctx, digest.data(), &length) == 1;
  // Freeing a null context does nothing, so this one call covers every point at which the chain
  // above can stop.
  EVP_MD_CTX_free(ctx);
  // Hashing 53 bytes fails only when the library cannot allocate; a zero digest then matches no drop.
  if (!ok) digest.fill(0);
  return digest;
}

std::string lockbox_key_id(const std::array<std::uint8_t, 32>& public_key) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto digest = lockbox_key_digest(public_key);
  std::string out;
  out.reserve(64);
  // High half first, keeping leading zeros: 0x0a gives "0a", so 32 bytes fill the 64 characters
  // exactly.
  for (const std::uint8_t byte : digest) {
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 0x0f]);
  }
  return out;
}

std::string lockbox_drop_aad(const DropAddress& a) {
  std::string out(kLockboxInfoLabel);
  for (const std::string_view line : {a.account_id, a.device_id, a.key_id, a.host, a.box_id}) {
    out.push_back('\n');
    out.append(line);
  }
  out.append("\n" + std::to_string(a.iat) + "\n" + std::to_string(a.exp));
  return out;
}

}  // namespace sorvin
