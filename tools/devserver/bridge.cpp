#include "tools/devserver/bridge.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>


#include "internal/runtime/mutex.h"
#include "internal/ioutils/stream_conn.h"
#include "internal/runtime/quote.h"
#include "internal/runtime/sync.h"
#include "internal/runtime/thread.h"
#include "utils/tunnel/protocol.h"

namespace wexlam::devserver {

runtime::Result<BridgeSpec> ParseBridgeSpec(std::string_view text) {
  auto invalid = [&](std::string_view why) {
    return runtime::Fail(
        runtime::Errorf("invalid bridge {}: {} (want <host:port>=<agent id>:<p|s>)", runtime::Quote(text), why));
  };
  const size_t eq = text.find('=');
  if (eq == std::string_view::npos) return invalid("no \"=\"");
  auto listen = ParseListenAddress(text.substr(0, eq));
  if (!listen) return invalid(listen.error().Message());
  std::string_view target = text.substr(eq + 1);
  const size_t colon = target.rfind(':');
  if (colon == std::string_view::npos) return invalid("no session kind");
  auto kind = StreamKindFromLetter(target.substr(colon + 1));
  if (!kind) return invalid("the session kind must be p or s");
  std::string_view agent = runtime::TrimSpace(target.substr(0, colon));
  if (!AgentIdUser(agent)) return invalid("not an agent id");
  return BridgeSpec{*listen, std::string(agent), *kind};
}

// One accepted connection: its stream and session, reachable from the
// accept loop's record (Close ends both).
struct Bridge::Conn {
  std::unique_ptr<ioutils::StreamConn> stream;
  runtime::Mutex mu;
  std::shared_ptr<RelaySession> session GUARDED_BY(mu);  // once opened

