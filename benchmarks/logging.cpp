// The cost of one log line: the redaction pass and the logger's write, which must not query the file system
// per line (the size test runs on a counter).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "crashlog/file_logger.hpp"
#include "logging/log.hpp"
#include "logging/redact.hpp"

namespace {

const std::string kPlainLine =
    "[2026-12-13T19:31:42.123] INFO  sorvin_worker_lib::worker: pick 7f3a filled 14 fields in 3.2 s, holding "
    "for approval";
const std::string kSecretLine =
    "[2026-12-13T19:31:42.123] DEBUG sorvin_worker_lib::api: body "
    "{\"device\":\"sdt_AbC123xyz\",\"jwt\":\"eyJhbGciOi"
    "JIUzI1NiJ9.eyJzdWIiOiIxIn0.c2lnbmF0dXJl\"} sent";

void BM_RedactPlainLine(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(sorvin::redact_text(kPlainLine));
}
BENCHMARK(BM_RedactPlainLine);

void BM_RedactLineWithSecrets(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(sorvin::redact_text(kSecretLine));
}
BENCHMARK(BM_RedactLineWithSecrets);

void BM_FileLoggerWrite(benchmark::State& state) {
  std::string dir = (std::filesystem::temp_directory_path() / "sorvin-bench-XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  {
    auto file = sorvin::open_log_file(dir);
    sorvin::FileLogger logger(sorvin::log::Level::Info, std::move(*file), dir, [](std::string_view) {});
    for (auto _ : state)
      logger.write(sorvin::log::Level::Info, "sorvin_worker_lib::worker", "pick 7f3a filled");
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_FileLoggerWrite);

// A file logger at info installed once for the facade benchmarks; standard error is dropped.
void install_info_logger() {
  static const bool installed = [] {
    std::string dir = (std::filesystem::temp_directory_path() / "sorvin-bench-XXXXXX").string();
    if (::mkdtemp(dir.data()) == nullptr) return false;
    auto file = sorvin::open_log_file(dir);
    if (!file) return false;
    sorvin::log::replace_for_tests(std::make_unique<sorvin::FileLogger>(
        sorvin::log::Level::Info, std::move(*file), dir, [](std::string_view) {}));
    return true;
  }();
  (void)installed;
}

// A call whose level is off: the common case for debug and trace lines.
void BM_LogCallDisabled(benchmark::State& state) {
  install_info_logger();
  int pick = 7;
  for (auto _ : state) {
    sorvin::log::debug("sorvin_worker_lib::worker", "pick {} filled {} fields", pick, 14);
    benchmark::DoNotOptimize(pick);
  }
}
BENCHMARK(BM_LogCallDisabled)->Threads(1)->Threads(4);

void BM_LogCallEnabled(benchmark::State& state) {
  install_info_logger();
  int pick = 7;
  for (auto _ : state) {
    sorvin::log::info("sorvin_worker_lib::worker", "pick {} filled {} fields", pick, 14);
    benchmark::DoNotOptimize(pick);
  }
}
BENCHMARK(BM_LogCallEnabled)->Threads(1)->Threads(4);

}  // namespace
