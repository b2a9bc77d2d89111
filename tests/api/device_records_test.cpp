// Pairing, revocation and heartbeat: the typed code, the computer's name, the bodies and the replies.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "api/device.hpp"
#include "api/reply.hpp"

namespace sorvin {
namespace {

// Pairing, revocation and heartbeat are tested here without any network: plain functions take text
// or values and the results are compared. On the way out, a typed code is trimmed and checked, a
// device name is chosen from several sources, and both go into the pairing body. On the way back,
// read_reply turns reply text into typed records or refuses it. Most reply checks concern which
// members may be absent, which may be null, and what default is used.
TEST(PairingCode, OnlySixAsciiDigitsAfterTrimmingAreSent) {
  EXPECT_EQ(normalize_pairing_code("  123456 \t"), "123456");
  EXPECT_EQ(normalize_pairing_code("000000"), "000000");
  // Unicode white space around the code: a no-break space, an ideographic space, a line separator.
  EXPECT_EQ(normalize_pairing_code("\u00a0123456\u3000\u2028"), "123456");
  // The last two entries hold six characters that Unicode counts as digits, but the first is an
  // Arabic-Indic or a full-width one, so an ASCII check must refuse them. The Arabic-Indic literal
  // is split because a hex escape would otherwise swallow the digits after it.
  for (const char* bad : {"12345", "1234567", "12a456", "", "      ", "12 456",
                          "\xd9\xa1"
                          "23456",
                          "１23456"}) {
    EXPECT_FALSE(normalize_pairing_code(bad).has_value()) << bad;
  }
}

DeviceNameSources sources(std::map<std::string, std::string> env, std::optional<std::string> host) {
  DeviceNameSources s;
  // The map is captured by copy, since the returned object outlives this function's parameters.
  s.env = [env](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  s.host_name = [host] { return host; };
  return s;
}

TEST(DeviceName, TakesTheFirstUsableSource) {
  // The order is COMPUTERNAME, HOSTNAME, the system's host name, then the fixed text "windows
  // worker".
  EXPECT_EQ(device_name(sources({{"COMPUTERNAME", "N"}, {"HOSTNAME", "H"}}, "sys")), "N");
  EXPECT_EQ(device_name(sources({{"HOSTNAME", "H"}}, "sys")), "H");
  // A variable with invalid UTF-8 is passed over for the next source, whereas the host name
  // further down is repaired and kept.
  EXPECT_EQ(device_name(sources({{"COMPUTERNAME", "bad\xff"}, {"HOSTNAME", "H"}}, "sys")), "H");
  EXPECT_EQ(device_name(sources({}, "  desk-7\n")), "desk-7");
  EXPECT_EQ(device_name(sources({}, std::nullopt)), "windows worker");
  // A host name that is blank after trimming counts as no name, unlike an empty variable, which is
  // returned as it is.
  EXPECT_EQ(device_name(sources({}, "   ")), "windows worker");
  // The host name source's bytes are decoded with replacement and trimmed of Unicode white space.
  EXPECT_EQ(device_name(sources({}, "desk\xff\u00a0\n")), "desk\ufffd");
  // An empty variable is still a set variable.
  EXPECT_EQ(device_name(sources({{"COMPUTERNAME", ""}}, "sys")), "");
}

TEST(DeviceBodies, AreWrittenMemberByMember) {
  EXPECT_EQ(dump_json(pair_request_json("123456", "desk")),
            R"({"code":"123456","device_name":"desk","platform":"windows","app_version":"0.1.39"})");
  // Invalid UTF-8 in a name becomes U+FFFD instead of failing the request.
  EXPECT_EQ(dump_json(pair_request_json("123456", "d\xff")),
            "{\"code\":\"123456\",\"device_name\":\"d\xef\xbf\xbd\",\"platform\":\"windows\",\"app_version\":"
            "\"0.1.39\"}");

  // The pairing body is written by hand into one buffer (the code is a secret): the same text as the
  // general writer's.
  for (const char* name : {"desk", "d\xff", "say \"hi\"\\\t\x01", "B\xc3\xbcro-PC \xe2\x80\x94 3"}) {
    EXPECT_EQ(pair_request_text("123456", name), dump_json(pair_request_json("123456", name))) << name;
  }

  // Without an error the error_code member is left out altogether and not written as null.
  EXPECT_EQ(
      dump_json(heartbeat_request_json(HeartbeatState::Idle, 2, 1, std::nullopt, 7)),
      R"({"state":"idle","queue_depth":2,"held_count":1,"app_version":"0.1.39","portal_password_count":7})");
  // The password count is capped when written: 650 goes out as 500, while the 7 above is
  // unchanged.
  EXPECT_EQ(dump_json(heartbeat_request_json(HeartbeatState::Error, 0, 0, "E_RECEIPT_REFUSED", 650)),
            R"({"state":"error","queue_depth":0,"held_count":0,"error_code":"E_RECEIPT_REFUSED",)"
            R"("app_version":"0.1.39","portal_password_count":500})");
  EXPECT_EQ(heartbeat_state_name(HeartbeatState::Filling), "filling");
  EXPECT_EQ(heartbeat_state_name(HeartbeatState::Paused), "paused");
}

TEST(PairReply, RequiredMembersAndDefaults) {
  auto bare = read_reply<PairResponse>(R"({"device_token":"sdt_1","device_id":"d","account_id":"a"})");
  ASSERT_TRUE(bare.has_value()) << bare.error().message;
  EXPECT_FALSE(bare->worker_session.has_value());
  EXPECT_TRUE(bare->ats_hold_windows.empty());
  // An absent interval falls back to 20 seconds, but an explicit null is refused in the list
  // below.
  EXPECT_EQ(bare->poll_interval_seconds, 20u);

  auto full = read_reply<PairResponse>(
      R"({"device_token":"sdt_1","device_id":"d","account_id":"a",)"
      R"("worker_session":{"access_token":"at","refresh_token":"rt","expires_at":1900000000},)"
      R"("ats_hold_windows":{"greenhouse":{"window_seconds":900}},"poll_interval_seconds":5})");
  ASSERT_TRUE(full.has_value()) << full.error().message;
  ASSERT_TRUE(full->worker_session.has_value());
  EXPECT_EQ(*full->worker_session, (WorkerSession{"at", "rt", 1900000000}));
  EXPECT_EQ(full->ats_hold_windows.at("greenhouse").window_seconds, 900u);
  EXPECT_EQ(full->poll_interval_seconds, 5u);

  // A null session counts as no session. One that is present must be complete: in the list below,
  // a session with just an access token fails the whole pairing reply.
  EXPECT_TRUE(read_reply<PairResponse>(
                  R"({"device_token":"t","device_id":"d","account_id":"a","worker_session":null})")
                  .has_value());
  for (const char* bad : {
           R"({"device_id":"d","account_id":"a"})",
           R"({"device_token":"t","account_id":"a"})",
           R"({"device_token":"t","device_id":"d"})",
           R"({"device_token":"t","device_id":"d","account_id":"a","worker_session":{"access_token":"x"}})",
           R"({"device_token":"t","device_id":"d","account_id":"a","poll_interval_seconds":null})",
           R"({"device_token":"t","device_id":"d","account_id":"a","device_id":"e"})",
       }) {
    EXPECT_FALSE(read_reply<PairResponse>(bad).has_value()) << bad;
  }
}

TEST(RevokeReply, BothMembersRequired) {
  EXPECT_TRUE(read_reply<RevokeResponse>(R"({"revoked":true,"server_now":"t"})").has_value());
  // No default stands in for server_now, so a reply that does confirm the revocation is still
  // refused without it.
  EXPECT_FALSE(read_reply<RevokeResponse>(R"({"revoked":true})").has_value());
  EXPECT_FALSE(read_reply<RevokeResponse>(R"({"revoked":null,"server_now":"t"})").has_value());
}

TEST(HeartbeatReply, CommandsAreReadWholeOrNotAtAll) {
  auto empty = read_reply<HeartbeatResponse>("{}");
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(empty->paused);
  EXPECT_TRUE(empty->commands.empty());

  auto r = read_reply<HeartbeatResponse>(
      R"({"paused":false,"commands":[{"type":"set_paused","paused":true},{"type":"other"},)"
      R"({"type":"refill_hold","hold_id":"h","pick_id":"p","refill_count":2},{"type":"refill_hold","hold_id":"h"}]})");
  ASSERT_TRUE(r.has_value()) << r.error().message;
  ASSERT_EQ(r->commands.size(), 4u);
  EXPECT_EQ(r->commands[0].paused, true);
  // An unknown command type is read and kept in its place, so skipping it is left to the code that
  // handles commands.
  EXPECT_EQ(r->commands[1].type, "other");
  EXPECT_EQ(r->commands[2].refill_count, 2u);
  // A refill_hold without its pick_id still reads, with the member unset. Code that acts on the
  // command must check for it first.
  EXPECT_FALSE(r->commands[3].pick_id.has_value());

  // The type is the one member a command must have. The first command here is fine, but the second
  // has no type, and that fails the whole reply.
  EXPECT_FALSE(
      read_reply<HeartbeatResponse>(R"({"commands":[{"type":"set_paused"},{"paused":true}]})").has_value());
  // The count is unsigned, so -1 is refused instead of wrapping round to a huge number.
  EXPECT_FALSE(read_reply<HeartbeatResponse>(R"({"commands":[{"type":"x","refill_count":-1}]})").has_value());
  EXPECT_FALSE(read_reply<HeartbeatResponse>(R"({"commands":null})").has_value());
}

}  // namespace
}  // namespace sorvin
