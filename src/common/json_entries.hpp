// Splitting a stored JSON list into its entries by the bytes alone, so each entry can be read on its own.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorvin {

// One entry of a top-level array or object as it sits in a file's bytes.
struct JsonEntryBytes {
  std::string_view bytes;  // an array element, or an object member with its name ("name":value); trimmed
  bool cut_short = false;  // the text ended inside it
};

struct JsonEntrySplit {
  std::vector<JsonEntryBytes> entries;
  // Bytes after the closing bracket other than white space (kept so they can be set aside); empty when none.
  std::string_view trailing;
  bool closed = false;  // the closing bracket was found
};

// Splits the text of a top-level array (`open` '[') or object ('{') into its entries by brackets and strings
// alone, without reading them, so that an entry with a byte that is not UTF-8, nesting past any limit or a
// cut can be told from the entries around it and each read on its own. Empty entries (",,") are passed over.
// None when the text does not open with `open`.
std::optional<JsonEntrySplit> split_json_entries(std::string_view text, char open);

// The text of the first string member `name` in possibly damaged JSON bytes (a plain scan, no parse), when it
// holds only printable UTF-8 without escapes; for naming a damaged entry in a log line.
std::optional<std::string> find_string_member(std::string_view bytes, std::string_view name);

}  // namespace sorvin
