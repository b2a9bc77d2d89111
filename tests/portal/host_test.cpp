// The canonical job-site host: one table of texts and what each gives.
#include "portal/host.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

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
      {"link with capitals, path, query and spaces", "  HTTPS://BlueFinch.WD5.MyWorkdayJobs.COM/en-US/Jobs/x?q=A  ",
       H},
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

}  // namespace
}  // namespace sorvin
