#include "cmd/commands.h"
#include "internal/runtime/allocator.h"

int main(int argc, char** argv) {
  wexlam::runtime::KeepLargeBuffersInProcess();
  return wexlam::cmd::Execute(argc, argv);
}
