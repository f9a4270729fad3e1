/*
 * Sets the allocator up before handing the command line over.
 */
#include "internal/runtime/allocator.h"
#include "tools/devserver/cli.h"

int main(int argc, char** argv) {
  wexlam::runtime::KeepLargeBuffersInProcess();
  return wexlam::devserver::RunCli(argc, argv);
}
