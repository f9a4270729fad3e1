/*
 * Serves the local /ws route. A request must pass the Origin check, is then upgraded to a
 * WebSocket capped at kMaxWebSocketMessageBytes, and is wrapped as an UpgradedStream inside a
 * SocketConnection under the fixed local session ID. When a notifier is set, the session is
 * attached to it. A CodingSession then drives the session until it ends, after which the session
 * is detached and closed.
 */
#include "core/server.h"

#include <boost/url/parse.hpp>

#include "core/coding_session.h"
#include "core/socket_connection.h"

namespace wexlam::core {

namespace {
// ASCII-only case-insensitive equality: only A–Z are folded, so every other byte must match
// exactly, and strings of different length are unequal at once.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Whether an authority ("host[:port]") names this machine: "localhost" or
// a loopback address (127.0.0.0/8, ::1, or ::ffff:127.x.y.z).
bool IsLoopbackAuthority(std::string_view authority) {
  auto a = boost::urls::parse_authority(authority);
  if (!a) return false;
  switch (a->host_type()) {
    case boost::urls::host_type::ipv4: return (a->host_ipv4_address().to_uint() >> 24) == 127;
    case boost::urls::host_type::ipv6: {
      const auto v6 = a->host_ipv6_address();
      if (v6.is_loopback()) return true;
      // In a v4-mapped address the IPv4 part is the last four bytes, so byte 12 is its first
      // octet, as in ::ffff:127.0.0.1.
      return v6.is_v4_mapped() && v6.to_bytes()[12] == 127;
    }
    case boost::urls::host_type::name: return EqualFold(a->encoded_host(), "localhost");
    default: return false;
  }
}

// The upgraded /ws connection as a session transport.
class UpgradedStream final : public SocketConnection::Stream {
 public:
  explicit UpgradedStream(std::shared_ptr<httpserve::WebSocket> ws) : ws_(std::move(ws)) {}
  runtime::Result<SessionMessage> Read() override {
    auto m = ws_->Read();
    if (!m) return runtime::Fail(m.error());
    return SessionMessage{m->text ? kTextMessage : kBinaryMessage, std::move(m->data)};
  }
  runtime::Status Write(int type, std::string_view a, std::string_view b) override {
    return ws_->Write(type == kTextMessage, a, b);
  }
  void Shutdown() override { ws_->Shutdown(); }

 private:
  std::shared_ptr<httpserve::WebSocket> ws_;
};

}  // namespace

bool OriginAllowed(std::optional<std::string_view> origin, std::optional<std::string_view> host) {
  if (!origin) return true;
  auto u = boost::urls::parse_uri(*origin);
  if (!u) return false;
  std::string_view originHost(u->encoded_host_and_port().data(), u->encoded_host_and_port().size());
  if (!EqualFold(originHost, host.value_or(""))) return false;
  // A browser page whose name was rebound to 127.0.0.1 sends an Origin equal
  // to the Host it asked for: only a page served from this machine's own
  // names may open a session.
  return IsLoopbackAuthority(originHost) && IsLoopbackAuthority(host.value_or(""));
}

void WexlamDevServer::HandleWebsocket(httpserve::Exchange& exchange) const {
  const httpserve::Request& req = exchange.Req();
  // The check runs before the upgrade, so a refused page gets a plain HTTP 403 and no WebSocket is
  // opened.
  if (!OriginAllowed(req.Header("Origin"), req.Header("Host"))) {
    exchange.Respond(403, "text/plain; charset=utf-8", "Forbidden\n");
    Logger->Error("websocket upgrade failed", {{"error", "websocket: request origin not allowed"}});
    return;
  }
  auto ws = exchange.UpgradeWebSocket(kMaxWebSocketMessageBytes);
  if (!ws) {
    Logger->Error("websocket upgrade failed", {{"error", ws.error().Message()}});
    return;
  }
  std::shared_ptr<SessionConnection> session =
      std::make_shared<SocketConnection>(std::make_unique<UpgradedStream>(std::move(*ws)), kLocalSessionID);
  // Attaching before Run lets the session get pending notifications while it serves requests;
  // Detach comes before Close so none are sent to a session being shut.
  if (Notifier != nullptr) Notifier->Attach(session);
  CodingSession coding(Logger, session, RPCRegistry, InputWriter);
  if (auto st = coding.Run(exchange.Context()); !st) {
    Logger->Error("websocket session ended with error", {{"error", st.error().Message()}});
  }
  if (Notifier != nullptr) Notifier->Detach(session);
  session->Close();
}

}  // namespace wexlam::core
