// A refused device token: the one re-verification, the unpair it may lead to, the panel's unpair, and the
// heartbeat summary the check sends.
#include "worker/device_token.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "common/file_io.hpp"
#include "hold_cache/held_picks.hpp"
#include "keychain/credential_store.hpp"
#include "loop_fixture.hpp"
#include "portal/host_maps.hpp"
#include "worker/hold_decisions.hpp"
#include "worker/pull_follow_ups.hpp"
#include "worker_fixture.hpp"

namespace sorvin {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::FakeCredentialStore;

TEST(HeartbeatSummary, StateWordsAndCounts) {
  struct Case {
    const char* name;
    std::function<void(AppState&)> set;
    HeartbeatState state;
    std::optional<std::string> error_code;
  };
  const Case cases[] = {
      {"idle", [](AppState&) {}, HeartbeatState::Idle, std::nullopt},
      {"paused wins over a running fill", [](AppState& s) { s.paused = true, s.phase = kPhaseFilling; },
       HeartbeatState::Paused, std::nullopt},
      {"filling", [](AppState& s) { s.phase = kPhaseFilling; }, HeartbeatState::Filling, std::nullopt},
      {"held-form work", [](AppState& s) { s.phase = kPhaseHeldWork; }, HeartbeatState::Filling,
       std::nullopt},
      {"a hand-off fill", [](AppState& s) { s.handoff_fill = HandoffFill{}; }, HeartbeatState::Filling,
       std::nullopt},
      {"a stored error", [](AppState& s) { s.error_code = "E_RATE_LIMIT"; }, HeartbeatState::Error,
       "E_RATE_LIMIT"},
      {"no engine could start", [](AppState& s) { s.engine_unavailable = true; }, HeartbeatState::Error,
       "E_ENGINE_UNAVAILABLE"},
      {"filling keeps the error code", [](AppState& s) { s.phase = kPhaseFilling, s.error_code = "E_X"; },
       HeartbeatState::Filling, "E_X"},
  };
  FakeClock clock;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AppState state(Config{}, testing_worker::offline_client(), clock.steady_now());
    state.phase = kPhaseIdle;
    c.set(state);
    const HeartbeatSummary s = heartbeat_summary(state);
    EXPECT_EQ(s.state, c.state);
    EXPECT_EQ(s.error_code, c.error_code);
  }
  AppState state(Config{}, testing_worker::offline_client(), clock.steady_now());
  state.pick_queue.resize(3);  // hand-offs count, refills and held picks do not
  state.refills.resize(2);
  state.held_picks.emplace("p1", HeldPick{});
  EXPECT_EQ(heartbeat_summary(state).queue_depth, 3u);
  EXPECT_EQ(heartbeat_summary(state).held_count, 1u);
}

class DeviceTokenTest : public test::LoopTest {
 protected:
  // Work that the unpair must clear, and files it must rewrite or remove.
  void fill_work() {
    remember_held_pick("hold-1", pick("p1"));
    remember_held_pick("hold-2", pick("p2"));
    remember_held_pick("hold-r1", pick("r1"));  // closed to be filled again, kept until the refill holds
    remember_held_pick("hold-other", pick("p9"));
    auto s = state();
    s->pick_queue.push_back(QueuedPick{pick("q1"), clock_.steady_now(), false});
    s->refills.push_back(RefillItem{pick("r1"), "hold-r1", 0, false});
    s->held_picks.emplace("p1", held("p1", "hold-1"));
    s->held_picks.emplace("p2", held("p2", "hold-2"));
    s->config.lockbox_key_device_id = "device-1";
    s->paused = true;
    {
      std::lock_guard lock(map_files_lock());
      ASSERT_TRUE(save_int_map(kLockboxWallsFile, HostMap{{"acme.wd5.myworkdayjobs.com", 1}}));
    }
    fs::create_directories(temp_.data_dir() / "shots" / "last-parked" / "p7");
    store_->put(kWorkerService, "device-token", "sdt_stored");
    // A real install's entries on the same computer, which a build for the stand-in backend never touches.
    if (kWorkerService != kInstalledWorkerService) {
      for (const char* account : {"device-token", "user-session", "lockbox-key"}) {
        store_->put(kInstalledWorkerService, account, "real-install");
      }
    }
  }

