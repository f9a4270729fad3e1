#include "core/relay_stream.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include <fmt/format.h>

#include "core/socket_interrupter.h"
#include "internal/runtime/sync.h"

namespace wexlam::core {

runtime::Result<std::unique_ptr<ioutils::StreamConn>> relayDialLocal(const runtime::Context& ctx,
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
    return ioutils::StreamConn::Wrap(std::move(fd));
  }
  runtime::Error cause = runtime::ErrnoError(lastErr);
  return runtime::Fail(runtime::Wrapf(cause, "{}: connect: {}", where, cause.Message()));
}

void relayStreamSession(const runtime::Context& ctx, relaySessionConnection& session, ioutils::StreamConn& conn) {
  runtime::Signal bothDone;
  std::atomic<int> running{2};
  auto finished = [&] {
    if (running.fetch_sub(1) == 1) bothDone.Fire();
  };

  // Phone to local. Neither copy lets an exception out of its thread: it
  // ends that direction like a failed read.
  std::thread toLocal([&] {
    try {
      sessionReader reader(session);
      for (;;) {
        auto chunk = reader.ReadChunk();
        if (!chunk) break;
        if (!conn.WriteAll(*chunk)) break;
      }
    } catch (...) {
    }
    conn.CloseWrite();
    conn.SetReadDeadline(runtime::Clock::now() + kStreamCloseGrace);
    finished();
  });

  // Local to phone: every read is one binary frame.
  std::thread toPhone([&] {
    try {
      sessionWriter writer(session);
      std::string buf;
      for (;;) {
        // Sized without zero-filling: the read overwrites what it returns.
        if (buf.size() != kStreamFrameBytes) {
          buf.resize_and_overwrite(kStreamFrameBytes, [](char*, size_t n) { return n; });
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
    } catch (...) {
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
  auto conn = relayDialLocal(ctx, host, port);
  if (!conn) {
    logger->Warn(dialFailureMessage, {{"session_id", session.SessionID()}, {"error", conn.error().Message()}});
    return;
  }
  relayStreamSession(ctx, session, **conn);
}

}  // namespace wexlam::core
