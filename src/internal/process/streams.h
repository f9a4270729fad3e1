// Byte streams over pipes whose blocking operations can be interrupted:
// a reader that Interrupt() wakes, and a writer bounded in time, by its
// context and by Close(). They connect a child's standard streams to code
// such as the ACP transport.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "internal/process/wakeup.h"
#include "internal/runtime/context.h"
#include "internal/runtime/error.h"
#include "internal/runtime/unique_fd.h"
#include "internal/runtime/mutex.h"

namespace wexlam::process {

// The end of a stream ("EOF").
extern const runtime::Error ErrEOF;
// An operation on a stream that was closed or interrupted ("read/write on closed pipe").
extern const runtime::Error ErrClosedPipe;
// A write that the peer did not take within the writer's time limit.
extern const runtime::Error ErrWriteTimeout;

class InputStream {
 public:
  virtual ~InputStream() = default;
  // Reads up to buf.size() bytes; 0 means end of stream.
  virtual runtime::Result<size_t> Read(std::span<char> buf) = 0;
  // Makes a blocked Read, and every later one, fail with ErrClosedPipe.
  // Safe from any thread.
  virtual void Interrupt() = 0;
};

class OutputStream {
 public:
  virtual ~OutputStream() = default;
  // Writes all of data, or fails; ends early when ctx ends.
  virtual runtime::Status Write(const runtime::Context& ctx, std::string_view data) = 0;
  // Closes the stream; a Write blocked in another thread fails at once.
  virtual runtime::Status Close() = 0;
};

// Reads a pipe; Read waits in poll(2) together with a wake-up descriptor.
class PipeReader final : public InputStream {
 public:
  explicit PipeReader(runtime::UniqueFd fd) : fd_(std::move(fd)) {}
  runtime::Result<size_t> Read(std::span<char> buf) override;
  void Interrupt() override;

 private:
  runtime::UniqueFd fd_;
  Wakeup wake_;
  std::atomic<bool> interrupted_{false};
};

// Writes a pipe without raising SIGPIPE. A peer that stops reading cannot
// hold a writer forever: a write that has not completed within the time
// limit fails with ErrWriteTimeout, and because it may have left half a
// record in the pipe, the writer is then closed and later writes fail.
class PipeWriter final : public OutputStream {
 public:
  static constexpr auto kDefaultWriteTimeout = std::chrono::seconds(30);

  explicit PipeWriter(runtime::UniqueFd fd, runtime::Clock::duration timeout = kDefaultWriteTimeout);
  runtime::Status Write(const runtime::Context& ctx, std::string_view data) override;
  runtime::Status Close() override;

 private:
  runtime::Status CloseLocked() REQUIRES(mu_);

  const runtime::Clock::duration timeout_;
  Wakeup wake_;
  std::atomic<bool> closing_{false};
  runtime::Mutex mu_;  // one write at a time
  runtime::UniqueFd fd_ GUARDED_BY(mu_);
};

// Passes every byte read from `inner` to `sink` as well (for logging what a
// peer prints).
class TeeReader final : public InputStream {
 public:
  TeeReader(std::unique_ptr<InputStream> inner, std::function<void(std::string_view)> sink)
      : inner_(std::move(inner)), sink_(std::move(sink)) {}
  runtime::Result<size_t> Read(std::span<char> buf) override;
  void Interrupt() override { inner_->Interrupt(); }

 private:
  std::unique_ptr<InputStream> inner_;
  std::function<void(std::string_view)> sink_;
};

}  // namespace wexlam::process
