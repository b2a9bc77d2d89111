// ApiError and the pipeline's pure helpers: no network.
#include "api/errors.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "api/client.hpp"
#include "api/http.hpp"
#include "support/log_capture.hpp"

namespace sorvin {
namespace {

// Pins down the small rules that requests and their errors rest on: how an ApiError reads and when
// it is retried, how text is cut and logged, how error bodies are parsed, and which URLs and
// header values are accepted. Many checks are tables of inputs with the expected answer, and a
// failing row prints its input. The random helpers are checked by their bounds and form. The
// certificate test also depends on state kept between the note_transport calls, so it resets that
// state at its start and end.
TEST(ApiError, CodeDisplayAndDebugForms) {
  const ApiError coded = ApiError::coded("E_BUSY", 503);
  EXPECT_EQ(coded.code(), "E_BUSY");
  EXPECT_EQ(coded.display(), "E_BUSY");  // no status, no message
  EXPECT_EQ(fmt::format("failed: {}", coded), "failed: E_BUSY");
  EXPECT_EQ(coded.debug(), R"(Coded { code: "E_BUSY", status: 503, message: None })");
  // The debug form escapes quotes inside the message and wraps it in Some, so a message can't be
  // mistaken for the end of the field.
  EXPECT_EQ(ApiError::coded("E_X", 400, "bad \"one\"").debug(),
            R"(Coded { code: "E_X", status: 400, message: Some("bad \"one\"") })");

  // Errors without a backend code still answer code(), so a caller can branch on the code alone. A
  // malformed reply shares E_INTERNAL, which makes is_malformed() or the display text the way to
  // tell it apart.
  EXPECT_EQ(ApiError::malformed().code(), "E_INTERNAL");
  EXPECT_EQ(ApiError::malformed().display(), "malformed response");
  EXPECT_EQ(ApiError::malformed().debug(), "Malformed");
  EXPECT_EQ(ApiError::unreachable().code(), "E_UNREACHABLE");
  EXPECT_EQ(ApiError::unreachable().display(), "unreachable");
  EXPECT_EQ(ApiError::unreachable().debug(), "Unreachable");
}

TEST(ApiError, RetryableExactlyForUnreachable429And5xx) {
  // 599 is the upper edge of the 5xx range, and 428 in the next loop is the direct neighbour of
  // 429, so a rule written as a wider range fails.
  for (int status : {429, 500, 502, 503, 599}) {
    EXPECT_TRUE(ApiError::coded("E_X", static_cast<std::uint16_t>(status)).retryable()) << status;
  }
  for (int status : {400, 401, 404, 409, 428}) {
    EXPECT_FALSE(ApiError::coded("E_X", static_cast<std::uint16_t>(status)).retryable()) << status;
  }
  EXPECT_TRUE(ApiError::unreachable().retryable());
  // No reply at all may be retried, but a reply that arrived and could not be read may not.
  EXPECT_FALSE(ApiError::malformed().retryable());
}

// Only the backend rejects a token: the client's own refusal for want of one reads the same to the panel
// but is no verdict on any token.
TEST(ApiError, OnlyTheBackendRefusesADeviceToken) {
  const ApiError local = ApiError::no_device_token();
  EXPECT_EQ(local.code(), "E_DEVICE_TOKEN_INVALID");
  EXPECT_EQ(local.status(), 401);
  EXPECT_EQ(local.display(), "E_DEVICE_TOKEN_INVALID");
  EXPECT_FALSE(local.retryable());
  EXPECT_FALSE(local.device_token_refused());
  // Code and status are equal on both sides, so the comparison has to include where the refusal
  // came from. Without that, a missing token would pass for a refused one.
  EXPECT_NE(local, ApiError::coded("E_DEVICE_TOKEN_INVALID", 401));

  EXPECT_TRUE(ApiError::coded("E_DEVICE_TOKEN_INVALID", 401).device_token_refused());
  EXPECT_TRUE(ApiError::coded("E_DEVICE_TOKEN_INVALID", 403).device_token_refused());
  // The code decides, not the status: a 401 with another code says nothing about the device token,
  // while the token's own code counts with 401 and 403 alike.
  EXPECT_FALSE(ApiError::coded("E_GATEWAY_AUTH", 401).device_token_refused());
  EXPECT_FALSE(ApiError::unreachable().device_token_refused());
  EXPECT_FALSE(ApiError::malformed().device_token_refused());
}

