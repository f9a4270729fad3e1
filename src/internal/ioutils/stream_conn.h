// A connected TCP socket with what a byte pipe between two threads needs:
// reads that a deadline or another thread can end, half-close, and abort.
// Read, WriteAll and the controls may be used from different threads.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string_view>

#include "internal/runtime/context.h"
#include "internal/runtime/error.h"
#include "internal/runtime/unique_fd.h"

namespace wexlam::ioutils {

class StreamConn {
 public:
  // Takes the connected socket; fails only when no wake-up descriptor can
  // be made.
  static runtime::Result<std::unique_ptr<StreamConn>> Wrap(runtime::UniqueFd fd);

  // Up to `size` bytes; 0 at the end of the stream. Fails with "i/o
  // timeout" once the read deadline has passed (also for a read already
  // waiting), which includes after Abort.
  runtime::Result<size_t> Read(char* buf, size_t size);
  // Blocks until everything is written; Abort ends a blocked write.
  runtime::Status WriteAll(std::string_view data);
  // Half-close: the peer reads the end of the stream, reading goes on.
  void CloseWrite();
  void SetReadDeadline(runtime::Clock::time_point deadline);
  // Both directions stop at once.
  void Abort();
  // The socket, for callers that wait on it themselves (poll); it stays
  // owned by this object.
  int Fd() const { return fd_.Get(); }

 private:
  StreamConn(runtime::UniqueFd fd, runtime::UniqueFd wake) : fd_(std::move(fd)), wake_(std::move(wake)) {}
  void wakeReader();

  runtime::UniqueFd fd_;
  runtime::UniqueFd wake_;  // eventfd that wakes a waiting Read
  std::atomic<runtime::Clock::rep> readDeadline_{0};  // 0: none
};

}  // namespace wexlam::ioutils
