/*
 * Decodes minisign public keys and checks a signature text against a file's bytes, with OpenSSL
 * doing the Ed25519 and BLAKE2b-512 work. Both kinds of text go the same way: cut into lines,
 * strictly decode the base64 line, then take fixed byte ranges out of it. A parsed MinisignKey is
 * what verification needs, so parsing comes first. Verification goes from layout to algorithm mark
 * to key id, then to the file's signature and last to the comment's. The first check that fails
 * decides the message returned, and no state is kept between calls.
 */
#include "update/minisign.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <span>

namespace sorvin {
namespace {

// The space after the colon belongs to both prefixes: a line without it is refused, and the
// returned comment begins right behind it.
constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

// Gives -1 for a character outside the alphabet, '=' included, so padding in a wrong place is
// refused through the same path as any stray character.
int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// The lines of a small text file, without "\r\n" or "\n" ends; a last line without its end counts.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  // A text that ends in a newline adds no empty last line: "a\nb\n" and "a\nb" both give two
  // lines, so a key file is accepted with or without its final newline.
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    // Needed for the last line: npos + 1 wraps to 0, so without the break nothing would be removed
    // and the loop would not end.
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// False means either a mismatch or an OpenSSL failure; the caller cannot tell which and must
// refuse in both cases.
bool ed25519_verify(const MinisignKey& key, std::span<const std::uint8_t> signature,
                    std::span<const std::uint8_t> message) {
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.public_key.data(), key.public_key.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!pkey || !ctx) return false;
  // The digest argument stays null because Ed25519 hashes the message itself; OpenSSL then takes
  // the message in one call instead of in pieces.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // Compared with 1 because OpenSSL may return a negative number for an error, which would count
  // as true in a plain test.
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

std::optional<std::array<std::uint8_t, 64>> blake2b512(std::string_view data) {
  std::array<std::uint8_t, 64> digest{};
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_blake2b512(), nullptr) != 1 ||
      length != digest.size()) {
    return std::nullopt;
  }
  return digest;
}

// A view, not a copy: the text must outlive the span.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

std::optional<std::vector<std::uint8_t>> base64_decode_strict(std::string_view text) {
  // Empty text is refused rather than decoded to no bytes.
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  if (text.ends_with("=="))
    pad = 2;
  else if (text.ends_with('='))
    pad = 1;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    std::uint32_t group = 0;
    const bool last = i + 4 == text.size();
    for (std::size_t k = 0; k < 4; ++k) {
      const char c = text[i + k];
      int v = 0;
      // '=' stands for zero bits only in the last group's padded places. In "A===" pad is 2, so
      // the '=' at k = 1 goes to base64_value and the text is refused.
      if (c == '=' && last && k >= 4 - pad) {
        v = 0;
      } else {
        v = base64_value(c);
        if (v < 0) return std::nullopt;
      }
      group = (group << 6) | static_cast<std::uint32_t>(v);
    }
    const std::size_t keep = last ? 3 - pad : 3;
    // The unused bits of a padded group must be zero, so each text has one decoding.
    if (last && pad == 1 && (group & 0xFF) != 0) return std::nullopt;
    // "TQ==" gives the group 0x4D0000 and decodes to the one byte 0x4D; "TR==" gives 0x4D1000,
    // whose low 16 bits are not zero, and is refused.
    if (last && pad == 2 && (group & 0xFFFF) != 0) return std::nullopt;
    for (std::size_t k = 0; k < keep; ++k) out.push_back(static_cast<std::uint8_t>(group >> (16 - 8 * k)));
  }
  return out;
}

std::expected<MinisignKey, std::string> parse_minisign_key(std::string_view text) {
  const auto lines = split_lines(text);
  std::string_view key_line;
  if (lines.size() == 1) {
    key_line = lines[0];
  } else if (lines.size() == 2 && lines[0].starts_with(kUntrusted)) {
    key_line = lines[1];
  } else {
    return std::unexpected("the public key is not a minisign public key");
  }
  const auto raw = base64_decode_strict(key_line);
  // 42 bytes are the mark (2), the key id (8) and the key (32); the copies below rely on this
  // exact size.
  if (!raw || raw->size() != 42) return std::unexpected("the public key's key line does not decode to a key");
  if ((*raw)[0] != 'E' || (*raw)[1] != 'd') return std::unexpected("the public key is not an Ed25519 key");
  MinisignKey key;
  std::copy_n(raw->begin() + 2, 8, key.key_id.begin());
  std::copy_n(raw->begin() + 10, 32, key.public_key.begin());
  return key;
}

// Two layers of base64: the outer one is undone here and yields the key file's text, whose key
// line parse_minisign_key decodes again.
std::expected<MinisignKey, std::string> parse_minisign_key_base64(std::string_view base64_text) {
  const auto text = base64_decode_strict(base64_text);
  if (!text) return std::unexpected("the public key is not base64");
  return parse_minisign_key(std::string_view(reinterpret_cast<const char*>(text->data()), text->size()));
}

std::expected<std::string, std::string> verify_minisign(const MinisignKey& key,
                                                        std::string_view signature_text,
                                                        std::string_view file) {
  const auto lines = split_lines(signature_text);
  // The size test comes first, so begin() + 4 exists when the rest is looked at. Lines after the
  // fourth are accepted only when empty.
  if (lines.size() < 4 || !std::all_of(lines.begin() + 4, lines.end(), [](auto l) { return l.empty(); }))
    return std::unexpected("the signature is not a minisign signature (four lines)");
  if (!lines[0].starts_with(kUntrusted))
    return std::unexpected("the signature's first line is not a comment");
  if (!lines[2].starts_with(kTrusted)) return std::unexpected("the signature has no trusted comment");

  const auto sig = base64_decode_strict(lines[1]);
  // 74 bytes are the mark (2), the key id (8) and the signature (64).
  if (!sig || sig->size() != 74) return std::unexpected("the signature line does not decode to a signature");
  const bool legacy = (*sig)[0] == 'E' && (*sig)[1] == 'd';
  const bool prehashed = (*sig)[0] == 'E' && (*sig)[1] == 'D';
  if (!legacy && !prehashed) return std::unexpected("the signature's algorithm is unknown");
  // Tested before the signature itself, so a signature by another key gets its own message instead
  // of looking like a changed file.
  if (!std::equal(key.key_id.begin(), key.key_id.end(), sig->begin() + 2))
    return std::unexpected("the signature was made with another key");
  const std::span<const std::uint8_t> file_signature(sig->data() + 10, 64);

  // Stays false when the digest cannot be computed, so that failure ends in a refusal too.
  bool file_ok = false;
  if (legacy) {
    file_ok = ed25519_verify(key, file_signature, bytes_of(file));
  } else if (const auto digest = blake2b512(file)) {
    file_ok = ed25519_verify(key, file_signature, *digest);
  }
  if (!file_ok) return std::unexpected("the file does not match its signature");

  const auto global = base64_decode_strict(lines[3]);
  if (!global || global->size() != 64)
    return std::unexpected("the trusted comment's signature does not decode");
  const std::string_view comment = lines[2].substr(kTrusted.size());
  // The second signature covers the raw 64 signature bytes followed by the comment without its
  // prefix. This ties the comment to this one file signature: a comment moved over from another
  // signature does not verify.
  std::vector<std::uint8_t> signed_comment(file_signature.begin(), file_signature.end());
  signed_comment.insert(signed_comment.end(), comment.begin(), comment.end());
  if (!ed25519_verify(key, *global, signed_comment))
    return std::unexpected("the trusted comment does not match its signature");
  return std::string(comment);
}

}  // namespace sorvin
