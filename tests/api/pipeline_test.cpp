// The worker-endpoint pipeline against the running fake backend.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "api_fixture.hpp"
#include "support/freed_memory_probe.hpp"
#include "support/one_shot_server.hpp"

namespace sorvin {
namespace pipeline_test {
namespace {

using fake::Reply;
using testing_api::ApiTest;
using namespace std::chrono_literals;

// Sends requests through send_once and send_with_retry over real HTTP and checks what comes back,
// what went over the wire, how often the client waited and what it logged. A test scripts its
// replies first and sends afterwards; scripts are used up in order, and one given the count -1
// keeps answering until clear_scripts. Echo::from_json turns a successful body into a typed value,
// or into the error that becomes a malformed reply. Requests, waits and log lines pile up within a
// test, so later checks must clear them, subtract a starting count or allow for the earlier ones.
constexpr const char* kPath = "/functions/v1/worker-heartbeat";

// A small reply record, read like every reply record is.
struct Echo {
  // Required: a reply that leaves it out or sets it to null is malformed.
  std::string value;
  // May be absent; {"value":"a"} alone reads as success.
  std::optional<std::int64_t> n;

  static std::expected<Echo, JsonError> from_json(const Json& v) {
    // Declared at function scope so that anything record_object places in it outlives the field
    // reads below.
    Json storage;
    // The order of the names matters: it is also the order of the array form, so ["listed", 9]
    // gives value "listed" and n 9.
    auto obj = record_object(v, "Echo", {"value", "n"}, storage);
    if (!obj) return std::unexpected(obj.error());
    Fields f(**obj, "Echo");
    // The getters hand back plain values even when a member is missing or has the wrong type, so e
    // must not be used until finish() has reported success.
    Echo e{f.str("value"), f.opt_i64("n")};
    if (auto r = f.finish(); !r) return std::unexpected(r.error());
    return e;
  }
};

class Pipeline : public ApiTest {};

TEST_F(Pipeline, SendsOneWellFormedPost) {
  // The member "unknown" is not in Echo's list of names; the call still succeeds, so a newer
  // backend can add members.
  fake_->script("POST", kPath,
                Reply::json({{"value", "ok"}, {"n", 3}, {"unknown", [] { return Json::array(); }()}}));
  // "b" is written before "a" on purpose: a serializer that sorts names would send {"a":"x","b":1}
  // and fail the body check.
  auto r = send_with_retry<Echo>(client(), "worker-heartbeat", Json{{"b", 1}, {"a", "x"}}, true);
  ASSERT_TRUE(r.has_value()) << r.error().debug();
  EXPECT_EQ(r->value, "ok");
  EXPECT_EQ(r->n, 3);

  const auto reqs = fake_->requests();
  // Fatal, because reqs[0] below would be out of range if nothing had arrived.
  ASSERT_EQ(reqs.size(), 1u);
  const auto& q = reqs[0];
  EXPECT_EQ(q.method, "POST");
  EXPECT_EQ(q.path, kPath);
  EXPECT_EQ(q.body, R"({"b":1,"a":"x"})");  // compact, written order
  EXPECT_EQ(q.header("content-type"), "application/json");
  EXPECT_TRUE(q.presented("apikey", "anon-key"));
  EXPECT_TRUE(q.presented("authorization", "Bearer anon-key"));
  EXPECT_TRUE(q.presented("x-sorvin-device-token", "sdt_test_token"));
  EXPECT_EQ(q.header("user-agent"), "SorvinWorker/0.1.39");
  EXPECT_EQ(q.header("accept"), "*/*");
  // libcurl can add an Expect: 100-continue header to a POST by itself, which makes the client
  // pause for an interim answer before sending the body.
  EXPECT_FALSE(q.header("expect").has_value());
  // A first attempt that succeeds must not wait.
  EXPECT_TRUE(sleeps_->taken().empty());
}

TEST_F(Pipeline, ArrayFormOfARecordAndAnyJsonAndUnreadReplies) {
  fake_->script("POST", kPath, Reply::text(200, R"(["listed", 9])", "application/json"));
  auto listed = send_once<Echo>(client(), "worker-heartbeat", Json::object(), true);
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(listed->value, "listed");
  EXPECT_EQ(listed->n, 9);

  // Read as plain Json, a repeated name is accepted and the last value wins. The same repetition
  // in a record such as Echo is refused, as the status table shows.
  fake_->script("POST", kPath, Reply::text(200, R"({"upload_url":"u","upload_url":"v"})"));
  auto any = send_once<Json>(client(), "worker-heartbeat", Json::object(), true);
  ASSERT_TRUE(any.has_value());
  EXPECT_EQ((*any)["upload_url"], "v");

  // NoReply accepts a 204 with no body, while an empty 200 read as Echo counts as malformed.
  fake_->script("POST", kPath, Reply::text(204, ""));
  EXPECT_TRUE(send_once<NoReply>(client(), "worker-heartbeat", Json::object(), true).has_value());
}

// The status/body table: what each reply becomes, how many attempts it takes, and its log lines.
TEST_F(Pipeline, StatusAndBodyTable) {
  // Fifty characters over the 200 that an error message may keep.
  const std::string long_message(250, 'm');
  // Each character here takes two bytes in UTF-8, so 250 of them make 500 bytes. The cut counts
  // characters: 200 remain, which is 400 bytes. A cut at 200 bytes would keep just 100 characters.
  std::string accents;
  for (int i = 0; i < 250; ++i) accents += "\xC3\xA9";

  struct Case {
    const char* name;
    Reply reply;
    // Requests expected at the server, the first one included.
    std::size_t attempts;
    std::optional<ApiError> error;  // nullopt: the call succeeds
    std::vector<std::string> info;  // every info line
    // Number of new warnings; a reply that breaks the contract gives one and no info line.
    std::size_t warn_lines;
  };
  // Serves both as the endpoint name passed to the call and as the prefix of the expected log
  // lines.
  const std::string p = "worker-heartbeat";
  // The 503, 500 and 429 rows are tried six times and log one info line per attempt. The 400, 401,
  // 404 and 409 rows stop after one. Without a readable error body the code comes from the status:
  // E_GATEWAY_AUTH for 401, E_INTERNAL for 404 and 500. A success status with a body Echo can't
  // read is malformed and is not retried.
  const std::vector<Case> cases = {
      {"503 error body, no message", Reply::error(503, "E_BUSY"), 6, ApiError::coded("E_BUSY", 503),
       std::vector<std::string>(6, p + ": 503 E_BUSY"), 0},
      {"500 html page", Reply::text(500, "<html>oops</html>", "text/html"), 6,
       ApiError::coded("E_INTERNAL", 500), std::vector<std::string>(6, p + ": 500 E_INTERNAL"), 0},
      {"429 rate limit", Reply::error(429, "E_RATE_LIMIT", "slow down"), 6,
       ApiError::coded("E_RATE_LIMIT", 429, "slow down"),
       std::vector<std::string>(6, p + ": 429 E_RATE_LIMIT \u2014 slow down"), 0},
      {"401 empty body",
       Reply::text(401, ""),
       1,
       ApiError::coded("E_GATEWAY_AUTH", 401),
       {p + ": 401 E_GATEWAY_AUTH"},
       0},
      {"401 device token refused",
       Reply::error(401, "E_DEVICE_TOKEN_INVALID"),
       1,
       ApiError::coded("E_DEVICE_TOKEN_INVALID", 401),
       {p + ": 401 E_DEVICE_TOKEN_INVALID"},
       0},
      {"404 unreadable",
       Reply::text(404, "not found"),
       1,
       ApiError::coded("E_INTERNAL", 404),
       {p + ": 404 E_INTERNAL"},
       0},
      {"409 unknown code passes unchanged",
       Reply::error(409, "E_SOMETHING_NEW"),
       1,
       ApiError::coded("E_SOMETHING_NEW", 409),
       {p + ": 409 E_SOMETHING_NEW"},
       0},
      {"400 message cut to 200 characters",
       Reply::error(400, "E_X", long_message),
       1,
       ApiError::coded("E_X", 400, long_message.substr(0, 200)),
       {p + ": 400 E_X \u2014 " + long_message.substr(0, 200)},
       0},
      {"400 multibyte message keeps 200 characters",
       Reply::error(400, "E_X", accents),
       1,
       ApiError::coded("E_X", 400, accents.substr(0, 400)),
       {p + ": 400 E_X \u2014 " + accents.substr(0, 400)},
       0},
      {"400 string detail shown",
       Reply::error(400, "E_X", std::nullopt, Json("why")),
       1,
       ApiError::coded("E_X", 400),
       {p + ": 400 E_X (why)"},
       0},
      {"400 object detail not shown",
       Reply::error(400, "E_X", std::nullopt, Json{{"why", 1}}),
       1,
       ApiError::coded("E_X", 400),
       {p + ": 400 E_X"},
       0},
      {"200 empty body", Reply::text(200, ""), 1, ApiError::malformed(), {}, 1},
      {"200 missing required member", Reply::json({{"n", 1}}), 1, ApiError::malformed(), {}, 1},
      {"200 null for a required member", Reply::json({{"value", nullptr}}), 1, ApiError::malformed(), {}, 1},
      {"200 duplicate member",
       Reply::text(200, R"({"value":"a","value":"b"})"),
       1,
       ApiError::malformed(),
       {},
       1},
      {"200 trailing characters", Reply::text(200, R"({"value":"a"} x)"), 1, ApiError::malformed(), {}, 1},
      {"200 extra members", Reply::json({{"value", "a"}, {"later", {{"x", 1}}}}), 1, std::nullopt, {}, 0},
      {"201 counts as success", Reply::json({{"value", "a"}}, 201), 1, std::nullopt, {}, 0},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // count() below looks at all recorded requests, so the previous row's must go first.
    fake_->clear_requests();
    // With -1 the same reply meets all six attempts of a retried row.
    fake_->script("POST", kPath, c.reply, -1);
    // Logs and waits are not cleared between rows; the checks below compare against these starting
    // sizes.
    const std::size_t info_before = logs_at(log::Level::Info).size();
    const std::size_t warn_before = logs_at(log::Level::Warn).size();
    const std::size_t sleeps_before = sleeps_->taken().size();

    auto r = send_with_retry<Echo>(client(), p, Json{{"idempotency_key", "k"}}, true);

    // Scripts are served in order, so an endless one left in place would also answer the next row.
    fake_->clear_scripts();
    EXPECT_EQ(fake_->count("POST", kPath), c.attempts);
    // Waits fall between attempts: six attempts give five, a single attempt gives none.
    EXPECT_EQ(sleeps_->taken().size() - sleeps_before, c.attempts - 1);
    if (c.error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), *c.error) << r.error().debug();
    } else {
      // The streamed text is evaluated only when the check fails, so error() is not called on a
      // result that holds a value.
      EXPECT_TRUE(r.has_value()) << r.error().debug();
    }
    auto info = logs_at(log::Level::Info);
    // Compares just the lines this row added. The cast gives the signed offset that iterator
    // arithmetic expects.
    EXPECT_EQ(std::vector<std::string>(info.begin() + static_cast<long>(info_before), info.end()), c.info);
    auto warn = logs_at(log::Level::Warn);
    EXPECT_EQ(warn.size() - warn_before, c.warn_lines);
    if (c.warn_lines > 0) {
      // Only the prefix is fixed; what follows it depends on how the body failed to match.
      EXPECT_TRUE(warn.back().starts_with("worker-heartbeat: response did not match the contract: "))
          << warn.back();
    }
  }
}

TEST_F(Pipeline, SendOnceMakesOneAttemptWhateverTheFailure) {
  // The table shows this reply being tried six times by send_with_retry. The endless script means
  // a second attempt would be answered and counted.
  fake_->script("POST", kPath, Reply::error(503, "E_BUSY"), -1);
  auto r = send_once<Echo>(client(), "worker-heartbeat", Json::object(), true);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), ApiError::coded("E_BUSY", 503));
  EXPECT_EQ(fake_->count("POST", kPath), 1u);
  EXPECT_TRUE(sleeps_->taken().empty());
}

