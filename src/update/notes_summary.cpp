/*
 * Turns the first line of release notes into one short UTF-8 sentence, or into nothing when the
 * line offers none fit to show. The line is decoded to code points first, so lengths and cuts
 * count characters and cannot split a UTF-8 sequence. It is then trimmed, cut at the end of its
 * first sentence and encoded for the phrase search, and only after that shortened if it is too
 * long.
 */
#include "update/notes_summary.hpp"

#include <vector>

#include "common/text.hpp"
#include "common/utf8.hpp"

namespace sorvin {
namespace {

// Counted in code points, with the ellipsis of a shortened sentence included.
constexpr std::size_t kMaxSummaryChars = 140;
constexpr char32_t kEllipsis = U'\u2026';

std::vector<char32_t> decode(std::string_view text) {
  std::vector<char32_t> out;
  // The loop has no step of its own: next_code_point moves `i` past what it read.
  for (std::size_t i = 0; i < text.size();) out.push_back(next_code_point(text, i));
  return out;
}

// Lead byte first, then six bits a byte: U+2026 becomes E2 80 A6.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

void trim(std::vector<char32_t>& chars) {
  while (!chars.empty() && is_unicode_white_space(chars.back())) chars.pop_back();
  std::size_t lead = 0;
  while (lead < chars.size() && is_unicode_white_space(chars[lead])) ++lead;
  chars.erase(chars.begin(), chars.begin() + static_cast<std::ptrdiff_t>(lead));
}

// Where the first sentence ends (the index of its closing character), the whole line when none ends it, or
// none when the line trails off first.
std::optional<std::size_t> sentence_end(const std::vector<char32_t>& line) {
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char32_t c = line[i];
    // These two end the sentence whatever follows, so "Really?!" gives "Really?"; a dot has to
    // pass the tests below.
    if (c == U'!' || c == U'?') return i;
    if (c == kEllipsis) return std::nullopt;
    if (c != U'.') continue;
    std::size_t run = 1;
    while (i + run < line.size() && line[i + run] == U'.') ++run;
    if (run >= 3) return std::nullopt;
    if (run == 2) {
      ++i;  // two dots are passed over
      continue;
    }
    // A dot inside a word does not count: in "Version 1.2 is out. More" the dot before the 2 is
    // passed over and the one after "out" ends the sentence. The end-of-line test comes first, so
    // line[i + 1] exists when it is read.
    if (i + 1 == line.size() || is_unicode_white_space(line[i + 1])) return i;
  }
  // The line must not be empty, or this would wrap around; update_notes_summary returns before
  // calling with an empty one.
  return line.size() - 1;
}

bool names_another_platforms_prompt(std::string_view sentence) {
  std::string lower(sentence);
  for (char& c : lower) c = ascii_lower(c);
  for (std::string_view needle : {"password prompt", "keychain", "touch id"}) {
    if (lower.find(needle) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> update_notes_summary(std::string_view notes) {
  std::string_view first = notes.substr(0, notes.find('\n'));
  if (first.ends_with('\r')) first.remove_suffix(1);
  std::vector<char32_t> line = decode(first);
  trim(line);
  if (line.empty()) return std::nullopt;

  const auto end = sentence_end(line);
  if (!end) return std::nullopt;
  std::vector<char32_t> candidate(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(*end + 1));
  trim(candidate);
  if (candidate.empty()) return std::nullopt;

  std::string text;
  for (char32_t c : candidate) append_utf8(text, c);
  // Searched before shortening, so a phrase in the part that would be cut off still counts.
  if (names_another_platforms_prompt(text)) return std::nullopt;
  if (candidate.size() <= kMaxSummaryChars) return text;

  // Leaves 139 characters, so that the ellipsis makes at most 140. The loop then drops everything
  // from the last white space on; with no white space at all the 139 characters stay as they are.
  candidate.resize(kMaxSummaryChars - 1);
  for (std::size_t i = candidate.size(); i-- > 0;) {
    if (is_unicode_white_space(candidate[i])) {
      candidate.resize(i);
      break;
    }
  }
  // Keeps the ellipsis from following a separator: "faster start," becomes "faster start…".
  while (!candidate.empty() && (is_unicode_white_space(candidate.back()) || candidate.back() == U',' ||
                                candidate.back() == U':' || candidate.back() == U';')) {
    candidate.pop_back();
  }
  candidate.push_back(kEllipsis);
  text.clear();
  for (char32_t c : candidate) append_utf8(text, c);
  return text;
}

}  // namespace sorvin
