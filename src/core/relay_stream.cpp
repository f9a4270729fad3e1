#include "core/relay_stream.h"

#include <thread>

#include "internal/ioutils/dial.h"
#include "internal/runtime/sync.h"
#include "internal/runtime/thread.h"

namespace wexlam::core {

runtime::Result<std::unique_ptr<ioutils::StreamConn>> relayDialLocal(const runtime::Context& ctx,
                                                                     const std::string& host, int port) {
  return ioutils::DialTCP(ctx, host, port);
}

runtime::Status relayStreamSession(const runtime::Context& ctx, relaySessionConnection& session,
                                   ioutils::StreamConn& conn) {
  runtime::Signal bothDone;
  std::atomic<int> running{2};
  auto finished = [&] {
    if (running.fetch_sub(1) == 1) bothDone.Fire();
  };

  // Phone to local. Neither copy lets an exception out of its thread: it
  // ends that direction like a failed read.
  auto toLocal = runtime::StartThread([&] {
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

  if (!toLocal) return runtime::Fail(toLocal.error());

  // Local to phone: every read is one binary frame.
  auto toPhone = runtime::StartThread([&] {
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
  if (!toPhone) {
    // The copy already running is stopped: no session pipes one way only.
    conn.Abort();
    session.closeRemote();
    toLocal->join();
    return runtime::Fail(toPhone.error());
  }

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
  toLocal->join();
  toPhone->join();
  return runtime::Ok();
}

void handleStreamSession(const runtime::Context& ctx, const runtime::LoggerPtr& logger,
                         relaySessionConnection& session, const std::string& host, int port,
                         std::string_view dialFailureMessage) {
  auto conn = relayDialLocal(ctx, host, port);
  if (!conn) {
    logger->Warn(dialFailureMessage, {{"session_id", session.SessionID()}, {"error", conn.error().Message()}});
    return;
  }
  if (auto st = relayStreamSession(ctx, session, **conn); !st) {
    logger->Error("relay stream session refused",
                  {{"session_id", session.SessionID()}, {"error", st.error().Message()}});
  }
}

}  // namespace wexlam::core
