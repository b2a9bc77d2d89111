// The engine slot pool: a fixed number of slots, each able to hold one running engine with its own browser
// profile and DevTools port, each serving one pick at a time. Jobs borrow a slot's engine (`loan_sidecar`)
// and give it back; a loan that ends any other way returns its engine by itself. With two or more slots the
// last one is kept for hand-offs. The pool lock may be held across an engine's start and ready wait; every
// other operation holds it briefly, and nothing here takes the shared-state lock.
//
// Functions taking `SidecarPool&` run with the pool lock held by the caller; those taking the shared pool
// take the lock themselves.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "common/timings.hpp"
#include "config/config.hpp"
#include "sidecar/engine_paths.hpp"
#include "sidecar/sidecar.hpp"

namespace sorvin {

// The most slots a pool has: `max_holds` sizes it only after being clamped (clamped_max_holds).
inline constexpr std::size_t kMaxEngineSlots = std::size_t{kMaxHoldsLimit} + 1;

// The slot count for a `max_holds` setting: the clamped setting plus one.
std::size_t engine_slot_count(std::uint64_t max_holds);

struct SidecarSlot {
  std::unique_ptr<Sidecar> sidecar;  // none while empty or on loan
  std::optional<std::string> pick;
  bool in_use = false;  // the engine is on loan
  bool killed_while_in_use = false;
};

// One flag for the whole program: true when some slot has no pick and is not on loan. The shared state
// holds the same object; it is read without the pool lock.
using FreeSlotFlag = std::shared_ptr<std::atomic<bool>>;

struct SidecarPool {
  std::string python;
  std::string adapter;
  std::string engine_dir;
  std::vector<SidecarSlot> slots;
  FreeSlotFlag free_slot;
  bool reserve_last = false;
  // Distinct for every pool built, so an engine loaned from a replaced pool is never put into this one.
  std::uint64_t generation = 0;
};

// N empty slots (at most kMaxEngineSlots); takes `free_slot` over and refreshes it.
SidecarPool build_sidecar_pool(std::string python, std::string adapter, std::string engine_dir,
                               std::size_t slot_count, FreeSlotFlag free_slot);

// --- with the pool lock held ---
void refresh_free_slot(SidecarPool& pool);
// Hand-off: the reserved last slot when free, else the lowest free slot. Ordinary: the lowest free slot,
// never the reserved one. A slot is free when it has no pick and is not on loan.
std::optional<unsigned> choose_slot(const SidecarPool& pool, bool handoff);
void set_slot_pick(SidecarPool& pool, unsigned index, std::string_view pick);
// Ends the slot's engine (at its give-back when on loan) and clears its pick. True when the engine had
// already died or ended its output: a crash marker of kind "sidecar" with its standard-error tail was
// written.
bool kill_slot(SidecarPool& pool, unsigned index);

// Starts the engine of one slot (the production one runs spawn_sidecar).
using SidecarStarter =
    std::function<std::expected<std::unique_ptr<Sidecar>, SidecarStartError>(const EngineLaunch&, unsigned)>;
SidecarStarter sidecar_starter(EngineLocations locations, Clock& clock, Timings timings);

// The pool lock and the pool it guards: one per program (`App::pool`), shared with every loan. Take the lock
// with `lock_pool` (debug builds check that the shared state is not held while waiting for it); while the
// shared state is held the pool may only be try-locked.
struct SharedSidecarPool {
  SharedSidecarPool(SidecarPool initial, SidecarStarter starter)
      : pool(std::move(initial)), start_engine(std::move(starter)) {}

