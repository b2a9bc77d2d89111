// Reading the page's bridge calls: what reaches a command, and that a password in a call leaves no copy in
// freed memory once the bridge has wiped the arguments.
#include "shell/gtk/bridge_message.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/freed_memory_probe.hpp"

namespace sorvin::shell {
namespace {

TEST(BridgeMessage, ReadsOneCleanCallAndNothingElse) {
  struct Case {
    const char* text;
    std::string command;
    Json args;
  };
  const Case cases[] = {
      {R"({"cmd":"portal_list"})", "portal_list", Json::object()},
      {R"({"cmd":"echo","args":{"n":3,"list":[1,"x"]}})", "echo", Json{{"n", 3}, {"list", {1, "x"}}}},
      {R"({"args":{},"cmd":"echo"})", "echo", Json::object()},
      {R"({"cmd":"echo","args":{"n":1e-400}})", "echo", Json{{"n", 0.0}}},  // read as the general reader does
      {R"({"cmd":"echo","args":{"host":"a","host":"b"}})", "", Json::object()},
      {R"({"cmd":"echo","args":{}} x)", "", Json::object()},
      {R"({"cmd":7,"args":{}})", "", Json::object()},
      {R"({"args":{}})", "", Json::object()},
      {R"(["echo"])", "", Json::object()},
      {"not json", "", Json::object()},
  };
  for (const Case& c : cases) {
    BridgeCall call = read_bridge_call(c.text);
    EXPECT_EQ(call.command, c.command) << c.text;
    EXPECT_EQ(call.args, c.args) << c.text;
  }
}

TEST(BridgeMessage, APasswordInACallLeavesNoCopyInFreedMemory) {
  // Long enough to outgrow every small buffer, escaped so that decoding changes it.
  const std::string password = "canary-\\u00e4-pw-0123456789abcdefghijklmnopqrstuvwxyz";
  const std::string decoded = "canary-\xc3\xa4-pw-0123456789abcdefghijklmnopqrstuvwxyz";
  const std::string text = R"({"cmd":"portal_save","args":{"input":{"username":"jane","link_or_host":)"
                           R"("acme.wd5.myworkdayjobs.com","password":")" +
                           password + R"(","replace":false}}})";
  test::FreedMemoryProbe probe({decoded, "0123456789abcdefghijklmnopqrstuvwxyz"});
  if (!probe.available()) GTEST_SKIP() << "needs the sanitizer's allocator hooks";
  {
    auto armed = probe.arm();
    BridgeCall call = read_bridge_call(text);
    ASSERT_EQ(call.command, "portal_save");
    // What the portal_save command takes from its arguments, as the bridge hands them over.
    const Json& args = call.args;
    EXPECT_TRUE(args["input"]["password"].get_ref<const std::string&>() == decoded);
    wipe_strings(call.args);  // the bridge wipes the arguments once the handler returns
  }
  EXPECT_GT(probe.scanned(), 0u);
  EXPECT_EQ(probe.hits(), 0u) << "freed blocks still held the password";
}

}  // namespace
}  // namespace sorvin::shell
