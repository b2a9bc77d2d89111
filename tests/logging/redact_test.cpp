#include "logging/redact.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

namespace sorvin {
namespace redact_test {
namespace {

struct Case {
  const char* name;
  std::string input;
  std::string expected;
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

const std::string kJwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NSJ9.c2lnbmF0dXJlX2hlcmU-_x";

class RedactTable : public ::testing::TestWithParam<Case> {};

TEST_P(RedactTable, Redacts) {
  const Case& c = GetParam();
  EXPECT_EQ(redact_text(c.input), c.expected);
  // Redacting what was already redacted changes nothing.
  EXPECT_EQ(redact_text(c.expected), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    NoToken, RedactTable,
    ::testing::Values(
        Case{"empty", "", ""},
        Case{"spacing_kept", "  two  spaces\tand tab\nnewline\r\n ", "  two  spaces\tand tab\nnewline\r\n "},
        Case{"version_number", "release 1.2.3 ready", "release 1.2.3 ready"},
        Case{"host_name", "a.b.c", "a.b.c"}, Case{"jwt_two_parts", "eyJabc.def", "eyJabc.def"},
        Case{"jwt_four_parts", "eyJa.b.c.d", "eyJa.b.c.d"}, Case{"jwt_empty_second", "eyJa..c", "eyJa..c"},
        Case{"jwt_empty_third", "eyJa.b.", "eyJa.b."},
        Case{"jwt_bad_char_in_middle_part", "eyJa.b!x.c", "eyJa.b!x.c"},
        Case{"only_punctuation", "...,;:!", "...,;:!"}, Case{"prefix_other_case", "SDT_abcdef", "SDT_abcdef"},
        Case{"non_ascii", "caf\xC3\xA9 \xE2\x80\x94 ok", "caf\xC3\xA9 \xE2\x80\x94 ok"}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    DeviceToken, RedactTable,
    ::testing::Values(Case{"bare_prefix", "sdt_", "sdt_[redacted]"},
                      Case{"whole_word", "token sdt_AbC-12_x9 sent", "token sdt_[redacted] sent"},
                      Case{"quoted_with_comma", "\"sdt_abc123\",", "\"sdt_[redacted]\","},
                      Case{"glued_key", "token=sdt_abc123&x=1", "token=sdt_[redacted]&x=1"},
                      Case{"inside_word", "xsdt_abc", "xsdt_[redacted]"},
                      Case{"ends_at_full_stop", "sdt_abc.", "sdt_[redacted]."},
                      Case{"ends_at_colon", "sdt_abc:rest", "sdt_[redacted]:rest"},
                      Case{"ends_at_quote", "sdt_abc'", "sdt_[redacted]'"},
                      Case{"ends_at_non_ascii_letter", "sdt_abc\xC3\xA9z", "sdt_[redacted]\xC3\xA9z"},
                      Case{"other_case_then_jwt_rule", "SDT_x " + kJwt, "SDT_x [redacted-jwt]"}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Jwt, RedactTable,
    ::testing::Values(Case{"bare", kJwt, "[redacted-jwt]"}, Case{"minimal", "eyJ.a.b", "[redacted-jwt]"},
                      Case{"quoted_with_comma", "\"" + kJwt + "\",", "\"[redacted-jwt]\","},
                      Case{"bearer_header", "Bearer " + kJwt, "Bearer [redacted-jwt]"},
                      Case{"sentence_full_stop", "got " + kJwt + ".", "got [redacted-jwt]."},
                      Case{"leading_full_stop", "." + kJwt, ".[redacted-jwt]"},
                      Case{"glued_in_json", "{\"access_token\":\"" + kJwt + "\",\"x\":1}",
                           "{\"access_token\":\"[redacted-jwt]\",\"x\":1}"},
                      Case{"glued_in_query", "token=" + kJwt + "&next=1", "token=[redacted-jwt]&next=1"},
                      Case{"spelling_the_prefix_inside", "eyJhb.xxsdt_yy.sig", "[redacted-jwt]"}),
    [](const auto& info) { return std::string(info.param.name); });

// A word holding several secrets: every one of them is masked, not only the first.
INSTANTIATE_TEST_SUITE_P(
    Several, RedactTable,
    ::testing::Values(Case{"two_tokens_in_query", "a=sdt_one,b=sdt_two", "a=sdt_[redacted],b=sdt_[redacted]"},
                      Case{"two_tokens_adjacent", "sdt_onesdt_two", "sdt_[redacted]"},
                      Case{"two_tokens_compact_json", "{\"d\":\"sdt_one\",\"e\":\"sdt_two\"}",
                           "{\"d\":\"sdt_[redacted]\",\"e\":\"sdt_[redacted]\"}"},
                      Case{"token_then_jwt", "{\"device\":\"sdt_abc\",\"jwt\":\"" + kJwt + "\"}",
                           "{\"device\":\"sdt_[redacted]\",\"jwt\":\"[redacted-jwt]\"}"},
                      Case{"token_dot_jwt", "sdt_abc." + kJwt, "sdt_[redacted].[redacted-jwt]"},
                      Case{"jwt_then_token", kJwt + ",sdt_abc", "[redacted-jwt],sdt_[redacted]"},
                      Case{"two_jwts", kJwt + "," + kJwt, "[redacted-jwt],[redacted-jwt]"},
                      Case{"token_inside_jwt_shape", "eyJa.b.csdt_x", "[redacted-jwt]"},
                      Case{"masked_prefix_then_new_token", "sdt_[redacted],sdt_new",
                           "sdt_[redacted],sdt_[redacted]"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RedactSecrets, MasksOneWordLikeRedactText) {
  EXPECT_EQ(redact_secrets("x=sdt_abc"), "x=sdt_[redacted]");
  EXPECT_EQ(redact_secrets("plain"), "plain");
}

TEST(RedactText, LeavesInvalidUtf8BytesAlone) {
  const std::string text = "bad \xFF\xFE sdt_abc\xFF";
  EXPECT_EQ(redact_text(text), "bad \xFF\xFE sdt_[redacted]\xFF");
}

TEST(RedactedSecret, MaskedByValueOnlyWhileRegistered) {
  const std::string text = "refresh=opaque-Canary-1 again:opaque-Canary-1, pw 'hunter2 x' ab";
  std::optional<RedactedSecret> token(std::in_place, "opaque-Canary-1");
  {
    RedactedSecret password("hunter2 x");  // a password may hold a space
    RedactedSecret inner("Canary");        // inside another secret: the longer one is masked whole
    RedactedSecret too_short("ab");
    EXPECT_EQ(redact_text(text), "refresh=[redacted] again:[redacted], pw '[redacted]' ab");
    EXPECT_EQ(redact_secrets("x:opaque-Canary-1"), "x:[redacted]");
  }
  EXPECT_EQ(redact_text(text), "refresh=[redacted] again:[redacted], pw 'hunter2 x' ab");
  RedactedSecret moved = std::move(*token);
  token.reset();
  EXPECT_EQ(redact_text("opaque-Canary-1"), "[redacted]") << "the registration moves with its holder";
  moved = RedactedSecret();
  EXPECT_EQ(redact_text(text), text);
}

}  // namespace
}  // namespace redact_test
}  // namespace sorvin
