// The process groups of the agent's running children, for the ways out that
// skip every destructor (a fatal error, a stop signal before the agent runs).
//
// Each child leads a group of its own (harness tools start helpers that
// outlive a killed leader). Its owner registers the group when it starts the
// child and unregisters it before reaping the leader, so a group id in the
// registry can never belong to an unrelated process.
#pragma once

#include <sys/types.h>

namespace wexlam::runtime {

void RegisterChildGroup(pid_t pgid);
void UnregisterChildGroup(pid_t pgid);

// Sends SIGKILL to every registered group. Safe from any thread.
void KillChildGroups();

}  // namespace wexlam::runtime
