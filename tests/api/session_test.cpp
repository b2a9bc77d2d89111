// The user session: when a held token is used, refreshed or replaced, the refresh request itself, and
// storing the refresh token.
#include "api/session.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "api/errors.hpp"
#include "api/reply.hpp"
#include "logging/redact.hpp"
#include "main_road_fixture.hpp"

namespace sorvin {
namespace session_test {
namespace {

using testing_road::MainRoadTest;

// Drives user_access_token, refresh_user_session and post_worker_session against a fake backend,
// and checks both what they return and which requests arrived. The usual path is to install a
// WorkerSession in the slot that copies of a client share, make one call, then read current() and
// count the calls to the two paths below. A held session leads to no request, to a refresh, or to
// a refresh followed by a new session when the refresh fails. A scripted reply is served before
// the fake's own answer, so scripts are set before the call they are meant for.
constexpr std::string_view kToken = "/auth/v1/token";
constexpr std::string_view kSession = "/functions/v1/worker-register/session";

// The helper takes a real session from the fake, so its refresh token is one the fake will honour.
// Made-up tokens such as rt_x work only with scripted replies or where a refusal is wanted.
class SessionTest : public MainRoadTest {
 protected:
  // A session the fake knows, expiring `left` seconds from now (as the worker's clock reads it).
  WorkerSession fake_session(std::int64_t left) {
    // A client of its own asks for the session, so the slot of the test's client stays empty until
    // the test installs the returned copy.
    BackendClient c = client();
    auto token = post_worker_session(c);
    EXPECT_TRUE(token.has_value());
    WorkerSession s = *c.session()->current();
    // Only the copy's expiry is changed. With left = 300 the session reads as 300 s from its end,
    // while its tokens stay the ones issued.
    s.expires_at = now() + left;
    // Drops the request made just above, so a test's counts start at zero. Replies already
    // scripted stay in place.
    fake_->clear_requests();
    return s;
  }
};

TEST_F(SessionTest, MoreThan300SecondsLeftIsUsedAsIs) {
  BackendClient c = client();
  // 301 s is the smallest whole number of seconds above the 300 s margin, so the held token is
  // returned without a request.
  const WorkerSession s = fake_session(301);
  c.session()->install(s);
  auto token = user_access_token(c);
  ASSERT_TRUE(token.has_value()) << token.error().debug();
  EXPECT_EQ(*token, s.access_token);
  EXPECT_TRUE(fake_->requests().empty());
}

TEST_F(SessionTest, Exactly300SecondsLeftIsRefreshedFirst) {
  BackendClient c = client();
  // The margin itself counts as too late: at exactly 300 s the token is renewed before use.
  const WorkerSession s = fake_session(300);
  c.session()->install(s);
  auto token = user_access_token(c);
  ASSERT_TRUE(token.has_value()) << token.error().debug();
  EXPECT_NE(*token, s.access_token);
  EXPECT_EQ(calls("POST", kToken), 1u);
  // The refresh succeeded, so the fallback to a new session must not have run.
  EXPECT_EQ(calls("POST", kSession), 0u);
  // Installed for every copy, with the rotated refresh token and the fake's 3600 s.
  const auto held = c.session()->current();
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(held->access_token, *token);
  EXPECT_NE(held->refresh_token, s.refresh_token);
  EXPECT_EQ(held->expires_at, now() + 3600);

  // The time passes: the next call made 2 s before the margin runs out uses it, the one at the margin renews.
  clock_.advance(std::chrono::seconds{3600 - 301});
  // 3600 - 301 = 3299 s have passed since the renewal, which leaves 301 s, so the held token is
  // still returned and the refresh count stays at one.
  EXPECT_EQ(user_access_token(c).value_or(""), *token);
  EXPECT_EQ(calls("POST", kToken), 1u);
  clock_.advance(std::chrono::seconds{1});
  // One more second leaves 300 s, and the second refresh is sent.
  EXPECT_NE(user_access_token(c).value_or(""), *token);
  EXPECT_EQ(calls("POST", kToken), 2u);
}

TEST_F(SessionTest, RefreshRequestCarriesOnlyTheKeyAndTheToken) {
  BackendClient c = client();
  const WorkerSession s = fake_session(0);
  // The refresh token is passed in and c holds no session yet, so no stored expiry plays a part.
  // Success installs the new session in c, which the keyless call below relies on.
  ASSERT_TRUE(refresh_user_session(c, s.refresh_token).has_value());
  const auto reqs = fake_->requests_to("POST", kToken);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].query, "grant_type=refresh_token");
  // The recording keeps the token masked, the bytes around it as sent.
  EXPECT_EQ(reqs[0].body, R"({"refresh_token":"<redacted>"})");
  // The recorded body is masked, so the real value has to be compared through presented().
  EXPECT_TRUE(reqs[0].presented("refresh_token", s.refresh_token));
  EXPECT_EQ(reqs[0].header("content-type"), "application/json");
  EXPECT_TRUE(reqs[0].presented("apikey", "anon-key"));
  // The refresh token alone stands for the session here: neither an access token nor the device
  // token goes along.
  EXPECT_FALSE(reqs[0].header("authorization").has_value());
  EXPECT_FALSE(reqs[0].header("x-sorvin-device-token").has_value());

