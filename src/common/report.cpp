/*
 * Hands each report to the installed sink, or prints one line to standard error while none is
 * installed.
 */
#include "common/report.hpp"

#include <atomic>
#include <cstdio>

namespace sorvin {
namespace {

std::atomic<ReportSink> g_sink{nullptr};

}  // namespace

void set_report_sink(ReportSink sink) {
  g_sink.store(sink, std::memory_order_release);
}

void report(ReportLevel level, std::string_view target, std::string_view message) {
  // Loaded once into a local, so a sink removed by another thread after the test cannot turn this
  // call into a null one.
  if (ReportSink sink = g_sink.load(std::memory_order_acquire)) {
    sink(level, target, message);
    return;
  }
  std::fprintf(stderr, "%s %.*s: %.*s\n",
               level == ReportLevel::info   ? "INFO"
               : level == ReportLevel::warn ? "WARN"
                                            : "ERROR",
               static_cast<int>(target.size()), target.data(), static_cast<int>(message.size()),
               message.data());
}

}  // namespace sorvin
