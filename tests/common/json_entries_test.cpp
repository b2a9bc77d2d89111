// Splitting a stored list into its entries by the bytes alone.
#include "common/json_entries.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace sorvin {
namespace json_entries_test {
namespace {

// Runs each row through split_json_entries and turns the entries back into plain strings, so one
// comparison covers their bytes, their order and the cut mark. The first ASSERT failure leaves the
// test, so rows after it are not run.
TEST(JsonEntries, SplitTable) {
  struct Case {
    const char* name;
    std::string text;
    char open;
    bool is_list;
    std::vector<std::string> entries;  // a "~" prefix marks one cut short
    bool closed;
    // What stands after the closing bracket, without the space around it: "[1] x" gives "x" and "
    // [ ] " gives an empty text.
    std::string trailing;
  };
  const std::vector<Case> cases = {
      {"three", R"( [ {"a":1} , [2,3],"x" ] )", '[', true, {R"({"a":1})", "[2,3]", R"("x")"}, true, ""},
      {"brackets and commas in strings",
       R"([{"s":"],}{\"["},2])",
       '[',
       true,
       {R"({"s":"],}{\"["})", "2"},
       true,
       ""},
      {"a byte that is not UTF-8", "[\"a\xff\",{\"b\":2}]", '[', true, {"\"a\xff\"", R"({"b":2})"}, true, ""},
      {"deeper than any reader",
       "[" + std::string(500, '[') + std::string(500, ']') + ",1]",
       '[',
       true,
       {std::string(500, '[') + std::string(500, ']'), "1"},
       true,
       ""},
      {"cut inside the last", R"([{"a":1},{"b":[2,)", '[', true, {R"({"a":1})", R"(~{"b":[2,)"}, false, ""},
      {"cut after a comma", R"([{"a":1},)", '[', true, {R"({"a":1})"}, false, ""},
      {"cut inside a string", R"([1,"ab)", '[', true, {"1", R"(~"ab)"}, false, ""},
      {"empty entries passed over", "[1,,2,]", '[', true, {"1", "2"}, true, ""},
      {"text after the end", "[1] x", '[', true, {"1"}, true, "x"},
      {"empty list", " [ ] ", '[', true, {}, true, ""},
      {"object members", R"({"h1":{"p":1},"h2":[]})", '{', true, {R"("h1":{"p":1})", R"("h2":[])"}, true, ""},
      {"not a list", R"({"a":1})", '[', false, {}, false, ""},
      {"empty text", "", '[', false, {}, false, ""},
  };
  for (const Case& c : cases) {
    auto split = split_json_entries(c.text, c.open);
    ASSERT_EQ(split.has_value(), c.is_list) << c.name;
    // A refused text yields no split to look into, so the entries, closed and trailing columns of
    // such a row go unchecked.
    if (!split) continue;
    std::vector<std::string> got;
    for (const JsonEntryBytes& e : split->entries)
      got.push_back((e.cut_short ? "~" : "") + std::string(e.bytes));
    EXPECT_EQ(got, c.entries) << c.name;
    EXPECT_EQ(split->closed, c.closed) << c.name;
    EXPECT_EQ(std::string(split->trailing), c.trailing) << c.name;
  }
}

// The \xff byte keeps the entry from being valid JSON text, yet members with plain string values
// are still found by name, nested ones too: "pick_id" sits one level down, inside "pick".
TEST(JsonEntries, NamesADamagedEntryOnlyByPlainText) {
  const std::string entry =
      "{\"pick\":{\"pick_id\":\"p1\"},\"body\":{\"x\":\"\xff\",\"idempotency_key\" : \"k-1\"}}";
  // The space between the name and its colon does not hide the member.
  EXPECT_EQ(find_string_member(entry, "idempotency_key"), std::optional<std::string>("k-1"));
  EXPECT_EQ(find_string_member(entry, "pick_id"), std::optional<std::string>("p1"));
  EXPECT_EQ(find_string_member(entry, "x"), std::nullopt) << "not UTF-8";
  EXPECT_EQ(find_string_member(R"({"k":"a\"b"})", "k"), std::nullopt) << "escapes are not read";
  // The closing quote is missing, so nothing is returned rather than the partial text "cut".
  EXPECT_EQ(find_string_member(R"({"k":"cut)", "k"), std::nullopt);
  EXPECT_EQ(find_string_member(R"({"k":5})", "k"), std::nullopt);
}

}  // namespace
}  // namespace json_entries_test
}  // namespace sorvin
