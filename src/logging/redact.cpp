#include "logging/redact.hpp"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <mutex>
#include <utility>
#include <vector>

#include "common/secret.hpp"

namespace sorvin {
namespace {

// The registered secrets. Never destroyed: log lines are redacted until the process ends.
struct Registered {
  std::mutex mu;
  std::atomic<std::size_t> count{0};
  std::uint64_t next_id = 1;
  std::vector<std::pair<std::uint64_t, SecretString>> secrets;
};

Registered& registered() {
  static auto* r = new Registered;
  return *r;
}

// Replaces every registered secret in `text`, longest first so one secret inside another cannot leave a
// piece of the longer one behind.
void mask_registered(std::string& out) {
  Registered& r = registered();
  if (r.count.load(std::memory_order_acquire) == 0) return;
  std::lock_guard lock(r.mu);
  std::vector<std::string_view> views;
  for (const auto& [id, secret] : r.secrets) views.push_back(secret.view());
  std::sort(views.begin(), views.end(), [](auto a, auto b) { return a.size() > b.size(); });
  for (std::string_view secret : views) {
    for (std::size_t pos = out.find(secret); pos != std::string::npos; pos = out.find(secret, pos)) {
      out.replace(pos, secret.size(), kRedactedMarker);
      pos += kRedactedMarker.size();
    }
  }
}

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

bool holds_token(std::string_view text) {
  return text.find(kDeviceTokenPrefix) != std::string_view::npos ||
         text.find(kJwtOpening) != std::string_view::npos;
}

// The text with its shaped tokens masked; a text with none is left as it is, uncopied.
void redact(std::string& text) {
  if (!holds_token(text)) return;
  const std::string_view in = text;
  std::string out;
  out.reserve(in.size() + 16);
  std::size_t i = 0;
  while (i < in.size()) {
    std::size_t j = i;
    if (!is_core_char(in[i])) {
      while (j < in.size() && !is_core_char(in[j])) ++j;
      out.append(in.substr(i, j - i));
    } else {
      while (j < in.size() && is_core_char(in[j])) ++j;
      append_run(out, in.substr(i, j - i), in.substr(j));
    }
    i = j;
  }
  text = std::move(out);
}

}  // namespace

// A space is never a core character, so no token spans two words: one pass over the whole text gives the
// same result as redacting word by word and joining with the original spaces.
std::string redact_text(std::string_view text) {
  std::string out(text);
  redact_in_place(out);
  return out;
}

void redact_in_place(std::string& text) {
  mask_registered(text);
  redact(text);
}

std::string redact_secrets(std::string_view word) {
  return redact_text(word);
}

RedactedSecret::RedactedSecret(std::string_view secret) {
  if (secret.size() < kMinRegisteredSecretBytes) return;
  Registered& r = registered();
  std::lock_guard lock(r.mu);
  id_ = r.next_id++;
  r.secrets.emplace_back(id_, SecretString(secret));
  r.count.store(r.secrets.size(), std::memory_order_release);
}

RedactedSecret& RedactedSecret::operator=(RedactedSecret&& other) noexcept {
  if (this != &other) {
    RedactedSecret gone(std::move(*this));
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

RedactedSecret::~RedactedSecret() {
  if (id_ == 0) return;
  Registered& r = registered();
  std::lock_guard lock(r.mu);
  std::erase_if(r.secrets, [this](const auto& entry) { return entry.first == id_; });
  r.count.store(r.secrets.size(), std::memory_order_release);
}

}  // namespace sorvin