  // What every unpair clears, by whichever road it came.
  void expect_unpaired_and_cleared() {
    auto s = state();
    EXPECT_FALSE(s->paired());
    EXPECT_EQ(s->phase, kPhaseUnpaired);
    EXPECT_TRUE(s->pick_queue.empty());
    EXPECT_TRUE(s->refills.empty());
    EXPECT_TRUE(s->held_picks.empty());
    ASSERT_EQ(s->hold_closes.size(), 2u);
    for (const HoldClose& c : s->hold_closes) EXPECT_EQ(c.reason, HoldCloseReason::Unpaired);
    EXPECT_FALSE(s->reverify_since);
    EXPECT_FALSE(s->config.lockbox_key_device_id);
    EXPECT_TRUE(s->paused);  // settings are not the unpair's business
    const HeldPickCache cache = load_held_picks(held_picks_path());
    EXPECT_EQ(cache.size(), 1u);
    EXPECT_TRUE(cache.contains("hold-other"));
    EXPECT_EQ(read_file(temp_.data_dir() / "lockbox_walls.json").value_or("?"), "{}");
    EXPECT_FALSE(fs::exists(temp_.data_dir() / "shots" / "last-parked"));
    EXPECT_EQ(store_->calls_of(FakeCredentialStore::Op::Remove).size(), 3u);
    EXPECT_FALSE(store_->peek(kWorkerService, "device-token"));
    if (kWorkerService != kInstalledWorkerService) {
      for (const char* account : {"device-token", "user-session", "lockbox-key"}) {
        EXPECT_EQ(store_->peek(kInstalledWorkerService, account), "real-install") << account;
      }
    }
    EXPECT_TRUE(logs_.contains("device unpaired: keychain cleared, 2 held browser(s) abandoned"));
  }
  std::size_t pairing_lost_notices() {
    auto s = state();
    return std::count_if(s->notices.begin(), s->notices.end(),
                         [](const Notice& n) { return n.kind == NoticeKind::pairing_lost; });
  }
};