  // Without a publishable key no apikey either, and the backend refuses the refresh.
  BackendClient keyless(fake_->url(), std::nullopt, http_);
  // This client is built by hand, so it is given the fixture's clock explicitly.
  keyless.session()->set_clock(clock_);
  fake_->clear_requests();
  // The first refresh used up s.refresh_token. The rotated one held by c is presented instead, so
  // the missing key is what differs from the accepted request.
  EXPECT_FALSE(refresh_user_session(keyless, c.session()->current()->refresh_token).has_value());
  // at(0) throws if no request was recorded, which fails the test instead of reading past the end.
  EXPECT_FALSE(fake_->requests_to("POST", kToken).at(0).header("apikey").has_value());
}

// One refresh reply and the expiry it must lead to. When absolute is set it decides and
// expect_offset is ignored.
struct ExpiryCase {
  const char* name;
  std::string reply;           // the refresh reply body
  std::int64_t expect_offset;  // expected expires_at minus now, unless absolute
  std::optional<std::int64_t> absolute;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ExpiryCase. Without it a failing case is printed as raw bytes.
void PrintTo(const ExpiryCase& c, std::ostream* os) {
  *os << c.name;
}

class RefreshExpiry : public MainRoadTest, public ::testing::WithParamInterface<ExpiryCase> {};

TEST_P(RefreshExpiry, FollowsExpiresAtThenExpiresInThenAnHour) {
  const ExpiryCase& c = GetParam();
  BackendClient cl = client();
  fake_->script("POST", std::string(kToken), fake::Reply::text(200, c.reply, "application/json"));
  // The scripted reply answers whatever token is sent, so rt_any need not be known to the fake.
  ASSERT_TRUE(refresh_user_session(cl, "rt_any").has_value());
  const auto held = cl.session()->current();
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(held->access_token, "a2");
  EXPECT_EQ(held->refresh_token, "r2");
  // The expected value is read from the same clock the session uses, so the comparison can be
  // exact.
  EXPECT_EQ(held->expires_at, c.absolute ? *c.absolute : now() + c.expect_offset);
}

// expires_at wins over expires_in: 1000 beside 60 gives 1000, although that is long past. A null
// counts as absent, so two nulls give now + 3600, but a zero is a real value and gives now + 0.
// Adding the largest 64-bit number to now would overflow, so the sum stops at that maximum.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefreshExpiry,
    ::testing::Values(
        ExpiryCase{"at_wins_even_in_the_past",
                   R"({"access_token":"a2","refresh_token":"r2","expires_at":1000,"expires_in":60})", 0,
                   1000},
        ExpiryCase{"in_when_no_at", R"({"access_token":"a2","refresh_token":"r2","expires_in":60})", 60, {}},
        ExpiryCase{"in_null_at_null",
                   R"({"access_token":"a2","refresh_token":"r2","expires_at":null,"expires_in":null})",
                   3600,
                   {}},
        ExpiryCase{"neither", R"({"access_token":"a2","refresh_token":"r2","other":1})", 3600, {}},
        ExpiryCase{"in_zero", R"({"access_token":"a2","refresh_token":"r2","expires_in":0})", 0, {}},
        ExpiryCase{"in_huge_saturates",
                   R"({"access_token":"a2","refresh_token":"r2","expires_in":9223372036854775807})", 0,
                   std::numeric_limits<std::int64_t>::max()}));

TEST_F(SessionTest, AnExpiryInThePastIsAcceptedAndRefreshedAgainNextTime) {
  BackendClient c = client();
  fake_->script("POST", std::string(kToken),
                fake::Reply::json({{"access_token", "a2"}, {"refresh_token", "r2"}, {"expires_at", 1000}}));
  // Nothing is left on this session, so the next call has to refresh and receives the scripted
  // reply.
  c.session()->install(fake_session(0));
  // The renewed token is handed out although its expiry of 1000 has passed. The age check applies
  // to the held session before a refresh, not to the reply, so one call cannot loop.
  EXPECT_EQ(user_access_token(c).value_or(""), "a2");
  // r2 is unknown to the fake: this refresh fails and a new session follows.
  auto next = user_access_token(c);
  ASSERT_TRUE(next.has_value());
  // One refresh got the scripted reply and one was refused; only the refusal led to the session
  // request counted next.
  EXPECT_EQ(calls("POST", kToken), 2u);
  EXPECT_EQ(calls("POST", kSession), 1u);
  EXPECT_EQ(*next, c.session()->current()->access_token);
}

// status is set only when the backend refused with an HTTP status; transport and parse failures
// leave it empty. A null info_line means that no refusal line may be logged.
struct RefreshFailure {
  const char* name;
  fake::Reply reply;
  std::string code;
  std::optional<std::uint16_t> status;
  const char* info_line;
};
void PrintTo(const RefreshFailure& c, std::ostream* os) {
  *os << c.name;
}

class RefreshFailures : public MainRoadTest, public ::testing::WithParamInterface<RefreshFailure> {};

TEST_P(RefreshFailures, MapToTheirCodeAndUserAccessTokenFallsBackToANewSession) {
  const RefreshFailure& c = GetParam();
  BackendClient cl = client();
  // This script serves the direct refresh only. The same reply is scripted again below for the
  // call through user_access_token.
  fake_->script("POST", std::string(kToken), c.reply);
  auto r = refresh_user_session(cl, "rt_x");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), c.code);
  EXPECT_EQ(r.error().status(), c.status);
  if (c.info_line) {
    EXPECT_EQ(logs_.count(c.info_line), 1);
  } else {
    // The log text is matched by its beginning, so any 4xx or 5xx refusal line would be caught.
    EXPECT_FALSE(logs_.contains("auth refresh: 4") || logs_.contains("auth refresh: 5"));
  }
  // A failed refresh leaves the slot empty: nothing from a partly valid reply, such as a lone
  // access token, is installed.
  EXPECT_FALSE(cl.session()->current().has_value());

  // The same failure inside user_access_token is not reported: the new session is.
  cl.session()->install(WorkerSession{"old", "rt_x", now()});
  fake_->script("POST", std::string(kToken), c.reply);
  // Forgets the direct refresh, so the count below covers only the fallback.
  fake_->clear_requests();
  auto token = user_access_token(cl);
  ASSERT_TRUE(token.has_value()) << token.error().debug();
  EXPECT_EQ(calls("POST", kSession), 1u);
  EXPECT_EQ(*token, cl.session()->current()->access_token);
}

