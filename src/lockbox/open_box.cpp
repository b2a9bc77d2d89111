/*
 * Turns each pulled drop into an outcome by running cheap checks first, then the base64url
 * decoding, the HPKE open, the payload read and finally the store decision. The first failing step
 * returns at once, so a drop that breaks several rules reports the earliest one. An empty optional
 * means the drop was deferred: it gets no log line and no entry in the result list. The context
 * carries the key pair, the round's single clock reading and the store for every drop of a round.
 */
#include "lockbox/open_box.hpp"

#include "common/base64url.hpp"
#include "common/utf8.hpp"
#include "lockbox/drop_format.hpp"
#include "lockbox/hpke.hpp"
#include "lockbox/labels.hpp"
#include "lockbox/lock_key.hpp"
#include "lockbox/payload.hpp"
#include "logging/log.hpp"
#include "portal/host.hpp"

namespace sorvin {
namespace {

// 7 × 86,400 seconds, so a drop may declare a life of seven days and not a second more.
constexpr std::int64_t kMaxLifetimeSeconds = 604'800;
// Ten minutes of leeway, used both after `exp` and for an `iat` that lies ahead of this computer's
// clock.
constexpr std::int64_t kClockSkewSeconds = 600;
constexpr std::size_t kMaxUsernameChars = 254;
constexpr std::size_t kMaxPasswordChars = 256;

// Time arithmetic that would overflow 64 bits counts as expired: such a drop declares times no sealer makes.
std::optional<std::int64_t> checked_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  // The builtin returns true when the exact result does not fit, so `out` is used only when it is
  // correct.
  if (__builtin_sub_overflow(a, b, &out)) return std::nullopt;
  return out;
}
std::optional<std::int64_t> checked_add(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) return std::nullopt;
  return out;
}

bool is_lower_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

bool is_key_id_text(std::string_view text) {
  if (text.size() != 64) return false;
  for (const char c : text) {
    if (!is_lower_hex(c)) return false;
  }
  return true;
}