TEST(PipelineHelpers, TruncateCountsCharactersNotBytes) {
  EXPECT_EQ(truncate_chars("abc", 200), "abc");
  EXPECT_EQ(truncate_chars(std::string(250, 'a'), 200), std::string(200, 'a'));
  std::string accents;
  for (int i = 0; i < 250; ++i) accents += "\xC3\xA9";  // é, two bytes each
  // 200 characters of two bytes each are 400 bytes. Cutting at 200 bytes would keep only 100 of
  // them.
  EXPECT_EQ(truncate_chars(accents, 200), accents.substr(0, 400));
  EXPECT_EQ(truncate_chars("\xF0\x9F\x98\x80x", 1), "\xF0\x9F\x98\x80");  // a four-byte character kept whole
  EXPECT_EQ(truncate_chars("", 0), "");
}

TEST(PipelineHelpers, BackoffGrowsToItsCapAndReachesZero) {
  // The cap is 1000 ms doubled n times and held at 60000: n=5 gives 32000, while n=6 would give
  // 64000 and is cut to 60000.
  const std::pair<unsigned, long> caps[] = {{0, 1000},  {1, 2000},  {4, 16000},
                                            {5, 32000}, {6, 60000}, {10, 60000}};
  for (auto [n, cap] : caps) {
    long longest = 0;
    for (int i = 0; i < 2000; ++i) {
      const auto d = backoff_delay(n).count();
      ASSERT_GE(d, 0);
      ASSERT_LE(d, cap) << "n=" << n;
      longest = std::max<long>(longest, d);
    }
    // From below too: 2000 uniform draws all in the lower half has odds of 2^-2000, so a back-off that does
    // not grow (or is always 0) fails here.
    EXPECT_GT(longest, cap / 2) << "n=" << n;
  }
  // 0 ms is one of 1001 equally likely values of backoff_delay(0): 20000 draws miss it with odds ~1e-9.
  bool zero = false;
  // Stops at the first zero, so the full 20000 draws are made only when none turns up.
  for (int i = 0; i < 20000 && !zero; ++i) zero = backoff_delay(0).count() == 0;
  EXPECT_TRUE(zero);
}

TEST(PipelineHelpers, IdempotencyKeysAreFreshV4Uuids) {
  const std::string a = new_idempotency_key();
  const std::string b = new_idempotency_key();
  EXPECT_NE(a, b);
  ASSERT_EQ(a.size(), 36u);
  // A UUID is written in groups of 8, 4, 4, 4 and 12 digits, which puts hyphens at 8, 13, 18 and
  // 23. Index 14 opens the third group and holds the version.
  EXPECT_EQ(a[14], '4');
  for (std::size_t i : {8u, 13u, 18u, 23u}) EXPECT_EQ(a[i], '-');
}

TEST(PipelineHelpers, LogTextForms) {
  const Json str_detail = "row 7 missing";
  const Json num_detail = 42;
  const Json obj_detail = Json{{"a", 1}};
  // The detail is passed by pointer, and null means there was none.
  EXPECT_EQ(api_error_log_text("worker-heartbeat", 503, "E_BUSY", std::nullopt, nullptr),
            "worker-heartbeat: 503 E_BUSY");
  EXPECT_EQ(api_error_log_text("worker-queue", 409, "E_X", std::string("try later"), nullptr),
            "worker-queue: 409 E_X \u2014 try later");
  EXPECT_EQ(api_error_log_text("p", 400, "E_X", std::nullopt, &str_detail), "p: 400 E_X (row 7 missing)");
  // Only a detail that is a string reaches the log line. Numbers and objects are dropped without a
  // trace, parentheses included.
  EXPECT_EQ(api_error_log_text("p", 400, "E_X", std::nullopt, &num_detail), "p: 400 E_X");
  EXPECT_EQ(api_error_log_text("p", 400, "E_X", std::nullopt, &obj_detail), "p: 400 E_X");
  // The limit of 200 applies to the detail itself: 300 characters are cut to 200 and the
  // parentheses come on top.
  const Json long_detail = std::string(300, 'd');
  EXPECT_EQ(api_error_log_text("p", 400, "E_X", std::nullopt, &long_detail),
            "p: 400 E_X (" + std::string(200, 'd') + ")");
}

