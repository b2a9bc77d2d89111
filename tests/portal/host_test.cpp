// The canonical job-site host: one table of texts and what each gives.
#include "portal/host.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/utf8.hpp"

namespace sorvin {
namespace {

const std::string H = "bluefinch.wd5.myworkdayjobs.com";

struct HostCase {
  std::string name;
  std::string input;
  std::optional<std::string> expected;
};

TEST(WorkdayHost, Table) {
  const std::vector<HostCase> cases = {
      {"canonical", H, H},
      {"link with capitals, path, query and spaces",
       "  HTTPS://BlueFinch.WD5.MyWorkdayJobs.COM/en-US/Jobs/x?q=A  ", H},
      {"fragment", "https://" + H + "#top", H},
      {"query without scheme", H + "?x=1", H},
      {"hyphens at both ends and three digits", "-blue-finch-.wd103.myworkdayjobs.com",
       "-blue-finch-.wd103.myworkdayjobs.com"},
      {"no-break and ideographic spaces trimmed", "\u00a0\u3000" + H + "\u2028\t\n", H},
      {"empty", "", std::nullopt},
      {"spaces and no-break spaces only", "  \u00a0 ", std::nullopt},
      {"http scheme", "http://" + H, std::nullopt},
      {"empty scheme", "://" + H, std::nullopt},
      {"longer scheme", "httpss://" + H, std::nullopt},
      {"empty host part", "https:///jobs", std::nullopt},
      {"port", H + ":443", std::nullopt},
      {"user information", "https://me@" + H, std::nullopt},
      {"inner link without scheme", H + "/apply?next=https://" + H, std::nullopt},
      {"trailing dot", H + ".", std::nullopt},
      {"extra label", "careers." + H, std::nullopt},
      {"empty second label", "bluefinch..myworkdayjobs.com", std::nullopt},
      {"wd without digits", "bluefinch.wd.myworkdayjobs.com", std::nullopt},
      {"wd with four digits", "bluefinch.wd1234.myworkdayjobs.com", std::nullopt},
      {"xd label", "bluefinch.xd5.myworkdayjobs.com", std::nullopt},
      {"underscore in tenant", "blue_finch.wd5.myworkdayjobs.com", std::nullopt},
      {"accented tenant", "bl\u00fcefinch.wd5.myworkdayjobs.com", std::nullopt},
      {"empty tenant", ".wd5.myworkdayjobs.com", std::nullopt},
      {"org", "bluefinch.wd5.myworkdayjobs.org", std::nullopt},
      {"other jobs domain", "bluefinch.wd5.myworkdayjob.com", std::nullopt},
      {"space inside", "blue finch.wd5.myworkdayjobs.com", std::nullopt},
      {"tab inside", "bluefinch.wd5.\tmyworkdayjobs.com", std::nullopt},
      {"no-break space inside the path", H + "/a\u00a0b", std::nullopt},
      {"backslash", "https://" + H + "\\jobs", std::nullopt},
      {"control character", H + "/\x01", std::nullopt},
      {"C1 control", H + "/\u0085x", std::nullopt},
      {"NUL", std::string(H) + std::string(1, '\0'), std::nullopt},
      {"ill-formed UTF-8 in the path", H + "/\xff", H},
      {"only a scheme", "https://", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(workday_host(c.input), c.expected) << c.name;
  }
}

// The host as it was worked out before pure ASCII got its byte-by-byte check: every text decoded code point
// by code point. The quick check must give the same for every text.
std::optional<std::string> host_by_code_points(std::string_view text) {
  const std::string_view trimmed = trim_unicode_white_space(text);
  if (trimmed.empty()) return std::nullopt;
  for (std::size_t i = 0; i < trimmed.size();) {
    const char32_t c = next_code_point(trimmed, i);
    if (is_unicode_white_space(c) || is_control_code_point(c) || c == U'\\') return std::nullopt;
  }
  // Past the check both take the same steps, so the shared steps are not repeated here: the bare trimmed text
  // goes through the function under test, which now has nothing to trim or refuse.
  return workday_host(trimmed);
}

// Every byte and a few code points put before, inside and after hosts and links, with and without white
// space around them: the ASCII check and the code-point walk agree on all of them.
TEST(WorkdayHost, AsciiCheckAgreesWithTheCodePointWalk) {
  const std::vector<std::string> bases = {H, "  https://" + H + "/en-US/x?q=1\t", "\n" + H + " ",
                                          "https://" + H};
  std::vector<std::string> pieces;
  for (int b = 0; b < 256; ++b) pieces.emplace_back(1, static_cast<char>(b));
  for (const char* piece : {"\u00a0", "\u0085", "\u2028", "\u3000", "\u00e9", "\xC3", "\xE2\x80",
                            "\xF0\x9F\x98\x80", " \u00a0", "\u00a0 ", "\t\u3000\t"}) {
    pieces.emplace_back(piece);
  }
  int compared = 0;
  for (const std::string& base : bases) {
    for (std::size_t at = 0; at <= base.size(); ++at) {
      for (const std::string& piece : pieces) {
        const std::string text = base.substr(0, at) + piece + base.substr(at);
        ASSERT_EQ(workday_host(text), host_by_code_points(text)) << testing::PrintToString(text);
        ++compared;
      }
    }
  }
  EXPECT_GT(compared, 30000);
}

}  // namespace
}  // namespace sorvin
