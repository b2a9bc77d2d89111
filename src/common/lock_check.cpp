/*
 * Holds the one process-wide handler that a failed state-lock check runs, in an atomic so that one
 * thread may report while another swaps it.
 */
#include "common/lock_check.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace sorvin::lock_check {
namespace {

void abort_on_violation(std::string_view what) {
  const std::string line = "fatal: " + std::string(what) + " started while holding the shared state lock\n";
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
  std::abort();
}

std::atomic<ViolationHandler> handler{&abort_on_violation};

}  // namespace

ViolationHandler set_violation_handler(ViolationHandler next) {
  // A null `next` puts the default back, so report_violation can call the stored pointer without a
  // test.
  return handler.exchange(next != nullptr ? next : &abort_on_violation);
}

void report_violation(std::string_view what) {
  handler.load()(what);
}

}  // namespace sorvin::lock_check
