/*
 * Encrypts one message to an X25519 public key and decrypts it again, following HPKE's base mode
 * with OpenSSL's primitives. `seal` and `open` walk the same path from opposite ends: an X25519
 * result and both public keys give a shared secret, `key_schedule` turns that and `info` into a
 * key and nonce, and ChaCha20-Poly1305 handles the message. Both sides must therefore agree on
 * `info` and `aad` byte for byte. Intermediate secrets sit in buffers that wipe themselves, and
 * the first failing step ends the call with its error. Nothing is kept between calls.
 */
#include "lockbox/hpke.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <memory>
#include <string_view>

namespace sorvin::hpke {
namespace {

// Prefixed with the suite bytes to every labeled hash input, so changing it changes every derived
// key.
constexpr std::string_view kVersionLabel = "HPKE-v1";
// "KEM" || I2OSP(0x0020, 2): DHKEM(X25519, HKDF-SHA256).
constexpr std::array<std::uint8_t, 5> kSuiteKem = {'K', 'E', 'M', 0x00, 0x20};
// "HPKE" || kem 0x0020 || kdf 0x0001 (HKDF-SHA256) || aead 0x0003 (ChaCha20-Poly1305).
constexpr std::array<std::uint8_t, 10> kSuiteHpke = {'H', 'P', 'K', 'E', 0x00, 0x20, 0x00, 0x01, 0x00, 0x03};
// The size of one SHA-256 output, which is also the block size of `hkdf_expand` and the length of
// the shared secret.
constexpr std::size_t kHashBytes = 32;
constexpr std::uint8_t kModeBase = 0x00;

// Borrows the text without its terminator: "sk" becomes two bytes.
ByteView bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Concatenates its parts into one wiped buffer.
SecretBytes concat(std::initializer_list<ByteView> parts) {
  // The size is summed first so the buffer is allocated once; growing it while copying could leave
  // pieces of a secret behind in freed memory.
  std::size_t total = 0;
  for (const ByteView part : parts) total += part.size();
  SecretBytes out(total);
  std::size_t at = 0;
  for (const ByteView part : parts) {
    std::copy(part.begin(), part.end(), out.data() + at);
    at += part.size();
  }
  return out;
}

std::expected<SecretBytes, Error> hmac_sha256(ByteView key, ByteView data) {
  SecretBytes out(kHashBytes);
  unsigned int length = 0;
  // An empty key is the zero-length HMAC key, which HMAC pads to the same block as 32 zero bytes.
  static constexpr std::uint8_t kNoKey = 0;
  // An empty view may hold a null pointer. The address of `kNoKey` keeps the argument non-null,
  // and with a length of 0 its byte is not used.
  const void* key_data = key.empty() ? &kNoKey : key.data();
  if (HMAC(EVP_sha256(), key_data, static_cast<int>(key.size()), data.data(), data.size(), out.data(),
           &length) == nullptr ||
      length != kHashBytes) {
    return std::unexpected(Error::Crypto);
  }
  return out;
}

// HKDF-Expand (RFC 5869) for up to 255 blocks.
std::expected<SecretBytes, Error> hkdf_expand(ByteView prk, ByteView info, std::size_t length) {
  // The block counter is a single byte starting at 1, so 255 blocks (8160 bytes) is the most it
  // can number without repeating.
  if (length > 255 * kHashBytes) return std::unexpected(Error::Crypto);
  SecretBytes out(length);
  SecretBytes previous;
  std::size_t done = 0;
  // Each block is the HMAC of the previous block, `info` and the counter; the first has no
  // previous block. For 44 bytes, block 1 gives 32 and block 2 gives its first 12. A length of 0
  // skips the loop and returns an empty buffer.
  for (std::uint8_t counter = 1; done < length; ++counter) {
    const std::uint8_t count[1] = {counter};
    SecretBytes input = concat({previous.view(), info, count});
    auto block = hmac_sha256(prk, input.view());
    if (!block) return std::unexpected(block.error());
    const std::size_t take = std::min(kHashBytes, length - done);
    std::copy_n(block->data(), take, out.data() + done);
    done += take;
    // Move assignment wipes the older block before taking over the new one.
    previous = std::move(*block);
  }
  return out;
}

// The salt is the HMAC key and `ikm` the end of the message, so swapping the two gives a different
// result. The salt is empty except in `key_schedule`, which passes the shared secret there.
std::expected<SecretBytes, Error> labeled_extract(ByteView suite, ByteView salt, std::string_view label,
                                                  ByteView ikm) {
  SecretBytes labeled = concat({bytes_of(kVersionLabel), suite, bytes_of(label), ikm});
  return hmac_sha256(salt, labeled.view());
}

std::expected<SecretBytes, Error> labeled_expand(ByteView suite, ByteView prk, std::string_view label,
                                                 ByteView info, std::size_t length) {
  // The length is hashed too, high byte first (32 becomes 00 20), so a shorter request is not a
  // prefix of a longer one. Lengths too big for two bytes are refused by `hkdf_expand`.
  const std::uint8_t size[2] = {static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
  SecretBytes labeled = concat({size, bytes_of(kVersionLabel), suite, bytes_of(label), info});
  return hkdf_expand(prk, labeled.view(), length);
}

// These deleters let `unique_ptr` release the OpenSSL objects on every early return.
struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

// X25519(secret_key, public_key); an all-zero result (a low-order public key) is refused.
std::expected<SecretBytes, Error> x25519(const Bytes32& secret_key, ByteView public_key) {
  // The secret key's size is fixed by its type, but the public key is a view of any length, so it
  // is checked here.
  if (public_key.size() != kKeyBytes) return std::unexpected(Error::BadKey);
  std::unique_ptr<EVP_PKEY, PkeyFree> own(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret_key.data(), secret_key.size()));
  std::unique_ptr<EVP_PKEY, PkeyFree> peer(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, public_key.data(), public_key.size()));
  if (!own || !peer) return std::unexpected(Error::BadKey);
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(own.get(), nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1) return std::unexpected(Error::Crypto);
  if (EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1) return std::unexpected(Error::BadKey);
  SecretBytes out(kKeyBytes);
  // Goes in as the room available and comes back as the number of bytes written.
  std::size_t length = out.size();
  if (EVP_PKEY_derive(ctx.get(), out.data(), &length) != 1 || length != kKeyBytes) {
    return std::unexpected(Error::BadKey);
  }
  // The library refuses an all-zero secret already; checked here as well so no build depends on it.
  std::uint8_t any = 0;
  // Runs over all bytes without stopping at the first non-zero one, so its duration does not
  // depend on the secret.
  for (std::size_t i = 0; i < out.size(); ++i) any |= out.data()[i];
  if (any == 0) return std::unexpected(Error::BadKey);
  return out;
}

// The raw X25519 result is never used as a key itself. `kem_context` ties the shared secret to
// both public keys, and both sides must build it in the same order.
std::expected<SecretBytes, Error> extract_and_expand(ByteView dh, ByteView kem_context) {
  auto eae_prk = labeled_extract(kSuiteKem, {}, "eae_prk", dh);
  if (!eae_prk) return std::unexpected(eae_prk.error());
  return labeled_expand(kSuiteKem, eae_prk->view(), "shared_secret", kem_context, kHashBytes);
}

// `output` needs room for `input.size()` bytes. `tag` is read when decrypting and written when
// encrypting.
std::expected<void, Error> chacha20_poly1305(bool encrypt, ByteView key, ByteView nonce, ByteView aad,
                                             ByteView input, std::uint8_t* output, std::uint8_t* tag) {
  // The order of setup matters: the cipher is chosen first, then the nonce length, and only then
  // are key and nonce given.
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx ||
      EVP_CipherInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, nullptr, nullptr, encrypt) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
      EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data(), encrypt) != 1) {
    return std::unexpected(Error::Crypto);
  }
  int length = 0;
  // A null output marks these bytes as additional data: authenticated, not encrypted, and required
  // before the message.
  if (!aad.empty() &&
      EVP_CipherUpdate(ctx.get(), nullptr, &length, aad.data(), static_cast<int>(aad.size())) != 1) {
    return std::unexpected(Error::Crypto);
  }
  if (!input.empty() &&
      EVP_CipherUpdate(ctx.get(), output, &length, input.data(), static_cast<int>(input.size())) != 1) {
    return std::unexpected(Error::Crypto);
  }
  // The expected tag must be in place before the final call, which does the comparison.
  if (!encrypt && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, kTagBytes, tag) != 1) {
    return std::unexpected(Error::Crypto);
  }
  int final_length = 0;
  // When decrypting, failure here means that the tag does not match. The plaintext has already
  // been written to `output` by then, so the caller must discard it.
  if (EVP_CipherFinal_ex(ctx.get(), output + input.size(), &final_length) != 1) {
    return std::unexpected(encrypt ? Error::Crypto : Error::Forged);
  }
  // The tag exists only once the final call has run.
  if (encrypt && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, kTagBytes, tag) != 1) {
    return std::unexpected(Error::Crypto);
  }
  return {};
}

}  // namespace