TEST_F(Pipeline, RetriesWithTheSameBodyAndGrowingWaitsUntilSuccess) {
  // Three failures and then a success make four requests with three waits between them.
  fake_->script("POST", kPath, Reply::error(502, "E_GATEWAY"), 3);
  fake_->script("POST", kPath, Reply::json({{"value", "finally"}}));
  // The key is generated once, outside the call, so all attempts carry the same one and a backend
  // can recognise a repeat.
  const Json body = {{"idempotency_key", new_idempotency_key()}, {"x", 1}};
  auto r = send_with_retry<Echo>(client(), "worker-heartbeat", body, true);
  ASSERT_TRUE(r.has_value()) << r.error().debug();
  EXPECT_EQ(r->value, "finally");

  const auto reqs = fake_->requests_to("POST", kPath);
  ASSERT_EQ(reqs.size(), 4u);
  for (const auto& q : reqs) EXPECT_EQ(q.body, reqs[0].body);
  // Ties the sent key to the caller's; the loop above proves only that the attempts agree with
  // each other.
  EXPECT_EQ(reqs[0].json()["idempotency_key"], body["idempotency_key"]);

  const auto waits = sleeps_->taken();
  ASSERT_EQ(waits.size(), 3u);
  // The ceilings double from one second: 1000, 2000, 4000 ms. Only upper bounds are checked, so a
  // shorter wait also passes.
  EXPECT_LE(waits[0], 1000ms);
  EXPECT_LE(waits[1], 2000ms);
  EXPECT_LE(waits[2], 4000ms);
}

