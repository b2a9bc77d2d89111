/*
 * Checks generated UUIDs by their text form: random ones by shape, marker digits and uniqueness,
 * name-based ones against fixed expected strings. The formatter is tested separately on raw bytes.
 */
#include "common/uuid.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

namespace sorvin {
namespace {

const std::regex kUuidShape("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$");

// Index 19 is the first digit of the fourth group (8+1+4+1+4+1). The variant sets its top two bits
// to 10, which leaves 8, 9, a or b. The id must have at least 20 characters.
bool has_rfc_variant(const std::string& id) {
  const char c = id[19];
  return c == '8' || c == '9' || c == 'a' || c == 'b';
}

TEST(UuidV4, ShapeVersionVariantAndUniqueness) {
  constexpr int kCount = 5000;
  std::set<std::string> seen;
  for (int i = 0; i < kCount; ++i) {
    const std::string id = uuid_v4();
    // The shape is asserted first, so the fixed indexes 14 and 19 below are within the string.
    ASSERT_TRUE(std::regex_match(id, kUuidShape)) << id;
    ASSERT_EQ(id[14], '4') << id;
    ASSERT_TRUE(has_rfc_variant(id)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kCount));
}

TEST(UuidV5, MatchesReferenceVectors) {
  // Expected values computed independently (Python's uuid.uuid5).
  EXPECT_EQ(uuid_v5(kUuidNamespaceUrl, "http://www.example.com/"), "fcde3c85-2270-590f-9e7c-ee003d65e0e2");
  EXPECT_EQ(uuid_v5(kUuidNamespaceUrl, ""), "1b4db7eb-4057-5ddf-91e0-36dec72071f5");
  // This namespace differs from the URL one only in its fourth byte, 0x10 against 0x11.
  const UuidBytes dns = {0x6b, 0xa7, 0xb8, 0x10, 0x9d, 0xad, 0x11, 0xd1,
                         0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};
  EXPECT_EQ(uuid_v5(dns, "python.org"), "886313e1-3b8a-5372-9b90-0c9aee199e5d");
}

TEST(UuidV5, IsStableAndDependsOnName) {
  const std::string a = uuid_v5(kUuidNamespaceUrl, "https://jobs.example/1");
  EXPECT_EQ(a, uuid_v5(kUuidNamespaceUrl, "https://jobs.example/1"));
  EXPECT_NE(a, uuid_v5(kUuidNamespaceUrl, "https://jobs.example/2"));
  EXPECT_EQ(a[14], '5');
  EXPECT_TRUE(has_rfc_variant(a));
}

TEST(UuidToString, LowerCaseWithDashes) {
  EXPECT_EQ(uuid_to_string(kUuidNamespaceUrl), "6ba7b811-9dad-11d1-80b4-00c04fd430c8");
  UuidBytes all{};
  all.fill(0xFF);
  EXPECT_EQ(uuid_to_string(all), "ffffffff-ffff-ffff-ffff-ffffffffffff");
}

}  // namespace
}  // namespace sorvin
