#include "crashlog/redact.hpp"

#include <cstddef>

namespace sorvin {
namespace {

constexpr std::string_view kJwtOpening = "eyJ";

// Classes are tested per byte: every byte of a multi-byte UTF-8 character is at or above 0x80, so such a
// character is never a token or core character, exactly as if the text were decoded first.
bool is_token_char(char ch) {
  const auto c = static_cast<unsigned char>(ch);
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}
bool is_core_char(char c) {
  return is_token_char(c) || c == '.';
}

// `core` holds core characters only and neither starts nor ends with a full stop.
bool is_jwt(std::string_view core) {
  if (!core.starts_with(kJwtOpening)) return false;
  const std::size_t first = core.find('.');
  if (first == std::string_view::npos) return false;
  const std::size_t second = core.find('.', first + 1);
  if (second == std::string_view::npos || second == first + 1) return false;  // two parts, or an empty second
  if (second + 1 >= core.size()) return false;                                // empty third
  return core.find('.', second + 1) == std::string_view::npos;                // a fourth part
}

// Appends `piece` (core characters only, no device token in it), masking it when it is a JSON web token.
// Full stops at its ends are not part of the token: a sentence's closing full stop, or the one that ends a
// device token just before, must not hide the token behind them.
void append_piece(std::string& out, std::string_view piece) {
  std::size_t lead = 0;
  while (lead < piece.size() && piece[lead] == '.') ++lead;
  std::size_t end = piece.size();
  while (end > lead && piece[end - 1] == '.') --end;
  const std::string_view core = piece.substr(lead, end - lead);
  if (!is_jwt(core)) {
    out.append(piece);
    return;
  }
  out.append(piece.substr(0, lead));
  out.append(kRedactedJwtMarker);
  out.append(piece.substr(end));
}

// Appends one maximal run of core characters, masked. `after` is the text following the run, needed to see
// whether a prefix at the run's end is already masked.
void append_run(std::string& out, std::string_view run, std::string_view after) {
  std::size_t pos = run.find(kDeviceTokenPrefix);
  if (pos == std::string_view::npos) {
    append_piece(out, run);
    return;
  }
  // A JSON web token whose characters happen to spell the prefix is still masked whole.
  {
    std::size_t lead = 0;
    while (lead < run.size() && run[lead] == '.') ++lead;
    std::size_t end = run.size();
    while (end > lead && run[end - 1] == '.') --end;
    if (is_jwt(run.substr(lead, end - lead))) {
      append_piece(out, run);
      return;
    }
  }
  std::size_t done = 0;
  while (pos != std::string_view::npos) {
    append_piece(out, run.substr(done, pos - done));
    out.append(kDeviceTokenPrefix);
    std::size_t body = pos + kDeviceTokenPrefix.size();
    const bool already_masked = body == run.size() && after.starts_with(kRedactedMarker);
    if (!already_masked) {
      out.append(kRedactedMarker);
      while (body < run.size() && is_token_char(run[body])) ++body;
    }
    done = body;
    pos = run.find(kDeviceTokenPrefix, done);
  }
  append_piece(out, run.substr(done));
}

std::string redact(std::string_view text) {
  if (text.find(kDeviceTokenPrefix) == std::string_view::npos &&
      text.find(kJwtOpening) == std::string_view::npos)
    return std::string(text);
  std::string out;
  out.reserve(text.size() + 16);
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t j = i;
    if (!is_core_char(text[i])) {
      while (j < text.size() && !is_core_char(text[j])) ++j;
      out.append(text.substr(i, j - i));
    } else {
      while (j < text.size() && is_core_char(text[j])) ++j;
      append_run(out, text.substr(i, j - i), text.substr(j));
    }
    i = j;
  }
  return out;
}

}  // namespace

// A space is never a core character, so no token spans two words: one pass over the whole text gives the
// same result as redacting word by word and joining with the original spaces.
std::string redact_text(std::string_view text) {
  return redact(text);
}

std::string redact_secrets(std::string_view word) {
  return redact(word);
}

}  // namespace sorvin
