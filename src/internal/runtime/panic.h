// Programming errors (a broken invariant of our own code, never bad input
// from a peer) end the process with a message.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace wexlam::runtime {

[[noreturn]] inline void Panic(std::string_view message) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace wexlam::runtime