// Clearing makes the moved-from object empty whatever the move left in it.
SecretBytes::SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) {
  other.bytes_.clear();
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  // Without this check, a self-assignment would wipe the very secret it should keep. The old
  // content is wiped first because replacing the buffer would not erase it.
  if (this != &other) {
    wipe();
    bytes_ = std::move(other.bytes_);
    other.bytes_.clear();
  }
  return *this;
}

SecretBytes::~SecretBytes() {
  wipe();
}

void SecretBytes::shrink(std::size_t size) {
  // Only ever shortens; an equal or larger size changes nothing.
  if (size >= bytes_.size()) return;
  // The tail is erased first, since `resize` merely lowers the size and leaves the bytes in
  // memory.
  OPENSSL_cleanse(bytes_.data() + size, bytes_.size() - size);
  bytes_.resize(size);  // never reallocates when shrinking
}

void SecretBytes::wipe() {
  // Covers the capacity, not just the size, so spare bytes past the end go too. `OPENSSL_cleanse`
  // is used because a plain memset just before release may be optimized away.
  if (bytes_.capacity() > 0) OPENSSL_cleanse(bytes_.data(), bytes_.capacity());
  bytes_.clear();
}

// Arrays have no buffer to hand over, so the move copies the secret and then erases the source's
// copy. The source keeps its public key.
KeyPair::KeyPair(KeyPair&& other) noexcept : secret_key(other.secret_key), public_key(other.public_key) {
  OPENSSL_cleanse(other.secret_key.data(), other.secret_key.size());
}

