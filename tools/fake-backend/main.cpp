// fake-backend [port]: serves the stand-in backend on 127.0.0.1 (port 54321 by default, the build's default
// backend address) until interrupted, after printing its URL. It accepts the pairing code "123456" (again
// once no worker is paired) and has a few demo picks queued for the first pulls.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "backend.hpp"
#include "fake_backend.hpp"

int main(int argc, char** argv) {
  int port = 54321;
  if (argc > 2) {
    std::fprintf(stderr, "usage: fake-backend [port]\n");
    return 2;
  }
  if (argc == 2) {
    char* end = nullptr;
    const long value = std::strtol(argv[1], &end, 10);
    if (end == argv[1] || *end != '\0' || value < 0 || value > 65535) {
      std::fprintf(stderr, "fake-backend: not a port: %s\n", argv[1]);
      return 2;
    }
    port = static_cast<int>(value);
  }

  // Block the stop signals before the serving threads start, so only sigwait below sees them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  auto fake = sorvin::fake::FakeBackend::start(port);
  if (!fake) {
    std::fprintf(stderr, "fake-backend: cannot listen on 127.0.0.1:%d\n", port);
    return 1;
  }
  // The worker sends SORVIN_ANON_KEY when it is set, else the build's key; so does the gateway check here.
  const char* key = std::getenv("SORVIN_ANON_KEY");
  fake->set_publishable_key(key != nullptr ? key : SORVIN_BUILTIN_ANON_KEY);
  sorvin::fake::MainRoad::Options road_options;
  road_options.rearm_code_when_unpaired = true;  // "123456" pairs again once the worker unpaired
  auto backend = sorvin::fake::install_backend(*fake, road_options);
  sorvin::fake::MainRoad* road = backend->road.get();
  road->push_pick(sorvin::fake::MainRoad::demo_pick("demo-pick-1", "Acme Robotics"));
  road->push_pick(sorvin::fake::MainRoad::demo_pick("demo-pick-2", "Globex"));
  road->push_pick(sorvin::fake::MainRoad::demo_pick("demo-pick-3", "Initech"));
  std::printf("%s\n", fake->url().c_str());
  std::fflush(stdout);

  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  backend->stop();  // held long polls end at once
  fake->stop();
  return 0;
}