// Unicode scalar values in valid UTF-8: every byte that does not continue a character starts one.
std::size_t scalar_count(std::string_view text) {
  std::size_t n = 0;
  for (const char c : text) {
    // Continuation bytes look like 10xxxxxx, so "é" (C3 A9) counts once: C3 is counted and A9 is
    // not.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

bool wrong_length(const SecretString& text, std::size_t max_chars) {
  const std::size_t n = scalar_count(text.view());
  return n == 0 || n > max_chars;
}

// Leaves the host empty, so a drop refused by a check reports none; only a drop that reached the
// store decision carries its host out of `checked_open`.
BoxResult result(const BoxRow& box, BoxOutcome outcome) {
  return BoxResult{box.box_id, outcome, std::nullopt, false};
}

std::optional<BoxResult> logged(std::optional<BoxResult> out) {
  if (out) log::info(kLockboxLogTarget, "lockbox: box {} -> {}", out->box_id, box_outcome_word(out->outcome));
  return out;
}

std::optional<BoxResult> checked_open(BoxOpenContext& context, const BoxRow& box) {
  if (box.device_id != context.device_id) return result(box, BoxOutcome::wrong_device);
  // The key id is recomputed from the public key held here, so a drop addressed to an earlier key
  // stops as wrong_key instead of failing later as undecryptable.
  if (!context.key_pair || box.key_id != lockbox_key_id(context.key_pair->public_key)) {
    return result(box, BoxOutcome::wrong_key);
  }
  const auto lifetime = checked_sub(box.exp, box.iat);
  const auto expiry = checked_add(box.exp, kClockSkewSeconds);
  const auto latest_iat = checked_add(context.now, kClockSkewSeconds);
  // The empty checks come first because the later terms dereference. With iat 1,000 and exp
  // 605,800 the lifetime is exactly 604,800 and passes, and the drop opens until now exceeds
  // 606,400. An `exp` before `iat` gives a negative lifetime, which passes here and is caught
  // below as malformed.
  if (!lifetime || !expiry || !latest_iat || *lifetime > kMaxLifetimeSeconds || context.now > *expiry) {
    return result(box, BoxOutcome::expired);
  }
  if (box.iat > *latest_iat) return result(box, BoxOutcome::malformed);
  // These texts become lines of the additional data, and the fixed shapes leave no room for a line
  // break that would shift one field into the next.
  if (!is_canonical_uuid(context.account_id) || !is_canonical_uuid(box.device_id) ||
      !is_canonical_uuid(box.box_id) || !is_key_id_text(box.key_id)) {
    return result(box, BoxOutcome::malformed);
  }
  if (workday_host(box.host) != box.host) return result(box, BoxOutcome::malformed);
  if (!(box.iat < box.exp)) return result(box, BoxOutcome::malformed);

  const std::string aad = lockbox_box_aad(context.account_id, box);
  const auto enc = base64url_decode(box.enc);
  const auto ct = enc ? base64url_decode(box.ct) : std::nullopt;
  if (!enc || !ct) return result(box, BoxOutcome::malformed);
  // 528 is 512 + 16 and 1552 is 3 × 512 + 16, so with the 16-byte tag removed the plaintext is
  // 512, 1024 or 1536 bytes. A size such as 600 fails because 600 % 512 is 88.
  if (enc->size() != hpke::kKeyBytes || ct->size() < 528 || ct->size() > 1552 || ct->size() % 512 != 16) {
    return result(box, BoxOutcome::malformed);
  }

  const auto info =
      std::span(reinterpret_cast<const std::uint8_t*>(kLockboxInfoLabel.data()), kLockboxInfoLabel.size());
  const auto aad_bytes = std::span(reinterpret_cast<const std::uint8_t*>(aad.data()), aad.size());
  auto plaintext = hpke::open(context.key_pair->secret_key, *enc, info, aad_bytes, *ct);
  // Every HPKE error ends here alike, whether the tag did not match or the crypto library failed.
  if (!plaintext) return result(box, BoxOutcome::undecryptable);
  auto payload = read_lockbox_payload(
      std::string_view(reinterpret_cast<const char*>(plaintext->data()), plaintext->size()));
  plaintext = hpke::SecretBytes();  // wiped now: the payload holds the only copies from here on
  if (!payload) return result(box, BoxOutcome::malformed);
  if (wrong_length(payload->username, kMaxUsernameChars) ||
      wrong_length(payload->password, kMaxPasswordChars)) {
    return result(box, BoxOutcome::malformed);
  }
  // Reached only after all checks have passed, so without a store a bad drop still gets its
  // outcome while a good one is deferred.
  if (context.store == nullptr) return std::nullopt;
  auto decision = decide_store(*context.store, context.asked_hosts, context.default_source, box,
                               payload->username, payload->password);
  if (!decision) return std::nullopt;
  return BoxResult{box.box_id, decision->outcome, box.host, decision->replaced};
}

}  // namespace

bool is_canonical_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !is_lower_hex(text[i])) return false;
  }
  return true;
}

// Must give the same bytes the sealer used: one differing character in any field makes the tag
// check fail.
std::string lockbox_box_aad(std::string_view account_id, const BoxRow& box) {
  return lockbox_drop_aad({account_id, box.device_id, box.key_id, box.host, box.box_id, box.iat, box.exp});
}

std::optional<BoxResult> open_box(BoxOpenContext& context, const BoxRow& box) {
  return logged(checked_open(context, box));
}

// Takes the context by value so that this call owns the key pair and its lifetime ends with the
// round.
std::vector<BoxResult> open_all_boxes(BoxOpenContext context, const std::vector<BoxRow>& boxes) {
  std::vector<BoxResult> out;
  if (!context.key_pair) {
    // Nothing is decoded, opened, logged or stored without a key.
    for (const BoxRow& box : boxes) {
      // Built directly rather than through `open_box`, so even a drop for another device reports
      // wrong_key here. The host is filled in only when it is already in canonical form.
      BoxResult r = result(box, BoxOutcome::wrong_key);
      if (workday_host(box.host) == box.host) r.host = box.host;
      out.push_back(std::move(r));
    }
    return out;
  }
  for (const BoxRow& box : boxes) {
    if (auto r = open_box(context, box)) out.push_back(std::move(*r));
  }
  return out;  // the context, and the key pair in it, is destroyed (wiped) here
}

}  // namespace sorvin
