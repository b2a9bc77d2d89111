// Unpairing from the panel: nothing of the old pairing outlives it (token, session, credentials, walls, the
// last parked shots, the queue and the holds); the job-site passwords go only when asked.
#include "panel/unpair.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "config/data_dir.hpp"
#include "hold_cache/held_picks.hpp"
#include "keychain/credential_store.hpp"
#include "panel_fixture.hpp"
#include "portal/host_maps.hpp"
#include "portal/index.hpp"

namespace sorvin {
namespace unpair_test {
namespace {

using ::testing::Contains;
using ::testing::IsEmpty;

// The site password, the index row and the lockbox wall all use this one host, so the tests can
// tell what unpairing did to each of them.
const std::string kHost = "bluefinch.wd5.myworkdayjobs.com";

// The two busy tests fill memory, the credential store and the data directory, call
// unpair_this_computer, then look in all three places again.
class UnpairTest : public test::PanelTest {
 protected:
  // A failed EXPECT does not stop the function, so a pick that won't parse gives an empty PullPick
  // and a failed test instead of a read of an empty optional.
  static PullPick pick(const std::string& pick_id) {
    auto p = PullPick::from_json(fake::MainRoad::demo_pick(pick_id));
    EXPECT_TRUE(p.has_value());
    return p ? *p : PullPick{};
  }
  // A paired worker in the middle of its day, with a saved job-site password.
  void busy_paired_worker() {
    make_app(true);
    store_->put(kWorkerService, kDeviceTokenAccount, "stored-token");
    store_->put(kWorkerService, kUserSessionAccount, "stored-refresh");
    store_->put(kWorkerService, kLockboxKeyAccount, "stored-key");
    store_->put(portal_service(), kHost, "site-password");
    ASSERT_TRUE(save_portal_index({PortalRow{kHost, "ann", PortalStatus::Ok, std::nullopt,
                                             PortalSource::Panel, "2026-03-01T09:30:00Z"}}));
    ASSERT_TRUE(save_int_map(kLockboxWallsFile, {{kHost, 1}}));
    std::filesystem::create_directories(data_dir() / "shots" / "last-parked");
    std::ofstream(data_dir() / "shots" / "last-parked" / "p1.png") << "png";
    // The held pick is saved on disk here and put in memory below under the same hold id, since
    // unpairing has to clear both.
    remember_held_pick("hold-1", pick("p-held"));
    auto s = state();
    s->pick_queue.push_back(QueuedPick{pick("p-queued")});
    HeldPick held;
    held.pick = pick("p-held");
    held.hold_id = "hold-1";
    s->held_picks["p-held"] = std::move(held);
    s->pairing_error = "E_RATE_LIMIT";
  }
  void expect_nothing_of_the_pairing_left() {
    {
      auto s = state();
      EXPECT_FALSE(s->paired());
      EXPECT_FALSE(s->client.session()->current().has_value());
      EXPECT_EQ(s->phase, kPhaseUnpaired);
      EXPECT_THAT(s->pick_queue, IsEmpty());
      EXPECT_THAT(s->held_picks, IsEmpty());
      // The hold leaves held_picks, but its id lives on in one hold_closes entry. The ASSERT keeps
      // the index below in range.
      ASSERT_EQ(s->hold_closes.size(), 1u);
      EXPECT_EQ(s->hold_closes[0].held.hold_id, "hold-1");
      EXPECT_EQ(s->pairing_error, std::nullopt);
    }
    for (auto account : {kDeviceTokenAccount, kUserSessionAccount, kLockboxKeyAccount})
      EXPECT_EQ(store_->peek(kWorkerService, account), std::nullopt) << account;
    EXPECT_TRUE(load_int_map(kLockboxWallsFile).empty());
    EXPECT_FALSE(std::filesystem::exists(data_dir() / "shots" / "last-parked"));
    EXPECT_THAT(load_held_picks(held_picks_path()), IsEmpty());
    EXPECT_EQ(pushes(), 1u);
    EXPECT_THAT(spawner_.names(), Contains("unpair-revoke"));
    // Unpairing on request must not be logged as a pairing that was lost.
    EXPECT_FALSE(logs_.contains("Pairing lost"));
  }
};

TEST_F(UnpairTest, KeepingThePasswordsForgetsEverythingOfThePairingButThem) {
  busy_paired_worker();
  EXPECT_EQ(unpair_this_computer(*app_, false), Json(nullptr));
  expect_nothing_of_the_pairing_left();
  EXPECT_EQ(store_->peek(portal_service(), kHost), std::optional<std::string>("site-password"));
  EXPECT_EQ(load_portal_index().size(), 1u);
  // The count of 1 is the single hold that busy_paired_worker set up.
  EXPECT_TRUE(logs_.contains("device unpaired: keychain cleared, 1 held browser(s) abandoned"));
}

TEST_F(UnpairTest, ForgettingThePasswordsDeletesThemToo) {
  busy_paired_worker();
  EXPECT_EQ(unpair_this_computer(*app_, true), Json(nullptr));
  expect_nothing_of_the_pairing_left();
  // With true, the password and its index row go together, where the test above keeps both.
  EXPECT_EQ(store_->peek(portal_service(), kHost), std::nullopt);
  EXPECT_THAT(load_portal_index(), IsEmpty());
}

TEST_F(UnpairTest, AnUnpairedComputerRunsTheLocalFlowWithoutARevoke) {
  make_app(false);
  EXPECT_EQ(unpair_this_computer(*app_, true), Json(nullptr));
  // Without a pairing there is nothing to revoke, so no task is spawned, yet the panel still gets
  // its one push.
  EXPECT_THAT(spawner_.names(), IsEmpty());
  EXPECT_EQ(pushes(), 1u);
  EXPECT_FALSE(state()->paired());
}

}  // namespace
}  // namespace unpair_test
}  // namespace sorvin
