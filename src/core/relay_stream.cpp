#include "core/relay_stream.h"

#include "core/socket_interrupter.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include <fmt/format.h>

#include "internal/runtime/sync.h"

namespace wexlam::core {

namespace {

const runtime::Error kDeadlineExceeded = runtime::NewError("i/o timeout");


}  // namespace

runtime::Result<std::unique_ptr<relayLocalConn>> relayLocalConn::Dial(const runtime::Context& ctx,
                                                                      const std::string& host, int port) {
  const std::string where = fmt::format("dial tcp {}:{}", host, port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res); rc != 0) {
    return runtime::Fail(runtime::Errorf("{}: lookup {}: {}", where, host, gai_strerror(rc)));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(res, &::freeaddrinfo);

  SocketInterrupter interrupter;
  runtime::DoneCallback onDone = ctx.OnDone([&interrupter] { interrupter.Fire(); });
  int lastErr = ECONNREFUSED;
  for (addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
    runtime::UniqueFd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
    if (!fd.Valid()) {
      lastErr = errno;
      continue;
    }
    interrupter.Watch(fd.Get());
    int rc;
    do {
      rc = ::connect(fd.Get(), ai->ai_addr, ai->ai_addrlen);
    } while (rc != 0 && errno == EINTR);
    const int err = errno;
    interrupter.Watch(-1);  // before fd can be closed and its number reused
    if (ctx.Done()) return runtime::Fail(*ctx.Err());
    if (rc != 0) {
      lastErr = err;
      continue;
    }
    const int one = 1;
    ::setsockopt(fd.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    runtime::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake.Valid()) return runtime::Fail(runtime::Wrap(runtime::ErrnoError(errno), "eventfd"));
    return std::make_unique<relayLocalConn>(std::move(fd), std::move(wake));
  }
  runtime::Error cause = runtime::ErrnoError(lastErr);
  return runtime::Fail(runtime::Wrapf(cause, "{}: connect: {}", where, cause.Message()));
}

relayLocalConn::relayLocalConn(runtime::UniqueFd fd, runtime::UniqueFd wake)
    : fd_(std::move(fd)), wake_(std::move(wake)) {}

void relayLocalConn::wakeReader() {
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_.Get(), &one, sizeof one);
}

runtime::Result<size_t> relayLocalConn::Read(char* buf, size_t size) {
  for (;;) {
    int timeoutMs = -1;
    if (const auto d = readDeadline_.load(); d != 0) {
      const auto left = runtime::Clock::time_point(runtime::Clock::duration(d)) - runtime::Clock::now();
      if (left <= runtime::Clock::duration::zero()) return runtime::Fail(kDeadlineExceeded);
      timeoutMs = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
    }
    pollfd fds[2] = {{fd_.Get(), POLLIN, 0}, {wake_.Get(), POLLIN, 0}};
    int rc = ::poll(fds, 2, timeoutMs);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return runtime::Fail(runtime::ErrnoError(errno));
    }
    if (fds[1].revents != 0) {
      uint64_t drained;
      [[maybe_unused]] ssize_t n = ::read(wake_.Get(), &drained, sizeof drained);
      continue;  // the deadline changed: look at it again
    }
    if (fds[0].revents == 0) continue;  // timed out: the check above decides
    ssize_t n = ::recv(fd_.Get(), buf, size, MSG_DONTWAIT);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    return runtime::Fail(runtime::ErrnoError(errno));
  }
}

runtime::Status relayLocalConn::WriteAll(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd_.Get(), data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return runtime::Fail(runtime::ErrnoError(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return runtime::Ok();
}

void relayLocalConn::CloseWrite() { ::shutdown(fd_.Get(), SHUT_WR); }

void relayLocalConn::SetReadDeadline(runtime::Clock::time_point deadline) {
  readDeadline_.store(std::max<runtime::Clock::rep>(1, deadline.time_since_epoch().count()));
  wakeReader();
}

void relayLocalConn::Abort() {
  SetReadDeadline(runtime::Clock::now());
  ::shutdown(fd_.Get(), SHUT_RDWR);
}

void relayStreamSession(const runtime::Context& ctx, relaySessionConnection& session, relayLocalConn& conn) {
  runtime::Signal bothDone;
  std::atomic<int> running{2};
  auto finished = [&] {
    if (running.fetch_sub(1) == 1) bothDone.Fire();
  };

  // Phone to local.
  std::thread toLocal([&] {
    sessionReader reader(session);
    for (;;) {
      auto chunk = reader.ReadChunk();
      if (!chunk) break;
      if (!conn.WriteAll(*chunk)) break;
    }
    conn.CloseWrite();
    conn.SetReadDeadline(runtime::Clock::now() + kStreamCloseGrace);
    finished();
  });

  // Local to phone: every read is one binary frame.
  std::thread toPhone([&] {
    sessionWriter writer(session);
    std::string buf;
    for (;;) {
      // Sized without zero-filling: the read overwrites what it returns.
      if (buf.size() != kStreamReadBufferBytes) {
        buf.resize_and_overwrite(kStreamReadBufferBytes, [](char*, size_t n) { return n; });
      }
      auto n = conn.Read(buf.data(), buf.size());
      if (!n || *n == 0) break;
      runtime::Result<size_t> written = runtime::Fail(ErrRelaySessionClosed);
      if (*n < kStreamSmallChunkBytes) {
        written = writer.Write(std::string(buf.data(), *n));
      } else {
        buf.resize(*n);
        written = writer.Write(std::move(buf));
        buf = std::string();
      }
      if (!written) break;
    }
    session.Close();
    finished();
  });

  {
    // Ending the context stops both directions: the socket is shut down and
    // the session's reads end.
    runtime::DoneCallback onDone = ctx.OnDone([&] {
      conn.Abort();
      session.closeRemote();
    });
    // Once the session has closed, the phone-to-local copy only drains what
    // was queued; a local peer that stops reading must not hold it forever.
    runtime::Clock::time_point closedSince{};
    while (!bothDone.WaitFor(std::chrono::milliseconds(250))) {
      if (!session.Closed()) continue;
      const auto now = runtime::Clock::now();
      if (closedSince == runtime::Clock::time_point{}) closedSince = now;
      if (now - closedSince > kStreamDrainLimit) conn.Abort();
    }
  }
  toLocal.join();
  toPhone.join();
}

void handleStreamSession(const runtime::Context& ctx, const runtime::LoggerPtr& logger,
                         relaySessionConnection& session, const std::string& host, int port,
                         std::string_view dialFailureMessage) {
  auto conn = relayLocalConn::Dial(ctx, host, port);
  if (!conn) {
    logger->Warn(dialFailureMessage, {{"session_id", session.SessionID()}, {"error", conn.error().Message()}});
    return;
  }
  relayStreamSession(ctx, session, **conn);
}

}  // namespace wexlam::core