TEST_F(Pipeline, NoDeviceTokenMeansNoRequestAndNoLogLine) {
  // Works on its own client object, so the later call to client() still yields one with a token.
  BackendClient unpaired = client();
  unpaired.clear_device_token();
  auto r = send_with_retry<Echo>(unpaired, "worker-heartbeat", Json::object(), true);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), ApiError::no_device_token());
  // The backend can send this same code in a 401, so the code alone doesn't tell a missing token
  // from a rejected one; device_token_refused() does.
  EXPECT_EQ(r.error().code(), "E_DEVICE_TOKEN_INVALID");
  EXPECT_FALSE(r.error().device_token_refused()) << "only the backend rejects a token";
  EXPECT_TRUE(fake_->requests().empty());
  EXPECT_TRUE(logs().empty());
  EXPECT_TRUE(sleeps_->taken().empty());

  // The pairing request needs no token and never carries one.
  fake_->script("POST", "/functions/v1/worker-register", Reply::json({{"value", "paired"}}));
  // The last argument says whether the call needs a device token. With false, the client that was
  // stopped above gets through.
  ASSERT_TRUE(send_once<Echo>(unpaired, "worker-register", Json{{"code", "123456"}}, false).has_value());
  const auto reqs = fake_->requests();
  // Exactly one request also confirms that the earlier call sent nothing.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_FALSE(reqs[0].header("x-sorvin-device-token").has_value());

  // A paired client does not send its token where none is needed either.
  fake_->script("POST", "/functions/v1/worker-register", Reply::json({{"value", "paired"}}));
  ASSERT_TRUE(send_once<Echo>(client(), "worker-register", Json::object(), false).has_value());
  // back() picks the newest request, since the first registration is still recorded.
  EXPECT_FALSE(fake_->requests().back().header("x-sorvin-device-token").has_value());
}

