#include "tools/devserver/bridge.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "internal/ioutils/stream_conn.h"
#include "internal/runtime/quote.h"
#include "internal/runtime/sync.h"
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

// One accepted connection: its stream and session, reachable from Close.
struct Bridge::Conn {
  std::unique_ptr<ioutils::StreamConn> stream;
  std::mutex mu;
  std::shared_ptr<RelaySession> session;  // guarded by mu, once opened

  void Abort() {
    stream->Abort();
    std::lock_guard lock(mu);
    if (session) session->Abort();
  }
};

Bridge::Bridge(AgentHub& hub, BridgeSpec spec, runtime::LoggerPtr logger)
    : hub_(hub), spec_(std::move(spec)), logger_(std::move(logger)) {
  auto [ctx, cancel] = runtime::WithCancel(runtime::Background());
  ctx_ = ctx;
  cancel_ = std::move(cancel);
}

Bridge::~Bridge() { Close(); }

runtime::Status Bridge::Listen() {
  const std::string where = fmt::format("bridge listen tcp {}:{}", spec_.listen.host, spec_.listen.port);
  sockaddr_storage addr{};
  socklen_t len = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
  if (::inet_pton(AF_INET, spec_.listen.host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(spec_.listen.port));
    len = sizeof(*v4);
  } else if (::inet_pton(AF_INET6, spec_.listen.host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(spec_.listen.port));
    len = sizeof(*v6);
  } else {
    return runtime::Fail(runtime::Errorf("{}: invalid address", where));
  }
  runtime::UniqueFd fd(::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.Valid()) return runtime::Fail(runtime::Wrap(runtime::ErrnoError(errno), where + ": socket"));
  const int one = 1;
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    return runtime::Fail(runtime::Wrap(runtime::ErrnoError(errno), where + ": bind"));
  }
  if (::listen(fd.Get(), SOMAXCONN) != 0) {
    return runtime::Fail(runtime::Wrap(runtime::ErrnoError(errno), where + ": listen"));
  }
  listener_ = std::move(fd);
  const bool loopback = spec_.listen.host.starts_with("127.") || spec_.listen.host == "::1";
  if (!loopback) {
    // Anyone who reaches this port uses the agent's proxy or SOCKS5 side
    // without a token: the operator asked for it, but it should be said.
    logger_->Warn("bridge listens beyond the loopback interface; it needs no token",
                  {{"address", spec_.listen.host}});
  }
  return runtime::Ok();
}

int Bridge::Port() const {
  sockaddr_storage addr{};
  socklen_t len = sizeof(addr);
  if (::getsockname(listener_.Get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
}

void Bridge::Start() {
  acceptor_ = std::thread([this] { acceptLoop(); });
}

void Bridge::acceptLoop() {
  for (;;) {
    runtime::UniqueFd fd(::accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    std::lock_guard lock(mu_);
    if (closing_) return;
    if (!fd.Valid()) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE || errno == ENOBUFS ||
          errno == ENOMEM) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      logger_->Error("bridge accept failed", {{"error", runtime::ErrnoError(errno).Message()}});
      return;
    }
    const int one = 1;
    ::setsockopt(fd.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    auto stream = ioutils::StreamConn::Wrap(std::move(fd));
    if (!stream) {
      logger_->Warn("bridge connection dropped", {{"error", stream.error().Message()}});
      continue;
    }
    auto conn = std::make_shared<Conn>();
    conn->stream = std::move(*stream);
    conns_.push_back(conn);
    auto started = tasks_.Start([this, conn] {
      serve(conn);
      std::lock_guard done(mu_);
      conns_.remove(conn);
    });
    if (!started) {
      // Turned away: the new connection is closed as it goes.
      conns_.pop_back();
      if (runtime::Is(started.error(), runtime::ErrTaskLimit)) {
        logger_->Warn("bridge connection limit reached; closing new connection",
                      {{"limit", static_cast<std::int64_t>(kMaxBridgeConnections)}});
      } else {
        logger_->Warn("bridge connection refused", {{"error", started.error().Message()}});
      }
    }
  }
}

void Bridge::serve(const std::shared_ptr<Conn>& conn) {
  serveSession(conn);
  // Everything has been delivered: the client sees the end now, while the
  // descriptor itself is closed when the connection is reaped.
  conn->stream->Abort();
}

void Bridge::serveSession(const std::shared_ptr<Conn>& conn) {
  ioutils::StreamConn& stream = *conn->stream;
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
    std::lock_guard lock(conn->mu);
    conn->session = session;
  }
  if (ctx_.Done()) session->Abort();  // Close ran before the session was reachable

  // Agent to client. When the agent ends the session, the client reads the
  // end of the stream and gets kBridgeCloseGrace to stop sending.
  runtime::Signal pumpDone;
  std::thread pump([&] {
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
  pump.join();
  link->CloseSession(*session);
}

void Bridge::Close() {
  std::list<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard lock(mu_);
    if (closing_) return;
    closing_ = true;
    conns = conns_;
  }
  cancel_();
  if (listener_.Valid()) ::shutdown(listener_.Get(), SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  for (auto& c : conns) c->Abort();
  tasks_.Wait();
}

}  // namespace wexlam::devserver
