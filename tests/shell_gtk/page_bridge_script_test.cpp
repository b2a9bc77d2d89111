// The bridge script the window puts before the page: the page's own built file, with the two addresses
// written in where it names them.
#include <gtest/gtest.h>

#include <string>

#include "shell/assets.hpp"
#include "shell/gtk/gtk_page_bridge.hpp"

namespace sorvin::shell {
namespace {

TEST(PageBridgeScript, IsThePagesBuiltFileWithItsTwoAddressesWrittenIn) {
  const EmbeddedAsset* asset = find_asset(embedded_panel_assets(), kBridgeScriptKey);
  ASSERT_NE(asset, nullptr) << "the page's build puts the bridge among its files";
  std::string expected = decompress_asset(*asset).value();
  for (const auto& [mark, url] :
       {std::pair<std::string, std::string>{"BRIDGE_URL", "'sorvin://localhost/__bridge'"},
        {"EVENTS_URL", "'sorvin://localhost/__events'"}}) {
    const auto at = expected.find(mark);
    ASSERT_NE(at, std::string::npos) << mark;
    expected.replace(at, mark.size(), url);
    EXPECT_EQ(expected.find(mark), std::string::npos) << mark << " is named once";
  }
  EXPECT_EQ(bridge_script(), expected);
}

}  // namespace
}  // namespace sorvin::shell
