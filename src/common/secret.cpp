#include "common/secret.hpp"

#include <openssl/crypto.h>

#include <utility>

namespace sorvin {

// Cleanses the whole buffer the string owns, not only its current length: earlier, longer contents and bytes
// a small-string move copied out may still sit past size().
void wipe(std::string& text) {
  if (text.capacity() > 0) OPENSSL_cleanse(text.data(), text.capacity());
  text.clear();
}

SecretString::SecretString(std::string_view text) : value_(text) {}

SecretString::SecretString(std::string&& text) : value_(std::move(text)) {
  wipe(text);
}

SecretString::SecretString(SecretString&& other) noexcept : value_(std::move(other.value_)) {
  wipe(other.value_);
}

SecretString& SecretString::operator=(SecretString&& other) noexcept {
  if (this != &other) {
    // Our old buffer may be handed to `other` by the move, so it is wiped first.
    wipe(value_);
    value_ = std::move(other.value_);
    wipe(other.value_);
  }
  return *this;
}

SecretString::~SecretString() {
  wipe(value_);
}

void SecretString::clear() {
  wipe(value_);
}

bool operator==(const SecretString& a, const SecretString& b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace sorvin
