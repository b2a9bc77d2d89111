// Every engine process group alive in this process, so the shutdown can end engines it cannot reach through
// the pool (those on loan to a running job), and every other exit road can end them all without a lock. An
// engine is listed from its start until just before it is reaped, so a listed group id always still belongs
// to one of our engines.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace sorvin {

// Far above what a pool holds (at most six slots, plus the engines of a pool being replaced).
inline constexpr std::size_t kMaxEngineGroups = 64;

void register_engine_group(pid_t group);
void unregister_engine_group(pid_t group);
// SIGKILL to every listed group; returns how many were signalled. They stay listed until their owner drops
// them.
std::size_t kill_all_engine_groups();
// The same for the exit roads that cannot wait (a fatal signal, std::terminate, a forced exit): takes no lock
// and allocates nothing, so it is safe inside a signal handler. A group that an owner reaps at this very
// moment may be signalled once more after its id was freed; the process is ending either way.
void kill_engine_groups_now() noexcept;
std::size_t live_engine_groups();

}  // namespace sorvin
