// road-worker: the whole worker as the road fixture starts it (the program's start-up, a recording shell over
// the build's staged engine layout, an in-memory credential store, the roads' short periods), in a process of
// its own so that a test can kill it with SIGKILL and start it again over the same data directory. The data
// directory comes from HOME / XDG_DATA_HOME, the engine's scenario and record from the stand-in engine's
// variables, the device token from SORVIN_ROAD_DEVICE_TOKEN, a longer acknowledgement period from
// ROAD_ACK_PERIOD_MS. It logs to the data directory's worker.log and
// runs until it is killed (SIGTERM: the worker's own shutdown first).
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "app/startup.hpp"
#include "childproc/child_process.hpp"
#include "config/config.hpp"
#include "keychain/credential_store.hpp"
#include "keychain/issued_credential.hpp"
#include "road_timings.hpp"
#include "support/fake_credential_store.hpp"
#include "support/recording_power_request.hpp"
#include "support/recording_shell.hpp"

int main() {
  using namespace sorvin;
  childproc::ignore_sigpipe();
  const char* token = std::getenv("SORVIN_ROAD_DEVICE_TOKEN");
  if (token == nullptr || *token == '\0') {
    std::fprintf(stderr, "road-worker: SORVIN_ROAD_DEVICE_TOKEN is not set\n");
    return 2;
  }
  // SIGTERM waits here for the shutdown; blocked before any thread starts, so only sigwait sees it.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  auto store = std::make_shared<test::FakeCredentialStore>();
  // Issued by the backend the test's settings name.
  store->put(kWorkerService, kDeviceTokenAccount,
             issued_credential_value(load_config().api_base, token).view());

  RunDeps deps;
  deps.launch_args = {"road-worker"};
  deps.install_logger = &install_file_logger;
  deps.credentials = store;
  deps.power = std::make_shared<test::RecordingPowerRequest>();
  deps.make_shell = [](const AppContext&) {
    auto shell = std::make_unique<test::RecordingShell>();
    shell->set_resource_dir(std::filesystem::path(STAGED_RESOURCE_DIR));
    test::RecordingShell* raw = shell.get();
    return ShellParts{std::move(shell), [raw] { return raw->request_exit_from_system(); }};
  };
  deps.timings = test::road_timings();
  // A test may hold the acknowledgement cycle back (ROAD_ACK_PERIOD_MS), so that only what the pull itself
  // keeps is on disk when it kills the worker.
  if (const char* ack_ms = std::getenv("ROAD_ACK_PERIOD_MS"); ack_ms != nullptr && *ack_ms != '\0') {
    deps.timings.ack_period = std::chrono::milliseconds(std::strtoul(ack_ms, nullptr, 10));
  }
  deps.build_http_client = test::road_http_client();
  deps.process.exit = [](int code) { _exit(code); };
  deps.process.relaunch = [](const std::vector<std::string>&) {};
  deps.watch_exit_signals = false;
  auto started = start_worker(deps);
  if (!started) return started.error();
  std::unique_ptr<Runtime> runtime = std::move(*started);
  std::printf("road-worker: started\n");
  std::fflush(stdout);

  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  runtime->shutdown->shutdown_task(false);
  _exit(0);
}