// A refusal keeps its status, 400 or 500. A 200 reply that cannot be used, with no refresh token,
// a fractional expires_at or text after the JSON, gives E_INTERNAL. A reply that breaks off or
// never comes gives E_UNREACHABLE.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefreshFailures,
    ::testing::Values(RefreshFailure{"refused_400", fake::Reply::json({{"error", "invalid_grant"}}, 400),
                                     "E_REFRESH_FAILED", 400, "auth refresh: 400"},
                      RefreshFailure{"refused_500_not_retried", fake::Reply::text(500, "<html>"),
                                     "E_REFRESH_FAILED", 500, "auth refresh: 500"},
                      RefreshFailure{"no_refresh_token", fake::Reply::json({{"access_token", "a"}}),
                                     "E_INTERNAL", std::nullopt, nullptr},
                      RefreshFailure{"expires_at_float",
                                     fake::Reply::json({{"access_token", "a"},
                                                        {"refresh_token", "r"},
                                                        {"expires_at", 1.5}}),
                                     "E_INTERNAL", std::nullopt, nullptr},
                      RefreshFailure{"trailing_text",
                                     fake::Reply::text(200, R"({"access_token":"a","refresh_token":"r"} x)"),
                                     "E_INTERNAL", std::nullopt, nullptr},
                      RefreshFailure{"body_broken", fake::Reply::abort_mid_body(200, R"({"access_token":)"),
                                     "E_UNREACHABLE", std::nullopt, nullptr},
                      RefreshFailure{"connection_closed", fake::Reply::close_connection(), "E_UNREACHABLE",
                                     std::nullopt, nullptr}));

