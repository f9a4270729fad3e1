#include <signal.h>

#include "cmd/commands.h"
#include "internal/runtime/allocator.h"

int main(int argc, char** argv) {
  // A write to a closed pipe or socket (standard output, a peer that went
  // away) fails with EPIPE instead of ending the agent. Children start with
  // the default action again (see process::ChildProcess).
  ::signal(SIGPIPE, SIG_IGN);
  wexlam::runtime::KeepLargeBuffersInProcess();
  return wexlam::cmd::Execute(argc, argv);
}
