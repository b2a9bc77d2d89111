// Pairing, revocation, the heartbeat and the account's settings against the fake backend.
#include "api/device.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "api/errors.hpp"
#include "api/queue_state.hpp"
#include "main_road_fixture.hpp"
#include "support/temp_data_dir.hpp"

namespace sorvin {
namespace {

using testing_road::MainRoadTest;

// Calls post_pair, post_heartbeat, post_revoke and post_queue_state through a BackendClient and
// checks both ends: the value or error the caller gets, and the request that went out. road_ sets
// up the backend's side (codes, tokens, queued commands, settings), while fake_ records requests
// and can script a reply for a method and path. client() comes with a device token unless it is
// asked for with paired=false. Request bodies are compared as whole strings, so a changed field
// order or app version fails here as well as a wrong value.
constexpr std::string_view kRegister = "/functions/v1/worker-register";
constexpr std::string_view kHeartbeat = "/functions/v1/worker-heartbeat";

class DeviceTest : public MainRoadTest {
 protected:
  // post_heartbeat is given no path, yet its count follows the file written under this directory,
  // so the fixture must hold it for as long as a test sends heartbeats.
  test::TempDataDir data_;

  // Replaces the whole index: the stream truncates on opening and closes on return, so a later
  // call with 2 rows leaves nothing of an earlier 650.
  void write_portals(int rows) {
    std::filesystem::create_directories(data_.data_dir());
    std::ofstream out(data_.data_dir() / "portals.json");
    out << "[";
    for (int i = 0; i < rows; ++i) {
      // The comma goes before a row, and the first has none, so 0 rows give a valid empty array
      // and 2 rows give h0.example and h1.example.
      out << (i ? "," : "") << R"({"host":"h)" << i
          << R"(.example","username":"u","status":"ok","source":"panel","updated_at":"2026-01-01T00:00:00Z"})";
    }
    out << "]";
  }
};

TEST_F(DeviceTest, PairingNeverSendsTheDeviceTokenAndIsOneAttempt) {
  BackendClient c = client();     // already holds a token
  road_->revoke_device_tokens();  // the account's worker was unpaired: room for a new pairing
  road_->accept_pairing_code("246810");
  auto r = post_pair(c, "246810", "desk-7");
  ASSERT_TRUE(r.has_value()) << r.error().debug();
  EXPECT_TRUE(r->device_token.starts_with("sdt_"));
  ASSERT_TRUE(r->worker_session.has_value());
  EXPECT_EQ(r->ats_hold_windows.at("other").window_seconds, 1200u);

  const auto reqs = fake_->requests_to("POST", kRegister);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body,
            R"({"code":"246810","device_name":"desk-7","platform":"windows","app_version":"0.1.39"})");
  // The client does hold a token here, so the missing header is the pairing call's own doing and
  // not a lack of anything to send.
  EXPECT_FALSE(reqs[0].header("x-sorvin-device-token").has_value());

  fake_->clear_requests();
  // A 503 counts as retryable in ApiError, so the single recorded call below shows that pairing
  // does not follow that rule. Clearing the requests first makes the count start from zero.
  fake_->script("POST", std::string(kRegister), fake::Reply::error(503, "E_INTERNAL"));
  EXPECT_FALSE(post_pair(c, "246810", "desk-7").has_value());
  EXPECT_EQ(calls("POST", kRegister), 1u);
}

TEST_F(DeviceTest, PairingRefusalsCarryTheBackendsCode) {
  BackendClient c = client(/*paired=*/false);
  auto wrong = post_pair(c, "111111", "desk");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().code(), "E_PAIRING_INVALID");
  fake_->script("POST", std::string(kRegister), fake::Reply::error(409, "E_DEVICE_LIMIT"));
  EXPECT_EQ(post_pair(c, "123456", "desk").error().code(), "E_DEVICE_LIMIT");
  // A token and an id alone do not make a pairing: the incomplete reply becomes an error with
  // E_INTERNAL, the code a malformed reply carries, and no half-filled result.
  fake_->script("POST", std::string(kRegister),
                fake::Reply::json({{"device_token", "sdt_x"}, {"device_id", "d"}}));
  EXPECT_EQ(post_pair(c, "123456", "desk").error().code(), "E_INTERNAL");
}

// The backend's pairing rules, step by step on one account: a code pairs once, and the account takes one
// worker until that one is unpaired.
TEST_F(DeviceTest, ACodePairsOnceAndTheAccountTakesOneWorker) {
  BackendClient c = client(/*paired=*/false);
  struct Step {
    const char* name;
    // Runs just before the step's attempt. The steps share one account, so their order matters:
    // each starts from what the ones before it left.
    std::function<void()> before;
    const char* code;
    const char* outcome;  // "paired" or the refusal's code
  } steps[] = {
      {"the code pairs", [] {}, "123456", "paired"},
      {"a spent code is refused", [this] { road_->revoke_device_tokens(); }, "123456", "E_PAIRING_INVALID"},
      {"a new code pairs", [this] { road_->accept_pairing_code("222222"); }, "222222", "paired"},
      {"a second worker is refused", [this] { road_->accept_pairing_code("333333"); }, "333333",
       "E_DEVICE_LIMIT"},
      {"the refused code still pairs once the first worker is gone",
       [this] { road_->revoke_device_tokens(); }, "333333", "paired"},
  };
  for (const Step& step : steps) {
    step.before();
    auto r = post_pair(c, step.code, "desk");
    EXPECT_EQ(r ? std::string("paired") : r.error().code(), step.outcome) << step.name;
  }
  // Three steps pair, but the two revocations take the earlier tokens away: after the five steps
  // the account holds 1, 0, 1, 1 and 1.
  EXPECT_EQ(road_->device_tokens().size(), 1u);
}

