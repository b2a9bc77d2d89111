/*
 * Checks UTF-8 validation, repair and byte-limited cutting against small tables of byte strings.
 * The repair table also feeds each repaired text back to the validator, so the two functions have
 * to agree. The long-run test slides a sequence through ASCII padding to reach the block
 * boundaries of the fast path.
 */
#include "common/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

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
  // Bytes that begin a legal sequence but stop short become one replacement together, while bytes
  // that can't begin one are replaced singly. So E2 82 gives one, but ED A0 80 gives three, since
  // A0 may not follow ED.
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

// ASCII is skipped eight bytes at a time: a sequence at any place among long ASCII runs is still judged.
TEST(Utf8, SequencesAmongLongAsciiRunsAreJudged) {
  struct Case {
    std::string sequence;
    bool valid;
  };
  for (const auto& c : std::initializer_list<Case>{{"\xC3\xA9", true},
                                                   {"\xF0\x9F\x98\x80", true},
                                                   {"\xFF", false},
                                                   {"\xC0\xAF", false},
                                                   {"\xED\xA0\x80", false},
                                                   {"\xE2\x82", false},
                                                   {"\x80", false}}) {
    // Offsets 0 to 17 pass two eight-byte boundaries. With 7 bytes before, C3 ends the first block
    // and A9 starts the second.
    for (std::size_t before = 0; before <= 17; ++before) {
      for (std::size_t after : {0, 1, 7, 8, 9}) {
        const std::string text = std::string(before, 'a') + c.sequence + std::string(after, 'b');
        EXPECT_EQ(is_valid_utf8(text), c.valid) << before << " " << after << " " << c.sequence.size();
      }
    }
  }
}

TEST(Utf8Prefix, CutsAtTheLastWholeCodePoint) {
  const std::string cjk = "\xE5\xB1\xA5\xE6\xAD\xB4";  // two three-byte characters
  struct Case {
    std::string text;
    std::size_t max;
    std::string out;
  };
  // The limit counts bytes, not characters: the second character of cjk ends at byte 6, so limits
  // 3, 4 and 5 give the first character alone.
  for (const Case& c : {
           Case{"abc", 5, "abc"},
           Case{"abc", 3, "abc"},
           Case{"abc", 2, "ab"},
           Case{cjk, 6, cjk},
           Case{cjk, 5, cjk.substr(0, 3)},
           Case{cjk, 4, cjk.substr(0, 3)},
           Case{cjk, 3, cjk.substr(0, 3)},
           Case{cjk, 2, ""},
           Case{"a\xF0\x9F\x98\x80", 4, "a"},
           Case{"abc", 0, ""},
       }) {
    EXPECT_EQ(utf8_prefix(c.text, c.max), c.out) << c.text << " " << c.max;
  }
}

}  // namespace
}  // namespace sorvin
