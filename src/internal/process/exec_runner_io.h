// The I/O loop of one command run: feeds standard input, collects standard
// output and error, and ends with the reaped exit status.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/process/child_process.h"
#include "internal/runtime/context.h"

namespace wexlam::process {

// Bounds of what one run keeps in memory. Standard output is the result,
// and a cut one would be a wrong result: a run that prints more fails with
// "standard output of <program> exceeds N bytes" (its group is killed).
// Standard error only explains a failure: beyond its bound the rest is read
// and dropped.
inline constexpr size_t kMaxCapturedStdout = 64 << 20;
inline constexpr size_t kMaxCapturedStderr = 1 << 20;

struct Captured {
  std::string out;
  std::string err;
  bool outTooLong = false;  // standard output passed kMaxCapturedStdout
  ExitStatus status;
  // Set when the run could not be watched (no wake-up descriptor, or no
  // thread for the waiter); the child has then been killed and reaped.
  std::optional<runtime::Error> failure;
};

// Runs until the child has exited and its pipes are drained. When ctx ends
// the child's group is killed. Once the child has exited or been killed,
// output is collected for at most `drainGrace` more, so that a helper
// holding the pipes open cannot stall the run. Always reaps the child.
Captured CaptureOutput(const runtime::Context& ctx, ChildProcess& child, std::string_view stdinText,
                       runtime::Clock::duration drainGrace);

}  // namespace wexlam::process
