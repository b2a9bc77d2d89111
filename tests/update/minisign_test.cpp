// Signature verification against signatures the minisign program made, and every way of spoiling them.
#include "update/minisign.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "minisign_kit.hpp"
#include "support/temp_data_dir.hpp"

namespace sorvin {
namespace {

using test::base64_of;

// The signature text's four lines.
struct SigLines {
  // The four lines in file order, held without their line ends. text() puts a '\n' after each, so
  // split() and text() give an unchanged four-line signature back byte for byte.
  std::string untrusted, sig, trusted, global;
  std::string text() const { return untrusted + "\n" + sig + "\n" + trusted + "\n" + global + "\n"; }
};

// Fills the fields by walking a list of pointers to them, which keeps the order in one place. The
// text must hold four lines, each ended by '\n': `at` moves to just past the newline found, and
// anything after the fourth is dropped.
SigLines split(const std::string& text) {
  SigLines l;
  std::size_t at = 0;
  for (std::string* line : {&l.untrusted, &l.sig, &l.trusted, &l.global}) {
    const std::size_t nl = text.find('\n', at);
    *line = text.substr(at, nl - at);
    at = nl + 1;
  }
  return l;
}

// Decodes a base64 line, changes its bytes and encodes it again.
std::string edit_base64(const std::string& line, const std::function<void(std::string&)>& edit) {
  auto raw = base64_decode_strict(line);
  EXPECT_TRUE(raw);
  std::string bytes(raw->begin(), raw->end());
  edit(bytes);
  // Encoding again gives well-formed base64, so a changed byte gets past the decoder and the
  // verifier has to refuse it for what the bytes say. `line` itself must be decodable.
  return base64_of(bytes);
}

// Two key pairs made by the tool for each test: kit_ signs what key_ should accept, and other_
// supplies signatures that are genuine but belong to a different key. key_ is parsed from kit_'s
// base64 form, so the parser is exercised before a test body starts.
class Minisign : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each kit needs its own folder because the key and signature file names inside it are fixed.
    // A fatal failure here keeps the test body from running without keys.
    ASSERT_TRUE(kit_.make(dir_.path() / "key"));
    ASSERT_TRUE(other_.make(dir_.path() / "other"));
    auto key = parse_minisign_key_base64(kit_.public_key_base64);
    ASSERT_TRUE(key) << key.error();
    key_ = *key;
  }
  test::TempDataDir dir_;
  test::MinisignKit kit_;
  test::MinisignKit other_;
  MinisignKey key_;
  // The length is given because the text holds a zero byte at index 17, where a plain C string
  // would end. The literal is split after \x7f because the E that follows is a hex digit and would
  // be read into the escape.
  const std::string file_ = std::string(
      "\x7f"
      "ELF new program \x00\x01\x02 bytes",
      24);
};

TEST_F(Minisign, TheToolsLegacyAndPrehashedSignaturesVerify) {
  for (bool legacy : {false, true}) {
    const std::string sig = kit_.sign(file_, legacy, "timestamp:1 file:sorvin-worker");
    ASSERT_FALSE(sig.empty());
    // The second decoded byte names the algorithm, 'd' for legacy and 'D' for prehashed. Checking
    // it proves that the tool made the form asked for, so the loop really covers both.
    EXPECT_EQ(base64_decode_strict(split(sig).sig)->at(1), legacy ? 'd' : 'D');
    auto ok = verify_minisign(key_, sig, file_);
    EXPECT_TRUE(ok) << (legacy ? "legacy: " : "prehashed: ") << ok.error();
    // Windows line ends are read alike.
    std::string crlf;
    for (char c : sig) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    EXPECT_TRUE(verify_minisign(key_, crlf, file_));
  }
  // The bare key line is a key too.
  EXPECT_TRUE(parse_minisign_key(kit_.public_key_file.substr(kit_.public_key_file.find('\n') + 1)));
}

