#include "internal/runtime/child_groups.h"

#include <signal.h>

#include <set>

#include "internal/runtime/mutex.h"

namespace wexlam::runtime {
namespace {

struct Registry {
  Mutex mu;
  std::set<pid_t> groups GUARDED_BY(mu);
};

Registry& registry() {
  // Never destroyed: the exit paths that use it run while other threads
  // (and static destructors) may still be active.
  static Registry* r = new Registry;
  return *r;
}

}  // namespace

void RegisterChildGroup(pid_t pgid) {
  Registry& r = registry();
  LockGuard lock(r.mu);
  r.groups.insert(pgid);
}

void UnregisterChildGroup(pid_t pgid) {
  Registry& r = registry();
  LockGuard lock(r.mu);
  r.groups.erase(pgid);
}

void KillChildGroups() {
  Registry& r = registry();
  LockGuard lock(r.mu);
  for (pid_t g : r.groups) ::kill(-g, SIGKILL);
}

}  // namespace wexlam::runtime
