/*
 * Runs closures and exit requests one at a time, in the order queued, on the serving thread.
 * Posting adds to the queue under `mu_` and wakes the loop; `serve` takes out the front item and
 * passes it to `handle` with the lock released, so a task may post again. Once `handle` stores the
 * exit code, the queue accepts nothing more.
 */
#include "shell/event_loop.hpp"

#include <utility>

#include "common/threads.hpp"

namespace sorvin::shell {

namespace {
const ShellError kLoopEnded{"the event loop has ended"};
}  // namespace

ShellStatus EventLoop::post(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    if (!ended_with_) {
      queue_.emplace_back(std::move(task));
      cv_.notify_one();
      return {};
    }
  }
  // `task` is destroyed here, outside the lock: its captures may post again.
  return std::unexpected(kLoopEnded);
}

ShellStatus EventLoop::request_exit(std::optional<int> code) {
  std::lock_guard lock(mu_);
  if (ended_with_) return std::unexpected(kLoopEnded);
  queue_.emplace_back(ExitItem{code});
  cv_.notify_one();
  return {};
}

bool EventLoop::ended() const {
  std::lock_guard lock(mu_);
  return ended_with_.has_value();
}

int EventLoop::run(const RunEventHandler& handler) {
  // When waiting, `serve` returns only with an exit code, so the optional holds a value here.
  return *serve(handler, true);
}

std::optional<int> EventLoop::run_pending(const RunEventHandler& handler) {
  return serve(handler, false);
}

std::optional<int> EventLoop::serve(const RunEventHandler& handler, bool wait) {
  std::size_t budget = 0;  // without waiting, only what is queued at the start
  {
    std::lock_guard lock(mu_);
    if (ended_with_) return ended_with_;
    budget = queue_.size();
  }
  for (;;) {
    Item item;
    {
      std::unique_lock lock(mu_);
      if (wait) {
        cv_.wait(lock, [&] { return !queue_.empty(); });
      } else if (budget-- == 0 || queue_.empty()) {
        return std::nullopt;
      }
      item = std::move(queue_.front());
      queue_.pop_front();
    }
    if (auto code = handle(item, handler)) return code;
  }
}

std::optional<int> EventLoop::handle(Item& item, const RunEventHandler& handler) {
  if (auto* task = std::get_if<std::function<void()>>(&item)) {
    // A failing task ends itself only, never the loop.
    run_in_failure_boundary("event-loop", [&] {
      if (*task) (*task)();
    });
    return std::nullopt;
  }
  const auto code = std::get<ExitItem>(item).code;
  RunEvent request{ExitRequested{code}};
  if (handler) run_in_failure_boundary("event-loop", [&] { handler(request); });
  if (std::get<ExitRequested>(request).exit_prevented()) return std::nullopt;

  const int exit_code = code.value_or(0);
  std::deque<Item> dropped;
  {
    // Storing the code and emptying the queue under one lock leaves no gap where a post is
    // accepted and then lost. A post from the Exit handler already gets the error.
    std::lock_guard lock(mu_);
    ended_with_ = exit_code;
    dropped.swap(queue_);
  }
  RunEvent exit{Exit{}};
  if (handler) run_in_failure_boundary("event-loop", [&] { handler(exit); });
  return exit_code;  // `dropped` goes here, outside the lock
}

}  // namespace sorvin::shell
