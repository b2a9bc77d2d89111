/*
 * Checks how JSON text becomes a tree, how a tree becomes text again, and how typed members are
 * read out of it. Tables of texts and rules go through parse_json and are judged by success or by
 * a part of the error message; other tests dump the parsed tree and compare it with the expected
 * text. The Fields tests get their trees from doc(), read members through the accessors and then
 * ask finish() for the outcome, which is the first failure recorded or success. Error messages are
 * also checked for not repeating values from the input.
 */
#include "common/json.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace sorvin {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Builds arrays inside arrays with nothing in the innermost one: a depth of 4 gives "[[[[]]]]", so
// the depth is exactly the number of open brackets.
std::string nested(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// Rules that let names repeat only in the objects at the given paths. The rows below show the
// forms: "" is the top-level object, "/m" one of its members, and "*" stands for exactly one
// segment, be it a member name or an array index.
JsonParseRules maps(std::vector<std::string> paths) {
  JsonParseRules r;
  r.map_paths = std::move(paths);
  return r;
}

struct ParseCase {
  const char* name;
  // A std::string and not a character pointer, because some rows hold a NUL byte in the middle and
  // need their length kept.
  std::string text;
  JsonParseRules rules;
  bool ok;
  const char* error_part;  // expected in the message when !ok
};

// gtest finds this overload through the namespace of ParseCase. Without it a failing row would be
// printed as the raw bytes of the struct.
void PrintTo(const ParseCase& c, std::ostream* os) {
  *os << c.name;
}

class ParseTable : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseTable, AcceptsOrRefuses) {
  const ParseCase& c = GetParam();
  auto r = parse_json(c.text, c.rules);
  if (c.ok) {
    // The streamed part is evaluated only when the assertion fails, so error() is not touched on a
    // result that holds a value. The branch below relies on the same for *r.
    ASSERT_TRUE(r.has_value()) << r.error().message;
  } else {
    ASSERT_FALSE(r.has_value()) << dump_json(*r);
    EXPECT_THAT(r.error().message, HasSubstr(c.error_part));
  }
}

// Lets names repeat at every depth without listing paths; its row repeats "b" in a nested object
// and "a" at the top level.
JsonParseRules everywhere() {
  JsonParseRules r;
  r.duplicates_allowed_everywhere = true;
  return r;
}

// Replaces the nesting limit and leaves the other rules at their defaults. The limit itself is
// still accepted: with 4, nested(4) passes and nested(5) is refused. Rows with {} as rules show a
// default of 128.
JsonParseRules depth(std::size_t n) {
  JsonParseRules r;
  r.max_depth = n;
  return r;
}