TEST_F(Pipeline, NoPublishableKeyMeansNeitherKeyHeader) {
  BackendClient keyless = client();
  keyless.set_anon_key(std::nullopt);
  // The backend's gateway refuses a request without its key, with no error code of the backend's own.
  auto refused = send_once<Echo>(keyless, "worker-heartbeat", Json::object(), true);
  ASSERT_FALSE(refused.has_value());
  // No reply is scripted here: the fake itself refuses the request, and a refusal without a code
  // of its own maps to E_GATEWAY_AUTH.
  EXPECT_EQ(refused.error().code(), "E_GATEWAY_AUTH");
  const auto q = fake_->requests().at(0);
  EXPECT_FALSE(q.header("apikey").has_value());
  EXPECT_FALSE(q.header("authorization").has_value());
  // The two credentials are independent: dropping the key doesn't drop the token.
  EXPECT_TRUE(q.presented("x-sorvin-device-token", "sdt_test_token"));
}

TEST_F(Pipeline, CopiesKeepTheirOwnTokenAndShareTheHttpClient) {
  BackendClient original = client();
  // Copied before the token changes, so the checks below show whether the two objects share that
  // state.
  BackendClient copy = original;
  original.set_device_token(SecretString(std::string_view("sdt_new")));
  EXPECT_EQ(copy.device_token()->view(), "sdt_test_token");
  EXPECT_EQ(original.device_token()->view(), "sdt_new");
  // Compares addresses: both must refer to the same HTTP client object, not to two equal ones.
  EXPECT_EQ(&copy.http(), &original.http());
}

