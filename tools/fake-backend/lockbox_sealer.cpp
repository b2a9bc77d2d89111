/*
 * Makes a sealed drop from a spec and turns key text into key bytes. The account, device, key id,
 * host, box and times are bound in as additional data, so opening needs the very same values. The
 * optional fields of the spec replace the derived key id and the random key material. Failure
 * comes back as a null Json or no value.
 */
#include "lockbox_sealer.hpp"

#include <openssl/rand.h>

#include "common/base64url.hpp"
#include "lockbox/drop_format.hpp"
#include "lockbox/hpke.hpp"
#include "lockbox/labels.hpp"

namespace sorvin::fake {

std::string lockbox_payload_text(const std::string& username, const std::string& password) {
  return Json{{"u", username}, {"p", password}}.dump();
}

Json seal_lockbox_drop(const std::array<std::uint8_t, 32>& public_key, const DropSpec& spec) {
  const std::string key_id = spec.key_id.value_or(lockbox_key_id(public_key));
  const std::string aad =
      lockbox_drop_aad({spec.account_id, spec.device_id, key_id, spec.host, spec.box_id, spec.iat, spec.exp});
  std::string plaintext = spec.payload;
  // A 30-byte payload with pad_to 512 gains 482 spaces, which JSON readers skip.
  if (plaintext.size() < spec.pad_to) plaintext.append(spec.pad_to - plaintext.size(), ' ');
  std::vector<std::uint8_t> ikm = spec.ikm_e.value_or(std::vector<std::uint8_t>(32));
  // The buffer starts as zeros, so it is used only when RAND_bytes reports 1.
  if (!spec.ikm_e && RAND_bytes(ikm.data(), static_cast<int>(ikm.size())) != 1) return nullptr;
  auto bytes = [](std::string_view text) {
    return hpke::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  };
  auto sealed = hpke::seal(public_key, ikm, bytes(kLockboxInfoLabel), bytes(aad), bytes(plaintext));
  if (!sealed) return nullptr;
  Json drop = {{"box_id", spec.box_id},
               {"device_id", spec.device_id},
               {"key_id", key_id},
               {"host", spec.host},
               {"iat", spec.iat},
               {"exp", spec.exp},
               {"enc", base64url_encode(sealed->enc)},
               {"ct", base64url_encode(sealed->ct)}};
  if (spec.origin) drop["origin"] = *spec.origin;
  return drop;
}

std::optional<std::array<std::uint8_t, 32>> decode_public_key(const std::string& text) {
  auto bytes = base64url_decode(text);
  // Checked first because the copy below fills an array of exactly 32 bytes.
  if (!bytes || bytes->size() != 32) return std::nullopt;
  std::array<std::uint8_t, 32> out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

}  // namespace sorvin::fake