// The last check lets one of these tokens through unchanged, so their shape alone does not trigger
// masking: it comes from the values being held. Installing a second session puts its pair under
// the mask, and clear() lifts it.
TEST_F(SessionTest, TheInstalledSessionsTokensAreMaskedWhileInstalled) {
  BackendClient c = client();
  const std::string line = "renewed with opaque-refresh-C4 for opaque-session-C4";
  c.session()->install(WorkerSession{"opaque-session-C4", "opaque-refresh-C4", now() + 1000});
  EXPECT_EQ(redact_text(line), "renewed with [redacted] for [redacted]");
  c.session()->install(WorkerSession{"opaque-session-C5", "opaque-refresh-C5", now() + 1000});
  EXPECT_EQ(redact_text("opaque-refresh-C5 opaque-session-C5"), "[redacted] [redacted]");
  c.session()->clear();
  EXPECT_EQ(redact_text("opaque-refresh-C5"), "opaque-refresh-C5") << "nothing is held once cleared";
}

TEST_F(SessionTest, NoSessionWhileTheStoredTokenIsStillBeingReadSendsNothing) {
  BackendClient c = client();
  BackendClient copy = c;  // the copy shares the pending flag and the slot
  // With the slot empty and this flag set, a paired client must report E_UNREACHABLE instead of
  // asking for a new session, which would overtake the stored token.
  c.session()->set_read_pending(true);
  auto r = user_access_token(copy);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), "E_UNREACHABLE");
  EXPECT_TRUE(fake_->requests().empty());

  // A session installed meanwhile (pairing) is used normally.
  c.session()->install(fake_session(1000));
  // The flag is still set, so this shows that the held session is looked at first; its 1000 s are
  // above the margin, hence no request.
  EXPECT_TRUE(user_access_token(copy).has_value());
  EXPECT_TRUE(fake_->requests().empty());
}

TEST_F(SessionTest, NoSessionAndNoDeviceTokenSendsNothing) {
  BackendClient c = client(/*paired=*/false);
  auto r = user_access_token(c);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), "E_DEVICE_TOKEN_INVALID");
  // The 401 is made up locally, in the form a refusing backend would give, since no request leaves
  // the client.
  EXPECT_EQ(r.error().status(), std::optional<std::uint16_t>(401));
  EXPECT_TRUE(fake_->requests().empty());
}

TEST_F(SessionTest, NewSessionIsRetriedWithOneKeyAndInstalled) {
  BackendClient c = client();
  // Two refusals are scripted, so the third attempt reaches the fake's own answer.
  fake_->script("POST", std::string(kSession), fake::Reply::error(503, "E_BUSY"), 2);
  auto token = post_worker_session(c);
  ASSERT_TRUE(token.has_value()) << token.error().debug();
  const auto reqs = fake_->requests_to("POST", kSession);
  ASSERT_EQ(reqs.size(), 3u);
  const std::string key = reqs[0].json().value("idempotency_key", std::string());
  EXPECT_EQ(key.size(), 36u);
  // Each attempt must repeat the first one's key. With a fresh key per attempt, a reply lost on
  // the way would leave a second session behind.
  for (const auto& r : reqs) {
    EXPECT_EQ(r.body, R"({"idempotency_key":")" + key + R"("})");
    EXPECT_TRUE(r.header("x-sorvin-device-token").has_value());
  }
  EXPECT_EQ(c.session()->current()->access_token, *token);
}