TEST_F(Pipeline, CopiesSendConcurrentlyThroughTheSharedHttpClient) {
  fake_->script("POST", kPath, Reply::json({{"value", "v"}}), -1);
  const BackendClient shared = client();
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 8; ++t) {
    // Each thread owns its copy of the client, while ok is shared by reference and has to be
    // atomic.
    threads.emplace_back([copy = shared, &ok] {
      for (int i = 0; i < 5; ++i) {
        if (send_with_retry<Echo>(copy, "worker-heartbeat", Json::object(), true)) ++ok;
      }
    });
  }
  // Joining comes before reading ok, and before ok goes out of scope while threads still refer to
  // it.
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 40);
  // Eight threads times five calls. A retry hidden behind a final success would push this above
  // 40.
  EXPECT_EQ(fake_->count("POST", kPath), 40u);
}

// libcurl builds each request (headers, with the device token and the key, and a small body) in buffers of
// its own and frees them once sent; the worker's secrets must not stay in them.
TEST_F(Pipeline, AnAuthenticatedRequestLeavesNoTokenOrKeyInFreedMemory) {
  const std::string token = "sdt_freedprobe_3b8e1d6a9c2f7e40";
  const std::string key = "anonkey_freedprobe_9d4c2a7e1b";
  // A separate server takes this request, so it never enters fake_, which keeps the requests it
  // receives.
  test::OneShotServer server(test::OneShotServer::json_reply(R"({"value":"ok"})"));
  BackendClient paired(server.url(), key, http());
  paired.set_device_token(SecretString(std::string_view(token)));
  // The strings to look for in freed blocks.
  test::FreedMemoryProbe probe({token, key});
  // Without the hooks nothing would be scanned, and zero hits would prove nothing.
  if (!probe.available()) GTEST_SKIP() << "needs the sanitizer's allocator hooks";
  {
    // Armed for this block only: the send and the release of its result happen inside, and the
    // counts are read after the guard is gone.
    auto armed = probe.arm();
    auto r = send_once<Echo>(paired, "worker-heartbeat", Json::object(), true);
    ASSERT_TRUE(r.has_value()) << r.error().debug();
    EXPECT_EQ(r->value, "ok");
  }
  // Guards the next check: zero hits mean something only if freed blocks were looked at.
  EXPECT_GT(probe.scanned(), 0u);
  EXPECT_EQ(probe.hits(), 0u) << "freed blocks still held the device token or the key";
}

TEST_F(Pipeline, ControlCharactersInAHeaderValueStopTheRequest) {
  BackendClient injected = client();
  // Put into a header as it stands, the CR LF would end the token's line and start a second
  // header.
  injected.set_device_token(SecretString(std::string_view("sdt_abc\r\nX-Injected: yes")));
  auto r = send_once<Echo>(injected, "worker-heartbeat", Json::object(), true);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is_unreachable());
  // The refusal comes at send time and is logged as a transport error, without the offending
  // value.
  EXPECT_EQ(logs_at(log::Level::Debug),
            std::vector<std::string>{"worker-heartbeat: transport error (other)"});

  BackendClient bad_key = client();
  // A lone newline at the end is enough to stop the request.
  bad_key.set_anon_key(std::string("key\n"));
  auto r2 = send_with_retry<Echo>(bad_key, "worker-heartbeat", Json::object(), true);
  ASSERT_FALSE(r2.has_value());
  EXPECT_TRUE(r2.error().is_unreachable());
  // Covers both clients: neither the bad token nor the bad key reached the server.
  EXPECT_TRUE(fake_->requests().empty());
}

TEST_F(Pipeline, PlainHttpToANonLoopbackHostIsNeverSent) {
  BackendClient remote("http://backend.example.com", std::string("anon-key"), http());
  remote.set_device_token(SecretString(std::string_view("sdt_test_token")));
  // Sending this would put the token and the key on the network unencrypted.
  auto r = send_once<Echo>(remote, "worker-heartbeat", Json::object(), true);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is_unreachable());
  EXPECT_EQ(logs_at(log::Level::Debug),
            std::vector<std::string>{"worker-heartbeat: transport error (other)"});

  // "localhost" is loopback: plain http is fine there.
  BackendClient local("http://localhost:" + std::to_string(fake_->port()), std::string("anon-key"), http());
  fake_->script("POST", "/functions/v1/worker-register", Reply::json({{"value", "v"}}));
  EXPECT_TRUE(send_once<Echo>(local, "worker-register", Json::object(), false).has_value());
}

