// A value behind its own timed mutex, reached only through a guard:
//
//   auto guard = cell.lock();          // waits
//   guard->paused = true;
//   guard.unlock();                    // or let it go out of scope
//   if (auto g = cell.try_lock_for(2s)) ...   // a bounded wait (the shutdown)
//
// A value with an `on_release()` member has it called at each release, the lock still held; a release of a
// guard taken with `read()` (const access) does not call it, since nothing can have been changed.
//
// The role says which lock rules apply (checked in debug builds, see lock_check.hpp): the shared state's lock
// is never taken twice by one thread, and the engine pool's lock is never waited for while the shared state
// is held (only `try_lock` is allowed then).
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <utility>

#include "common/lock_check.hpp"

namespace sorvin {

enum class LockRole { plain, app_state, engine_pool };

template <class T, LockRole Role = LockRole::plain>
class Guarded {
 public:
  // Holds the lock while it lives; may be moved (e.g. returned), but must be released on the thread that
  // took it.
  class Guard {
   public:
    Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)), tell_(other.tell_) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        unlock();
        owner_ = std::exchange(other.owner_, nullptr);
        tell_ = other.tell_;
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { unlock(); }

    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }
    bool owns_lock() const { return owner_ != nullptr; }

    void unlock() {
      if (owner_ == nullptr) return;
      // A value that wants to hear of each release (the shared state's change signal) is told while it is
      // still held.
      if constexpr (requires(const T& v) { v.on_release(); }) {
        if (tell_) owner_->value_.on_release();
      }
      if constexpr (Role == LockRole::app_state) lock_check::note_state_released();
      std::exchange(owner_, nullptr)->mu_.unlock();
    }

   private:
    friend class Guarded;
    explicit Guard(Guarded* owner, bool tell = true) : owner_(owner), tell_(tell) {
      if constexpr (Role == LockRole::app_state) lock_check::note_state_taken();
    }
    Guarded* owner_;
    bool tell_;  // whether the release is told (not for a read guard's)
  };

  // Holds the lock while it lives and gives const access only.
  class ReadGuard {
   public:
    const T& operator*() const { return *guard_; }
    const T* operator->() const { return guard_.operator->(); }
    void unlock() { guard_.unlock(); }

   private:
    friend class Guarded;
    explicit ReadGuard(Guard guard) : guard_(std::move(guard)) {}
    Guard guard_;
  };

  template <class... Args>
  explicit Guarded(std::in_place_t, Args&&... args) : value_(std::forward<Args>(args)...) {}
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  Guard lock() {
    before_wait();
    mu_.lock();
    return Guard(this);
  }

  // The same lock, for a look that changes nothing.
  ReadGuard read() {
    before_wait();
    mu_.lock();
    return ReadGuard(Guard(this, false));
  }

  // Never waits. The state lock is not had by a thread that already holds it.
  std::optional<Guard> try_lock() {
    if constexpr (Role == LockRole::app_state) {
      lock_check::assert_not_holding_state("taking the state lock again");
      if (lock_check::holding_state()) return std::nullopt;
    }
    if (!mu_.try_lock()) return std::nullopt;
    return Guard(this);
  }

  std::optional<Guard> try_lock_for(std::chrono::nanoseconds timeout) {
    before_wait();
    if constexpr (Role == LockRole::app_state) {
      if (lock_check::holding_state()) return std::nullopt;
    }
    if (!mu_.try_lock_for(timeout)) return std::nullopt;
    return Guard(this);
  }

 private:
  static void before_wait() {
    if constexpr (Role == LockRole::app_state) {
      lock_check::assert_not_holding_state("taking the state lock again");
    } else if constexpr (Role == LockRole::engine_pool) {
      lock_check::assert_not_holding_state("waiting for the engine pool lock");
    }
  }

  std::timed_mutex mu_;
  T value_;
};

}  // namespace sorvin
