// The tray refresh task's cost while the worker idles: one tick with the panel hidden, paired, nothing to do
// (the icon is not redrawn, the visibility is asked on every sixth tick only). The task sleeps between ticks,
// so a tick's time over the 166 ms period is its share of a core (`core_share`, in percent).
#include <benchmark/benchmark.h>

#include <memory>

#include "api/client.hpp"
#include "api/http.hpp"
#include "config/config.hpp"
#include "keychain/keychain.hpp"
#include "shell/headless_shell.hpp"
#include "sidecar/pool.hpp"
#include "state/app.hpp"
#include "tray/tray.hpp"

namespace sorvin {
namespace {

class NoPower final : public PowerRequest {
 public:
  std::unique_ptr<PowerHold> begin_system_required() override { return nullptr; }
};

void BM_IdleTick(benchmark::State& bench) {
  ThreadSpawner spawner;
  BackendClient client("http://127.0.0.1:9", std::string("anon"), std::make_shared<HttpClient>(Timings{}));
  client.set_device_token(SecretString(std::string_view("sdt_bench")));
  AppState state(default_config(), std::move(client), real_clock().steady_now());
  auto pool = make_shared_pool(build_sidecar_pool("", "", "", 1, state.free_slot), nullptr);
  App app(std::move(state), std::move(pool), std::make_shared<KeepAwakeCell>(std::make_shared<NoPower>()),
          AppServices{Keychain(nullptr), &spawner, &real_clock(), Timings{}});
  shell::HeadlessShell shell;
  TrayContext context{&app, &shell, &spawner, {}};
  auto tray = build_tray(context);
  if (!tray) {
    bench.SkipWithError("no tray");
    return;
  }
  TrayRefresh refresh(app, shell, *tray);
  for (auto _ : bench) refresh.tick();
  // iterations x (period / 100) over the CPU time, inverted: the CPU time of a tick over the period, in
  // percent.
  const double period_s = std::chrono::duration<double>(Timings{}.tray_tick).count();
  bench.counters["core_share"] = benchmark::Counter(
      period_s / 100.0, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_IdleTick);

}  // namespace
}  // namespace sorvin
