// Low-level pipe helpers shared by the runner and the stream types.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace wexlam::process {

// write(2) that never raises SIGPIPE: a peer that closed its end yields
// EPIPE instead of ending the agent. Same return convention as write(2).
ssize_t WriteNoSigpipe(int fd, const void* data, size_t size);

// Sets or clears O_NONBLOCK; false on failure.
bool SetNonBlocking(int fd, bool on);

}  // namespace wexlam::process
