// A connected TCP socket with what a bridge connection needs: reads that a
// deadline or another thread can end, half-close, and abort.
#pragma once

#include <atomic>
#include <cstddef>
#include <string_view>

#include "internal/runtime/context.h"
#include "internal/runtime/error.h"
#include "internal/runtime/unique_fd.h"

namespace wexlam::devserver {

class TcpStream {
 public:
  // Fails only when no wake-up descriptor can be made.
  static runtime::Result<std::unique_ptr<TcpStream>> Wrap(runtime::UniqueFd fd);

  // Up to `size` bytes; 0 at the end of the stream. Fails once the read
  // deadline has passed (also for a read already waiting) or after Abort.
  runtime::Result<size_t> Read(char* buf, size_t size);
  // Blocks until everything is written; Abort ends a blocked write.
  runtime::Status WriteAll(std::string_view data);
  // Half-close: the peer reads the end of the stream, reading goes on.
  void CloseWrite();
  void SetReadDeadline(runtime::Clock::time_point deadline);
  // Both directions stop at once. Safe from any thread.
  void Abort();

 private:
  TcpStream(runtime::UniqueFd fd, runtime::UniqueFd wake) : fd_(std::move(fd)), wake_(std::move(wake)) {}
  void wakeReader();

  runtime::UniqueFd fd_;
  runtime::UniqueFd wake_;  // eventfd that wakes a waiting Read
  std::atomic<runtime::Clock::rep> readDeadline_{0};  // 0: none
  std::atomic<bool> aborted_{false};
};

}  // namespace wexlam::devserver