INSTANTIATE_TEST_SUITE_P(
    Documents, ParseTable,
    ::testing::Values(
        ParseCase{"plain_object", R"({"a":1,"b":[true,null,"x"]})", {}, true, ""},
        ParseCase{"scalar_root", "42", {}, true, ""},
        ParseCase{"surrounding_space", " \n\t{}\r\n ", {}, true, ""},
        ParseCase{"duplicate_top_level", R"({"a":1,"a":2})", {}, false, "duplicate member \"a\""},
        ParseCase{"duplicate_nested", R"({"x":{"y":{"a":1,"a":1}}})", {}, false, "at /x/y"},
        ParseCase{"duplicate_in_array_item", R"({"l":[{},{"a":1,"a":2}]})", {}, false, "at /l/1"},
        ParseCase{"duplicate_with_other_kind", R"({"a":1,"b":2,"a":"s"})", {}, false, "duplicate member"},
        ParseCase{"duplicate_in_declared_map", R"({"m":{"k":1,"k":2}})", maps({"/m"}), true, ""},
        ParseCase{"top_level_map", R"({"k":1,"k":2})", maps({""}), true, ""},
        ParseCase{"wildcard_map", R"({"p1":{"bank_by_key":{"k":1,"k":2}}})", maps({"/*/bank_by_key"}), true,
                  ""},
        ParseCase{"wildcard_matches_array_index", R"({"l":[{"k":1,"k":2}]})", maps({"/l/*"}), true, ""},
        ParseCase{"map_does_not_cover_its_children", R"({"m":{"k":{"a":1,"a":2}}})", maps({"/m"}), false,
                  "duplicate member \"a\""},
        ParseCase{"map_does_not_cover_its_parent", R"({"a":1,"a":2,"m":{}})", maps({"/m"}), false,
                  "duplicate member"},
        ParseCase{"wildcard_is_one_segment", R"({"a":{"b":{"bank_by_key":{"k":1,"k":2}}}})",
                  maps({"/*/bank_by_key"}), false, "duplicate member"},
        ParseCase{"everywhere", R"({"a":{"b":1,"b":2},"a":3})", everywhere(), true, ""},
        ParseCase{"empty", "", {}, false, "end of input"},
        ParseCase{"only_whitespace", " \n\t ", {}, false, "end of input"},
        ParseCase{"truncated_object", R"({"a":[1,2)", {}, false, "parse error"},
        ParseCase{"truncated_string", R"({"a":"abc)", {}, false, "parse error"},
        ParseCase{"trailing_garbage", R"({"a":1} x)", {}, false, "parse error"},
        ParseCase{"second_document", "{} {}", {}, false, "parse error"},
        ParseCase{"trailing_comma", "[1,2,]", {}, false, "parse error"},
        ParseCase{"comment", "[1] // note", {}, false, "parse error"},
        ParseCase{"invalid_utf8_byte", std::string("[\"a\xff\"]"), {}, false, "UTF-8"},
        ParseCase{"overlong_utf8", std::string("[\"\xc0\xaf\"]"), {}, false, "UTF-8"},
        ParseCase{"truncated_utf8", std::string("[\"\xe2\x82\"]"), {}, false, "UTF-8"},
        ParseCase{"lone_surrogate_escape", R"(["\ud800"])", {}, false, "parse error"},
        ParseCase{"raw_control_character", std::string("[\"a\x01\"]"), {}, false, "parse error"},
        ParseCase{"nul_byte_after_document", std::string("{}\0garbage", 10), {}, false, "NUL byte"},
        ParseCase{"nul_byte_in_string", std::string("[\"a\0b\"]", 7), {}, false, "NUL byte"},
        ParseCase{"escaped_nul_in_string", R"(["a\u0000b"])", {}, true, ""},
        ParseCase{"float_overflow", "[1e400]", {}, false, "out of range"},
        ParseCase{"integer_beyond_uint64", "[123456789012345678901234567890]", {}, true, ""},
        ParseCase{"depth_at_limit", nested(4), depth(4), true, ""},
        ParseCase{"depth_beyond_limit", nested(5), depth(4), false, "deeper than 4"},
        ParseCase{"default_depth_at_limit", nested(128), {}, true, ""},
        ParseCase{"default_depth_beyond_limit", nested(129), {}, false, "deeper than 128"},
        ParseCase{"very_deep_nesting", nested(100000), {}, false, "deeper than 128"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ParseJson, MapKeepsOneEntryAtItsFirstPlaceWithTheLastValue) {
  auto r = parse_json(R"({"m":{"k":1,"j":2,"k":{"deep":true},"k":3},"after":0})", maps({"/m"}));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  // The name "k" comes three times, with the values 1, an object and 3. It stays ahead of "j",
  // where it was first seen, and holds 3; nothing of the object in between is left. "after" shows
  // that the enclosing object is read on normally.
  EXPECT_EQ(dump_json(*r), R"({"m":{"k":3,"j":2},"after":0})");
}

TEST(ParseJson, MapInsideWildcardKeepsLastValue) {
  auto r = parse_json(R"({"p":{"bank_by_key":{"a":"old","b":"x","a":"new"}}})", maps({"/*/bank_by_key"}));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  const Json& bank = (*r)["p"]["bank_by_key"];
  EXPECT_EQ(bank.size(), 2u);
  EXPECT_EQ(bank["a"], "new");
  EXPECT_EQ(dump_json(bank), R"({"a":"new","b":"x"})");
}

// Objects with many members are indexed rather than searched: a name repeated before or after the index is
// built is still found, in a record and in a map.
TEST(ParseJson, LargeObjectsFindRepeatedNamesOnEitherSideOfTheIndex) {
  // Each member ends in a comma, so the repeated name can be appended directly. The text becomes
  // {"m":{"k0":0,...,"k39":39,"k3":-1}}, and the same with "k30" in the second round.
  std::string members;
  for (int i = 0; i < 40; ++i) members += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  for (const char* repeated : {"k3", "k30"}) {
    const std::string text = "{\"m\":{" + members + "\"" + repeated + "\":-1}}";
    // Default rules treat "m" as a record, so the repeat is an error that names both the member
    // and the path of its object.
    auto refused = parse_json(text);
    ASSERT_FALSE(refused.has_value()) << repeated;
    EXPECT_NE(refused.error().message.find(std::string("duplicate member \"") + repeated +
                                           "\" in the object at /m"),
              std::string::npos)
        << refused.error().message;
    auto as_map = parse_json(text, maps({"/m"}));
    ASSERT_TRUE(as_map.has_value()) << as_map.error().message;
    const Json& m = (*as_map)["m"];
    EXPECT_EQ(m.size(), 40u);
    // The first values run from 0 to 39, so -1 can only come from the repeated member at the end.
    EXPECT_EQ(m[repeated], -1);
    EXPECT_EQ(m.begin().key(), "k0");  // the repeated name kept its first place
  }
}

TEST(ParseJson, TopLevelCanRefuseRepeatsWhileDeeperOnesKeepTheLastValue) {
  JsonParseRules rules;
  rules.duplicates_allowed_everywhere = true;
  // The two rules overlap at the top-level object, and there the refusal wins over the general
  // allowance. Objects below it, in members or in arrays, still keep the last value.
  rules.top_level_duplicates_refused = true;
  auto deep = parse_json(R"({"r":{"a":1,"a":2},"l":[{"b":1,"b":3}]})", rules);
  ASSERT_TRUE(deep.has_value()) << deep.error().message;
  EXPECT_EQ(dump_json(*deep), R"({"r":{"a":2},"l":[{"b":3}]})");
  // The two "t" members have another member between them, so the repeat must be found among all
  // earlier names and not just the previous one.
  auto top = parse_json(R"({"t":1,"r":{},"t":2})", rules);
  ASSERT_FALSE(top.has_value());
  EXPECT_NE(top.error().message.find("duplicate member \"t\" in the object at the top level"),
            std::string::npos)
      << top.error().message;
  // A document that is an array has no top-level object: its objects are all maps.
  EXPECT_TRUE(parse_json(R"([{"a":1,"a":2}])", rules).has_value());
}

// The kind follows from the way a number is written and from its size. 1.0 and 1e2 are floats
// although their values are whole, 18446744073709551615 fits only the unsigned kind, and the
// 30-digit integer fits neither integer kind and becomes a float.
TEST(ParseJson, NumbersKeepTheirKind) {
  auto r = parse_json(
      R"({"i":-5,"u":18446744073709551615,"min":-9223372036854775808,"f":1.0,"e":1e2,"big":123456789012345678901234567890})");
  ASSERT_TRUE(r.has_value()) << r.error().message;
  const Json& j = *r;
  EXPECT_TRUE(j["i"].is_number_integer());
  // is_number_integer is true for unsigned values as well, so it takes this second check to show
  // that -5 is held as a signed number.
  EXPECT_FALSE(j["i"].is_number_unsigned());
  EXPECT_TRUE(j["u"].is_number_unsigned());
  EXPECT_EQ(j["u"].get<std::uint64_t>(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(j["min"].get<std::int64_t>(), std::numeric_limits<std::int64_t>::min());
  EXPECT_TRUE(j["f"].is_number_float());
  EXPECT_TRUE(j["e"].is_number_float());
  EXPECT_TRUE(j["big"].is_number_float());
}

TEST(ParseJson, KeepsMemberOrder) {
  // Neither level is in alphabetical order, so a tree that sorted its names would dump a different
  // text. The text has no spaces because the compact dump writes none.
  const std::string text = R"({"z":1,"a":2,"m":{"y":3,"b":4}})";
  auto r = parse_json(text);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(dump_json(*r), text);
}

// Records with more members than the reader first makes room for, each holding a nested value: every value
// survives the members' growth whole and in place.
TEST(ParseJson, ManyMembersWithNestedValuesRoundTrip) {
  std::string text = "{";
  for (int i = 0; i < 37; ++i) {
    if (i > 0) text += ',';
    const std::string n = std::to_string(i);
    // For i = 0 this adds a member "m0" with a string, an array that holds an object with an array
    // of its own, and a further object. Every kind of container is thus a child of a member that
    // may be moved while the object grows.
    text += "\"m" + n + "\":{\"s\":\"a text long enough to leave the string's own buffer " + n +
            "\",\"l\":[" + n + ",{\"d\":[\"" + n + "\"]}],\"o\":{\"k\":" + n + "}}";
  }
  text += "}";
  // The first round reads under the default rules, where a repeated name is an error. The second
  // declares the top-level object and each of its member objects as maps. With no name repeated,
  // both must give the same text back.
  for (const JsonParseRules& rules : {JsonParseRules{}, maps({"", "/*"})}) {
    auto r = parse_json(text, rules);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(dump_json(*r), text);
  }
}

TEST(ParseJson, ErrorTextsNeverEchoInputValues) {
  const std::string v = "Hunter2SecretValue";
  const std::vector<std::string> docs = {
      "[\"" + v + "\" x]",
      "[\"" + v,
      "{\"a\":\"" + v + "\",\"a\":\"" + v + "\"}",
      "[" + v + "]",
      "{\"a\":1}" + v,
      "[\"" + v + "\xff\"]",
      "[1e400" + v + "]",
      "[\"" + v + "\x01\"]",
      "{\"m\":{\"" + v + "\":{\"a\":1,\"a\":2}}}",
  };
  for (const std::string& d : docs) {
    // The map path matters for the last document. The map does not cover its children, so the
    // repeated "a" is refused, and the path to that object runs through a map key that holds the
    // value. The message must leave out that key too.
    auto r = parse_json(d, maps({"/m"}));
    ASSERT_FALSE(r.has_value()) << d;
    EXPECT_THAT(r.error().message, Not(HasSubstr("Hunter2"))) << d;
    // An empty message would pass the check above without telling the caller anything, so it is
    // ruled out separately.
    EXPECT_FALSE(r.error().message.empty());
  }
}

TEST(DumpJson, InvalidUtf8BecomesReplacementCharacter) {
  Json j = Json::object();
  // The tree takes any bytes without checking them; bad UTF-8 only matters when it is dumped,
  // where the library's default is to throw. That is why the dump below is wrapped in
  // ASSERT_NO_THROW.
  j["s"] = std::string("ok\xff\xfe!");
  std::string out;
  ASSERT_NO_THROW(out = dump_json(j));
  // The first bad byte becomes U+FFFD, which is EF BF BD in UTF-8. The checks leave open how many
  // replacement characters the two bad bytes yield together.
  EXPECT_THAT(out, HasSubstr("ok\xef\xbf\xbd"));
  EXPECT_THAT(out, HasSubstr("!"));
  EXPECT_TRUE(parse_json(out).has_value());
}

TEST(DumpJson, PrettyAndCompactKeepInsertionOrder) {
  Json j = Json::object();
  j["zeta"] = 1;
  j["alpha"] = Json::array({1, 2});
  EXPECT_EQ(dump_json(j), R"({"zeta":1,"alpha":[1,2]})");
  // The second argument is the indent per level. With 2, every member and array item gets its own
  // line, and a space follows each colon.
  EXPECT_EQ(dump_json(j, 2), "{\n  \"zeta\": 1,\n  \"alpha\": [\n    1,\n    2\n  ]\n}");
}

// ---- Fields ----

Json doc(const char* text) {
  auto r = parse_json(text);
  // An ASSERT macro returns without a value and cannot stand in a function that returns a Json. On
  // a parse failure the test is marked failed and goes on with a null value.
  EXPECT_TRUE(r.has_value()) << text;
  return r.value_or(Json());
}

TEST(WipeStrings, OverwritesEveryStringValueAtAnyDepthAndKeepsTheRest) {
  const std::string long_secret(64, 's');  // outside the small-string buffer
  // A braced list becomes an object only when each of its elements is a pair that starts with a
  // string. {"short", 5} is not such a list and stays an array, so the wipe is checked inside an
  // array as well. The local name hides the helper doc() in this test.
  Json doc = {{"cmd", "portal_save"},
              {"args", {{"input", {{"password", long_secret}, {"replace", true}}}, {"list", {"short", 5}}}}};
  // get_ref gives the string held in the tree. get would return a copy, and the pointer would then
  // lead to the copy's buffer.
  const char* heap_bytes = doc["args"]["input"]["password"].get_ref<const std::string&>().data();
  wipe_strings(doc);
  EXPECT_EQ(dump_json(doc), R"({"cmd":"","args":{"input":{"password":"","replace":true},"list":["",5]}})");
  // The buffer itself was overwritten, not only emptied (it is still the string's own, so reading it is
  // safe).
  EXPECT_EQ(doc["args"]["input"]["password"].get_ref<const std::string&>().data(), heap_bytes);
  EXPECT_EQ(std::string(heap_bytes, long_secret.size()), std::string(long_secret.size(), '\0'));
}

TEST(Fields, ReadsEveryKind) {
  Json j = doc(R"({"s":"x","i":-3,"u":7,"f":1.5,"fi":2,"b":true,"o":{"k":1},"a":[1],"n":null,"extra":0})");
  Fields f(j, "Rec");
  EXPECT_EQ(f.str("s"), "x");
  EXPECT_EQ(f.i64("i"), -3);
  EXPECT_EQ(f.u64("u"), 7u);
  EXPECT_DOUBLE_EQ(f.f64("f"), 1.5);
  // A whole number is accepted where a float is asked for; the reverse is refused, as the table
  // rows further down show.
  EXPECT_DOUBLE_EQ(f.f64("fi"), 2.0);
  EXPECT_TRUE(f.boolean("b"));
  EXPECT_EQ(f.object("o").size(), 1u);
  EXPECT_EQ(f.array("a").size(), 1u);
  EXPECT_TRUE(f.any("n").is_null());
  // A member with the value null counts as present.
  EXPECT_TRUE(f.has("n"));
  EXPECT_FALSE(f.has("nope"));
  EXPECT_TRUE(f.ok());
  // "extra" was not read by any accessor, and finish() still succeeds: unread members are not an
  // error.
  EXPECT_TRUE(f.finish().has_value());
}

// Members are found whatever order they are asked in: backwards, twice, around a missing one.
TEST(Fields, FindsMembersInAnyOrder) {
  Json j = doc(R"({"a":"1","b":"2","c":"3","d":"4","e":"5"})");
  Fields f(j, "Rec");
  std::string seen;
  for (const char* key : {"e", "d", "b", "b", "nope", "c", "a", "e", "a"}) {
    if (f.has(key)) seen += f.str(key);
  }
  // The keys asked for give 5, 4, 2, 2, nothing for "nope", then 3, 1, 5, 1. Asking has() for a
  // missing name records no failure, so finish() succeeds next.
  EXPECT_EQ(seen, "54223151");
  EXPECT_TRUE(f.finish().has_value());
  // A required read of a missing member returns an empty string and records the failure, which
  // turns the outcome of finish() from success to error.
  EXPECT_EQ(f.str("x"), "");
  EXPECT_FALSE(f.finish().has_value());
}

struct FieldCase {
  const char* name;
  const char* json;  // the value of member "v"
  // Makes the reads under test. Many rows also check the returned value in here, so the fallback
  // given after a failure is covered along with the message.
  std::function<void(Fields&)> read;
  // The whole message and not a part of it, since the test compares for equality.
  const char* error;  // nullptr when the read succeeds
};

void PrintTo(const FieldCase& c, std::ostream* os) {
  *os << c.name;
}

class FieldTable : public ::testing::TestWithParam<FieldCase> {};

TEST_P(FieldTable, AcceptsOrRefuses) {
  const FieldCase& c = GetParam();
  // Wraps the row's value in an object, so "-1" becomes {"v":-1}. The temporary string lives until
  // the end of the statement, by which time doc() has parsed it.
  Json j = doc((std::string(R"({"v":)") + c.json + "}").c_str());
  Fields f(j, "PullPick");
  c.read(f);
  auto r = f.finish();
  if (c.error == nullptr) {
    EXPECT_TRUE(r.has_value()) << r.error().message;
  } else {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, c.error);
  }
}

// 9223372036854775808 is one more than the largest signed 64-bit value: it is an integer but does
// not fit, so the message speaks of range and not of kind, and the read gives 0. The same goes for
// -1 read as unsigned. A float is refused as an integer even when it is whole, such as 1.0. After
// a wrong kind, object() and array() still return an empty value of the kind asked for, so the
// caller can go on and check once at the end.
INSTANTIATE_TEST_SUITE_P(
    Kinds, FieldTable,
    ::testing::Values(
        FieldCase{"str_of_int", "5", [](Fields& f) { f.str("v"); },
                  R"(PullPick: member "v" has the wrong kind (expected string, found integer))"},
        FieldCase{"str_missing", "1", [](Fields& f) { f.str("pick_id"); },
                  R"(PullPick: member "pick_id" is missing)"},
        FieldCase{"str_of_null", "null", [](Fields& f) { f.str("v"); },
                  R"(PullPick: member "v" has the wrong kind (expected string, found null))"},
        FieldCase{"i64_of_float", "1.0", [](Fields& f) { f.i64("v"); },
                  R"(PullPick: member "v" has the wrong kind (expected integer, found float))"},
        FieldCase{"i64_max", "9223372036854775807",
                  [](Fields& f) { EXPECT_EQ(f.i64("v"), std::numeric_limits<std::int64_t>::max()); },
                  nullptr},
        FieldCase{"i64_min", "-9223372036854775808",
                  [](Fields& f) { EXPECT_EQ(f.i64("v"), std::numeric_limits<std::int64_t>::min()); },
                  nullptr},
        FieldCase{"i64_beyond_max", "9223372036854775808", [](Fields& f) { EXPECT_EQ(f.i64("v"), 0); },
                  R"(PullPick: member "v" is out of range for a signed 64-bit integer)"},
        FieldCase{"i64_of_string", R"("5")", [](Fields& f) { f.i64("v"); },
                  R"(PullPick: member "v" has the wrong kind (expected integer, found string))"},
        FieldCase{"u64_of_negative", "-1", [](Fields& f) { EXPECT_EQ(f.u64("v"), 0u); },
                  R"(PullPick: member "v" is out of range for an unsigned 64-bit integer)"},
        FieldCase{"u64_max", "18446744073709551615",
                  [](Fields& f) { EXPECT_EQ(f.u64("v"), std::numeric_limits<std::uint64_t>::max()); },
                  nullptr},
        FieldCase{"u64_of_float", "3.0", [](Fields& f) { f.u64("v"); },
                  R"(PullPick: member "v" has the wrong kind (expected integer, found float))"},
        FieldCase{"f64_of_integer", "3", [](Fields& f) { EXPECT_DOUBLE_EQ(f.f64("v"), 3.0); }, nullptr},
        FieldCase{"f64_of_bool", "true", [](Fields& f) { f.f64("v"); },
                  R"(PullPick: member "v" has the wrong kind (expected number, found boolean))"},
        FieldCase{"boolean_of_int", "1", [](Fields& f) { EXPECT_FALSE(f.boolean("v")); },
                  R"(PullPick: member "v" has the wrong kind (expected boolean, found integer))"},
        FieldCase{"object_of_array", "[]", [](Fields& f) { EXPECT_TRUE(f.object("v").is_object()); },
                  R"(PullPick: member "v" has the wrong kind (expected object, found array))"},
        FieldCase{"array_of_object", "{}", [](Fields& f) { EXPECT_TRUE(f.array("v").is_array()); },
                  R"(PullPick: member "v" has the wrong kind (expected array, found object))"},
        FieldCase{"any_missing", "1", [](Fields& f) { EXPECT_TRUE(f.any("w").is_null()); },
                  R"(PullPick: member "w" is missing)"},
        FieldCase{"opt_absent", "1",
                  [](Fields& f) {
                    // The opt_ accessors take a missing member as an empty result and record no
                    // failure.
                    EXPECT_FALSE(f.opt_str("w"));
                    EXPECT_FALSE(f.opt_i64("w"));
                    EXPECT_FALSE(f.opt_u64("w"));
                    EXPECT_FALSE(f.opt_f64("w"));
                    EXPECT_FALSE(f.opt_bool("w"));
                    EXPECT_EQ(f.opt_any("w"), nullptr);
                  },
                  nullptr},
        FieldCase{"opt_null", "null",
                  [](Fields& f) {
                    // For the typed accessors null means the same as a missing member.
                    EXPECT_FALSE(f.opt_str("v"));
                    EXPECT_FALSE(f.opt_i64("v"));
                    EXPECT_FALSE(f.opt_u64("v"));
                    EXPECT_FALSE(f.opt_f64("v"));
                    EXPECT_FALSE(f.opt_bool("v"));
                    // opt_any tells the two apart: a null pointer means the member is missing,
                    // while a member that is null gives a pointer to that value. ASSERT leaves the
                    // lambda here, so a null pointer is not followed on the next line.
                    ASSERT_NE(f.opt_any("v"), nullptr);
                    EXPECT_TRUE(f.opt_any("v")->is_null());
                  },
                  nullptr},
        FieldCase{"opt_present", "7",
                  [](Fields& f) {
                    EXPECT_EQ(f.opt_i64("v"), 7);
                    EXPECT_EQ(f.opt_u64("v"), 7u);
                    EXPECT_EQ(f.opt_f64("v"), 7.0);
                  },
                  nullptr},
        FieldCase{"opt_str_wrong_kind", "7", [](Fields& f) { EXPECT_FALSE(f.opt_str("v")); },
                  R"(PullPick: member "v" has the wrong kind (expected string, found integer))"},
        FieldCase{"opt_i64_of_float", "7.5", [](Fields& f) { EXPECT_FALSE(f.opt_i64("v")); },
                  R"(PullPick: member "v" has the wrong kind (expected integer, found float))"},
        FieldCase{"opt_u64_of_negative", "-7", [](Fields& f) { EXPECT_FALSE(f.opt_u64("v")); },
                  R"(PullPick: member "v" is out of range for an unsigned 64-bit integer)"},
        FieldCase{"opt_bool_of_string", R"("true")", [](Fields& f) { EXPECT_FALSE(f.opt_bool("v")); },
                  R"(PullPick: member "v" has the wrong kind (expected boolean, found string))"},
        FieldCase{"opt_f64_of_string", R"("1")", [](Fields& f) { EXPECT_FALSE(f.opt_f64("v")); },
                  R"(PullPick: member "v" has the wrong kind (expected number, found string))"},
        FieldCase{"first_error_kept", R"("s")",
                  [](Fields& f) {
                    // Three failures follow one another, and the message of the first must survive
                    // both a later accessor and an explicit fail().
                    f.i64("v");
                    f.str("missing");
                    f.fail("v", "is not a known word");
                  },
                  R"(PullPick: member "v" has the wrong kind (expected integer, found string))"},
        FieldCase{"caller_failure", R"("s")", [](Fields& f) { f.fail("v", "is not a known word"); },
                  R"(PullPick: member "v" is not a known word)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Fields, NonObjectFailsEveryAccessor) {
  for (const char* text : {"[]", "1", "null", R"("s")"}) {
    Json j = doc(text);
    Fields f(j, "PullPick");
    // The failure is recorded on construction, before a member is read.
    EXPECT_FALSE(f.ok());
    EXPECT_EQ(f.str("a"), "");
    EXPECT_EQ(f.i64("a"), 0);
    EXPECT_FALSE(f.opt_str("a"));
    EXPECT_EQ(f.opt_any("a"), nullptr);
    EXPECT_FALSE(f.has("a"));
    EXPECT_TRUE(f.object("a").is_object());
    EXPECT_TRUE(f.array("a").is_array());
    auto r = f.finish();
    ASSERT_FALSE(r.has_value());
    // The reads of the missing "a" above do not replace this message, as the first failure is the
    // one kept.
    EXPECT_EQ(r.error().message, "PullPick: expected an object");
  }
}

TEST(Fields, ErrorTextsNeverEchoValues) {
  Json j = doc(R"({"token":"Hunter2SecretValue","n":"Hunter2","f":1.25})");
  for (auto read : std::vector<std::function<void(Fields&)>>{
           [](Fields& f) { f.i64("token"); }, [](Fields& f) { f.u64("n"); },
           [](Fields& f) { f.boolean("token"); }, [](Fields& f) { f.object("token"); },
           [](Fields& f) { f.i64("f"); }}) {
    // A new Fields for each read, because the first failure is kept and would hide the messages of
    // the later reads.
    Fields f(j, "Rec");
    read(f);
    auto r = f.finish();
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().message, Not(HasSubstr("Hunter2")));
    // Reading 1.25 as an integer fails too; its message may name the kind found, but not the
    // number.
    EXPECT_THAT(r.error().message, Not(HasSubstr("1.25")));
  }
}

TEST(JsonKindName, NamesEachKind) {
  EXPECT_EQ(json_kind_name(Json(nullptr)), "null");
  EXPECT_EQ(json_kind_name(Json(true)), "boolean");
  EXPECT_EQ(json_kind_name(Json(-1)), "integer");
  // Signed and unsigned integers are separate kinds in the library but share one name here, so
  // error messages speak of "integer" for both.
  EXPECT_EQ(json_kind_name(Json(1u)), "integer");
  EXPECT_EQ(json_kind_name(Json(1.0)), "float");
  EXPECT_EQ(json_kind_name(Json("s")), "string");
  EXPECT_EQ(json_kind_name(Json::object()), "object");
  EXPECT_EQ(json_kind_name(Json::array()), "array");
}

}  // namespace
}  // namespace sorvin
