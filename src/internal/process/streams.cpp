/*
 * Implements interruptible pipe streams: PipeReader and PipeWriter each poll their descriptor
 * together with their own Wakeup, so Interrupt, Close or an ending context can wake a blocked call
 * from another thread. PipeWriter runs one write at a time under mu_. TeeReader forwards reads to
 * an inner stream and copies each read to a sink.
 */
#include "internal/process/streams.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "internal/process/pipe_io.h"
#include "internal/runtime/mutex.h"

namespace wexlam::process {

const runtime::Error ErrEOF = runtime::NewError("EOF");
const runtime::Error ErrClosedPipe = runtime::NewError("read/write on closed pipe");
const runtime::Error ErrWriteTimeout = runtime::NewError("write timeout");

runtime::Result<size_t> PipeReader::Read(std::span<char> buf) {
  // Without its wake-up descriptor, a reader could not be interrupted, so it refuses to read.
  if (!wake_.Valid()) return runtime::Fail(runtime::Wrap(runtime::ErrnoError(EMFILE), "eventfd"));
  while (true) {
    if (interrupted_.load()) return runtime::Fail(ErrClosedPipe);
    struct pollfd fds[2] = {{fd_.Get(), POLLIN, 0}, {wake_.Fd(), POLLIN, 0}};
    int rc = ::poll(fds, 2, -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return runtime::Fail(runtime::Wrap(runtime::ErrnoError(errno), "poll"));
    }
    // The wake-up is never drained here, so after Interrupt every later poll returns at once and
    // each Read fails.
    if (fds[1].revents != 0) continue;  // interrupted_ is checked at the top
    if (fds[0].revents == 0) continue;
    ssize_t n = ::read(fd_.Get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return runtime::Fail(runtime::Wrap(runtime::ErrnoError(errno), "read"));
    }
    return static_cast<size_t>(n);
  }
}

void PipeReader::Interrupt() {
  interrupted_.store(true);
  wake_.Notify();
}

PipeWriter::PipeWriter(runtime::UniqueFd fd, runtime::Clock::duration timeout)
    : timeout_(timeout), fd_(std::move(fd)) {
  // Non-blocking writes let Write fall back to poll and recheck the deadline, closing_ and ctx
  // instead of blocking in write.
  if (fd_.Valid()) SetNonBlocking(fd_.Get(), true);
}

runtime::Status PipeWriter::Write(const runtime::Context& ctx, std::string_view data) {
  runtime::LockGuard lock(mu_);
  if (closing_.load() || !fd_.Valid()) return runtime::Fail(ErrClosedPipe);
  if (!wake_.Valid()) return runtime::Fail(runtime::Wrap(runtime::ErrnoError(EMFILE), "eventfd"));
  const auto deadline = runtime::Clock::now() + timeout_;
  // An ending ctx notifies wake_, so the poll returns and the ctx.Err check ends the write.
  runtime::DoneCallback onDone = ctx.OnDone([this] { wake_.Notify(); });
  while (!data.empty()) {
    if (closing_.load()) return runtime::Fail(ErrClosedPipe);
    if (auto err = ctx.Err()) return runtime::Fail(*err);
    ssize_t n = WriteNoSigpipe(fd_.Get(), data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return runtime::Fail(runtime::Wrap(runtime::ErrnoError(errno), "write"));
    auto now = runtime::Clock::now();
    if (now >= deadline) {
      // Part of a record may be in the pipe already: nothing written after
      // it could be read correctly, so the writer is finished.
      CloseLocked();
      return runtime::Fail(ErrWriteTimeout);
    }
    auto waitMs = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
    struct pollfd fds[2] = {{fd_.Get(), POLLOUT, 0}, {wake_.Fd(), POLLIN, 0}};
    int rc = ::poll(fds, 2, static_cast<int>(waitMs));
    if (rc < 0 && errno != EINTR) return runtime::Fail(runtime::Wrap(runtime::ErrnoError(errno), "poll"));
    // A wake-up while neither closing nor done is stale and is drained so poll does not spin; a
    // real one stays set for the checks at the loop top.
    if (rc > 0 && fds[1].revents != 0 && !closing_.load() && !ctx.Done()) {
      wake_.Drain();  // left over from an earlier write's context
    }
  }
  return runtime::Ok();
}

runtime::Status PipeWriter::Close() {
  // closing_ is set and wake_ notified before taking mu_, so a Write holding the lock leaves its
  // poll and returns, releasing mu_.
  closing_.store(true);
  wake_.Notify();
  runtime::LockGuard lock(mu_);
  return CloseLocked();
}

runtime::Status PipeWriter::CloseLocked() {
  // A second Close, or one after a timed-out write, fails with ErrClosedPipe.
  if (!fd_.Valid()) return runtime::Fail(ErrClosedPipe);
  if (fd_.Close() != 0) return runtime::Fail(runtime::Wrap(runtime::ErrnoError(errno), "close"));
  return runtime::Ok();
}

runtime::Result<size_t> TeeReader::Read(std::span<char> buf) {
  auto n = inner_->Read(buf);
  // Only reads of at least one byte reach the sink; errors and end of stream pass through
  // unchanged.
  if (n && *n > 0 && sink_) sink_(std::string_view(buf.data(), *n));
  return n;
}

}  // namespace wexlam::process