TEST_F(DeviceTokenTest, OneRecheckDecides) {
  struct Case {
    const char* name;
    std::function<void()> backend;  // how the re-verification heartbeat is answered
    bool unpaired;
    const char* log_line;
  };
  const Case cases[] = {
      {"accepted", [] {}, false, "device token rejected once by worker-queue, re-verified OK"},
      {"refused again", [this] { road_->revoke_device_tokens(); }, true,
       "the device token was rejected; falling back to pairing"},
      {"backend unreachable",
       [this] { fake_->script("POST", endpoint("worker-heartbeat"), fake::Reply::close_connection(), -1); },
       false, nullptr},
      {"server error",
       [this] { fake_->script("POST", endpoint("worker-heartbeat"), fake::Reply::error(503, "E_BUSY"), -1); },
       false, nullptr},
      {"another refusal code",
       [this] {
         fake_->script("POST", endpoint("worker-heartbeat"), fake::Reply::error(403, "E_FORBIDDEN"));
       },
       false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(temp_.data_dir() / "notices.json");
    make_app(true);
    fake_->clear_scripts();
    fill_work();
    c.backend();
    logs_.clear();
    state()->offline = true;  // the backend not reached yet, as at start-up
    on_device_token_rejected(*app_, refused_by::kPull);
    EXPECT_GE(calls("worker-heartbeat"), 1u);
    // The refusal was an answer: the panel never calls it offline, whatever the check finds.
    EXPECT_FALSE(state()->offline);
    if (c.log_line) {
      EXPECT_TRUE(logs_.contains(c.log_line));
    }
    if (c.unpaired) {
      expect_unpaired_and_cleared();
      EXPECT_EQ(state()->pairing_error, "E_DEVICE_TOKEN_INVALID");
      EXPECT_EQ(pairing_lost_notices(), 1u);
    } else {
      auto s = state();
      EXPECT_TRUE(s->paired());
      EXPECT_FALSE(s->reverify_since);  // a later refusal starts a new check
      EXPECT_EQ(s->held_picks.size(), 2u);
      EXPECT_EQ(s->pick_queue.size(), 1u);
      EXPECT_TRUE(s->notices.empty());
    }
  }
}

TEST_F(DeviceTokenTest, ARecheckSendsTheRefusedTokenWithTheStateSummary) {
  {
    auto s = state();
    s->paused = true;
    s->pick_queue.push_back(QueuedPick{pick("q1"), clock_.steady_now(), false});
  }
  on_device_token_rejected(*app_, refused_by::kHeartbeat);
  const Json body = road_->last_heartbeat();
  EXPECT_EQ(body.value("state", ""), "paused");
  EXPECT_EQ(body.value("queue_depth", 0), 1);
  EXPECT_FALSE(body.contains("error_code"));
  // The reply's commands are not carried out by a re-verification.
  road_->push_command({{"type", "set_paused"}, {"paused", false}});
  on_device_token_rejected(*app_, refused_by::kHeartbeat);
  EXPECT_TRUE(state()->paused);
}

TEST_F(DeviceTokenTest, APairingMadeDuringTheCheckIsKept) {
  fill_work();
  // The new pairing lands while the heartbeat with the old token is under way; that heartbeat is refused.
  fake_->route("POST", endpoint("worker-heartbeat"), [this](const fake::RecordedRequest&) {
    state()->client.set_device_token(SecretString(std::string_view("sdt_new_pairing")));
    return fake::Reply::error(401, "E_DEVICE_TOKEN_INVALID");
  });
  on_device_token_rejected(*app_, refused_by::kHoldDecision);
  auto s = state();
  ASSERT_TRUE(s->paired());
  EXPECT_EQ(s->client.device_token()->view(), "sdt_new_pairing");
  EXPECT_FALSE(s->reverify_since);
  EXPECT_EQ(s->held_picks.size(), 2u);
  EXPECT_TRUE(s->notices.empty());
  EXPECT_TRUE(store_->calls_of(FakeCredentialStore::Op::Remove).empty());
}

TEST_F(DeviceTokenTest, RefusalsWhileACheckRunsMakeNoSecondCheck) {
  timings_.token_reverify_delay = 5s;
  make_app(true);
  std::thread first([this] { on_device_token_rejected(*app_, refused_by::kPull); });
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  on_device_token_rejected(*app_, refused_by::kHeartbeat);  // returns at once
  EXPECT_TRUE(logs_.contains("token rejected by worker-heartbeat while re-verify in flight"));
  clock_.advance(4s);
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  EXPECT_EQ(calls("worker-heartbeat"), 0u);  // not before the 5 s have passed
  clock_.advance(1s);
  first.join();
  EXPECT_EQ(calls("worker-heartbeat"), 1u);
  EXPECT_TRUE(state()->paired());
  // The check is over: the next refusal checks again.
  std::thread second([this] { on_device_token_rejected(*app_, refused_by::kPull); });
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  clock_.advance(5s);
  second.join();
  EXPECT_EQ(calls("worker-heartbeat"), 2u);
}

TEST_F(DeviceTokenTest, ARefusalAfterTheUnpairChecksAndClearsNothingAgain) {
  fill_work();
  road_->revoke_device_tokens();
  on_device_token_rejected(*app_, refused_by::kPull);
  ASSERT_FALSE(state()->paired());
  const std::size_t requests = fake_->requests().size();
  const std::size_t removes = store_->calls_of(FakeCredentialStore::Op::Remove).size();
  // A request that was under way when the unpair ran comes back refused: there is no token left to check.
  on_device_token_rejected(*app_, refused_by::kPull);
  EXPECT_EQ(fake_->requests().size(), requests);
  EXPECT_EQ(store_->calls_of(FakeCredentialStore::Op::Remove).size(), removes);
  EXPECT_FALSE(state()->paired());
  EXPECT_EQ(pairing_lost_notices(), 1u);
}

// Without a token (the credential store has not answered, a locked keyring, a pairing of another address)
// every call that needs one is refused by the client itself. Such a refusal is no rejection: whichever way it
// reaches the rejection handling, nothing is checked, deleted or unpaired, and the work stays.
TEST_F(DeviceTokenTest, TheClientsOwnRefusalNeverUnpairs) {
  fill_work();
  state()->client.clear_device_token();
  const BackendClient tokenless = state()->client;
  const auto refusal = post_heartbeat(tokenless, HeartbeatState::Idle, 0, 0, std::nullopt);
  ASSERT_FALSE(refusal);
  EXPECT_FALSE(refusal.error().device_token_refused());

  on_device_token_rejected(*app_, refused_by::kHoldDecision);

  EXPECT_EQ(calls("worker-heartbeat"), 0u);
  EXPECT_TRUE(store_->calls_of(FakeCredentialStore::Op::Remove).empty());
  EXPECT_EQ(store_->peek(kWorkerService, "device-token"), "sdt_stored");
  EXPECT_FALSE(unpair_on_record());
  auto s = state();
  EXPECT_FALSE(s->reverify_since);
  EXPECT_EQ(s->held_picks.size(), 2u);
  EXPECT_EQ(s->pick_queue.size(), 1u);
  EXPECT_TRUE(s->notices.empty());
  EXPECT_FALSE(s->pairing_error);
  EXPECT_FALSE(logs_.contains("falling back to pairing"));
}

// The lockbox round hands a refused token back; the pull's follow-up step has it checked as the register's.
TEST_F(DeviceTokenTest, TheLockboxStepHasARefusedTokenCheckedAgain) {
  Config config;
  config.device_id = "device-1";
  config.account_id = "account-1";
  make_app(true, config);
  fake_->script("POST", endpoint("worker-register/lockbox/pull"),
                fake::Reply::error(401, "E_DEVICE_TOKEN_INVALID"));
  landed_follow_ups().lockbox_sync(*app_);
  EXPECT_EQ(calls("worker-heartbeat"), 1u);
  EXPECT_TRUE(logs_.contains("device token rejected once by worker-register, re-verified OK"));
  EXPECT_TRUE(state()->paired());
}

TEST_F(DeviceTokenTest, ThePersonsUnpairClearsTheSameWithoutANoticeAndRevokesOnce) {
  for (bool paired : {true, false}) {
    SCOPED_TRACE(paired);
    make_app(paired);
    fill_work();
    const std::size_t revokes_before = spawner_.names().size();
    {
      auto s = state();
      s->pairing_error = "E_OLD";
      unpair_device(*app_, *s, true);
    }
    forget_left_holds(*app_->state);  // as the panel does once it has let the lock go
    expect_unpaired_and_cleared();
    EXPECT_FALSE(state()->pairing_error);
    EXPECT_EQ(pairing_lost_notices(), 0u);
    EXPECT_TRUE(logs_.contains("the person unpaired this computer from the panel"));
    // The revoke runs on its own task, only when there was a token to revoke.
    EXPECT_EQ(spawner_.names().size() - revokes_before, paired ? 1u : 0u);
    if (paired) {
      const std::size_t tokens = road_->device_tokens().size();
      spawner_.take("unpair-revoke")();
      EXPECT_EQ(calls("worker-register/revoke"), 1u);
      EXPECT_EQ(road_->device_tokens().size(), tokens - 1);
    }
    store_ = std::make_shared<FakeCredentialStore>();
    logs_.clear();
  }
}

}  // namespace
}  // namespace sorvin
