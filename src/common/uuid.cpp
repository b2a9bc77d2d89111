#include "common/uuid.hpp"

#include <openssl/evp.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace sorvin {
namespace {

// Without a working random source we stop rather than hand out guessable identifiers.
[[noreturn]] void fatal(const char* what) {
  std::fputs(what, stderr);
  std::fputc('\n', stderr);
  std::abort();
}

// Straight from the kernel's generator: the first identifier of a run (the engine's start-up command, an
// activity row) would otherwise start the crypto library's own generator and its providers, megabytes of
// library pages an idle worker that never pairs has no other use for.
void random_bytes(UuidBytes& bytes) {
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t got = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      fatal("uuid: no random source available");
    }
    filled += static_cast<std::size_t>(got);
  }
}

void set_version(UuidBytes& bytes, std::uint8_t version) {
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | (version << 4));
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
}

}  // namespace

std::string uuid_to_string(const UuidBytes& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0x0F];
  }
  return out;
}

std::string uuid_v4() {
  UuidBytes bytes{};
  random_bytes(bytes);
  set_version(bytes, 4);
  return uuid_to_string(bytes);
}

std::string uuid_v5(const UuidBytes& namespace_id, std::string_view name) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), namespace_id.data(), namespace_id.size()) != 1 ||
      EVP_DigestUpdate(ctx.get(), name.data(), name.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1 || length < 16) {
    fatal("uuid: SHA-1 unavailable");
  }
  UuidBytes bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = digest[i];
  set_version(bytes, 5);
  return uuid_to_string(bytes);
}

}  // namespace sorvin
