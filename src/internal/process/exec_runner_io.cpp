#include "internal/process/exec_runner_io.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <thread>

#include "internal/process/pipe_io.h"
#include "internal/process/wakeup.h"
#include "internal/runtime/thread.h"

namespace wexlam::process {
namespace {

constexpr size_t kReadChunk = 64 * 1024;

// Reads what is available on `fd` into `sink`, keeping at most `limit`
// bytes; closes fd at end of stream or on error. True when bytes beyond the
// limit were read.
bool ReadAvailable(runtime::UniqueFd& fd, std::string& sink, char* buf, size_t limit) {
  ssize_t n = ::read(fd.Get(), buf, kReadChunk);
  if (n > 0) {
    const size_t room = limit - std::min(limit, sink.size());
    sink.append(buf, std::min(room, static_cast<size_t>(n)));
    return static_cast<size_t>(n) > room;
  } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
    fd.Reset();
  }
  return false;
}

}  // namespace

Captured CaptureOutput(const runtime::Context& ctx, ChildProcess& child, std::string_view stdinText,
                       runtime::Clock::duration drainGrace) {
  Captured cap;
  Wakeup wake;
  if (!wake.Valid()) {
    int saved = errno;
    child.KillGroup();
    cap.status = child.Wait();
    cap.failure = runtime::Wrap(runtime::ErrnoError(saved), "eventfd");
    return cap;
  }

  std::atomic<bool> exited{false};
  std::atomic<bool> cancelled{false};
  runtime::DoneCallback onDone = ctx.OnDone([&] {
    child.KillGroup();
    cancelled.store(true);
    wake.Notify();
  });
  // Reaps the child as soon as it ends, so the loop learns of the exit even
  // while helpers keep the pipes open.
  auto waiter = runtime::StartThread([&] {
    cap.status = child.Wait();
    exited.store(true);
    wake.Notify();
  });
  if (!waiter) {
    // The run cannot be watched: refuse it rather than end the agent.
    onDone.Reset();
    child.KillGroup();
    cap.status = child.Wait();
    cap.failure = waiter.error();
    return cap;
  }

  runtime::UniqueFd in = child.TakeStdin();
  runtime::UniqueFd out = child.TakeStdout();
  runtime::UniqueFd err = child.TakeStderr();
  if (in.Valid() && (stdinText.empty() || !SetNonBlocking(in.Get(), true))) in.Reset();

  std::optional<runtime::Clock::time_point> drainUntil;
  std::unique_ptr<char[]> buf(new char[kReadChunk]);
  while (out.Valid() || err.Valid() || in.Valid()) {
    if (exited.load() || cancelled.load()) {
      in.Reset();  // nobody will read it any more
      if (!drainUntil) drainUntil = runtime::Clock::now() + drainGrace;
    }
    int timeoutMs = -1;
    if (drainUntil) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*drainUntil - runtime::Clock::now());
      if (left.count() <= 0) break;
      timeoutMs = static_cast<int>(left.count()) + 1;
    }
    struct pollfd fds[4];
    nfds_t n = 0;
    fds[n++] = {wake.Fd(), POLLIN, 0};
    const nfds_t outIdx = out.Valid() ? n++ : 0;
    if (outIdx) fds[outIdx] = {out.Get(), POLLIN, 0};
    const nfds_t errIdx = err.Valid() ? n++ : 0;
    if (errIdx) fds[errIdx] = {err.Get(), POLLIN, 0};
    const nfds_t inIdx = in.Valid() ? n++ : 0;
    if (inIdx) fds[inIdx] = {in.Get(), POLLOUT, 0};

    int rc = ::poll(fds, n, timeoutMs);
    if (rc < 0) {
      if (errno == EINTR) continue;
      // poll itself failed: stop feeding and collecting; the child is
      // killed so the wait below ends.
      child.KillGroup();
      break;
    }
    if (fds[0].revents != 0) wake.Drain();
    if (outIdx && fds[outIdx].revents != 0 && ReadAvailable(out, cap.out, buf.get(), kMaxCapturedStdout)) {
      cap.outTooLong = true;
      child.KillGroup();
      break;
    }
    if (errIdx && fds[errIdx].revents != 0) ReadAvailable(err, cap.err, buf.get(), kMaxCapturedStderr);
    if (inIdx && fds[inIdx].revents != 0) {
      ssize_t w = WriteNoSigpipe(in.Get(), stdinText.data(), stdinText.size());
      if (w > 0) stdinText.remove_prefix(static_cast<size_t>(w));
      // A child that stops reading its input (EPIPE) is not an error of the
      // run; its exit status tells how it went.
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || stdinText.empty()) in.Reset();
    }
  }
  in.Reset();
  out.Reset();
  err.Reset();
  // Closed pipes make a child still writing get EPIPE; a child that keeps
  // running without output is waited for, and ending ctx kills it.
  waiter->join();
  onDone.Reset();
  return cap;
}

}  // namespace wexlam::process
