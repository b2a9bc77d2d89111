// The reader of records that carry a secret: exactly one flat object, as strict as the general reader.
#include "common/secret_json.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/utf8.hpp"
#include "support/freed_memory_probe.hpp"

namespace sorvin {
namespace {

TEST(SecretJson, ReadsMembersInOrderAndDecodesStrings) {
  auto members = read_secret_json_object(
      " {\"s\":\"a\\\"b\\\\c\\/"
      "\\b\\f\\n\\r\\t\\u00e4\\u20ac\\ud83d\\udd11\",\"i\":-42,\"big\":9223372036854775808,"
      "\"f\":1.5,\"e\":1e3,\"z\":0,\"n\":null,\"t\":true,\"o\":{\"k\":[1,\"x\",{}]},\"a\":[]}\n");
  ASSERT_TRUE(members);
  using Kind = SecretJsonValue::Kind;
  const std::vector<std::pair<std::string, Kind>> expected = {
      {"s", Kind::String}, {"i", Kind::Integer}, {"big", Kind::Other}, {"f", Kind::Other},
      {"e", Kind::Other},  {"z", Kind::Integer}, {"n", Kind::Other},   {"t", Kind::Other},
      {"o", Kind::Other},  {"a", Kind::Other},
  };
  ASSERT_EQ(members->size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ((*members)[i].first, expected[i].first);
    EXPECT_EQ((*members)[i].second.kind, expected[i].second) << expected[i].first;
  }
  EXPECT_EQ((*members)[0].second.text.view(), "a\"b\\c/\b\f\n\r\t\u00e4\u20ac\U0001F511");
  EXPECT_EQ((*members)[1].second.integer, -42);
  EXPECT_TRUE(read_secret_json_object("{}"));
}

TEST(SecretJson, RefusesWhatTheGeneralReaderRefuses) {
  const std::vector<std::string> texts = {
      "",
      "[]",
      "\"x\"",
      "{",
      "{\"a\":1,}",
      "{\"a\":1}x",
      "{\"a\":1}{}",
      "{\"a\":1,\"a\":2}",
      "{\"o\":{\"k\":1,\"k\":2}}",
      "{\"a\":01}",
      "{\"a\":-}",
      "{\"a\":1.}",
      "{\"a\":+1}",
      "{\"a\":tru}",
      "{\"a\":\"\\x\"}",
      "{\"a\":\"\\u12\"}",
      "{\"a\":\"\\udd11\"}",
      "{\"a\":\"\\ud83d\\u0041\"}",
      "{\"a\":\"tab\there\"}",
      "{\"a\":\"\xff\"}",
      "{\"a\":\"open}",
      "{\"a\" 1}",
      "{a:1}",
      std::string("{\"a\":") + std::string(100, '[') + std::string(100, ']') + "}",
  };
  for (const auto& text : texts) {
    EXPECT_FALSE(read_secret_json_object(text)) << text;
    // The general reader agrees (for objects), except on depth, where it allows more.
    if (text.find("[[[[") == std::string::npos) {
      auto general = parse_json(text);
      EXPECT_FALSE(general && general->is_object()) << text;
    }
  }
}

TEST(SecretJson, WritesStringsAsTheGeneralWriterDoes) {
  for (const std::string value :
       {"plain", "q\"b\\s/", "\b\f\n\r\t\x01\x1f\x7f", "\u00e4\u20ac\U0001F511", ""}) {
    std::string out;
    append_json_string(out, value);
    EXPECT_EQ(out, dump_json(Json(value))) << value;
    auto back = read_secret_json_object("{\"v\":" + out + "}");
    ASSERT_TRUE(back);
    EXPECT_EQ((*back)[0].second.text.view(), value);
  }
}

// Long runs are copied by words: every ASCII byte at every place of a run that spans words, next to
// multi-byte characters, escapes as the general writer escapes it, and the reserved buffer never moves.
TEST(SecretJson, WritesEveryByteOfLongRunsAsTheGeneralWriterDoes) {
  for (int byte = 0; byte < 0x80; ++byte) {
    for (std::size_t at = 0; at < 19; ++at) {
      std::string value = "abcdefgh\u00e4ijklmn\U0001F511";
      value.insert(at, 1, static_cast<char>(byte));
      if (!is_valid_utf8(value)) continue;  // a byte put inside a multi-byte character
      std::string out = "x";
      out.reserve(1 + 2 + 6 * value.size());
      const char* const buffer = out.data();
      append_json_string(out, value);
      ASSERT_EQ(out, "x" + dump_json(Json(value))) << "byte " << byte << " at " << at;
      ASSERT_EQ(out.data(), buffer);
    }
  }
}

}  // namespace
}  // namespace sorvin

