#include "common/utf8.hpp"

#include <gtest/gtest.h>

namespace sorvin {
namespace {

TEST(Utf8, ValidTextIsKept) {
  for (const char* s : {"", "ascii", "caf\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xF4\x8F\xBF\xBF"}) {
    EXPECT_TRUE(is_valid_utf8(s)) << s;
    EXPECT_EQ(to_valid_utf8(s), s);
  }
}

TEST(Utf8, IllFormedSequencesBecomeReplacementCharacters) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string in, out;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"a\xFF"
            "b",
            "a" + r + "b"},
           {"\xC0\xAF", r + r},                  // overlong
           {"\xED\xA0\x80", r + r + r},          // surrogate
           {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
           {"\xE2\x82", r},                      // truncated at the end: one replacement
           {"\xE2\x82x", r + "x"},               // truncated before ASCII
           {"\xF0\x9F\x98"
            "\xC3\xA9",
            r + "\xC3\xA9"},
       }) {
    EXPECT_FALSE(is_valid_utf8(c.in));
    EXPECT_EQ(to_valid_utf8(c.in), c.out);
    EXPECT_TRUE(is_valid_utf8(to_valid_utf8(c.in)));
  }
}

}  // namespace
}  // namespace sorvin
