// Bridge mode: a local TCP listener whose every accepted connection becomes
// one stream session ("p:" proxy or "s:" SOCKS5) of a chosen agent, so the
// agent's proxy and SOCKS5 sides can be used without the phone app.
//
// Half-close: when the local client ends its sending side, the agent gets
// "session_close" and the session stays open for what the agent still
// sends, until the agent closes it too (or kBridgeCloseGrace passes); the
// client then reads the end of the stream. When the agent ends first, the
// client gets everything sent before it and then the end of the stream,
// and may still send for kBridgeCloseGrace (that data is discarded) before
// the connection is closed, so that an early close does not reset the
// connection under unread data.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "internal/httpserve/accept_loop.h"
#include "internal/runtime/context.h"
#include "internal/runtime/error.h"
#include "internal/runtime/log.h"
#include "tools/devserver/agent_hub.h"
#include "tools/devserver/listen_address.h"
#include "tools/devserver/relay_ids.h"

namespace wexlam::devserver {

// Connections one bridge serves at once; further ones are closed at once.
inline constexpr size_t kMaxBridgeConnections = 256;

struct BridgeSpec {
  ListenAddress listen;
  std::string agentID;
  SessionKind kind = SessionKind::kProxy;
};

// "<listen host:port>=<agent id>:<p|s>", e.g. "127.0.0.1:9000=u1-host-web-abc1234-harness_claude_code:s".
runtime::Result<BridgeSpec> ParseBridgeSpec(std::string_view text);

class Bridge {
 public:
  Bridge(AgentHub& hub, BridgeSpec spec, runtime::LoggerPtr logger);
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  const BridgeSpec& Spec() const { return spec_; }
  runtime::Status Listen();
  int Port() const;
  // Accepts on a thread of its own until Close; fails when the system
  // refuses that thread.
  runtime::Status Start();
  // Stops accepting, ends every connection and joins the threads.
  void Close();

 private:
  struct Conn;
  void serveSession(Conn& conn);

  AgentHub& hub_;
  const BridgeSpec spec_;
  const runtime::LoggerPtr logger_;
  runtime::Context ctx_;
  runtime::CancelFunc cancel_;
  httpserve::AcceptLoop loop_;
  std::thread acceptor_;
};

}  // namespace wexlam::devserver
