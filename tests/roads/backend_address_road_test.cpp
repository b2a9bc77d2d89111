// The device token and the session's refresh token go only to the backend that issued them: a worker paired
// with one backend and started with settings naming another (on this computer, where any local user can
// listen, or an https host) sends neither there, says so, and keeps its pairing whatever that backend
// answers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "panel/pairing.hpp"
#include "road_fixture.hpp"
#include "support/tls_front.hpp"
#include "worker/device_token.hpp"

namespace sorvin::test {
namespace {

using ::testing::IsEmpty;
using ::testing::Not;

constexpr std::string_view kRefreshToken = "rt_issued_by_the_first_backend";

enum class Listener { loopback, https };

class BackendAddressRoad : public RoadTest, public ::testing::WithParamInterface<Listener> {};

TEST_P(BackendAddressRoad, AnotherAddressGetsNoTokenAndItsRefusalLeavesThePairing) {
  const std::string stored_token = *store_->peek(kWorkerService, kDeviceTokenAccount);
  const SecretString stored_session = issued_credential_value(fake_->url(), kRefreshToken);
  store_->put(kWorkerService, kUserSessionAccount, stored_session.view());

  // The second listener refuses everything as a backend refuses a token it does not know.
  auto other = fake::FakeBackend::start();
  ASSERT_NE(other, nullptr);
  other->set_publishable_key(std::string(kAnonKey));
  for (const char* prefix : {"/functions/v1/*", "/auth/v1/*", "/rest/v1/*"}) {
    other->route("POST", prefix, [](const fake::RecordedRequest&) {
      return fake::Reply::error(401, "E_DEVICE_TOKEN_INVALID");
    });
  }
  std::unique_ptr<TlsFront> front;
  if (GetParam() == Listener::https) {
    front = TlsFront::start(static_cast<std::uint16_t>(other->port()), temp_.path());
    ASSERT_NE(front, nullptr);
    authorities_ = front->authority_file().string();
    config_.api_base = front->url();
  } else {
    config_.api_base = other->url();
  }

  start_worker();
  {
    auto s = state();
    EXPECT_FALSE(s->paired());
    EXPECT_EQ(s->phase, kPhaseUnpaired);
    EXPECT_EQ(s->pairing_error, std::optional<std::string>(kPairedElsewhereCode))
        << "the pairing screen says so";
  }
  EXPECT_TRUE(logs_.contains(fmt::format("this computer is paired with another backend ({})", fake_->url())));
  ASSERT_TRUE(wait_until([&] { return tasks_->ended("session-refresh"); }));

  // The person enters a code for the new address; it refuses, as it refused everything.
  EXPECT_EQ(pair(*runtime_->app, "654321"), std::unexpected(std::string("E_DEVICE_TOKEN_INVALID")));

  const auto received = other->requests();
  ASSERT_EQ(other->count("POST", endpoint("worker-register")), 1u) << "the pairing request arrived";
  for (const auto& r : received) {
    EXPECT_FALSE(r.header("x-sorvin-device-token")) << r.path;
    EXPECT_FALSE(r.presented("x-sorvin-device-token", device_token_)) << r.path;
    EXPECT_FALSE(r.presented("refresh_token", kRefreshToken)) << r.path;
    EXPECT_NE(r.path, "/auth/v1/token") << "no refresh token is sent there";
  }
  // The pairing with the first backend stands: nothing deleted, nothing revoked.
  EXPECT_EQ(store_->peek(kWorkerService, kDeviceTokenAccount), stored_token);
  EXPECT_EQ(store_->peek(kWorkerService, kUserSessionAccount), std::string(stored_session.view()));
  EXPECT_EQ(fake_->count("POST", endpoint("worker-register/revoke")), 0u);
  EXPECT_EQ(backend_->road->device_tokens(), std::vector<std::string>{device_token_});
  EXPECT_FALSE(has_notice(NoticeKind::pairing_lost));
  stop_worker();
  if (front) front.reset();
  other->stop();
}

INSTANTIATE_TEST_SUITE_P(Listeners, BackendAddressRoad,
                         ::testing::Values(Listener::loopback, Listener::https), [](const auto& info) {
                           return info.param == Listener::https ? "Https" : "Loopback";
                         });

}  // namespace
}  // namespace sorvin::test
