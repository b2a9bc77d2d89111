// Thread tools: a one-shot channel whose sender may answer late, a single-permit wake signal, named helper
// threads with a deadline, and the Spawner every background task is started through.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/clock.hpp"

namespace sorvin {

// Sets the calling thread's OS name (Linux keeps at most 15 bytes; longer names are cut).
void set_current_thread_name(std::string_view name);

namespace detail {
template <class T>
struct OneShotState {
  std::mutex mu;
  std::condition_variable_any cv;
  std::optional<T> value;
  bool sender_gone = false;
  bool receiver_gone = false;
};
}  // namespace detail

// The sending half. `send` hands the value over, or gives it back when the receiver has gone (so the sender
// can wipe a late secret). Dropping an unsent sender wakes the receiver with nothing.
template <class T>
class OneShotSender {
 public:
  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> s) : s_(std::move(s)) {}
  OneShotSender(OneShotSender&&) noexcept = default;
  // Assigning over a live sender closes it first, so its receiver is not left waiting for nothing.
  OneShotSender& operator=(OneShotSender&& other) noexcept {
    if (this != &other) {
      close();
      s_ = std::move(other.s_);
    }
    return *this;
  }
  OneShotSender(const OneShotSender&) = delete;
  OneShotSender& operator=(const OneShotSender&) = delete;
  ~OneShotSender() { close(); }

  std::optional<T> send(T value) {
    if (!s_) return std::optional<T>(std::move(value));
    std::unique_lock lock(s_->mu);
    if (s_->receiver_gone) {
      lock.unlock();
      s_.reset();
      return std::optional<T>(std::move(value));
    }
    s_->value.emplace(std::move(value));
    s_->sender_gone = true;
    s_->cv.notify_all();
    lock.unlock();
    s_.reset();
    return std::nullopt;
  }

 private:
  void close() {
    if (!s_) return;
    {
      std::lock_guard lock(s_->mu);
      s_->sender_gone = true;
      s_->cv.notify_all();
    }
    s_.reset();
  }
  std::shared_ptr<detail::OneShotState<T>> s_;
};

// The receiving half. Waits end with the value, or nothing when the deadline passed, the sender went away
// without sending, or `stop` was requested. After a wait that gave nothing the receiver is closed: a later
// send is handed back to the sender.
template <class T>
class OneShotReceiver {
 public:
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> s) : s_(std::move(s)) {}
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  // Assigning over a live receiver closes it first, so its sender gets a late value back.
  OneShotReceiver& operator=(OneShotReceiver&& other) noexcept {
    if (this != &other) {
      close();
      s_ = std::move(other.s_);
    }
    return *this;
  }
  OneShotReceiver(const OneShotReceiver&) = delete;
  OneShotReceiver& operator=(const OneShotReceiver&) = delete;
  ~OneShotReceiver() { close(); }

  std::optional<T> wait_until(Clock& clock, SteadyTime deadline, std::stop_token stop = {}) {
    if (!s_) return std::nullopt;
    std::unique_lock<std::mutex> lock(s_->mu);
    clock.wait_until(s_->cv, lock, deadline, stop, [&] { return s_->value.has_value() || s_->sender_gone; });
    return take(lock);
  }
  std::optional<T> wait_for(Clock& clock, std::chrono::nanoseconds d, std::stop_token stop = {}) {
    return wait_until(clock, clock.steady_now() + d, stop);
  }
  // Waits with no deadline (until a value, the sender's end, or `stop`).
  std::optional<T> wait(std::stop_token stop = {}) {
    if (!s_) return std::nullopt;
    std::unique_lock<std::mutex> lock(s_->mu);
    s_->cv.wait(lock, stop, [&] { return s_->value.has_value() || s_->sender_gone; });
    return take(lock);
  }

 private:
  std::optional<T> take(std::unique_lock<std::mutex>& lock) {
    std::optional<T> out;
    if (s_->value) {
      out.emplace(std::move(*s_->value));
      s_->value.reset();
    }
    s_->receiver_gone = true;
    lock.unlock();
    s_.reset();
    return out;
  }
  void close() {
    if (!s_) return;
    {
      std::lock_guard lock(s_->mu);
      s_->receiver_gone = true;
    }
    s_.reset();
  }
  std::shared_ptr<detail::OneShotState<T>> s_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot() {
  auto s = std::make_shared<detail::OneShotState<T>>();
  return {OneShotSender<T>(s), OneShotReceiver<T>(s)};
}

// Holds at most one pending wake-up: notifies before a wait are not lost, several collapse into one.
class WakeSignal {
 public:
  void notify();
  // True when woken (the permit is consumed); false on deadline or stop.
  bool wait_until(Clock& clock, SteadyTime deadline, std::stop_token stop = {});
  bool wait_for(Clock& clock, std::chrono::nanoseconds d, std::stop_token stop = {}) {
    return wait_until(clock, clock.steady_now() + d, stop);
  }
  bool try_take();

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool permit_ = false;
};

// Every thread body runs inside this: an escaping exception is reported to the installed failure handler
// (the crash hook) and ends that thread only.
using FailureHandler = void (*)(std::string_view thread_name, std::string_view what);
void set_failure_handler(FailureHandler handler);
void run_in_failure_boundary(std::string_view thread_name, const std::function<void()>& body);

// Runs `fn` on a new detached thread named `name` and waits for its result until `timeout` passes. A result
// that arrives later is handed to `on_late` on the helper thread (to wipe a late secret) and otherwise
// dropped. Nothing when the thread could not be started, `fn` failed (reported through the failure
// boundary; the sender is dropped so the wait ends at once) or the deadline passed.
template <class R>
std::optional<R> run_with_deadline(Clock& clock, std::string name, std::chrono::nanoseconds timeout,
                                   std::function<R()> fn, std::function<void(R&)> on_late = {}) {
  auto channel = make_oneshot<R>();
  OneShotReceiver<R> rx = std::move(channel.second);
  try {
    std::thread([tx = std::move(channel.first), name = std::move(name), fn = std::move(fn),
                 on_late = std::move(on_late)]() mutable {
      set_current_thread_name(name);
      run_in_failure_boundary(name, [&] {
        // Moved into this scope so a throwing `fn` drops the sender (and wakes the receiver) right away.
        OneShotSender<R> sender = std::move(tx);
        if (auto back = sender.send(fn()); back && on_late) on_late(*back);
      });
    }).detach();
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return rx.wait_for(clock, timeout);
}

// Starts named background tasks. Production runs each on its own thread inside the failure boundary; tests
// record them instead.
class Spawner {
 public:
  using Task = std::function<void(std::stop_token)>;
  virtual ~Spawner() = default;
  // False when the task could not be started: it was dropped without running, so whatever the caller
  // marked for it (a flag, an id in a set) is the caller's to undo.
  virtual bool spawn(std::string name, Task task) = 0;
};

// Runs each task on a joinable thread it keeps, named and inside the failure boundary; the destructor
// requests stop and joins them all. Finished threads are joined on the next spawn so many short tasks do not
// pile up. After `request_stop_all` (or during destruction) new tasks start with stop already requested.
class ThreadSpawner final : public Spawner {
 public:
  ThreadSpawner() = default;
  ThreadSpawner(const ThreadSpawner&) = delete;
  ThreadSpawner& operator=(const ThreadSpawner&) = delete;
  ~ThreadSpawner() override;
  bool spawn(std::string name, Task task) override;
  void request_stop_all();

 private:
  struct Entry {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void reap_finished_locked();

  std::mutex mu_;
  std::vector<Entry> threads_;
  bool stopping_ = false;
};

}  // namespace sorvin
