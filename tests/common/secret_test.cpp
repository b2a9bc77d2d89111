#include "common/secret.hpp"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <utility>

#include "support/freed_memory_probe.hpp"

namespace sorvin {
namespace {

// Both a short (in-object) and a long (heap) text, since the two move differently.
const std::string kShort = "hunter2";
const std::string kLong = "correct horse battery staple, and then some more to leave the small buffer";

static_assert(!std::is_copy_constructible_v<SecretString>);
static_assert(!std::is_copy_assignable_v<SecretString>);
static_assert(!std::is_convertible_v<SecretString, std::string>);
static_assert(!std::is_convertible_v<SecretString, std::string_view>);
static_assert(!std::is_convertible_v<std::string_view, SecretString>);

class SecretStringTest : public testing::TestWithParam<std::string> {};

TEST_P(SecretStringTest, MoveConstructLeavesSourceEmpty) {
  SecretString a(GetParam());
  SecretString b(std::move(a));
  EXPECT_EQ(b.view(), GetParam());
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): the moved-from state is the point
}

TEST_P(SecretStringTest, MoveAssignReplacesAndEmptiesSource) {
  SecretString a(GetParam());
  SecretString b(std::string_view("previous value that is rather long, long enough for the heap"));
  b = std::move(a);
  EXPECT_EQ(b.view(), GetParam());
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move)
  SecretString& self = b;
  b = std::move(self);
  EXPECT_EQ(b.view(), GetParam());
}

TEST_P(SecretStringTest, TakingAStringWipesIt) {
  std::string source = GetParam();
  const char* buffer = source.data();
  const std::size_t capacity = source.capacity();
  SecretString s(std::move(source));
  EXPECT_EQ(s.view(), GetParam());
  EXPECT_TRUE(source.empty());  // NOLINT(bugprone-use-after-move)
  if (source.data() == buffer) {
    // The text was copied out of the string's own buffer, which must now hold no trace of it.
    EXPECT_EQ(std::string(buffer, capacity).find_first_not_of('\0'), std::string::npos);
  }
}

TEST_P(SecretStringTest, CloneIsEqualAndIndependent) {
  SecretString a(GetParam());
  SecretString b = a.clone();
  EXPECT_TRUE(a == b);
  EXPECT_NE(a.data(), b.data());
  b.clear();
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(a.view(), GetParam());
}

INSTANTIATE_TEST_SUITE_P(ShortAndLong, SecretStringTest, testing::Values(kShort, kLong));

TEST(SecretString, Equality) {
  EXPECT_TRUE(SecretString() == SecretString());
  EXPECT_TRUE(SecretString(std::string_view("abc")) == SecretString(std::string_view("abc")));
  EXPECT_FALSE(SecretString(std::string_view("abc")) == SecretString(std::string_view("abd")));
  EXPECT_FALSE(SecretString(std::string_view("abc")) == SecretString(std::string_view("abcd")));
  EXPECT_FALSE(SecretString(std::string_view("")) == SecretString(std::string_view("a")));
  // Embedded NUL bytes count.
  EXPECT_FALSE(SecretString(std::string_view("a\0b", 3)) == SecretString(std::string_view("a\0c", 3)));
}

TEST(SecretString, ClearEmpties) {
  SecretString s(kLong);
  s.clear();
  EXPECT_TRUE(s.empty());
  EXPECT_EQ(s.size(), 0u);
}

TEST(Wipe, ZeroesTheWholeBufferAndClears) {
  std::string text = kLong;
  text.resize(5);  // the rest of the secret still sits in the buffer past size()
  const char* buffer = text.data();
  const std::size_t capacity = text.capacity();
  wipe(text);
  EXPECT_TRUE(text.empty());
  ASSERT_EQ(text.data(), buffer);  // clear() keeps the buffer, so it can be inspected
  EXPECT_EQ(std::string(buffer, capacity).find_first_not_of('\0'), std::string::npos);
}

}  // namespace
}  // namespace sorvin

namespace sorvin {
namespace {

// The freed-memory probe the secret tests rely on sees a secret freed unwiped, and none freed by a
// SecretString.
TEST(FreedMemoryProbe, SeesAPlainStringButNotASecretString) {
  const std::string canary = "probe-canary-0123456789abcdefghij";
  test::FreedMemoryProbe probe({canary});
  if (!probe.available()) GTEST_SKIP() << "needs the sanitizer's allocator hooks";
  {
    auto armed = probe.arm();
    { SecretString secret(std::string_view{canary}); }
  }
  EXPECT_EQ(probe.hits(), 0u);
  {
    auto armed = probe.arm();
    { std::string plain(canary); }
  }
  EXPECT_EQ(probe.hits(), 1u);
}

}  // namespace
}  // namespace sorvin
