// The whole road through the client: pair with a code, install the pairing's session, pull a pick,
// acknowledge it and read the needs-you list with the session.
#include <gtest/gtest.h>

#include <future>
#include <string>

#include "api/device.hpp"
#include "api/errors.hpp"
#include "api/needs_you.hpp"
#include "api/picks.hpp"
#include "api/session.hpp"
#include "main_road_fixture.hpp"

namespace sorvin {
namespace {

using testing_road::MainRoadTest;

// Takes one worker from an unpaired client to a read of the needs-you list, each step using what
// the one before produced. Pairing gives the device token and the session, the copy made
// afterwards pulls and acknowledges a pick, and the list is then read with the session's access
// token. The order matters: the token and session must be in place before the client is copied.
TEST_F(MainRoadTest, PairPullAcknowledgeAndReadTheNeedsYouList) {
  BackendClient c = client(/*paired=*/false);
  std::string stored_refresh;
  // Stands in for the worker's storage. It is set before the session is persisted, since it
  // catches the refresh token handed over at that moment.
  c.session()->set_token_writer([&](const SecretString& token) -> std::expected<void, std::string> {
    stored_refresh = std::string(token.view());
    return {};
  });

  // The spaces around the code are stripped before it is sent.
  const auto code = normalize_pairing_code(" 123456 ");
  ASSERT_TRUE(code.has_value());
  auto paired = post_pair(c, *code, device_name());
  ASSERT_TRUE(paired.has_value()) << paired.error().debug();
  c.set_device_token(SecretString(std::string_view(paired->device_token)));
  ASSERT_TRUE(paired->worker_session.has_value());
  persist_session_token(*c.session(), paired->worker_session->access_token,
                        paired->worker_session->refresh_token, paired->worker_session->expires_at);
  EXPECT_EQ(stored_refresh, paired->worker_session->refresh_token);

  // A task works on its own copy of the client.
  BackendClient loop_copy = c;
  // The pull blocks until a pick arrives, so it runs on a thread of its own while this one adds
  // the pick.
  auto pulled = std::async(std::launch::async, [&] { return post_pull(loop_copy, 25, 1); });
  // Without this wait the pick could be queued before the pull arrives, and a held pull would not
  // be tested.
  ASSERT_TRUE(road_->wait_for_pulls_waiting(1));
  road_->push_pick(fake::MainRoad::demo_pick("p7", "Globex"));
  auto pull = pulled.get();
  ASSERT_TRUE(pull.has_value()) << pull.error().debug();
  ASSERT_EQ(pull->picks.size(), 1u);
  const PullPick& pick = pull->picks[0];
  EXPECT_EQ(pick.job.company, "Globex");

  auto ack = post_ack(loop_copy, {pick.pick_id});
  ASSERT_TRUE(ack.has_value()) << ack.error().debug();
  EXPECT_EQ(ack->acked, std::vector<std::string>{"p7"});
  EXPECT_TRUE(ack->unknown.empty());

  road_->set_needs_you(
      Json::array({{{"pick_id", "p7"},
                    {"company", "Globex"},
                    {"title", "Support Engineer"},
                    {"url", "https://jobs.example.com/p7"},
                    {"ats", "greenhouse"},
                    {"park_reason", "needs_answer"},
                    {"questions", Json::array({{{"id", "q1"}, {"question_text", "Visa?"}}})}}}));
  // Forgets the pairing, pull and acknowledgement, so the count below covers the list call alone.
  fake_->clear_requests();
  auto rows = fetch_needs_you(loop_copy);
  ASSERT_TRUE(rows.has_value()) << rows.error().debug();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->at(0).questions.at(0).question_text, "Visa?");
  // The pairing's session served the call: no refresh, no new session.
  ASSERT_EQ(fake_->requests().size(), 1u);
  EXPECT_TRUE(
      fake_->requests()[0].presented("authorization", "Bearer " + paired->worker_session->access_token));

  // Both secrets passed through the client on this road, and neither may show up in the log.
  logs_.expect_never_contains(paired->device_token);
  logs_.expect_never_contains(paired->worker_session->access_token);
}

}  // namespace
}  // namespace sorvin
