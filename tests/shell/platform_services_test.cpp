// The desktop services where there is no desktop: the headless shell has none, and the system opener reports
// an address nothing handles as an error instead of claiming it opened.
#include "shell/platform_services.hpp"

#include <gtest/gtest.h>

#include "shell/headless_shell.hpp"

namespace sorvin::shell {
namespace {

TEST(PlatformServices, HeadlessHasNoneAndAnUnhandledAddressIsAnError) {
  HeadlessShell headless;
  EXPECT_EQ(headless.url_opener(), nullptr);
  EXPECT_EQ(headless.file_dialog(), nullptr);

  auto opened = system_url_opener()->open_url("sorvin-nothing-handles-this://x");
  ASSERT_FALSE(opened);
  EXPECT_FALSE(opened.error().message.empty());
}

TEST(PlatformServices, FilterPatternsAreMadeToMatchAnyLetterCase) {
  struct Case {
    const char* in;
    const char* out;
  };
  for (const Case& c : {
           Case{"*.pdf", "*.[pP][dD][fF]"},
           Case{"*.Docx", "*.[dD][oO][cC][xX]"},
           Case{"cv-2?.TXT", "[cC][vV]-2?.[tT][xX][tT]"},
           Case{"*.[ch]", "*.[ch]"},       // a bracket expression is left as it is
           Case{"*.[]a]x", "*.[]a][xX]"},  // "]" first in a bracket is a member
           Case{"\\*a", "\\*[aA]"},        // an escaped character stays escaped
           Case{"*", "*"},
       }) {
    EXPECT_EQ(any_case_pattern(c.in), c.out) << c.in;
  }
}

}  // namespace
}  // namespace sorvin::shell
