// The cost of a resume-kit lookup the panel state makes every second: with the hashes remembered, a lookup
// that finds nothing lists the folder and reads no file, whatever the files' sizes (compare the first
// lookup, which hashes every file).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "kit_files/kit_files.hpp"
#include "worker/kit_folder.hpp"

namespace {

namespace fs = std::filesystem;

// A kit of `files` files of `bytes` bytes each in a fresh data directory.
fs::path make_kit(int files, std::size_t bytes) {
  std::string root_template = (fs::temp_directory_path() / "sorvin-bench-XXXXXX").string();
  const fs::path root = ::mkdtemp(root_template.data());
  ::setenv("XDG_DATA_HOME", root.c_str(), 1);
  const fs::path kit = sorvin::resume_kit_dir();
  fs::create_directories(kit);
  for (int i = 0; i < files; ++i) {
    std::ofstream out(kit / ("resume-" + std::to_string(i) + ".pdf"), std::ios::binary);
    std::string content(bytes, static_cast<char>('a' + i));
    out << content;
  }
  return root;
}

const std::string kAbsent(64, '0');

void BM_KitLookupRemembered(benchmark::State& state) {
  const fs::path root = make_kit(4, static_cast<std::size_t>(state.range(0)));
  benchmark::DoNotOptimize(sorvin::find_kit_file_by_sha256(kAbsent));  // hashes once
  for (auto _ : state) benchmark::DoNotOptimize(sorvin::find_kit_file_by_sha256(kAbsent));
  fs::remove_all(root);
}
BENCHMARK(BM_KitLookupRemembered)->Arg(64 << 10)->Arg(8 << 20);

void BM_KitHashEveryFile(benchmark::State& state) {
  const fs::path root = make_kit(4, static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    for (const auto& entry : fs::directory_iterator(sorvin::resume_kit_dir())) {
      benchmark::DoNotOptimize(sorvin::sha256_of_file(entry.path()));
    }
  }
  fs::remove_all(root);
}
BENCHMARK(BM_KitHashEveryFile)->Arg(64 << 10)->Arg(8 << 20);

}  // namespace
