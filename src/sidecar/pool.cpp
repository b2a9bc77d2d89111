/*
 * Keeps a fixed row of engine slots and tracks which are picked for a job and which have their
 * engine out on loan. claim_slot picks a slot and makes sure it holds a live engine, loan_sidecar
 * moves that engine out, and give_back or the loan's destructor puts it back through
 * put_back_sidecar. SharedSidecarPool's mutex guards the slots, and slot_freed wakes those waiting
 * for a loan. Each built pool has its own generation number, so an engine lent by a replaced pool
 * is ended on return instead of filling a slot in the new one.
 */
#include "sidecar/pool.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <utility>

#include "common/lock_check.hpp"
#include "common/threads.hpp"
#include "crashlog/crash_marker.hpp"
#include "logging/log.hpp"
#include "sidecar/engine_groups.hpp"

namespace sorvin {
namespace {

// Gives each built pool a different number, which its loans carry and put_back_sidecar compares.
std::atomic<std::uint64_t> next_generation{1};

// A slot with no engine also counts as free, since claim_slot starts one when needed.
bool slot_free(const SidecarSlot& slot) {
  return !slot.pick && !slot.in_use;
}

EngineLaunch launch_of(const SidecarPool& pool) {
  return {pool.python, pool.adapter, pool.engine_dir};
}

}  // namespace

std::size_t engine_slot_count(std::uint64_t max_holds) {
  // One slot more than the clamped number of holds: a clamped value of 3 gives 4 slots.
  return std::size_t{clamped_max_holds(max_holds)} + 1;
}

SidecarPool build_sidecar_pool(std::string python, std::string adapter, std::string engine_dir,
                               std::size_t slot_count, FreeSlotFlag free_slot) {
  SidecarPool pool;
  pool.python = std::move(python);
  pool.adapter = std::move(adapter);
  pool.engine_dir = std::move(engine_dir);
  pool.slots.resize(std::min(slot_count, kMaxEngineSlots));
  // Passing in an existing flag lets a replacement pool go on updating the one its readers already
  // hold.
  pool.free_slot = free_slot ? std::move(free_slot) : std::make_shared<std::atomic<bool>>(false);
  // With a single slot nothing is reserved, or ordinary work could never get one.
  pool.reserve_last = pool.slots.size() >= 2;
  pool.generation = next_generation.fetch_add(1);
  refresh_free_slot(pool);
  return pool;
}

void refresh_free_slot(SidecarPool& pool) {
  if (!pool.free_slot) return;
  // The reserved slot counts too, so a true flag does not promise that a claim without hand-off
  // will succeed.
  bool any = std::any_of(pool.slots.begin(), pool.slots.end(), slot_free);
  pool.free_slot->store(any);
}

// With three slots and the last reserved, a hand-off tries slot 2 first and then 0 and 1, while
// other work sees only 0 and 1. This only chooses; the caller must keep the lock until the pick is
// set.
std::optional<unsigned> choose_slot(const SidecarPool& pool, bool handoff) {
  const std::size_t n = pool.slots.size();
  if (n == 0) return std::nullopt;
  if (handoff && pool.reserve_last && slot_free(pool.slots[n - 1])) return static_cast<unsigned>(n - 1);
  const std::size_t end = (!handoff && pool.reserve_last) ? n - 1 : n;
  for (std::size_t i = 0; i < end; ++i) {
    if (slot_free(pool.slots[i])) return static_cast<unsigned>(i);
  }
  return std::nullopt;
}

void set_slot_pick(SidecarPool& pool, unsigned index, std::string_view pick) {
  if (index < pool.slots.size()) pool.slots[index].pick = std::string(pick);
  refresh_free_slot(pool);
}

bool kill_slot(SidecarPool& pool, unsigned index) {
  if (index >= pool.slots.size()) {
    refresh_free_slot(pool);
    return false;
  }
  SidecarSlot& slot = pool.slots[index];
  // An engine on loan is not in the slot, so it cannot be ended here. The mark makes
  // put_back_sidecar end it on return.
  if (slot.in_use) slot.killed_while_in_use = true;
  bool marker = false;
  if (std::unique_ptr<Sidecar> engine = std::move(slot.sidecar)) {
    log::warn(kSidecarLogTarget, "sidecar slot {} was killed and will be respawned", index);
    // try_wait also answers "ended" when the status cannot be read.
    if (engine->try_wait() || engine->output_closed()) {
      // Written only for an engine that had already ended or closed its output; stopping a working
      // one leaves no marker. The stderr tail must be read before the engine is destroyed below.
      write_crash_marker(kCrashKindSidecar, fmt::format("sidecar slot {} died or stopped responding", index),
                         {}, engine->stderr_tail());
      marker = true;
    }
    engine.reset();
  }
  slot.pick.reset();
  refresh_free_slot(pool);
  return marker;
}

SidecarStarter sidecar_starter(EngineLocations locations, Clock& clock, Timings timings) {
  // The clock is captured by reference and must outlive the starter; the locations and timings are
  // held by value.
  return [locations = std::move(locations), &clock, timings](const EngineLaunch& launch, unsigned index) {
    return spawn_sidecar(launch, locations, index, clock, timings);
  };
}

SidecarPoolHandle make_shared_pool(SidecarPool initial, SidecarStarter starter) {
  return std::make_shared<SharedSidecarPool>(std::move(initial), std::move(starter));
}

void replace_pool(SharedSidecarPool& shared, SidecarPool fresh) {
  // Takes no lock itself, so the caller must hold the pool's. Engines on loan are not in `old`;
  // they come back with its generation and are ended then.
  SidecarPool old = std::exchange(shared.pool, std::move(fresh));
  refresh_free_slot(shared.pool);
  // Waiters for a loan look again: their slot now belongs to the new pool.
  shared.slot_freed.notify_all();
  // `old` ends its engines here.
}

PoolGuard lock_pool(SharedSidecarPool& shared) {
  // Checked before blocking, so a caller holding the state lock is caught even when the pool lock
  // happens to be free.
  lock_check::assert_not_holding_state("waiting for the engine pool lock");
  return PoolGuard(shared.mutex);
}

std::string describe(const SidecarStartError& error) {
  return error.cause.empty() ? error.message : error.message + ": " + error.cause;
}

std::expected<SlotClaim, ClaimError> claim_slot(SharedSidecarPool& shared, std::string_view pick,
                                                bool handoff) {
  PoolGuard lock = lock_pool(shared);
  SidecarPool& pool = shared.pool;
  auto chosen = choose_slot(pool, handoff);
  if (!chosen) return std::unexpected(ClaimError{ClaimError::Kind::NoFreeSlot, {}});
  const unsigned i = *chosen;
  SlotClaim claim{i, false};
  // An engine that died while idle, or whose output has ended, is never handed out again.
  if (pool.slots[i].sidecar && (pool.slots[i].sidecar->try_wait() || pool.slots[i].sidecar->output_closed()))
    claim.crash_marker_written = kill_slot(pool, i);
  if (!pool.slots[i].sidecar) {
    // The engine starts with the pool lock held, so no other claim can take this slot meanwhile,
    // but everyone else who needs the pool waits.
    auto started = shared.start_engine(launch_of(pool), i);
    if (!started) {
      std::string why = describe(started.error());
      log::error(kSidecarLogTarget, "could not start sidecar slot {}: {}", i, why);
      return std::unexpected(ClaimError{ClaimError::Kind::StartFailed, std::move(why)});
    }
    pool.slots[i].sidecar = std::move(*started);
  }
  // The pick is set last, so a failed start leaves the slot free for the next claim to try again.
  set_slot_pick(pool, i, pick);
  return claim;
}

void clear_slot_pick(SharedSidecarPool& shared, unsigned index) {
  PoolGuard lock = lock_pool(shared);
  // Only the pick goes; the engine stays for reuse. A slot still on loan does not become free
  // until its engine returns.
  if (index < shared.pool.slots.size()) shared.pool.slots[index].pick.reset();
  refresh_free_slot(shared.pool);
}

void prewarm_slot(const SidecarPoolHandle& shared) {
  PoolGuard lock = lock_pool(*shared);
  SidecarPool& pool = shared->pool;
  // Asking as a hand-off prefers the reserved slot. If the chosen slot already holds an engine, no
  // other is warmed. No pick is set, so the slot stays free to claim.
  auto chosen = choose_slot(pool, true);
  if (!chosen || pool.slots[*chosen].sidecar) return;
  auto started = shared->start_engine(launch_of(pool), *chosen);
  if (!started) {
    log::warn(kSidecarLogTarget, "could not prewarm sidecar slot {}: {}", *chosen, describe(started.error()));
    return;
  }
  pool.slots[*chosen].sidecar = std::move(*started);
}

// --- loans ---

SidecarLoan& SidecarLoan::operator=(SidecarLoan&& other) noexcept {
  if (this != &other) {
    // The engine held so far goes back to its own pool before the members that identify that pool
    // are overwritten.
    return_on_drop();
    pool_ = std::move(other.pool_);
    index_ = other.index_;
    generation_ = other.generation_;
    sidecar_ = std::move(other.sidecar_);
  }
  return *this;
}

SidecarLoan::~SidecarLoan() {
  return_on_drop();
}

Sidecar& SidecarLoan::sidecar() {
  // Empty after the loan was moved from or given back; stopping here beats dereferencing null.
  if (!sidecar_) {
    std::fputs("a loan holds its sidecar until it is given back\n", stderr);
    std::abort();
  }
  return *sidecar_;
}

void SidecarLoan::return_on_drop() noexcept {
  if (!sidecar_ || !pool_) return;
  // Emptying both members first makes a second call do nothing.
  std::unique_ptr<Sidecar> engine = std::move(sidecar_);
  SidecarPoolHandle pool = std::move(pool_);
  PoolGuard lock(pool->mutex, std::try_to_lock);
  if (lock.owns_lock()) {
    put_back_sidecar(*pool, generation_, index_, std::move(engine));
    return;
  }
  // The lock may be held for a minute by an engine start: return the engine from a helper thread instead
  // of blocking whoever dropped the loan.
  try {
    // The captured handle keeps the shared pool alive until this detached thread is done, even if
    // the other owners have let go.
    std::thread([pool, generation = generation_, index = index_, engine = std::move(engine)]() mutable {
      set_current_thread_name("sidecar-return");
      PoolGuard held(pool->mutex);
      put_back_sidecar(*pool, generation, index, std::move(engine));
    }).detach();
  } catch (...) {
    // No thread could be started: the engine ended with the lambda that held it.
  }
}

std::optional<SidecarLoan> loan_sidecar(const SidecarPoolHandle& shared, unsigned index,
                                        std::stop_token stop) {
  PoolGuard lock = lock_pool(*shared);
  for (;;) {
    // Looked up afresh on each round, because replace_pool may have swapped in a pool with fewer
    // slots or another generation during the wait.
    SidecarPool& pool = shared->pool;
    if (index >= pool.slots.size()) return std::nullopt;
    SidecarSlot& slot = pool.slots[index];
    if (!slot.in_use) {
      // An idle slot without an engine gives no loan; starting one is claim_slot's work.
      if (!slot.sidecar) return std::nullopt;
      slot.in_use = true;
      return SidecarLoan(shared, index, pool.generation, std::move(slot.sidecar));
    }
    // Releases the lock while waiting; any give-back wakes every waiter, each looks at its own slot again.
    shared->slot_freed.wait(lock, stop, [&] {
      const SidecarPool& p = shared->pool;
      return index >= p.slots.size() || !p.slots[index].in_use;
    });
    // A stop request wins even when the slot came free at the same moment.
    if (stop.stop_requested()) return std::nullopt;
  }
}

void give_back(SidecarLoan loan) {
  if (!loan.sidecar_ || !loan.pool_) return;
  // Moving the members out leaves the loan's destructor nothing to return. Unlike that destructor,
  // this call waits for the lock.
  SidecarPoolHandle pool = std::move(loan.pool_);
  std::unique_ptr<Sidecar> engine = std::move(loan.sidecar_);
  PoolGuard lock = lock_pool(*pool);
  put_back_sidecar(*pool, loan.generation_, loan.index_, std::move(engine));
}

// The caller must hold the pool lock. Whether the engine is kept or ended, waiters are woken and
// the free flag is brought up to date.
void put_back_sidecar(SharedSidecarPool& shared, std::uint64_t generation, unsigned index,
                      std::unique_ptr<Sidecar> sidecar) {
  SidecarPool& pool = shared.pool;
  if (generation != pool.generation || index >= pool.slots.size()) {
    // Its pool was replaced: the slot of that index (if any) is not this engine's to fill.
    sidecar.reset();
  } else {
    SidecarSlot& slot = pool.slots[index];
    slot.in_use = false;
    // Reading and clearing the mark in one step keeps it from also ending the slot's next engine.
    if (std::exchange(slot.killed_while_in_use, false)) {
      log::warn(kSidecarLogTarget, "sidecar slot {} was killed while in use; it will be respawned", index);
      sidecar.reset();
    } else {
      std::unique_ptr<Sidecar> previous = std::exchange(slot.sidecar, std::move(sidecar));
      previous.reset();
    }
  }
  shared.slot_freed.notify_all();
  refresh_free_slot(pool);
}

// --- shutdown ---

DrainOutcome drain_for_shutdown(SharedSidecarPool& shared, Clock& clock, const Timings& timings) {
  lock_check::assert_not_holding_state("waiting for the engine pool lock");
  PoolGuard lock(shared.mutex, std::defer_lock);
  // The wait is bounded because an engine start can hold this lock for long. On a timeout the
  // process groups are killed directly and the slots are left untouched.
  if (!lock.try_lock_for(timings.shutdown_pool_lock_wait)) {
    kill_all_engine_groups();
    return DrainOutcome::PoolBusy;
  }
  // One deadline covers all the engines, and time spent sending the shutdown messages counts
  // against it.
  const SteadyTime deadline = clock.steady_now() + timings.shutdown_engines_deadline;
  SidecarPool& pool = shared.pool;
  std::vector<std::unique_ptr<Sidecar>> engines;
  for (SidecarSlot& slot : pool.slots) {
    // Makes a loan returned after this point end its engine instead of refilling the slot.
    if (slot.in_use) slot.killed_while_in_use = true;
    if (std::unique_ptr<Sidecar> engine = std::move(slot.sidecar)) {
      // A failed or late write is ignored: the engine is still waited for and killed at the deadline.
      [[maybe_unused]] auto sent = send_shutdown(*engine, clock, timings);
      engines.push_back(std::move(engine));
    }
    slot.pick.reset();
  }
  refresh_free_slot(pool);

  // Every engine was asked to stop before the first wait, so they wind down side by side and the
  // waits share one deadline instead of adding up.
  for (auto& engine : engines) {
    if (!engine->wait_until(clock, deadline)) {
      log::warn(kSidecarLogTarget, "a sidecar did not exit by the shutdown deadline; killing it");
      engine->kill();
      // This second wait is bounded too, so an engine that lingers after the kill cannot hold up
      // the shutdown indefinitely.
      engine->wait_until(clock, clock.steady_now() + timings.shutdown_kill_wait);
    }
    engine.reset();
  }
  // Engines on loan are out of reach of the pool; their groups are ended directly.
  if (std::size_t loaned = kill_all_engine_groups(); loaned > 0) {
    log::info(kSidecarLogTarget, "ended {} sidecar(s) still on loan at shutdown", loaned);
  }
  return DrainOutcome::Drained;
}

}  // namespace sorvin
