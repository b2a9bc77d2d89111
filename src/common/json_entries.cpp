/*
 * Cuts the raw text of a JSON list into its entries in one scan that tracks only strings and
 * bracket depth, and can pull a single string member out of bytes that may not parse. The split
 * copies nothing: its entries and trailing text are views, valid only while the caller's buffer
 * lives.
 */
#include "common/json_entries.hpp"

#include <algorithm>

#include "common/utf8.hpp"

namespace sorvin {
namespace {

bool json_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

std::string_view trim_json_space(std::string_view s) {
  while (!s.empty() && json_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && json_space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<JsonEntrySplit> split_json_entries(std::string_view text, char open) {
  const char close = open == '[' ? ']' : '}';
  std::size_t pos = 0;
  while (pos < text.size() && json_space(text[pos])) ++pos;
  if (pos == text.size() || text[pos] != open) return std::nullopt;
  ++pos;
  JsonEntrySplit out;
  std::size_t start = pos;
  // Both bracket kinds share this count and are not matched against each other. In [{"a":[1,2]},3]
  // the comma after 1 is met at depth 2 and passed over, while the one before 3 is met at depth 0
  // and ends the entry.
  std::size_t depth = 0;  // brackets open inside the current entry
  bool in_string = false;
  auto end_entry = [&](std::size_t end, bool cut) {
    const std::string_view entry = trim_json_space(text.substr(start, end - start));
    if (!entry.empty()) out.entries.push_back(JsonEntryBytes{entry, cut});
  };
  for (; pos < text.size(); ++pos) {
    const char c = text[pos];
    if (in_string) {
      if (c == '\\') {
        // Without this skip an escaped quote would end the string early. A backslash as the last
        // byte moves pos past the end, which stops the loop.
        ++pos;  // the escaped byte, whatever it is
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    } else if (depth == 0 && c == ',') {
      end_entry(pos, false);
      start = pos + 1;
    } else if (depth == 0 && c == close) {
      end_entry(pos, false);
      out.closed = true;
      out.trailing = trim_json_space(text.substr(pos + 1));
      return out;
    }
  }
  // What remains counts as cut even if it looks complete: in "[1,2" the 2 may have begun a longer
  // number. After a final comma nothing remains, so no entry is added and only closed, still
  // false, shows the cut.
  end_entry(text.size(), true);
  return out;
}

std::optional<std::string> find_string_member(std::string_view bytes, std::string_view name) {
  const std::string quoted = "\"" + std::string(name) + "\"";
  // A match not followed by a colon and an opening quote, such as a value equal to the name, is
  // passed over and the search goes on.
  for (std::size_t at = bytes.find(quoted); at != std::string_view::npos; at = bytes.find(quoted, at + 1)) {
    std::size_t pos = at + quoted.size();
    while (pos < bytes.size() && json_space(bytes[pos])) ++pos;
    if (pos == bytes.size() || bytes[pos] != ':') continue;
    ++pos;
    while (pos < bytes.size() && json_space(bytes[pos])) ++pos;
    if (pos == bytes.size() || bytes[pos] != '"') continue;
    const std::size_t begin = pos + 1;
    // This may stop at an escaped quote, but the backslash before it is then part of the value and
    // fails the plain check below.
    const std::size_t end = bytes.find('"', begin);
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view value = bytes.substr(begin, end - begin);
    const bool plain = std::none_of(value.begin(), value.end(), [](char c) {
      return c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
    });
    if (!plain || !is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
  }
  return std::nullopt;
}

}  // namespace sorvin
