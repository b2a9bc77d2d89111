// A reader for the small, flat JSON records that carry a secret (a stored password, a decrypted payload).
// The general reader copies every string through buffers it never wipes; this one decodes each string value
// straight into a SecretString sized once from the input, so no other copy of a secret is ever made. It is as
// strict as the general reader: one object with nothing but white space after it, well-formed UTF-8, no
// repeated member. Nested values are checked and skipped, never kept.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "common/secret.hpp"

namespace sorvin {

struct SecretJsonValue {
  enum class Kind {
    String,   // `text` holds the decoded string
    Integer,  // `integer` holds a number written without fraction or exponent that fits 64 bits
    Other,    // any other value (another number, true, false, null, an object, an array)
  };
  Kind kind = Kind::Other;
  SecretString text;
  std::int64_t integer = 0;
};

// Members in written order.
using SecretJsonObject = std::vector<std::pair<std::string, SecretJsonValue>>;

// The members of a JSON object; nothing when the text is not exactly one such object.
std::optional<SecretJsonObject> read_secret_json_object(std::string_view text);

// The items of a JSON array, read the same way; nothing when the text is not exactly one array.
std::optional<std::vector<SecretJsonValue>> read_secret_json_array(std::string_view text);

// A whole JSON document, every value kept, for messages that may carry a secret among other members (a
// command from the panel). Each string is decoded once, into a buffer of its final size, and the document's
// string is the only copy left: wiping the document's strings (`wipe_strings`) before it goes leaves nothing
// of them in freed memory. As strict as the general reader (one document, well-formed UTF-8, no repeated
// member, at most 128 levels); numbers keep the general reader's kinds. Nothing when the text is not such a
// document.
std::optional<Json> read_secret_json_document(std::string_view text);

// Writes `value` at `dest` as a JSON string (quotes included), escaped as the general writer escapes, and
// returns the end of what it wrote: at most 2 + 6 * value.size() bytes. The general writer replaces
// ill-formed UTF-8, this one copies it: `ascii` tells whether every byte was below 0x80, so a caller that
// must match the general writer knows which texts still need checking.
char* write_json_string(char* dest, std::string_view value, bool& ascii);
char* write_json_string(char* dest, std::string_view value);

// Appends `value` to `out` the same way. The caller reserves room first (2 + 6 * value.size() bytes beyond
// the current size) so the secret never moves.
void append_json_string(std::string& out, std::string_view value);

}  // namespace sorvin
