#include "common/threads.hpp"

#include <cxxabi.h>
#include <fmt/format.h>
#include <pthread.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <exception>

#include "common/log_target.hpp"
#include "common/report.hpp"

namespace sorvin {

namespace {
constexpr std::size_t kMaxThreadNameBytes = 15;  // Linux: 16 bytes with the terminating NUL

std::atomic<FailureHandler> g_failure_handler{nullptr};

void report_failure(std::string_view thread_name, std::string_view what) noexcept {
  if (FailureHandler handler = g_failure_handler.load(std::memory_order_acquire)) {
    try {
      handler(thread_name, what);
      return;
    } catch (...) {
      // The handler itself failed; fall through to the plain report below.
    }
  }
  std::fprintf(stderr, "thread '%.*s' failed: %.*s\n", static_cast<int>(thread_name.size()),
               thread_name.data(), static_cast<int>(what.size()), what.data());
}
}  // namespace

void set_current_thread_name(std::string_view name) {
  std::array<char, kMaxThreadNameBytes + 1> buf{};
  const std::size_t n = std::min(name.size(), kMaxThreadNameBytes);
  std::copy_n(name.data(), n, buf.data());
  pthread_setname_np(pthread_self(), buf.data());
}

void set_failure_handler(FailureHandler handler) {
  g_failure_handler.store(handler, std::memory_order_release);
}

void run_in_failure_boundary(std::string_view thread_name, const std::function<void()>& body) {
  try {
    body();
  } catch (abi::__forced_unwind&) {
    // Thread cancellation unwinds with this; swallowing it would abort the process.
    throw;
  } catch (const std::exception& e) {
    report_failure(thread_name, e.what());
  } catch (...) {
    report_failure(thread_name, "panic with a non-string payload");
  }
}

void WakeSignal::notify() {
  std::lock_guard lock(mu_);
  permit_ = true;
  cv_.notify_all();
}

bool WakeSignal::wait_until(Clock& clock, SteadyTime deadline, std::stop_token stop) {
  std::unique_lock lock(mu_);
  if (!clock.wait_until(cv_, lock, deadline, stop, [&] { return permit_; })) return false;
  permit_ = false;
  return true;
}

bool WakeSignal::try_take() {
  std::lock_guard lock(mu_);
  return std::exchange(permit_, false);
}

ThreadSpawner::~ThreadSpawner() {
  // Tasks may spawn more tasks while we join: take batches until none is left. mu_ is not held while
  // joining so such a spawn does not deadlock (it starts already stopped).
  for (;;) {
    std::vector<Entry> batch;
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      batch.swap(threads_);
    }
    if (batch.empty()) break;
    for (auto& e : batch) e.thread.request_stop();
    for (auto& e : batch) {
      if (e.thread.joinable()) e.thread.join();
    }
  }
}

void ThreadSpawner::request_stop_all() {
  std::lock_guard lock(mu_);
  stopping_ = true;
  for (auto& e : threads_) e.thread.request_stop();
}

void ThreadSpawner::reap_finished_locked() {
  std::erase_if(threads_, [](Entry& e) {
    if (!e.done->load(std::memory_order_acquire)) return false;
    // The body has returned; the thread is only leaving, so this join is immediate.
    if (e.thread.joinable()) e.thread.join();
    return true;
  });
}

bool ThreadSpawner::spawn(std::string name, Task task) {
  std::lock_guard lock(mu_);
  reap_finished_locked();
  auto done = std::make_shared<std::atomic<bool>>(false);
  try {
    threads_.reserve(threads_.size() + 1);  // so storing the started thread cannot fail
    // Once stopping, a new task gets a token that is stopped before it starts (requesting stop on the
    // thread after starting it would let the task begin unstopped).
    std::stop_token stopped;
    if (stopping_) {
      std::stop_source source;
      source.request_stop();
      stopped = source.get_token();
    }
    std::jthread thread([name, task = std::move(task), done, stopped](std::stop_token own) {
      set_current_thread_name(name);
      run_in_failure_boundary(name, [&] { task(stopped.stop_requested() ? stopped : own); });
      done->store(true, std::memory_order_release);
    });
    threads_.push_back(Entry{std::move(thread), std::move(done)});
  } catch (const std::exception& e) {
    report(ReportLevel::error, kCommonLogTarget,
           fmt::format("could not start thread '{}': {}", name, e.what()));
    return false;
  }
  return true;
}

}  // namespace sorvin