TEST_F(Pipeline, TimeOutGivesUnreachable) {
  Timings shrunk;
  // The limit is 200 ms against a reply held back for ten seconds, so the limit is reached first.
  shrunk.api_request_timeout = 200ms;
  fake_->script("POST", kPath, Reply::json({{"value", "late"}}).after(10s));
  auto r = send_once<Echo>(client(shrunk), "worker-heartbeat", Json::object(), true);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is_unreachable());
  EXPECT_EQ(logs_at(log::Level::Debug),
            std::vector<std::string>{"worker-heartbeat: transport error (timeout)"});
}

TEST_F(Pipeline, RefusedConnectionGivesUnreachableAfterSixAttempts) {
  // The client is taken while the fake is still running; stopping it then leaves a port that
  // refuses connections.
  BackendClient c = client();
  fake_->stop();
  auto r = send_with_retry<Echo>(c, "worker-heartbeat", Json::object(), true);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is_unreachable());
  EXPECT_EQ(sleeps_->taken().size(), 5u);
  // The stopped server can't count requests, so the six log lines stand for the six attempts.
  EXPECT_EQ(logs_at(log::Level::Debug),
            std::vector<std::string>(6, "worker-heartbeat: transport error (connect)"));
}

TEST_F(Pipeline, BrokenRepliesGiveUnreachable) {
  // The connection closes before any reply: a transport failure, logged.
  fake_->script("POST", kPath, Reply::close_connection());
  auto closed = send_once<Echo>(client(), "worker-heartbeat", Json::object(), true);
  ASSERT_FALSE(closed.has_value());
  EXPECT_TRUE(closed.error().is_unreachable());
  EXPECT_EQ(logs_at(log::Level::Debug),
            std::vector<std::string>{"worker-heartbeat: transport error (other)"});

  // The status arrives but the body breaks off: unreachable without a log line, and retried.
  fake_->script("POST", kPath, Reply::abort_mid_body(200, R"({"value":)"), -1);
  auto cut = send_with_retry<Echo>(client(), "worker-heartbeat", Json::object(), true);
  ASSERT_FALSE(cut.has_value());
  EXPECT_TRUE(cut.error().is_unreachable());
  // One request from the closed connection above plus six attempts at the cut body.
  EXPECT_EQ(fake_->count("POST", kPath), 7u);
  // The single line is the one from the closed connection; the six cut replies added none.
  EXPECT_EQ(logs().size(), 1u);
}

// A reply over the size cap is not read on: it broke the contract (no outage, no retry: it would come as
// big again), and the log says so with the cap and the request, whatever its status.
TEST_F(Pipeline, AReplyOverTheSizeCapIsRefusedForItsSizeOnceAndLogged) {
  // A 503 is normally tried six times; here the size decides before the status does.
  for (const int status : {200, 503}) {
    SCOPED_TRACE(status);
    // The warnings are compared as a whole list, so the first round's line must not remain.
    logs_.clear();
    fake_->clear_requests();
    // The value alone fills the cap, and the JSON around it adds 12 bytes, 10 before and 2 after,
    // so the body is just over the limit.
    std::string big = R"({"value":")" + std::string(kMaxJsonReplyBytes, 'a') + R"("})";
    fake_->script("POST", kPath, Reply::text(status, std::move(big)), -1);
    auto r = send_with_retry<Echo>(client(), "worker-heartbeat", Json::object(), true);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is_malformed());
    EXPECT_EQ(fake_->count("POST", kPath), 1u);
    EXPECT_EQ(logs_at(log::Level::Warn),
              std::vector<std::string>{
                  "worker-heartbeat: reply refused for its size: over the cap of 16777216 bytes"});
    fake_->clear_scripts();
  }
}

TEST_F(Pipeline, RedirectIsNotFollowed) {
  fake_->script("POST", kPath, Reply::redirect(307, fake_->url() + "/functions/v1/elsewhere"));
  // The target would answer with success, so a client that followed the redirect would fail the
  // checks below. A 307 also keeps the method, so such a request would arrive as a POST.
  fake_->script("POST", "/functions/v1/elsewhere", Reply::json({{"value", "moved"}}), -1);
  auto r = send_once<Echo>(client(), "worker-heartbeat", Json::object(), true);
  ASSERT_FALSE(r.has_value());
  // The redirect is reported as a coded error with its status, not as unreachable or malformed.
  ASSERT_NE(r.error().as_coded(), nullptr);
  EXPECT_EQ(r.error().status(), 307);
  EXPECT_EQ(fake_->count("POST", "/functions/v1/elsewhere"), 0u);
}

}  // namespace
}  // namespace pipeline_test
}  // namespace sorvin
