// Masks the two bearer secrets that can turn up in free text, device tokens and JSON web tokens, by their
// shape, and every secret of no known shape (opaque refresh tokens, job-site passwords) while it is
// registered. Every log line and every text bound for a crash marker or crash report passes through here.
// Nothing fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace sorvin {

// Every device token the backend issues starts with these four characters.
inline constexpr std::string_view kDeviceTokenPrefix = "sdt_";
inline constexpr std::string_view kRedactedMarker = "[redacted]";         // written after the prefix
inline constexpr std::string_view kRedactedJwtMarker = "[redacted-jwt]";  // written in place of a JWT

// Registered secrets shorter than this are not masked: a two-letter password would mask every word it is in.
inline constexpr std::size_t kMinRegisteredSecretBytes = 4;

// A secret whose shape the redactor cannot know, masked as "[redacted]" wherever it appears in a redacted
// text for as long as this object lives. Hold one beside the secret.
class RedactedSecret {
 public:
  RedactedSecret() = default;
  explicit RedactedSecret(std::string_view secret);
  RedactedSecret(RedactedSecret&& other) noexcept : id_(other.id_) { other.id_ = 0; }
  RedactedSecret& operator=(RedactedSecret&& other) noexcept;
  RedactedSecret(const RedactedSecret&) = delete;
  RedactedSecret& operator=(const RedactedSecret&) = delete;
  ~RedactedSecret();

 private:
  std::uint64_t id_ = 0;  // 0: nothing registered
};

// The redacted copy of a whole text: words are separated by single spaces and keep their spacing; a text
// holding no token comes back byte for byte the same. Redacting twice gives the same text as once.
std::string redact_text(std::string_view text);
// redact_text on a text the caller owns: a text holding no secret is not copied.
void redact_in_place(std::string& text);

// The redacted copy of one word (a text with no space). Every device token in the word becomes the prefix
// followed by "[redacted]"; every JSON web token in it becomes "[redacted-jwt]".
std::string redact_secrets(std::string_view word);

}  // namespace sorvin
