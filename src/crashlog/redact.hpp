// Masks the two bearer secrets that can turn up in free text: device tokens and JSON web tokens. Every log
// line and every text bound for a crash marker or crash report passes through here. Tokens are recognised by
// their shape only; nothing is looked up and nothing fails.
#pragma once

#include <string>
#include <string_view>

namespace sorvin {

// Every device token the backend issues starts with these four characters.
inline constexpr std::string_view kDeviceTokenPrefix = "sdt_";
inline constexpr std::string_view kRedactedMarker = "[redacted]";         // written after the prefix
inline constexpr std::string_view kRedactedJwtMarker = "[redacted-jwt]";  // written in place of a JWT

// The redacted copy of a whole text: words are separated by single spaces and keep their spacing; a text
// holding no token comes back byte for byte the same. Redacting twice gives the same text as once.
std::string redact_text(std::string_view text);

// The redacted copy of one word (a text with no space). Every device token in the word becomes the prefix
// followed by "[redacted]"; every JSON web token in it becomes "[redacted-jwt]".
std::string redact_secrets(std::string_view word);

}  // namespace sorvin