KeyPair& KeyPair::operator=(KeyPair&& other) noexcept {
  // A self-assignment would otherwise end with the key pair's own secret zeroed.
  if (this != &other) {
    secret_key = other.secret_key;
    public_key = other.public_key;
    OPENSSL_cleanse(other.secret_key.data(), other.secret_key.size());
  }
  return *this;
}

KeyPair::~KeyPair() {
  OPENSSL_cleanse(secret_key.data(), secret_key.size());
}

// Recomputes the public half, so callers need to keep only the secret one. Every failure is
// reported as BadKey.
std::expected<Bytes32, Error> public_key_of(const Bytes32& secret_key) {
  std::unique_ptr<EVP_PKEY, PkeyFree> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret_key.data(), secret_key.size()));
  Bytes32 out{};
  std::size_t length = out.size();
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), out.data(), &length) != 1 || length != out.size()) {
    return std::unexpected(Error::BadKey);
  }
  return out;
}

// Deterministic: the same `ikm` gives the same pair, so a pair can be rebuilt from its input.
std::expected<KeyPair, Error> derive_key_pair(ByteView ikm) {
  auto dkp_prk = labeled_extract(kSuiteKem, {}, "dkp_prk", ikm);
  if (!dkp_prk) return std::unexpected(dkp_prk.error());
  auto sk = labeled_expand(kSuiteKem, dkp_prk->view(), "sk", {}, kKeyBytes);
  if (!sk) return std::unexpected(sk.error());
  KeyPair pair;
  std::copy_n(sk->data(), kKeyBytes, pair.secret_key.begin());
  auto pk = public_key_of(pair.secret_key);
  if (!pk) return std::unexpected(pk.error());
  pair.public_key = *pk;
  return pair;
}

// Reaches the secret `seal` computed, because X25519 of the recipient's secret key and `enc`
// equals that of the ephemeral secret key and the recipient's public key.
std::expected<SecretBytes, Error> decap(const Bytes32& secret_key, ByteView enc) {
  auto dh = x25519(secret_key, enc);
  if (!dh) return std::unexpected(dh.error());
  auto own_public = public_key_of(secret_key);
  if (!own_public) return std::unexpected(own_public.error());
  // `enc` first, then the recipient's key, as in `seal`; the other order would give another
  // secret.
  SecretBytes kem_context = concat({enc, *own_public});
  return extract_and_expand(dh->view(), kem_context.view());
}

