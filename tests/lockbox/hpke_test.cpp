/*
 * Checks the HPKE functions against one known set of keys and outputs, then against altered
 * inputs. Small helpers turn hex text into bytes, and a struct holds the known values as fresh,
 * editable copies. The tests first walk the receiving side stage by stage, from key derivation
 * through decapsulation and the key schedule to opening, so a mismatch points at the stage that
 * broke. Sealing is then compared with the known output and round-tripped at several sizes, and
 * the last tests pin which error each kind of bad input gives.
 */
#include "lockbox/hpke.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace sorvin::hpke {
namespace {

std::vector<std::uint8_t> hex(std::string_view text) {
  std::vector<std::uint8_t> out;
  // Two digits make one byte, so "4f64" gives 0x4f, 0x64. An odd last digit is dropped, and text
  // that does not start as hex makes std::stoi throw.
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// The text may hold at most 64 digits, since the copy is bounded by the input and not by the
// array; shorter text leaves zeros at the end.
Bytes32 hex32(std::string_view text) {
  const auto bytes = hex(text);
  Bytes32 out{};
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

std::vector<std::uint8_t> to_vector(ByteView view) {
  return {view.begin(), view.end()};
}

// RFC 9180, appendix A.2.1: DHKEM(X25519, HKDF-SHA256), HKDF-SHA256, ChaCha20-Poly1305, base mode.
struct Vector {
  std::vector<std::uint8_t> info = hex("4f6465206f6e2061204772656369616e2055726e");
  std::vector<std::uint8_t> ikm_r = hex("1ac01f181fdf9f352797655161c58b75c656a6cc2716dcb66372da835542e1df");
  Bytes32 sk_r = hex32("8057991eef8f1f1af18f4a9491d16a1ce333f695d4db8e38da75975c4478e0fb");
  Bytes32 pk_r = hex32("4310ee97d88cc1f088a5576c77ab0cf5c3ac797f3d95139c6c84b5429c59662a");
  std::vector<std::uint8_t> ikm_e = hex("909a9b35d3dc4713a5e72a4da274b55d3d3821a37e5d099e74a647db583a904b");
  Bytes32 sk_e = hex32("f4ec9b33b792c372c1d2c2063507b684ef925b8c75a42dbcbf57d63ccd381600");
  // The ephemeral public key as sent. A vector, unlike the fixed-size keys, so that a test can
  // make it 31 or 33 bytes long.
  std::vector<std::uint8_t> enc = hex("1afa08d3dec047a643885163f1180476fa7ddb54c6a8029ea33f95796bf2ac4a");
  std::vector<std::uint8_t> shared_secret =
      hex("0bbe78490412b4bbea4812666f7916932b828bba79942424abb65244930d69a7");
  std::vector<std::uint8_t> key = hex("ad2744de8e17f4ebba575b3f5f5a8fa1f69c2a07f6e7500bc60ca6e3e3ec1c91");
  std::vector<std::uint8_t> base_nonce = hex("5c4d98150661b848853b547f");
  std::vector<std::uint8_t> aad = hex("436f756e742d30");
  // 45 bytes: the 29 of the plaintext followed by the 16-byte Poly1305 tag.
  std::vector<std::uint8_t> ct =
      hex("1c5250d8034ec2b784ba2cfd69dbdb8af406cfe3ff938e131f0def8c8b60b4db21993c62ce81883d2dd1b51a28");
  std::vector<std::uint8_t> pt = hex("4265617574792069732074727574682c20747275746820626561757479");
};

TEST(Hpke, PublishedVectorStepByStep) {
  const Vector v;
  auto recipient = derive_key_pair(v.ikm_r);
  ASSERT_TRUE(recipient);
  EXPECT_EQ(recipient->secret_key, v.sk_r);
  EXPECT_EQ(recipient->public_key, v.pk_r);
  auto ephemeral = derive_key_pair(v.ikm_e);
  ASSERT_TRUE(ephemeral);
  EXPECT_EQ(ephemeral->secret_key, v.sk_e);
  EXPECT_EQ(to_vector(ephemeral->public_key), v.enc);

  // Starts from the listed key, not the derived one, so this stage is checked independently of
  // derive_key_pair.
  auto shared = decap(v.sk_r, v.enc);
  ASSERT_TRUE(shared);
  EXPECT_EQ(to_vector(shared->view()), v.shared_secret);
  auto schedule = key_schedule(shared->view(), v.info);
  ASSERT_TRUE(schedule);
  EXPECT_EQ(to_vector(schedule->key.view()), v.key);
  EXPECT_EQ(to_vector(schedule->base_nonce.view()), v.base_nonce);

  auto opened = open(v.sk_r, v.enc, v.info, v.aad, v.ct);
  ASSERT_TRUE(opened);
  EXPECT_EQ(to_vector(opened->view()), v.pt);
}

TEST(Hpke, SealReproducesThePublishedCiphertext) {
  const Vector v;
  // Passing the ephemeral key material in makes the result repeatable; with a random ephemeral
  // key, neither enc nor ct could be compared.
  auto sealed = seal(v.pk_r, v.ikm_e, v.info, v.aad, v.pt);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(to_vector(sealed->enc), v.enc);
  EXPECT_EQ(sealed->ct, v.ct);
}

TEST(Hpke, SealedBoxesOfEverySizeOpen) {
  const Vector v;
  // Size 0 seals to the tag alone and must still open to an empty plaintext.
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{512}, std::size_t{1536}}) {
    std::vector<std::uint8_t> pt(size);
    for (std::size_t i = 0; i < size; ++i) pt[i] = static_cast<std::uint8_t>(i * 7);
    auto sealed = seal(v.pk_r, v.ikm_e, v.info, v.aad, pt);
    ASSERT_TRUE(sealed) << size;
    EXPECT_EQ(sealed->ct.size(), size + kTagBytes);
    auto opened = open(v.sk_r, sealed->enc, v.info, v.aad, sealed->ct);
    ASSERT_TRUE(opened) << size;
    EXPECT_EQ(to_vector(opened->view()), pt);
  }
}

TEST(Hpke, TamperingIsRefused) {
  struct Case {
    const char* name;
    void (*tamper)(Vector&);
    Error error;
  };
  // A changed bit gives Forged whichever input it is in: enc, info and the secret key feed the
  // derived key, while aad and ct are covered by the tag. The secret key flip uses 0x40 because
  // X25519 ignores the lowest three bits of the first byte. Malformed means too short to hold a
  // tag, and BadKey an enc of the wrong length or a low-order point.
  const Case cases[] = {
      {"ciphertext bit", [](Vector& v) { v.ct[0] ^= 0x01; }, Error::Forged},
      {"tag bit", [](Vector& v) { v.ct.back() ^= 0x80; }, Error::Forged},
      {"aad bit", [](Vector& v) { v.aad[0] ^= 0x01; }, Error::Forged},
      {"info bit", [](Vector& v) { v.info[3] ^= 0x01; }, Error::Forged},
      {"enc bit", [](Vector& v) { v.enc[5] ^= 0x01; }, Error::Forged},
      {"other recipient", [](Vector& v) { v.sk_r[0] ^= 0x40; }, Error::Forged},
      {"ciphertext shorter than its tag", [](Vector& v) { v.ct.resize(15); }, Error::Malformed},
      {"empty ciphertext", [](Vector& v) { v.ct.clear(); }, Error::Malformed},
      {"enc all zero", [](Vector& v) { v.enc.assign(32, 0); }, Error::BadKey},
      {"enc low-order point 1",
       [](Vector& v) {
         v.enc.assign(32, 0);
         v.enc[0] = 1;
       },
       Error::BadKey},
      {"enc of 31 bytes", [](Vector& v) { v.enc.resize(31); }, Error::BadKey},
      {"enc of 33 bytes", [](Vector& v) { v.enc.push_back(0); }, Error::BadKey},
  };
  for (const Case& c : cases) {
    // A fresh copy per case, so one alteration never carries into the next.
    Vector v;
    c.tamper(v);
    auto opened = open(v.sk_r, v.enc, v.info, v.aad, v.ct);
    ASSERT_FALSE(opened) << c.name;
    EXPECT_EQ(opened.error(), c.error) << c.name;
  }
}

TEST(Hpke, SealingToALowOrderKeyIsRefused) {
  const Vector v;
  // The all-zero point makes X25519 yield an all-zero shared secret whatever the ephemeral key is,
  // so sealing must fail here just as opening does.
  Bytes32 zero{};
  auto sealed = seal(zero, v.ikm_e, v.info, v.aad, v.pt);
  ASSERT_FALSE(sealed);
  EXPECT_EQ(sealed.error(), Error::BadKey);
}

}  // namespace
}  // namespace sorvin::hpke
