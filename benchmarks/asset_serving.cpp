// The cost of answering one request of the panel's page from the built-in table: the lookup and the
// per-request decompression (nothing is cached), for the page itself and for an unknown path that falls back
// to it after three misses.
#include <benchmark/benchmark.h>

#include "shell/assets.hpp"

namespace {

const sorvin::shell::ServePolicy kPolicy{"default-src 'self'", "sorvin://localhost"};

void BM_ServeThePage(benchmark::State& state) {
  const auto table = sorvin::shell::embedded_panel_assets();
  for (auto _ : state) benchmark::DoNotOptimize(sorvin::shell::serve(table, "/index.html", kPolicy));
}
BENCHMARK(BM_ServeThePage);

void BM_ServeAnUnknownPathThroughTheFallbacks(benchmark::State& state) {
  const auto table = sorvin::shell::embedded_panel_assets();
  for (auto _ : state) benchmark::DoNotOptimize(sorvin::shell::serve(table, "/settings/profile", kPolicy));
}
BENCHMARK(BM_ServeAnUnknownPathThroughTheFallbacks);

}  // namespace
