// Semantic versions: what parses, and precedence.
#include "update/version.hpp"

#include <gtest/gtest.h>

namespace sorvin {
namespace {

TEST(SemVer, ParsesOnlyWholeSemanticVersions) {
  struct Case {
    const char* text;
    bool ok;
  };
  // Leading zeros are refused in numeric parts alone: 1.0.0-01 fails, but 0A holds a letter and
  // passes. The last number has twenty digits and exceeds the 64-bit maximum of
  // 18446744073709551615.
  const Case cases[] = {
      {"0.1.39", true},
      {"1.0.0-alpha.1", true},
      {"1.0.0+build.5", true},
      {"1.0.0-rc.1+sha.ab", true},
      {"10.20.30", true},
      {"1.0.0-0A.is.legal", true},
      {"0.1", false},
      {"0.1.39.1", false},
      {"v0.1.40", false},
      {"01.1.1", false},
      {"1.01.1", false},
      {"1.1.01", false},
      {"1.0.0-01", false},
      {"1.0.0-", false},
      {"1.0.0+", false},
      {"1.0.0-a..b", false},
      {"1.0.0-a_b", false},
      {"", false},
      {" 1.0.0", false},
      {"1.0.0 ", false},
      {"-1.0.0", false},
      {"1.0.x", false},
      {"99999999999999999999.0.0", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_semver(c.text).has_value(), c.ok) << c.text;
}

TEST(SemVer, PrecedenceFollowsTheStandardChain) {
  // Each strictly below the next.
  const char* chain[] = {"0.1.38",     "0.1.39-rc.1",  "0.1.39",        "0.1.40",
                         "0.2.0",      "1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta",
                         "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",
                         "1.0.0",      "2.0.0",        "10.0.0"};
  // Stops one short of the end because each step also reads the next entry. Both directions are
  // tested, so a comparison that always answers "less" fails.
  for (std::size_t i = 0; i + 1 < std::size(chain); ++i) {
    const auto a = parse_semver(chain[i]);
    const auto b = parse_semver(chain[i + 1]);
    ASSERT_TRUE(a && b) << chain[i];
    EXPECT_TRUE(compare_semver(*a, *b) < 0) << chain[i] << " < " << chain[i + 1];
    EXPECT_TRUE(compare_semver(*b, *a) > 0) << chain[i + 1] << " > " << chain[i];
  }
  EXPECT_TRUE(compare_semver(*parse_semver("1.0.0+a"), *parse_semver("1.0.0+b")) == 0);  // build is ignored
  EXPECT_TRUE(compare_semver(*parse_semver("0.1.39"), *parse_semver("0.1.39")) == 0);
}

}  // namespace
}  // namespace sorvin
