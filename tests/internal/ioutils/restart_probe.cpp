// Test program for RestartProcess. On its first run it sets
// IOUTILS_PROBE_RESTARTED and restarts itself; the second run prints its
// arguments, one per line, and the variable's value. With
// "--replace-with FILE" the first run first renames FILE over its own
// executable, as an update does.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "internal/ioutils/restart.h"

int main(int argc, char** argv) {
  if (const char* restarted = std::getenv("IOUTILS_PROBE_RESTARTED")) {
    for (int i = 0; i < argc; ++i) std::printf("%s\n", argv[i]);
    std::printf("env=%s\n", restarted);
    return 0;
  }
  ::setenv("IOUTILS_PROBE_RESTARTED", "yes", 1);
  if (argc >= 3 && std::strcmp(argv[1], "--replace-with") == 0) {
    char self[4096];
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n < 0) return 4;
    self[n] = '\0';
    if (std::rename(argv[2], self) != 0) return 5;
  }
  wexlam::runtime::Error err = wexlam::ioutils::RestartProcess();
  std::printf("restart failed: %s\n", err.Message().c_str());
  return 3;
}
