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

}  // namespace
}  // namespace sorvin::shell
