// The TLS library is set up only as far as plain http on loopback needs it; an https transfer still gets the
// whole of it: the system's TLS configuration, read before its first handshake. A program of its own: one
// that links the fake backend has the TLS library set up in full as it loads.
#include <gtest/gtest.h>
#include <openssl/provider.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "api/http.hpp"
#include "support/loopback_listener.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_data_dir.hpp"

namespace sorvin {
namespace {

// A TLS configuration whose effects can be seen: the base provider loaded beside the default one, and a
// single TLS 1.3 cipher suite offered.
constexpr const char* kConfig = R"(openssl_conf = sorvin_test
[sorvin_test]
providers = providers
ssl_conf = ssl
[providers]
default = active
base = active
[active]
activate = 1
[ssl]
system_default = tls
[tls]
Ciphersuites = TLS_CHACHA20_POLY1305_SHA256
)";

// Takes one connection on a loopback port and keeps the first TLS record the client sends (its hello).
class HelloCatcher {
 public:
  HelloCatcher() {
    if (listener_.port() != 0) thread_ = std::thread([this] { catch_hello(); });
  }
  ~HelloCatcher() {
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return listener_.port(); }
  // The record, once the client has sent it and the connection is closed.
  const std::vector<std::uint8_t>& hello() {
    if (thread_.joinable()) thread_.join();
    return hello_;
  }

 private:
  void catch_hello() {
    const int client = listener_.accept_one();
    if (client < 0) return;
    std::uint8_t buffer[4096];
    std::size_t want = 5;  // the record's header, which gives its length
    while (hello_.size() < want) {
      pollfd p{client, POLLIN, 0};
      if (::poll(&p, 1, 30'000) != 1) break;  // only a bound on a broken run
      const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      hello_.insert(hello_.end(), buffer, buffer + n);
      if (hello_.size() >= 5) want = 5 + (std::size_t{hello_[3]} << 8 | hello_[4]);
    }
    ::close(client);
  }

  test::LoopbackListener listener_;
  std::thread thread_;
  std::vector<std::uint8_t> hello_;
};

// The cipher suites a TLS client hello offers (record header, handshake header, version, random, session id).
std::vector<std::uint16_t> offered_suites(const std::vector<std::uint8_t>& record) {
  std::vector<std::uint16_t> suites;
  std::size_t at = 5 + 4 + 2 + 32;
  if (record.size() <= at || record[0] != 0x16 || record[5] != 0x01) return suites;
  at += 1 + record[at];
  if (record.size() < at + 2) return suites;
  const std::size_t length = std::size_t{record[at]} << 8 | record[at + 1];
  at += 2;
  for (std::size_t i = 0; i + 1 < length && at + i + 1 < record.size(); i += 2) {
    suites.push_back(static_cast<std::uint16_t>(record[at + i] << 8 | record[at + i + 1]));
  }
  return suites;
}

// Run in a process of its own (the TLS library reads its configuration once a process), started with
// OPENSSL_CONF naming the configuration above: 0 when a plain transfer left it unread and the https one had
// it read and applied.
int plain_then_https() {
  HttpClient client{Timings{}};
  HttpRequest plain;
  plain.method = "GET";
  plain.url = "http://127.0.0.1:1/";  // refused: the set-up runs all the same
  (void)client.perform(plain);
  if (OSSL_PROVIDER_available(nullptr, "base") == 1) return 1;

  HelloCatcher catcher;
  if (catcher.port() == 0) return 2;
  HttpRequest https;
  https.method = "GET";
  https.url = "https://127.0.0.1:" + std::to_string(catcher.port()) + "/";
  if (client.perform(https)) return 3;  // the catcher answers no hello: the handshake cannot succeed
  if (OSSL_PROVIDER_available(nullptr, "base") != 1) return 4;
  const std::vector<std::uint16_t> suites = offered_suites(catcher.hello());
  const auto offers = [&](std::uint16_t suite) {
    return std::find(suites.begin(), suites.end(), suite) != suites.end();
  };
  if (!offers(0x1303)) return 5;                   // TLS_CHACHA20_POLY1305_SHA256, the one configured
  if (offers(0x1301) || offers(0x1302)) return 6;  // the default suites the configuration took away
  return 0;
}

TEST(HttpTls, ConfigurationIsReadForTheFirstHttpsTransferNotBefore) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  test::TempDataDir dir;
  const std::filesystem::path config = dir.path() / "openssl.cnf";
  std::ofstream(config) << kConfig;
  const test::ScopedEnv openssl_conf("OPENSSL_CONF", config.string());
  EXPECT_EXIT(std::_Exit(plain_then_https()), testing::ExitedWithCode(0), "");
}

// The system's bundle of trusted authorities, which every https handshake checks the peer against.
constexpr const char* kCaBundle = "/etc/ssl/certs/ca-certificates.crt";

// Run in a process of its own (a thread's kept set-up would otherwise carry over from another test): 0 when
// three https transfers of one thread opened the bundle of trusted authorities once.
int bundle_opens_for_three_transfers() {
  const int watch = ::inotify_init1(IN_NONBLOCK);
  if (watch < 0 || ::inotify_add_watch(watch, kCaBundle, IN_OPEN) < 0) return 1;
  // Read after each transfer: the kernel folds an event into an identical one still unread.
  int opens = 0;
  const auto count_opens = [&] {
    alignas(inotify_event) char buffer[4096];
    for (ssize_t n; (n = ::read(watch, buffer, sizeof buffer)) > 0;) {
      for (char* at = buffer; at < buffer + n;) {
        ++opens;
        at += sizeof(inotify_event) + reinterpret_cast<inotify_event*>(at)->len;
      }
    }
  };
  HttpClient client{Timings{}};
  for (int i = 0; i < 3; ++i) {
    HelloCatcher catcher;
    if (catcher.port() == 0) return 2;
    HttpRequest https;
    https.method = "GET";
    https.url = "https://127.0.0.1:" + std::to_string(catcher.port()) + "/";
    if (client.perform(https)) return 3;  // the catcher answers no hello
    if (catcher.hello().empty()) return 4;
    count_opens();  // the transfer is over: its open is queued already
  }
  ::close(watch);
  return opens == 1 ? 0 : 10 + opens;
}

// A loop that asks the backend every few seconds must not read and parse the whole bundle for each request:
// that was most of the worker's CPU while picks waited.
TEST(HttpTls, TrustedAuthoritiesAreReadOnceForManyTransfers) {
  if (!std::filesystem::exists(kCaBundle)) GTEST_SKIP() << "no bundle of trusted authorities";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(bundle_opens_for_three_transfers()), testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace sorvin
