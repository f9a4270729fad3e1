#include "core/relay_client.h"

#include <thread>

#include "core/coding_session.h"
#include "core/relay_stream.h"
#include "internal/runtime/quote.h"
#include "internal/runtime/sync.h"
#include "utils/tunnel/protocol.h"

namespace wexlam::core {

namespace {

// Makes the received message's storage the payload's: anything after the
// declared payload is dropped, the header stays in front (skipped by its
// offset) rather than being moved out of the way.
relayDataMessage TakePayload(int type, std::string raw, const tunnel::FrameView& frame) {
  const size_t offset = static_cast<size_t>(frame.BinaryPayload.data() - raw.data());
  raw.resize(offset + frame.BinaryPayload.size());
  return relayDataMessage{type, std::move(raw), offset};
}

}  // namespace

relayClient::relayClient(std::shared_ptr<const relayTunnelEnv> env, std::unique_ptr<WsClientStream> conn)
    : env_(std::move(env)), resumption_(*env_->server->Resumption), conn_(std::move(conn)), stream_(conn_.get()) {
  conn_->SetWriteTimeout(kRelayWriteTimeout);
}

relayClient::~relayClient() = default;

relaySessionConnection::Writer relayClient::sessionWriter() {
  return [self = shared_from_this()](tunnel::Frame f) { return self->sendFrame(std::move(f)); };
}

relaySessionConnection::CloseFunc relayClient::sessionCloser() {
  return [self = shared_from_this()](const std::string& id, bool notify) { self->closeSession(id, notify); };
}

void relayClient::rebindSessions() {
  WexlamDevServer& server = *env_->server;
  std::unique_lock lock(server.sessionsMu);
  for (auto& [id, session] : server.sessions) session->Rebind(sessionWriter(), sessionCloser());
}

runtime::Status relayClient::run(const runtime::Context& ctx) {
  runtime::Signal wake;
  std::thread reader([this, &wake] {
    readLoop();
    wake.Fire();
  });
  {
    runtime::DoneCallback onDone = ctx.OnDone([&wake] { wake.Fire(); });
    wake.Wait();
  }
  const bool canceled = ctx.Done();
  if (canceled) {
    Close(ctx);
  } else {
    stream_->Shutdown();
  }
  reader.join();
  {
    // Writers from now on fail fast (their frames stay buffered); the
    // stream's I/O thread ends here, not when the last session lets go of
    // this client.
    std::lock_guard lock(sendMu_);
    conn_.reset();
  }
  if (canceled) return runtime::Fail(*ctx.Err());
  return runtime::Fail(readErr_.value_or(ErrRelaySessionEOF));
}

void relayClient::Close(const runtime::Context&) {
  env_->logger->Info("closing relay client");
  stream_->SetWriteTimeout(kRelayFarewellWriteTimeout);
  sendFrame(tunnel::Frame{std::string(tunnel::kTypeSessionClose), "", tunnel::kMessageTypeNone, 0, ""});
  stream_->Shutdown();
}

runtime::Status relayClient::sendFrame(tunnel::Frame frame) {
  std::lock_guard lock(sendMu_);
  SharedFrame f = resumption_.PrepareFrameForSending(std::move(frame));
  const auto& logger = env_->logger;
  if (logger->Enabled(static_cast<int>(runtime::Level::kDebug))) {
    logger->Debug("sending relay frame", {{"sequence", f->Sequence}, {"type", f->Type}, {"session_id", f->SessionID}});
  }
  tunnel::HeaderBytes header;
  if (auto st = tunnel::EncodeHeader(f->Type, f->SessionID, f->MessageType, f->Sequence, f->BinaryPayload.size(),
                                     header);
      !st) {
    return st;
  }
  auto st = conn_ ? conn_->Write(kBinaryMessage, std::string_view(header.data(), header.size()), f->BinaryPayload)
                  : runtime::Status(runtime::Fail(ErrRelaySessionClosed));
  if (st) return st;
  logger->Debug("failed to write relay frame, buffering for retry", {{"error", st.error().Message()}});
  // A numbered frame stays in the resumption buffer and goes out after the
  // next handshake, so for its writer it is on its way: failing the write
  // would end coding sessions (and detach them from the notifier) that are
  // meant to carry on across the reconnect.
  if (f->Sequence != 0) return runtime::Ok();
  return st;
}

bool relayClient::shouldProcessInboundFrame(const tunnel::FrameView& frame) {
  if (frame.Type == tunnel::kTypeAck || frame.Type == tunnel::kTypeHandshake) return true;
  if (resumption_.ShouldProcess(frame.Sequence)) return true;
  env_->logger->Debug("skipping duplicate replayed relay frame",
                      {{"sequence", frame.Sequence}, {"type", frame.Type}, {"session_id", frame.SessionID}});
  return false;
}

void relayClient::readLoop() {
  for (;;) {
    auto msg = stream_->Read();
    if (!msg) {
      readErr_ = msg.error();
      return;
    }
    if (msg->type != kBinaryMessage) continue;
    auto frame = tunnel::DecodeFrame(msg->data);
    if (!frame) {
      env_->logger->Warn("invalid relay binary frame", {{"error", frame.error().Message()}});
      continue;
    }
    if (!shouldProcessInboundFrame(*frame)) continue;
    dispatch(*frame, std::move(msg->data));
  }
}

void relayClient::dispatch(const tunnel::FrameView& frame, std::string raw) {
  if (frame.Type == tunnel::kTypeAck) {
    resumption_.ClearBufferBefore(frame.Sequence);
  } else if (frame.Type == tunnel::kTypePing) {
    // The mark already includes the ping itself.
    sendFrame(tunnel::Frame{std::string(tunnel::kTypeAck), "", tunnel::kMessageTypeNone,
                            resumption_.LastReceivedSeq(), ""});
  } else if (frame.Type == tunnel::kTypeHandshake) {
    handleHandshake(frame);
  } else if (frame.Type == tunnel::kTypeSessionOpen) {
    handleSessionOpen(env_->runCtx, frame.SessionID);
  } else if (frame.Type == tunnel::kTypeSessionData) {
    handleSessionData(frame, std::move(raw));
  } else if (frame.Type == tunnel::kTypeSessionClose) {
    closeSession(frame.SessionID, false);
  }
}

void relayClient::handleHandshake(const tunnel::FrameView& frame) {
  // The token is a credential: it is stored, never logged.
  resumption_.SetResumeToken(std::string(frame.BinaryPayload));
  resumption_.SetLastSentSeq(frame.Sequence);
  env_->logger->Info("relay handshake completed", {{"last_received_seq", frame.Sequence}});
  // Replayed frames keep their numbers and are not buffered again. Holding
  // the send lock keeps new frames behind the replay, so the relay sees
  // numbers in order; write errors leave the frames for the next handshake.
  std::lock_guard lock(sendMu_);
  size_t count = 0;
  for (const SharedFrame& f : resumption_.GetBufferedFrames(frame.Sequence)) {
    tunnel::HeaderBytes header;
    if (!tunnel::EncodeHeader(f->Type, f->SessionID, f->MessageType, f->Sequence, f->BinaryPayload.size(), header)) {
      continue;
    }
    ++count;
    if (conn_) {
      (void)conn_->Write(kBinaryMessage, std::string_view(header.data(), header.size()), f->BinaryPayload);
    }
  }
  if (count > 0) env_->logger->Info("replayed frames after handshake", {{"count", count}});
}

void relayClient::handleSessionOpen(const runtime::Context& ctx, const std::string& sessionID) {
  if (runtime::TrimSpace(sessionID).empty()) return;
  WexlamDevServer& server = *env_->server;
  std::shared_ptr<relaySessionConnection> session;
  bool created = false;
  {
    std::unique_lock lock(server.sessionsMu);
    if (auto it = server.sessions.find(sessionID); it != server.sessions.end()) {
      session = it->second;
      // The relay opens a session again after a reconnect: bind it here.
      session->Rebind(sessionWriter(), sessionCloser());
    } else {
      session = std::make_shared<relaySessionConnection>(sessionID, ctx, sessionWriter(), sessionCloser());
      server.sessions.emplace(sessionID, session);
      created = true;
    }
  }
  if (!created) {
    // A coding session gets what it missed while the relay was away.
    if (relaySessionKindOf(sessionID) == RelaySessionKind::kCoding && server.Notifier != nullptr) {
      server.Notifier->Attach(session);
    }
    return;
  }
  env_->tasks->Go([env = env_, session] { runRelaySession(env, session); });
}

void relayClient::handleSessionData(const tunnel::FrameView& frame, std::string raw) {
  std::shared_ptr<relaySessionConnection> session;
  {
    WexlamDevServer& server = *env_->server;
    std::shared_lock lock(server.sessionsMu);
    auto it = server.sessions.find(frame.SessionID);
    if (it == server.sessions.end()) return;  // not open: dropped without an answer
    session = it->second;
  }
  if (!session->deliver(TakePayload(frame.MessageType, std::move(raw), frame))) {
    closeSession(frame.SessionID, false);
  }
}

void relayClient::closeSession(const std::string& sessionID, bool notifyRelay) {
  std::shared_ptr<relaySessionConnection> session;
  {
    WexlamDevServer& server = *env_->server;
    std::unique_lock lock(server.sessionsMu);
    if (auto it = server.sessions.find(sessionID); it != server.sessions.end()) {
      session = std::move(it->second);
      server.sessions.erase(it);
    }
  }
  if (notifyRelay) {
    sendFrame(tunnel::Frame{std::string(tunnel::kTypeSessionClose), sessionID, tunnel::kMessageTypeNone, 0, ""});
  }
  if (session) session->closeRemote();
}

void runRelaySession(const std::shared_ptr<const relayTunnelEnv>& env,
                     const std::shared_ptr<relaySessionConnection>& session) {
  WexlamDevServer& server = *env->server;
  switch (relaySessionKindOf(session->SessionID())) {
    case RelaySessionKind::kProxy:
      handleStreamSession(env->runCtx, env->logger, *session, env->localHost, env->ProxyPort(),
                          "failed to dial local agent for proxy session");
      break;
    case RelaySessionKind::kSocks5:
      handleStreamSession(env->runCtx, env->logger, *session, env->localHost, env->socksPort,
                          "failed to dial local agent for SOCKS5 session");
      break;
    case RelaySessionKind::kCoding: {
      if (server.Notifier != nullptr) server.Notifier->Attach(session);
      CodingSession coding(env->logger, session, server.RPCRegistry, server.InputWriter);
      if (auto st = coding.Run(env->runCtx); !st) {
        env->logger->Warn("relay session ended",
                          {{"session_id", session->SessionID()}, {"error", st.error().Message()}});
      }
      break;
    }
  }
  session->Close();
  if (server.Notifier != nullptr) server.Notifier->Detach(session);
}

}  // namespace wexlam::core
