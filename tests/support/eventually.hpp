// Waiting in real time for what other threads or processes make happen: `eventually` asks again every few
// milliseconds and returns as soon as the answer is yes; its limit is only a safety net, far beyond what a
// loaded machine takes, so a test never depends on it. `process_gone` is the usual question.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <thread>

namespace sorvin::test {

template <class F>
bool eventually(F done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

// Whether a process is gone: no longer there, or a zombie nobody reaped yet (it runs nothing).
bool process_gone(pid_t pid);

}  // namespace sorvin::test
