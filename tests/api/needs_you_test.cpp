// The needs-you list over a remote procedure call: headers, the refusal codes, and the one repeat after 401.
#include "api/needs_you.hpp"

#include <gtest/gtest.h>

#include <string>

#include "api/errors.hpp"
#include "main_road_fixture.hpp"

namespace sorvin {
namespace needs_you_test {
namespace {

using testing_road::MainRoadTest;

// Follows a list fetch from the session to the typed rows, with the fake recording what was sent.
// A 401 makes the client open one new session and repeat the call once; any other failure tried
// here is returned after a single call. Most tests start from a client that already holds a
// session and from an empty request record, so the counts they check belong to the fetch alone.
constexpr std::string_view kList = "/rest/v1/rpc/needs_you_list";
constexpr std::string_view kSession = "/functions/v1/worker-register/session";

// A row with the required members and two optional ones; the url is built from the id, so rows
// differ in both.
Json row(const std::string& pick_id) {
  return {{"pick_id", pick_id},
          {"company", "Acme"},
          {"title", "Engineer"},
          {"url", "https://a/" + pick_id},
          {"ats", "lever"},
          {"park_reason", "needs_answer"},
          {"question_text", "Start date?"}};
}

class NeedsYouTest : public MainRoadTest {
 protected:
  // A paired client already holding a session the fake knows.
  BackendClient with_session() {
    BackendClient c = client();
    // The reply itself is not needed: the call leaves the session in the client, where the list
    // fetch finds it.
    EXPECT_TRUE(post_worker_session(c).has_value());
    fake_->clear_requests();
    return c;
  }
};

TEST_F(NeedsYouTest, CallsWithTheBearerAndKeyButNoDeviceToken) {
  road_->set_needs_you(Json::array({row("p1"), row("p2")}));
  BackendClient c = with_session();
  auto rows = fetch_needs_you(c);
  ASSERT_TRUE(rows.has_value()) << rows.error().debug();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ(rows->at(1).pick_id, "p2");
  EXPECT_EQ(rows->at(0).question_text, "Start date?");

  const auto reqs = fake_->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, kList);
  EXPECT_EQ(reqs[0].body, "{}");
  // The expected token is read from the client's session, because the fake makes it up anew.
  EXPECT_TRUE(reqs[0].presented("authorization", "Bearer " + c.session()->current()->access_token));
  EXPECT_TRUE(reqs[0].presented("apikey", "anon-key"));
  EXPECT_EQ(reqs[0].header("content-type"), "application/json");
  // The user's session is what identifies this call, so the device token must stay out of it.
  EXPECT_FALSE(reqs[0].header("x-sorvin-device-token").has_value());
}

TEST_F(NeedsYouTest, A401GivesExactlyOneNewSessionAndOneRepeat) {
  road_->set_needs_you(Json::array({row("p1")}));
  BackendClient c = with_session();
  // Copied before the fetch, which replaces the session and with it this token.
  const std::string stale = c.session()->current()->access_token;
  road_->expire_access_tokens();

  auto rows = fetch_needs_you(c);
  ASSERT_TRUE(rows.has_value()) << rows.error().debug();
  EXPECT_EQ(rows->size(), 1u);
  EXPECT_EQ(calls("POST", kSession), 1u);
  EXPECT_EQ(calls("POST", "/auth/v1/token"), 0u);  // a new session, not a refresh
  const auto list_calls = fake_->requests_to("POST", kList);
  // The repeat must carry the new token; sent with the old one it would be refused again.
  ASSERT_EQ(list_calls.size(), 2u);
  EXPECT_TRUE(list_calls[0].presented("authorization", "Bearer " + stale));
  EXPECT_TRUE(list_calls[1].presented("authorization", "Bearer " + c.session()->current()->access_token));
  // The first refusal is logged even though the fetch succeeds in the end. Its code is E_INTERNAL
  // because the 401 body gave no code of its own.
  EXPECT_TRUE(logs_.contains("rpc needs_you_list: 401 E_INTERNAL"));
}

TEST_F(NeedsYouTest, ASecond401IsReturnedWithoutAThirdCall) {
  BackendClient c = with_session();
  // Five refusals are more than the two calls allowed, so a third call would be refused as well
  // and would show in the count.
  road_->refuse_rpcs_with_401(5);
  auto rows = fetch_needs_you(c);
  ASSERT_FALSE(rows.has_value());
  EXPECT_EQ(rows.error().status(), std::optional<std::uint16_t>(401));
  EXPECT_EQ(rows.error().code(), "E_INTERNAL");
  EXPECT_EQ(calls("POST", kList), 2u);
  EXPECT_EQ(calls("POST", kSession), 1u);
}

TEST_F(NeedsYouTest, OtherFailuresAreReturnedAtOnce) {
  struct Case {
    const char* name;
    fake::Reply reply;
    const char* code;
  };
  // Covers refusals with and without a code, a body that is not JSON, two replies with status 200
  // but the wrong shape, and a dropped connection. None is a 401, so none may lead to a new
  // session.
  for (const Case& k : {
           Case{"403", fake::Reply::json({{"message", "E_FORBIDDEN_THING"}}, 403), "E_FORBIDDEN_THING"},
           Case{"400_words", fake::Reply::json({{"message", "permission denied"}}, 400), "E_INTERNAL"},
           Case{"500_html", fake::Reply::text(500, "<html>oops</html>", "text/html"), "E_INTERNAL"},
           Case{"200_null", fake::Reply::text(200, "null", "application/json"), "E_INTERNAL"},
           Case{"200_object", fake::Reply::json({{"rows", Json::array()}}), "E_INTERNAL"},
           Case{"closed", fake::Reply::close_connection(), "E_UNREACHABLE"},
       }) {
    SCOPED_TRACE(k.name);
    // Made anew for each case; this also clears the requests, so the counts below start from zero.
    BackendClient c = with_session();
    fake_->script("POST", std::string(kList), k.reply);
    auto rows = fetch_needs_you(c);
    ASSERT_FALSE(rows.has_value());
    EXPECT_EQ(rows.error().code(), k.code);
    // The words of a refusal, such as permission denied, are not passed on as the error's message.
    EXPECT_FALSE(rows.error().as_coded() != nullptr && rows.error().as_coded()->message.has_value());
    EXPECT_EQ(calls("POST", kList), 1u);
    EXPECT_EQ(calls("POST", kSession), 0u);
  }
  // The log runs on over all cases, and two of them, the null and the object, have a good status
  // with a bad shape.
  EXPECT_EQ(logs_.count("rpc needs_you_list: response did not match the contract: "), 2);
  EXPECT_TRUE(logs_.contains("rpc needs_you_list: 403 E_FORBIDDEN_THING"));
}

TEST_F(NeedsYouTest, NoTokenMeansNoCall) {
  BackendClient c = client(/*paired=*/false);
  auto rows = fetch_needs_you(c);
  ASSERT_FALSE(rows.has_value());
  EXPECT_EQ(rows.error().code(), "E_DEVICE_TOKEN_INVALID");
  // The error is made by the client itself, before anything is sent.
  EXPECT_TRUE(fake_->requests().empty());
}

TEST_F(NeedsYouTest, UnpairedButAStaleSessionThatRefreshesStillFetches) {
  road_->set_needs_you(Json::array({row("p1")}));
  BackendClient paired = with_session();
  BackendClient c = client(/*paired=*/false);
  // Taken from the paired client so that its refresh token is one the fake knows.
  WorkerSession s = *paired.session()->current();
  // An expiry equal to the present moment already counts as stale. The fake clock stands still, so
  // the comparison is exact.
  s.expires_at = now();  // stale
  c.session()->install(s);
  auto rows = fetch_needs_you(c);
  ASSERT_TRUE(rows.has_value()) << rows.error().debug();
  EXPECT_EQ(rows->size(), 1u);
  // With no device token a new session cannot be opened, so the refresh is the only way to a
  // usable token.
  EXPECT_EQ(calls("POST", "/auth/v1/token"), 1u);
}

TEST_F(NeedsYouTest, UnreachableBackend) {
  BackendClient c = with_session();
  // Nothing is expected to listen on this port, so the connection is refused at once. This client
  // has a session object of its own, which needs the fake clock too.
  BackendClient gone("http://127.0.0.1:1", std::string("k"), http_);
  gone.session()->set_clock(clock_);
  // The session is still fresh, so no refresh comes first and the failure is that of the list
  // call.
  gone.session()->install(*c.session()->current());
  auto rows = fetch_needs_you(gone);
  ASSERT_FALSE(rows.has_value());
  EXPECT_EQ(rows.error().code(), "E_UNREACHABLE");
  EXPECT_TRUE(logs_.contains("rpc needs_you_list: transport error (connect)"));
}

}  // namespace
}  // namespace needs_you_test
}  // namespace sorvin