TEST_F(SessionTest, ASessionRequestIsReplayedForAKeyTheBackendHasSeen) {
  BackendClient c = client();
  const std::string key = new_idempotency_key();
  // send_once is called directly so that the test chooses the key of each request.
  auto first = send_once<Json>(c, "worker-register/session", Json{{"idempotency_key", key}}, true);
  auto again = send_once<Json>(c, "worker-register/session", Json{{"idempotency_key", key}}, true);
  auto other =
      send_once<Json>(c, "worker-register/session", Json{{"idempotency_key", new_idempotency_key()}}, true);
  ASSERT_TRUE(first && again && other);
  EXPECT_EQ(*again, *first) << "a retried request whose reply was lost gets the same session";
  EXPECT_NE((*other)["access_token"], (*first)["access_token"]);
  // Three requests with two different keys make two sessions: the repeat was answered from the
  // first.
  EXPECT_EQ(road_->sessions_issued(), 2u);

  auto keyless = send_once<Json>(c, "worker-register/session", Json::object(), true);
  ASSERT_FALSE(keyless.has_value());
  EXPECT_EQ(keyless.error().code(), "E_BAD_REQUEST");
}

TEST_F(SessionTest, AFailedCredentialWriteStillInstallsTheSession) {
  BackendClient c = client();
  int writes = 0;
  std::string stored;
  // Stands in for the credential store: it notes the token, then reports failure.
  c.session()->set_token_writer([&](const SecretString& token) -> std::expected<void, std::string> {
    ++writes;
    stored = std::string(token.view());
    return std::unexpected(std::string("could not write the worker's user-session refresh token: locked"));
  });
  auto token = post_worker_session(c);
  ASSERT_TRUE(token.has_value());
  EXPECT_EQ(writes, 1);
  EXPECT_EQ(stored, c.session()->current()->refresh_token);
  EXPECT_EQ(c.session()->current()->access_token, *token);
  // The line joins a fixed beginning with the writer's own error text, so that text must not
  // contain the token.
  EXPECT_EQ(
      logs_.count("could not persist the worker's user-session refresh token: could not write the worker's "
                  "user-session refresh token: locked"),
      1);
  logs_.expect_never_contains(stored);
  logs_.expect_never_contains(*token);
}

TEST_F(SessionTest, TwoStaleCallersEachRenewWithNoLockHeldAcrossTheRequest) {
  BackendClient c = client();
  // 10 s is inside the margin, so both callers find the session stale.
  c.session()->install(fake_session(10));
  // Both refreshes are held by the fake until both have arrived: neither caller waits for the other.
  fake_->script(
      "POST", std::string(kToken),
      fake::Reply::json({{"access_token", "a2"}, {"refresh_token", "r2"}, {"expires_in", 3600}}).held(), 2);
  BackendClient a = c;
  BackendClient b = c;
  // Both results start as errors, so a thread that never assigned its result could not pass for a
  // success.
  std::expected<std::string, ApiError> ta = std::unexpected(ApiError::unreachable());
  std::expected<std::string, ApiError> tb = std::unexpected(ApiError::unreachable());
  std::thread t1([&] { ta = user_access_token(a); });
  std::thread t2([&] { tb = user_access_token(b); });
  // The outcome is kept and asserted only after the joins. An assertion here would return early
  // and destroy running threads, which ends the process.
  const bool both_arrived = fake_->wait_for_holding(2);
  // Must come before the joins, since both callers are waiting for their held replies.
  fake_->release_holds();
  t1.join();
  t2.join();
  ASSERT_TRUE(both_arrived);
  EXPECT_EQ(ta.value_or(""), "a2");
  EXPECT_EQ(tb.value_or(""), "a2");
  EXPECT_EQ(calls("POST", kToken), 2u);
  EXPECT_EQ(calls("POST", kSession), 0u);
}

}  // namespace
}  // namespace session_test
}  // namespace sorvin