TEST_F(Minisign, EveryMutationIsRefused) {
  // `apply` changes the file, the signature lines or both in place; the loop below hands it fresh
  // copies, so one mutation can't leak into the next.
  struct Mutation {
    const char* name;
    std::function<void(std::string& file, SigLines& sig)> apply;
  };
  // Made once and prehashed only, so in the legacy round the entries that use it change the
  // algorithm as well as the key.
  const std::string other_sig_prehashed = other_.sign(file_, false);
  const Mutation mutations[] = {
      {"file bit flipped", [](std::string& f, SigLines&) { f[5] ^= 0x01; }},
      {"file truncated", [](std::string& f, SigLines&) { f.pop_back(); }},
      {"file extended", [](std::string& f, SigLines&) { f += '\0'; }},
      {"file empty", [](std::string& f, SigLines&) { f.clear(); }},
      {"signature bit flipped",
       [](std::string&, SigLines& s) { s.sig = edit_base64(s.sig, [](std::string& b) { b[40] ^= 0x04; }); }},
      {"signature truncated", [](std::string&, SigLines& s) { s.sig.resize(s.sig.size() - 4); }},
      {"signature base64 damaged", [](std::string&, SigLines& s) { s.sig[10] = '*'; }},
      {"key id changed",
       [](std::string&, SigLines& s) { s.sig = edit_base64(s.sig, [](std::string& b) { b[3] ^= 0x01; }); }},
      {"algorithm unknown",
       [](std::string&, SigLines& s) { s.sig = edit_base64(s.sig, [](std::string& b) { b[1] = 'X'; }); }},
      {"legacy and prehashed swapped",
       [](std::string&, SigLines& s) {
         s.sig = edit_base64(s.sig, [](std::string& b) { b[1] = b[1] == 'd' ? 'D' : 'd'; });
       }},
      {"trusted comment altered", [](std::string&, SigLines& s) { s.trusted += "x"; }},
      {"trusted comment prefix missing",
       [](std::string&, SigLines& s) { s.trusted = s.trusted.substr(std::string("trusted ").size()); }},
      {"global signature bit flipped",
       [](std::string&, SigLines& s) {
         s.global = edit_base64(s.global, [](std::string& b) { b[7] ^= 0x80; });
       }},
      {"global signature truncated", [](std::string&, SigLines& s) { s.global.resize(s.global.size() - 4); }},
      {"untrusted comment line missing", [](std::string&, SigLines& s) { s.untrusted = "comment: x"; }},
      {"another key's signature", [&](std::string&, SigLines& s) { s = split(other_sig_prehashed); }},
      {"another key's signature with our key id",
       [&](std::string&, SigLines& s) {
         // Our line must be decoded before the next statement overwrites `s` with the other key's
         // signature.
         const auto ours = base64_decode_strict(s.sig);
         s = split(other_sig_prehashed);
         s.sig = edit_base64(s.sig, [&](std::string& b) {
           // Bytes 2 to 9 are the key id, after the two algorithm bytes. With our id copied in,
           // comparing ids can't refuse this signature; only checking it against the key can.
           for (std::size_t i = 2; i < 10; ++i) b[i] = static_cast<char>((*ours)[i]);
         });
       }},
  };
  for (bool legacy : {false, true}) {
    const std::string good = kit_.sign(file_, legacy, "timestamp:1 file:sorvin-worker");
    // The untouched signature has to verify first, or the refusals below would prove nothing about
    // the mutations.
    ASSERT_TRUE(verify_minisign(key_, good, file_));
    for (const auto& m : mutations) {
      std::string file = file_;
      SigLines sig = split(good);
      m.apply(file, sig);
      EXPECT_FALSE(verify_minisign(key_, sig.text(), file))
          << m.name << (legacy ? " (legacy)" : " (prehashed)");
    }
    // Lines dropped or added.
    const SigLines s = split(good);
    // Three lines, with the trusted comment left out; the next check has a fifth line instead.
    EXPECT_FALSE(verify_minisign(key_, s.untrusted + "\n" + s.sig + "\n" + s.global + "\n", file_));
    EXPECT_FALSE(verify_minisign(key_, s.text() + "extra\n", file_));
    EXPECT_FALSE(verify_minisign(key_, "", file_));
  }
}

TEST_F(Minisign, KeysThatAreNotEd25519MinisignKeysAreRefused) {
  // Takes the second line without its newline: 42 bytes make 42 / 3 * 4 = 56 characters, with no
  // padding.
  const std::string line = kit_.public_key_file.substr(kit_.public_key_file.find('\n') + 1, 56);
  const auto raw = base64_decode_strict(line);
  ASSERT_TRUE(raw && raw->size() == 42u);
  std::string wrong_alg(raw->begin(), raw->end());
  // 'D' is valid in a prehashed signature but not in a key, so the parser can't share one list of
  // algorithms for both.
  wrong_alg[1] = 'D';
  const char* bad[] = {"", "not base64 at all", "untrusted comment: x\n", "one\ntwo\nthree\n"};
  for (const char* text : bad) EXPECT_FALSE(parse_minisign_key(text)) << text;
  EXPECT_FALSE(parse_minisign_key(base64_of(wrong_alg)));
  // 52 characters are still whole base64 groups, but decode to 39 bytes instead of 42, so the
  // decoded length has to be checked.
  EXPECT_FALSE(parse_minisign_key(line.substr(0, 52)));
  EXPECT_FALSE(parse_minisign_key_base64(kit_.public_key_file));  // the text itself, not its base64
}

TEST(Base64Strict, RefusesEverythingButCanonicalPaddedText) {
  EXPECT_EQ(base64_decode_strict("aGk="), (std::vector<std::uint8_t>{'h', 'i'}));
  EXPECT_EQ(base64_decode_strict("aGV5"), (std::vector<std::uint8_t>{'h', 'e', 'y'}));
  // "aGl=" differs from "aGk=" only in spare bits: k is 36 (100100) and l is 37 (100101), and the
  // last two bits belong to no byte. A lenient decoder would read both as "hi". The last two
  // entries use the URL-safe alphabet.
  for (const char* bad : {"", "aGk", "aGk=\n", "aG k=", "aGl=", "a===", "=aGk", "aG=k", "aGk-", "aGk_"})
    EXPECT_FALSE(base64_decode_strict(bad)) << bad;
}

}  // namespace
}  // namespace sorvin
