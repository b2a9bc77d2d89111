// Single-shot HPKE in base mode for the one suite the lockbox speaks: DHKEM(X25519, HKDF-SHA256), HKDF-SHA256
// and ChaCha20-Poly1305, sequence number 0. OpenSSL 3.0 has no HPKE of its own, so it is composed here from
// its primitives; nothing else lives in this file, and it depends on nothing but OpenSSL, so the stand-in
// backend seals with the very same code. Every intermediate secret is wiped before a function returns.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

namespace sorvin::hpke {

inline constexpr std::size_t kKeyBytes = 32;  // X25519 keys, the encapsulated key, the AEAD key
inline constexpr std::size_t kNonceBytes = 12;
inline constexpr std::size_t kTagBytes = 16;

using Bytes32 = std::array<std::uint8_t, kKeyBytes>;
using ByteView = std::span<const std::uint8_t>;

// Bytes that are wiped when destroyed or replaced; never copied implicitly.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t size) : bytes_(size) {}
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  ~SecretBytes();

  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }
  ByteView view() const { return bytes_; }
  // Shortens without reallocating, so the cut-off bytes stay inside the buffer that is wiped.
  void shrink(std::size_t size);

 private:
  void wipe();
  std::vector<std::uint8_t> bytes_;
};

// An X25519 key pair; the secret half is wiped when the pair is destroyed.
struct KeyPair {
  Bytes32 secret_key{};
  Bytes32 public_key{};

  KeyPair() = default;
  KeyPair(const KeyPair&) = delete;
  KeyPair& operator=(const KeyPair&) = delete;
  KeyPair(KeyPair&& other) noexcept;
  KeyPair& operator=(KeyPair&& other) noexcept;
  ~KeyPair();
};

enum class Error {
  BadKey,     // a key the curve refuses, or a shared secret of all zeros (a low-order point)
  Malformed,  // a ciphertext shorter than its tag
  Forged,     // the tag does not match: wrong key, ciphertext, additional data or info
  Crypto,     // the crypto library failed for another reason
};

// DeriveKeyPair: the key pair grown from input keying material. The secret half is not clamped (the curve
// clamps when it is used), as the key-derivation rule asks.
std::expected<KeyPair, Error> derive_key_pair(ByteView ikm);

// X25519 of the secret key with the base point; none when the curve refuses the key.
std::expected<Bytes32, Error> public_key_of(const Bytes32& secret_key);

// Opens `ct` (ciphertext followed by its tag) sealed to the key pair whose secret half is `secret_key`.
std::expected<SecretBytes, Error> open(const Bytes32& secret_key, ByteView enc, ByteView info, ByteView aad,
                                       ByteView ct);

struct Sealed {
  Bytes32 enc{};                 // the ephemeral public key
  std::vector<std::uint8_t> ct;  // ciphertext followed by the 16-byte tag
};

// Seals `pt` to `recipient_public_key` with the ephemeral key pair grown from `ikm_e` (random bytes in use;
// fixed ones reproduce published vectors).
std::expected<Sealed, Error> seal(const Bytes32& recipient_public_key, ByteView ikm_e, ByteView info,
                                  ByteView aad, ByteView pt);

// The steps above, exposed so they can be checked one by one against published vectors.
struct KeySchedule {
  SecretBytes key;         // 32 bytes
  SecretBytes base_nonce;  // 12 bytes
};
std::expected<SecretBytes, Error> decap(const Bytes32& secret_key, ByteView enc);
std::expected<KeySchedule, Error> key_schedule(ByteView shared_secret, ByteView info);

}  // namespace sorvin::hpke