TEST(PipelineHelpers, ErrorBodyParsing) {
  struct Case {
    const char* text;
    // When this is false the remaining fields are not compared, since there is no parsed value to
    // hold them against.
    bool parsed;
    const char* code;
    std::optional<std::string> message;
  };
  // The code must be there exactly once and be a string; a message may be missing or null but not
  // a number. Unknown members are ignored, and so is a repeated key inside detail, while a
  // repeated code refuses the body. An array is read by position, so the inner pair gives code and
  // message. Whitespace around the body is accepted, other trailing text is not.
  const Case cases[] = {
      {R"({"error":{"code":"E_BUSY"}})", true, "E_BUSY", std::nullopt},
      {" \n\t{\"error\":{\"code\":\"E_X\",\"message\":\"m\",\"detail\":{\"k\":1}}}\r\n ", true, "E_X", "m"},
      {R"({"error":{"code":"E_X","message":null,"detail":null}})", true, "E_X", std::nullopt},
      {R"({"other":1,"error":{"message":"m","code":"E_Y","extra":true}})", true, "E_Y", "m"},
      {R"([["E_ARR","from an array"]])", true, "E_ARR", "from an array"},
      {R"({"error":{"code":"E_X","detail":{"k":1,"k":2}}})", true, "E_X", std::nullopt},
      {"", false, "", std::nullopt},
      {"<html>Bad gateway</html>", false, "", std::nullopt},
      {R"({"message":"no error member"})", false, "", std::nullopt},
      {R"({"error":null})", false, "", std::nullopt},
      {R"({"error":{"message":"no code"}})", false, "", std::nullopt},
      {R"({"error":{"code":5}})", false, "", std::nullopt},
      {R"({"error":{"code":"E_X","code":"E_Y"}})", false, "", std::nullopt},
      {R"({"error":{"code":"E_X","message":7}})", false, "", std::nullopt},
      {R"({"error":{"code":"E_X"}} trailing)", false, "", std::nullopt},
  };
  for (const auto& c : cases) {
    auto inner = parse_error_body(c.text);
    ASSERT_EQ(inner.has_value(), c.parsed) << c.text;
    if (!inner) continue;
    EXPECT_EQ(inner->code, c.code) << c.text;
    EXPECT_EQ(inner->message, c.message) << c.text;
  }
}

TEST(HttpRules, HeaderValuesWithControlCharactersAreRefused) {
  EXPECT_TRUE(valid_header_value("Bearer abc.def"));
  EXPECT_TRUE(valid_header_value("with\ttab"));
  EXPECT_TRUE(valid_header_value(""));
  // A carriage return or line feed would end the header and let the rest of the value be read as
  // another one. Tab is the one control character accepted above.
  for (const char* bad : {"a\rb", "a\nb", "a\r\nX-Injected: yes", "\x1f", "del\x7f"}) {
    EXPECT_FALSE(valid_header_value(bad)) << bad;
  }
  // The length is given because a view built from the bare literal would end at the NUL and see
  // just "nul", which is valid.
  EXPECT_FALSE(valid_header_value(std::string_view("nul\0byte", 8)));
}