namespace sorvin {
namespace {

// The document reader builds what the general reader builds, and refuses what it refuses.
TEST(SecretJsonDocument, AgreesWithTheGeneralReader) {
  const std::vector<std::string> texts = {
      R"({"cmd":"portal_save","args":{"input":{"username":"jane","password":"p\"w\u00e4\ud83d\udd11","replace":true}}})",
      R"( [1, -2, 0, -0, 18446744073709551615, 18446744073709551616, -9223372036854775809, 1.5, -0.0, 2e3, null, false] )",
      R"({"a":[],"b":{},"c":[[{"d":"e"}]],"f":"\u0000"})",
      R"("just a string")",
      "{\"a\":1,\"a\":2}",
      "{\"o\":{\"k\":1,\"k\":2}}",
      "{\"a\":1}x",
      "{\"a\":1}{}",
      "{\"a\":01}",
      "{\"a\":1e999}",
      "[1e-400, -1e-400, 0.1e-330, 2.5e-320, 1e-310]",  // too small to hold: zero, as the general reader has
                                                        // it
      "{\"a\":\"\\ud83d\\u0041\"}",
      "{\"a\":\"\xff\"}",
      "[1,]",
      "",
      std::string(129, '[') + std::string(129, ']'),
      std::string(127, '[') + std::string(127, ']'),
      std::string(128, '[') + "1" + std::string(128, ']'),
  };
  for (const auto& text : texts) {
    const auto general = parse_json(text);
    const auto wiping = read_secret_json_document(text);
    ASSERT_EQ(wiping.has_value(), general.has_value()) << text;
    if (!general) continue;
    EXPECT_EQ(*wiping, *general) << text;
    EXPECT_EQ(dump_json(*wiping), dump_json(*general)) << text;  // number kinds too
  }
}

// Read and wiped, a document leaves its secret nowhere in freed memory, wherever the secret sits among the
// members of an object that grows as it is read.
TEST(SecretJsonDocument, LeavesNoCopyOfASecretWhereverItSits) {
  const std::string secret = "secret_freedprobe_4a7c9e1b3d";
  test::FreedMemoryProbe probe({secret});
  if (!probe.available()) GTEST_SKIP() << "needs the sanitizer's allocator hooks";
  for (int place = 0; place < 9; ++place) {
    std::string text = "{";
    for (int i = 0; i < 9; ++i) {
      if (i > 0) text += ',';
      text += "\"m" + std::to_string(i) + "\":";
      text += i == place ? "{\"k\":1,\"token\":\"" + secret + "\",\"n\":2}" : "\"plain\"";
    }
    text += '}';
    {
      auto armed = probe.arm();
      std::optional<Json> doc = read_secret_json_document(text);
      ASSERT_TRUE(doc.has_value()) << text;
      // Compared in place: a comparison with a Json would make a copy of its own.
      EXPECT_TRUE((*doc)["m" + std::to_string(place)]["token"].get_ref<const std::string&>() == secret);
      wipe_strings(*doc);
    }
    EXPECT_EQ(probe.hits(), 0u) << "a copy of the secret was freed unwiped; it sat in member " << place;
  }
  EXPECT_GT(probe.scanned(), 0u);
}

}  // namespace
}  // namespace sorvin
