// Every engine process group alive in this process, so the shutdown can end engines it cannot reach through
// the pool (those on loan to a running job). An engine is listed from its start until just before it is
// reaped, so a listed group id always still belongs to one of our engines.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace sorvin {

void register_engine_group(pid_t group);
void unregister_engine_group(pid_t group);
// SIGKILL to every listed group; returns how many were signalled. They stay listed until their owner drops
// them.
std::size_t kill_all_engine_groups();
std::size_t live_engine_groups();

}  // namespace sorvin
