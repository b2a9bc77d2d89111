// Keep-awake: while the setting is on and the worker has work, one dedicated thread holds a request that
// keeps the system from sleeping. The thread runs exactly when `wanted` and `busy` are both true.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>

#include "awake/power_request.hpp"
#include "common/clock.hpp"

namespace sorvin {

inline constexpr std::string_view kAwakeLogTarget = "sorvin_worker_lib::awake";

// The keep-awake record; always changed under its mutex (see KeepAwakeCell).
struct KeepAwake {
  // The stop flag of the running keep-awake thread; none when no thread runs. Each thread gets its own.
  std::optional<std::stop_source> running;
  bool wanted = false;  // the keep_awake setting
  bool busy = false;    // the worker has work

  // What the threads ask, and the clock they sleep on; fixed at creation.
  std::shared_ptr<PowerRequest> power;
  Clock* clock = &real_clock();
};

// Starts or stops the keep-awake thread so that it runs exactly when `wanted` and `busy` are both true. The
// caller holds the record's mutex. A stopped thread is not waited for.
void apply_keep_awake(KeepAwake& awake);

// The keep-awake thread's body: holds the request until `stop` is requested, asleep until then.
void keep_awake_thread(std::stop_token stop, std::shared_ptr<PowerRequest> power, Clock& clock);

// The record behind its plain mutex, as the application shares it.
class KeepAwakeCell {
 public:
  explicit KeepAwakeCell(std::shared_ptr<PowerRequest> power, Clock& clock = real_clock());
  KeepAwakeCell(const KeepAwakeCell&) = delete;
  KeepAwakeCell& operator=(const KeepAwakeCell&) = delete;

  // wanted := the setting, then apply (start-up, the setting's command).
  void set_wanted(bool wanted);
  // busy := whether there is work, only when that differs, then apply (each tray tick; the shutdown with
  // false).
  void set_busy(bool busy);
  // Whether a keep-awake thread runs now.
  bool running() const;
  // Whether the system refused to keep awake (the panel then shows keep-awake off). Takes no lock.
  bool unavailable() const;
  // Whether the system has granted keep-awake and not refused it since: until then the panel shows it off.
  // Takes no lock.
  bool granted() const;

  std::mutex& mutex() { return mu_; }
  KeepAwake& record() { return awake_; }  // only with mutex() held

 private:
  mutable std::mutex mu_;
  KeepAwake awake_;
};

}  // namespace sorvin
