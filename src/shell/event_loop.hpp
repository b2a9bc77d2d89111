// The event loop the in-process shells share: a queue of posted closures and exit requests served in order on
// the thread that calls `run`. It sleeps on a condition variable while the queue is empty.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <variant>

#include "shell/shell.hpp"

namespace sorvin::shell {

class EventLoop {
 public:
  EventLoop() = default;
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Queues `task`; an error once the loop has ended (the task is dropped).
  ShellStatus post(std::function<void()> task);
  // Queues an exit request with `code` (none: asked from outside); an error once the loop has ended.
  ShellStatus request_exit(std::optional<int> code);

  // Serves the queue until an exit request is let through: the handler sees ExitRequested, and unless it held
  // the exit back, Exit. Returns the request's code (0 when it had none). Items still queued are dropped.
  // Calling it again after the end returns the same code at once.
  int run(const RunEventHandler& handler);
  // Serves what is queued now without waiting (tests drive a loop step by step); the code when the loop
  // ended.
  std::optional<int> run_pending(const RunEventHandler& handler);

  bool ended() const;

 private:
  struct ExitItem {
    std::optional<int> code;
  };
  using Item = std::variant<std::function<void()>, ExitItem>;

  std::optional<int> serve(const RunEventHandler& handler, bool wait);
  // Handles one item; the exit code when it ended the loop.
  std::optional<int> handle(Item& item, const RunEventHandler& handler);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Item> queue_;
  std::optional<int> ended_with_;
};

}  // namespace sorvin::shell