TEST_F(DeviceTest, HeartbeatCountsTheIndexCappedAndBringsCommands) {
  BackendClient c = client();
  // More rows than the heartbeat reports: 650 in the file go out as 500.
  write_portals(650);
  road_->push_command({{"type", "set_paused"}, {"paused", true}});
  road_->push_command({{"type", "refill_hold"}, {"hold_id", "h1"}, {"pick_id", "p1"}});
  auto r = post_heartbeat(c, HeartbeatState::Filling, 3, 1, std::nullopt);
  ASSERT_TRUE(r.has_value()) << r.error().debug();
  ASSERT_EQ(r->commands.size(), 2u);
  EXPECT_EQ(r->commands[0].paused, true);
  EXPECT_EQ(r->commands[1].hold_id, "h1");
  // A count missing from a command stays unset, whereas one missing from an expired hold reads as
  // 0 in the queue state test.
  EXPECT_FALSE(r->commands[1].refill_count.has_value());
  EXPECT_EQ(
      fake_->requests_to("POST", kHeartbeat).at(0).body,
      R"({"state":"filling","queue_depth":3,"held_count":1,"app_version":"0.1.39","portal_password_count":500})");

  write_portals(2);
  // With an error code given, the body gains an error_code field after held_count; without one the
  // field is left out, not sent as null. Two rows are under the cap and are reported as they are.
  ASSERT_TRUE(post_heartbeat(c, HeartbeatState::Error, 0, 0, std::string("E_RECEIPT_REFUSED")).has_value());
  EXPECT_EQ(road_->last_heartbeat().dump(),
            R"({"state":"error","queue_depth":0,"held_count":0,"error_code":"E_RECEIPT_REFUSED",)"
            R"("app_version":"0.1.39","portal_password_count":2})");

  // A broken index counts as none.
  std::ofstream(data_.data_dir() / "portals.json") << "[{";
  // The damaged index costs the count and not the heartbeat, which still goes out and succeeds.
  ASSERT_TRUE(post_heartbeat(c, HeartbeatState::Idle, 0, 0, std::nullopt).has_value());
  EXPECT_EQ(road_->last_heartbeat()["portal_password_count"], 0);
}

TEST_F(DeviceTest, HeartbeatWithABadCommandIsMalformed) {
  BackendClient c = client();
  road_->push_command({{"paused", true}});  // no type
  auto r = post_heartbeat(c, HeartbeatState::Idle, 0, 0, std::nullopt);
  ASSERT_FALSE(r.has_value());
  // One command without a type fails the whole reply; it is not skipped. A malformed reply is not
  // retryable, hence the single call.
  EXPECT_TRUE(r.error().is_malformed());
  EXPECT_EQ(calls("POST", kHeartbeat), 1u);
}

TEST_F(DeviceTest, RevokeSendsAnEmptyObjectAndTheTokenStopsWorking) {
  BackendClient c = client();
  auto r = post_revoke(c);
  ASSERT_TRUE(r.has_value()) << r.error().debug();
  EXPECT_TRUE(r->revoked);
  EXPECT_EQ(fake_->requests().at(0).body, "{}");
  // A refused token is not retried.
  fake_->clear_requests();
  // The client still holds the revoked token, so this call does reach the backend. The count below
  // proves it, since a client without a token reports the same code by itself.
  auto again = post_revoke(c);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().code(), "E_DEVICE_TOKEN_INVALID");
  EXPECT_EQ(calls("POST", "/functions/v1/worker-register/revoke"), 1u);
}

TEST_F(DeviceTest, QueueStateReadsSettingsAndTellsOfAPause) {
  BackendClient c = client();
  road_->set_state({{"pace_profile", "slow"},
                    {"expired_holds", Json::array({{{"hold_id", "h1"}, {"pick_id", "p1"}}})},
                    {"ats_hold_windows", {{"workday", {{"window_seconds", 900}}}}}});
  auto cfg = post_queue_state(c, kQueueActionPullConfig);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().debug();
  EXPECT_EQ(cfg->pace_profile, "slow");
  EXPECT_EQ(cfg->expired_holds.at(0).refill_count, 0u);
  EXPECT_EQ(cfg->ats_hold_windows.at("workday").window_seconds, 900u);

  auto paused = post_queue_state(c, kQueueActionPause);
  ASSERT_TRUE(paused.has_value());
  EXPECT_TRUE(paused->paused);
  // Index 1 is the pause, because the config pull above was the first request to this path.
  EXPECT_EQ(fake_->requests_to("POST", "/functions/v1/worker-queue/state").at(1).body,
            R"({"action":"pause","source":"worker"})");
}

}  // namespace
}  // namespace sorvin