  std::timed_mutex mutex;                  // the pool lock
  std::condition_variable_any slot_freed;  // every give-back wakes all waiters
  SidecarPool pool;                        // guarded by `mutex`
  const SidecarStarter start_engine;
};
using SidecarPoolHandle = std::shared_ptr<SharedSidecarPool>;
using PoolGuard = std::unique_lock<std::timed_mutex>;

SidecarPoolHandle make_shared_pool(SidecarPool initial, SidecarStarter starter);

// Waits for the pool lock.
PoolGuard lock_pool(SharedSidecarPool& shared);

// With the pool lock held: puts `fresh` in place of the current pool; the old pool's engines end with it and
// loans taken from it end their engines when they come back.
void replace_pool(SharedSidecarPool& shared, SidecarPool fresh);

// A message for logs: the start error with its system cause.
std::string describe(const SidecarStartError& error);

struct ClaimError {
  enum class Kind { NoFreeSlot, StartFailed };
  Kind kind = Kind::NoFreeSlot;
  std::string message;  // StartFailed: why the engine could not start
};

struct SlotClaim {
  unsigned index = 0;
  // The slot's idle engine had died; it was replaced and a crash marker written (the caller raises the
  // engine-crash notice).
  bool crash_marker_written = false;
};

// Under one hold of the pool lock: chooses a slot, starts its engine unless it has a live one (a dead one,
// or one whose output has ended, is killed, reported and replaced), records the pick.
std::expected<SlotClaim, ClaimError> claim_slot(SharedSidecarPool& shared, std::string_view pick,
                                                bool handoff);
void clear_slot_pick(SharedSidecarPool& shared, unsigned index);
// Starts the engine of the slot a hand-off would take, when that slot has none; records no pick.
void prewarm_slot(const SidecarPoolHandle& shared);

// One engine taken out of its slot for one job. Dropped without `give_back`, it returns its engine by itself
// without waiting for the pool lock (on a helper thread when the lock is busy).
class SidecarLoan {
 public:
  SidecarLoan(SidecarLoan&& other) noexcept = default;
  SidecarLoan& operator=(SidecarLoan&& other) noexcept;
  SidecarLoan(const SidecarLoan&) = delete;
  SidecarLoan& operator=(const SidecarLoan&) = delete;
  ~SidecarLoan();

  unsigned index() const { return index_; }
  // The loaned engine; reaching it after the give-back is a programming error and aborts.
  Sidecar& sidecar();
  Sidecar* operator->() { return &sidecar(); }

 private:
  friend std::optional<SidecarLoan> loan_sidecar(const SidecarPoolHandle&, unsigned, std::stop_token);
  friend void give_back(SidecarLoan loan);
  SidecarLoan(SidecarPoolHandle pool, unsigned index, std::uint64_t generation, std::unique_ptr<Sidecar> s)
      : pool_(std::move(pool)), index_(index), generation_(generation), sidecar_(std::move(s)) {}
  void return_on_drop() noexcept;

  SidecarPoolHandle pool_;
  unsigned index_ = 0;
  std::uint64_t generation_ = 0;
  std::unique_ptr<Sidecar> sidecar_;
};

// Takes the slot's engine out; waits (without holding the lock) while the slot is on loan. Nothing when the
// index is beyond the pool, the slot holds no engine, or `stop` was requested while waiting.
std::optional<SidecarLoan> loan_sidecar(const SidecarPoolHandle& shared, unsigned index,
                                        std::stop_token stop = {});
void give_back(SidecarLoan loan);
// With the pool lock held: stores the engine in its slot, or ends it (killed while on loan, index beyond the
// pool, or a pool other than the one it was loaned from); wakes every waiter.
void put_back_sidecar(SharedSidecarPool& shared, std::uint64_t generation, unsigned index,
                      std::unique_ptr<Sidecar> sidecar);

enum class DrainOutcome { Drained, PoolBusy };

// The shutdown's part of the pool: takes the pool lock within `shutdown_pool_lock_wait` (PoolBusy when it
// cannot; the caller logs that); tells every idle engine to stop, marks loaned slots killed, clears every
// pick, waits for the engines until `shutdown_engines_deadline` after the lock was had, kills the rest. In
// every outcome it then kills every engine group still alive (those on loan), so no browser outlives the
// worker.
DrainOutcome drain_for_shutdown(SharedSidecarPool& shared, Clock& clock, const Timings& timings);

}  // namespace sorvin
