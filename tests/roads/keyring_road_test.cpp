// A paired worker with a form held, started while its pairing cannot be read (the keyring that holds it is
// locked, or the credential store has not answered yet) or while the stored pairing is another address's:
// nothing is sent without a token, so nothing can be refused by the backend, and nothing is deleted or
// unpaired. Once the store answers, the worker carries on with its held form.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "road_fixture.hpp"
#include "worker/device_token.hpp"

namespace sorvin::test {
namespace {

using Op = FakeCredentialStore::Op;

enum class PairingAtStart { locked, late, other_address };

class KeyringRoad : public RoadTest, public ::testing::WithParamInterface<PairingAtStart> {};

TEST_P(KeyringRoad, AHeldFormWaitsForThePairingAndNothingIsDeletedOrUnpaired) {
  start_worker();
  offer(pick("k1", "Keyring Co"));
  ASSERT_TRUE(wait_until([&] { return held_on_disk().size() == 1; }));
  stop_worker();
  const std::string stored = *store_->peek(kWorkerService, kDeviceTokenAccount);
  const std::size_t polls_before = fake_->count("POST", endpoint("worker-hold/decision"));

  // The other address refuses everything, as a backend refuses a token it does not know.
  std::unique_ptr<fake::FakeBackend> other;
  timings_.keychain_read_deadline = 100ms;
  timings_.keychain_locked_recheck = 20ms;
  switch (GetParam()) {
    case PairingAtStart::locked:
      store_->fail(Op::Read, CredentialError{CredentialError::Kind::Locked, "the login keyring is locked"});
      break;
    case PairingAtStart::late:
      store_->hang(Op::Read);
      break;
    case PairingAtStart::other_address:
      other = fake::FakeBackend::start();
      ASSERT_NE(other, nullptr);
      other->route("POST", "/functions/v1/*", [](const fake::RecordedRequest&) {
        return fake::Reply::error(401, "E_DEVICE_TOKEN_INVALID");
      });
      config_.api_base = other->url();
      break;
  }
  start_worker();
  // A worker that took the client's own refusal (no token) for the backend's would unpair here and delete
  // the credentials; this one says that its held form waits.
  ASSERT_TRUE(wait_until([&] {
    return logs_.contains("held forms wait until this computer's pairing is known") ||
           !store_->calls_of(Op::Remove).empty();
  }));
  if (GetParam() == PairingAtStart::locked) {
    ASSERT_TRUE(wait_until([&] { return state()->pairing_error == std::string(kKeyringLockedCode); }));
    EXPECT_EQ(logs_.count("Unlock your keyring so Sorvin can use this computer's pairing"), 1);
  }
  {
    auto s = state();
    EXPECT_FALSE(s->paired());
    EXPECT_EQ(s->held_picks.size(), 1u) << "the held form stays";
  }
  EXPECT_EQ(held_on_disk().size(), 1u);
  EXPECT_EQ(fake_->count("POST", endpoint("worker-hold/decision")), polls_before);
  if (other) {
    EXPECT_EQ(other->count("POST", endpoint("worker-hold/decision")), 0u);
    for (const auto& r : other->requests()) EXPECT_FALSE(r.header("x-sorvin-device-token")) << r.path;
  }

  if (GetParam() == PairingAtStart::locked) store_->clear_failures();  // the person unlocks it
  if (GetParam() == PairingAtStart::late) store_->release();           // the prompt is answered
  if (GetParam() != PairingAtStart::other_address) {
    ASSERT_TRUE(wait_until([&] { return state()->paired(); }));
    EXPECT_FALSE(state()->pairing_error);
    decide("k1", "skipped");
    ASSERT_TRUE(wait_until([&] { return held_on_disk().empty() && state()->held_picks.empty(); }));
    EXPECT_GT(fake_->count("POST", endpoint("worker-hold/decision")), polls_before);
  }

  EXPECT_TRUE(store_->calls_of(Op::Remove).empty()) << "no credential deleted";
  EXPECT_EQ(store_->peek(kWorkerService, kDeviceTokenAccount), stored);
  EXPECT_FALSE(unpair_on_record()) << "no unpair on record";
  EXPECT_FALSE(has_notice(NoticeKind::pairing_lost));
  EXPECT_FALSE(logs_.contains("falling back to pairing"));
  EXPECT_EQ(fake_->count("POST", endpoint("worker-register/revoke")), 0u);
  EXPECT_EQ(backend_->road->device_tokens(), std::vector<std::string>{device_token_});
  stop_worker();
  if (other) other->stop();
}

INSTANTIATE_TEST_SUITE_P(Pairings, KeyringRoad,
                         ::testing::Values(PairingAtStart::locked, PairingAtStart::late,
                                           PairingAtStart::other_address),
                         [](const auto& info) {
                           switch (info.param) {
                             case PairingAtStart::locked:
                               return "KeyringLocked";
                             case PairingAtStart::late:
                               return "StoreAnswersLate";
                             case PairingAtStart::other_address:
                               return "PairedWithAnotherAddress";
                           }
                           return "";
                         });

}  // namespace
}  // namespace sorvin::test