  void Abort() {
    stream->Abort();
    runtime::LockGuard lock(mu);
    if (session) session->Abort();
  }
};

Bridge::Bridge(AgentHub& hub, BridgeSpec spec, runtime::LoggerPtr logger)
    : hub_(hub),
      spec_(std::move(spec)),
      logger_(std::move(logger)),
      loop_(logger_, httpserve::AcceptLimits{kMaxBridgeConnections, httpserve::AtCap::kRefuse}, "bridge") {
  auto [ctx, cancel] = runtime::WithCancel(runtime::Background());
  ctx_ = ctx;
  cancel_ = std::move(cancel);
}

Bridge::~Bridge() { Close(); }

runtime::Status Bridge::Listen() {
  if (auto st = loop_.Listen(spec_.listen.host, spec_.listen.port, "bridge listen"); !st) return st;
  const bool loopback = spec_.listen.host.starts_with("127.") || spec_.listen.host == "::1";
  if (!loopback) {
    // Anyone who reaches this port uses the agent's proxy or SOCKS5 side
    // without a token: the operator asked for it, but it should be said.
    logger_->Warn("bridge listens beyond the loopback interface; it needs no token",
                  {{"address", spec_.listen.host}});
  }
  return runtime::Ok();
}

int Bridge::Port() const { return loop_.Port(); }

runtime::Status Bridge::Start() {
  auto acceptor = runtime::StartThread([this] {
    auto st = loop_.Serve([this](httpserve::Conn& rec, runtime::UniqueFd fd) {
      const int one = 1;
      ::setsockopt(fd.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
      // The stream owns the descriptor from here and keeps it open until it
      // is destroyed; the record reaches it through Abort.
      rec.ForgetFd();
      auto stream = ioutils::StreamConn::Wrap(std::move(fd));
      if (!stream) {
        logger_->Warn("bridge connection dropped", {{"error", stream.error().Message()}});
        return;
      }
      auto conn = std::make_shared<Conn>();
      conn->stream = std::move(*stream);
      rec.SetAborter([conn] { conn->Abort(); });
      serveSession(*conn);
      // Everything has been delivered: the client sees the end now, while
      // the descriptor itself is closed when the record is reaped.
      conn->stream->Abort();
    });
    if (!st && !runtime::Is(st.error(), httpserve::ErrServerClosed)) {
      logger_->Error("bridge accept failed", {{"error", st.error().Message()}});
    }
  });
  if (!acceptor) return runtime::Fail(runtime::Wrap(acceptor.error(), "bridge accept"));
  acceptor_ = std::move(*acceptor);
  return runtime::Ok();
}

void Bridge::serveSession(Conn& conn) {
  ioutils::StreamConn& stream = *conn.stream;
  auto link = hub_.Find(spec_.agentID);
  if (!link) {
    logger_->Warn("bridge: agent not connected; closing connection", {{"agent_id", spec_.agentID}});
    return;
  }
  auto opened = link->OpenSession(spec_.kind);
  if (!opened) {
    logger_->Warn("bridge: cannot open session", {{"agent_id", spec_.agentID}, {"error", opened.error().Message()}});
    return;
  }
  std::shared_ptr<RelaySession> session = *opened;
  {
    runtime::LockGuard lock(conn.mu);
    conn.session = session;
  }
  if (ctx_.Done()) session->Abort();  // Close ran before the session was reachable

  // Agent to client. When the agent ends the session, the client reads the
  // end of the stream and gets kBridgeCloseGrace to stop sending.
  runtime::Signal pumpDone;
  auto pump = runtime::StartThread([&] {
    bool failed = false;
    while (auto chunk = session->Next(ctx_)) {
      if (!stream.WriteAll(chunk->Payload())) {
        failed = true;
        break;
      }
    }
    if (failed || ctx_.Done()) {
      link->CloseSession(*session);
      stream.Abort();
    } else {
      stream.CloseWrite();
      stream.SetReadDeadline(runtime::Clock::now() + kBridgeCloseGrace);
    }
    pumpDone.Fire();
  });
  if (!pump) {
    // No task to carry the agent's side: the connection is refused.
    logger_->Warn("bridge connection refused", {{"agent_id", spec_.agentID}, {"error", pump.error().Message()}});
    link->CloseSession(*session);
    return;
  }

  // Client to agent, one frame per read. Large reads are sent in the read
  // buffer itself (the header goes into room kept in front of the data);
  // small ones are copied out so that a buffered frame is not a whole
  // buffer. SendData blocks while the agent lags: the socket is then not
  // read, and TCP slows the client down.
  bool clientEnded = false;
  bool sendFailed = false;
  std::string frame;
  for (;;) {
    runtime::Result<size_t> got = 0;
    frame.resize_and_overwrite(tunnel::kHeaderSize + kBridgeReadBytes, [&](char* p, size_t n) {
      got = stream.Read(p + tunnel::kHeaderSize, n - tunnel::kHeaderSize);
      return tunnel::kHeaderSize + (got ? *got : 0);
    });
    if (!got) break;
    if (*got == 0) {
      clientEnded = true;
      break;
    }
    runtime::Status sent = runtime::Ok();
    if (*got < kBridgeSmallChunkBytes) {
      sent = link->SendData(*session, tunnel::kMessageTypeBinary,
                            FrameBuffer(std::string_view(frame).substr(tunnel::kHeaderSize)), ctx_);
    } else {
      sent = link->SendData(*session, tunnel::kMessageTypeBinary, std::move(frame), ctx_);
      frame = std::string();
    }
    if (!sent) {
      // The session is over on the agent's side (or the agent stopped
      // taking data): end it here too, and drain the client until it stops
      // or the pump's grace deadline passes.
      sendFailed = true;
      link->CloseSession(*session);
      char sink[16 * 1024];
      for (;;) {
        auto n = stream.Read(sink, sizeof(sink));
        if (!n || *n == 0) break;
      }
      break;
    }
  }
  if (clientEnded && !sendFailed) {
    link->FinishSending(*session);
  } else {
    link->CloseSession(*session);
  }
  if (!pumpDone.WaitFor(kBridgeCloseGrace)) {
    session->Abort();
    stream.Abort();
  }
  pump->join();
  link->CloseSession(*session);
}

void Bridge::Close() {
  cancel_();
  loop_.Close();
  if (acceptor_.joinable()) acceptor_.join();
}

}  // namespace wexlam::devserver
