// Starting a child (to its exec) and reaping it, from a process holding this many MiB of touched memory: the
// worker holds hundreds with the web view's libraries mapped, and starts its engines from there.
//   build-rel/benchmarks/bench_child_spawn
#include <benchmark/benchmark.h>
#include <sys/mman.h>

#include <cstring>

#include "childproc/child_process.hpp"

namespace {

void BM_SpawnAndReap(benchmark::State& state) {
  const std::size_t bytes = static_cast<std::size_t>(state.range(0)) << 20;
  void* held = nullptr;
  if (bytes > 0) {
    held = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (held == MAP_FAILED) {
      state.SkipWithError("could not map the memory to hold");
      return;
    }
    std::memset(held, 1, bytes);
  }
  sorvin::childproc::SpawnSpec spec;
  spec.program = "/bin/true";
  for (auto _ : state) {
    auto child = sorvin::childproc::spawn_child(spec);
    if (!child) {
      state.SkipWithError(child.error().message.c_str());
      break;
    }
    benchmark::DoNotOptimize(child->reap());
  }
  if (held != nullptr) munmap(held, bytes);
}
BENCHMARK(BM_SpawnAndReap)->Arg(0)->Arg(256)->Arg(1024)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
