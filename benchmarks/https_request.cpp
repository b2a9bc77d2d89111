// The client's own CPU for one https request, as the loops that ask the backend every few seconds pay it (the
// job loop while forms are held, the acknowledgement loop, the heartbeat): the thread's first request, which
// reads and parses the system's bundle of trusted authorities, against a later request of the same thread,
// which finds it kept. The peer is a loopback port that takes each connection and closes it, so a request is
// the connection, the TLS set-up and the client's hello: what every request pays whatever the backend
// answers. The times are the requesting thread's CPU time, not the wall clock.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "api/http.hpp"
#include "common/timings.hpp"

namespace sorvin {
namespace {

// Takes every connection on a loopback port and closes it at once.
class Closer {
 public:
  Closer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd_, 64) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
      while (!done_) {
        const int client = ::accept(fd_, nullptr, nullptr);
        if (client >= 0) ::close(client);
      }
    });
  }
  ~Closer() {
    done_ = true;
    if (thread_.joinable()) {
      ::shutdown(fd_, SHUT_RDWR);  // ends the accept
      thread_.join();
    }
    if (fd_ >= 0) ::close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

double thread_cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The calling thread's CPU time for one request.
double one_request(const HttpClient& client, const HttpRequest& request) {
  const double start = thread_cpu_seconds();
  benchmark::DoNotOptimize(client.perform(request));
  return thread_cpu_seconds() - start;
}

void aim(HttpRequest& request, const Closer& peer) {
  request.method = "POST";
  request.url = "https://127.0.0.1:" + std::to_string(peer.port()) + "/functions/v1/worker-hold/decision";
  request.body = R"({"hold_ids":["h1"],"max_wait_seconds":0})";
}

// Each request on a thread of its own: the bundle is read every time, as every request did before the
// threads kept it.
void BM_FirstRequestOfAThread(benchmark::State& bench) {
  Closer peer;
  if (peer.port() == 0) return bench.SkipWithError("no loopback port");
  const HttpClient client{Timings{}};
  HttpRequest request;
  aim(request, peer);
  (void)one_request(client, request);  // the process-wide set-up, paid once either way
  for (auto _ : bench) {
    double cpu = 0;
    std::thread([&] { cpu = one_request(client, request); }).join();
    bench.SetIterationTime(cpu);
  }
}
BENCHMARK(BM_FirstRequestOfAThread)->UseManualTime()->Unit(benchmark::kMillisecond);

// Every request on the one thread, as a loop makes them.
void BM_LaterRequestOfAThread(benchmark::State& bench) {
  Closer peer;
  if (peer.port() == 0) return bench.SkipWithError("no loopback port");
  const HttpClient client{Timings{}};
  HttpRequest request;
  aim(request, peer);
  (void)one_request(client, request);
  for (auto _ : bench) bench.SetIterationTime(one_request(client, request));
}
BENCHMARK(BM_LaterRequestOfAThread)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace sorvin