std::expected<KeySchedule, Error> key_schedule(ByteView shared_secret, ByteView info) {
  // Base mode has no pre-shared key, but the hash of its empty id still takes its place in the
  // context.
  auto psk_id_hash = labeled_extract(kSuiteHpke, {}, "psk_id_hash", {});
  auto info_hash = labeled_extract(kSuiteHpke, {}, "info_hash", info);
  if (!psk_id_hash || !info_hash) return std::unexpected(Error::Crypto);
  const std::uint8_t mode[1] = {kModeBase};
  // One mode byte and two 32-byte hashes, 65 bytes in all. This is how `info` reaches both the key
  // and the nonce.
  SecretBytes context = concat({mode, psk_id_hash->view(), info_hash->view()});
  // The shared secret goes in as the salt; the input that would hold a pre-shared key is empty.
  auto secret = labeled_extract(kSuiteHpke, shared_secret, "secret", {});
  if (!secret) return std::unexpected(secret.error());
  // Key and nonce come from the same secret and context, and their labels and lengths keep them
  // apart.
  auto key = labeled_expand(kSuiteHpke, secret->view(), "key", context.view(), kKeyBytes);
  auto nonce = labeled_expand(kSuiteHpke, secret->view(), "base_nonce", context.view(), kNonceBytes);
  if (!key || !nonce) return std::unexpected(Error::Crypto);
  return KeySchedule{std::move(*key), std::move(*nonce)};
}

std::expected<SecretBytes, Error> open(const Bytes32& secret_key, ByteView enc, ByteView info, ByteView aad,
                                       ByteView ct) {
  // The ciphertext ends with the tag, so anything shorter cannot be split. Exactly one tag is
  // valid and stands for an empty message.
  if (ct.size() < kTagBytes) return std::unexpected(Error::Malformed);
  auto shared_secret = decap(secret_key, enc);
  if (!shared_secret) return std::unexpected(shared_secret.error());
  auto schedule = key_schedule(shared_secret->view(), info);
  if (!schedule) return std::unexpected(schedule.error());
  const std::size_t body = ct.size() - kTagBytes;
  // One spare byte so the buffer is never empty (the cipher writes its final block at the end).
  SecretBytes pt(body + 1);
  std::array<std::uint8_t, kTagBytes> tag{};
  // Copied out because the cipher helper takes a writable tag pointer and `ct` is read-only.
  std::copy(ct.end() - kTagBytes, ct.end(), tag.begin());
  // Sequence 0: the nonce is the base nonce itself.
  auto done = chacha20_poly1305(false, schedule->key.view(), schedule->base_nonce.view(), aad, ct.first(body),
                                pt.data(), tag.data());
  // On this return `pt` is destroyed and wiped, so unauthenticated plaintext never reaches the
  // caller.
  if (!done) return std::unexpected(done.error());
  // Drops the spare byte: a 100-byte body was decrypted into 101 bytes and comes back as 100.
  pt.shrink(body);
  return pt;
}

// `ikm_e` alone decides the ephemeral key pair, so it must be fresh and secret for each message.
// Repeating it for the same recipient and `info` would repeat both the key and the nonce.
std::expected<Sealed, Error> seal(const Bytes32& recipient_public_key, ByteView ikm_e, ByteView info,
                                  ByteView aad, ByteView pt) {
  auto ephemeral = derive_key_pair(ikm_e);
  if (!ephemeral) return std::unexpected(ephemeral.error());
  auto dh = x25519(ephemeral->secret_key, recipient_public_key);
  if (!dh) return std::unexpected(dh.error());
  SecretBytes kem_context = concat({ephemeral->public_key, recipient_public_key});
  auto shared_secret = extract_and_expand(dh->view(), kem_context.view());
  if (!shared_secret) return std::unexpected(shared_secret.error());
  auto schedule = key_schedule(shared_secret->view(), info);
  if (!schedule) return std::unexpected(schedule.error());
  Sealed out;
  // The recipient needs the ephemeral public key to redo the exchange; the ephemeral secret key is
  // wiped on return.
  out.enc = ephemeral->public_key;
  // Sized up front for the body followed by its tag, the layout `open` splits, so an empty message
  // still yields a tag.
  out.ct.resize(pt.size() + kTagBytes);
  auto done = chacha20_poly1305(true, schedule->key.view(), schedule->base_nonce.view(), aad, pt,
                                out.ct.data(), out.ct.data() + pt.size());
  if (!done) return std::unexpected(done.error());
  return out;
}

}  // namespace sorvin::hpke