TEST(HttpRules, PlainHttpOnlyForLoopback) {
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://api.example.com/functions/v1/x", true},
      {"http://127.0.0.1:54321/functions/v1/x", true},
      {"http://127.3.4.5/x", true},
      {"http://localhost:8080/x", true},
      {"http://LOCALHOST/x", true},
      {"http://[::1]:9/x", true},
      {"http://api.example.com/functions/v1/x", false},
      {"http://128.0.0.1/x", false},
      {"http://10.0.0.1/x", false},
      {"http://localhost.example.com/x", false},
      {"http://[::2]/x", false},
      {"ftp://127.0.0.1/x", false},
      {"file:///etc/passwd", false},
      {"not a url", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(url_allowed(c.url), c.allowed) << c.url;
}

TEST(HttpRules, CurlCodesMapToKinds) {
  // Takes libcurl's own result numbers. Several share a kind, as 6, 7 and 35 do, and those with no
  // kind of their own, such as 52 and 3, fall under other.
  EXPECT_EQ(transport_error_kind(classify_curl_error(28)), "timeout");
  EXPECT_EQ(transport_error_kind(classify_curl_error(7)), "connect");
  EXPECT_EQ(transport_error_kind(classify_curl_error(6)), "connect");
  EXPECT_EQ(transport_error_kind(classify_curl_error(60)), "certificate");
  EXPECT_EQ(transport_error_kind(classify_curl_error(35)), "connect");
  EXPECT_EQ(transport_error_kind(classify_curl_error(61)), "decode");
  EXPECT_EQ(transport_error_kind(classify_curl_error(52)), "other");
  EXPECT_EQ(transport_error_kind(classify_curl_error(3)), "other");
}

// A certificate this system does not trust is no outage that passes: said once at warn with libcurl's words,
// and again only after a reply came meanwhile. Other transport failures stay at debug.
TEST(HttpRules, AnUntrustedCertificateIsSaidOnceAtWarn) {
  // Captures from debug upwards, because the refused connection below is logged there and would be
  // missed at a higher level.
  test::LogCapture logs(log::Level::Debug);
  note_transport_ok();  // no earlier run of failures
  const std::string line =
      "worker-queue: the backend's certificate is not trusted by this system (SSL certificate problem: "
      "self-signed certificate); nothing reaches the backend until it is";
  for (int i = 0; i < 3; ++i) {
    note_transport_failure("worker-queue", TransportKind::Certificate,
                           "SSL certificate problem: self-signed certificate");
  }
  // Comes in the middle of the certificate failures to show that another kind of failure adds no
  // warning of its own.
  note_transport_failure("worker-queue", TransportKind::Connect, "Could not connect");
  auto warns = logs.messages_at(log::Level::Warn, kApiLogTarget);
  EXPECT_EQ(std::count(warns.begin(), warns.end(), line), 1);
  EXPECT_EQ(warns.size(), 1u) << "a refused connection is no warning";
  EXPECT_TRUE(logs.contains("worker-queue: transport error (connect)"));

  note_transport_ok();
  EXPECT_TRUE(logs.contains("the backend's certificate is trusted again"));
  note_transport_failure("worker-queue", TransportKind::Certificate,
                         "SSL certificate problem: self-signed certificate");
  warns = logs.messages_at(log::Level::Warn, kApiLogTarget);
  // The capture keeps the earlier lines, so 2 means one warning from before the reply and one from
  // after it.
  EXPECT_EQ(std::count(warns.begin(), warns.end(), line), 2);
  // Leaves no run of failures behind for whatever runs later in the same process.
  note_transport_ok();
}

TEST(PipelineHelpers, WorkerEndpointUrl) {
  EXPECT_EQ(worker_endpoint_url("https://b.example", "worker-queue/state"),
            "https://b.example/functions/v1/worker-queue/state");
  // Leading slashes are dropped from the endpoint; joined as given, the path would hold three
  // slashes in a row.
  EXPECT_EQ(worker_endpoint_url("https://b.example", "//worker-heartbeat"),
            "https://b.example/functions/v1/worker-heartbeat");
}

}  // namespace
}  // namespace sorvin
