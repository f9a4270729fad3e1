#include "core/server.h"

#include <boost/url/parse.hpp>

#include "core/coding_session.h"

namespace wexlam::core {

namespace {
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
}  // namespace

bool OriginAllowed(std::optional<std::string_view> origin, std::optional<std::string_view> host) {
  if (!origin) return true;
  auto u = boost::urls::parse_uri(*origin);
  if (!u) return false;
  std::string_view originHost(u->encoded_host_and_port().data(), u->encoded_host_and_port().size());
  return EqualFold(originHost, host.value_or(""));
}

void WexlamDevServer::HandleWebsocket(HttpExchange& exchange) const {
  if (!OriginAllowed(exchange.Header("Origin"), exchange.Header("Host"))) {
    exchange.Respond(403, "text/plain; charset=utf-8", "Forbidden\n");
    Logger->Error("websocket upgrade failed", {{"error", "websocket: request origin not allowed"}});
    return;
  }
  auto conn = exchange.UpgradeWebSocket(kLocalSessionID, kMaxWebSocketMessageBytes);
  if (!conn) {
    Logger->Error("websocket upgrade failed", {{"error", conn.error().Message()}});
    return;
  }
  std::shared_ptr<SessionConnection> session = *conn;
  if (Notifier != nullptr) Notifier->Attach(session);
  CodingSession coding(Logger, session, RPCRegistry, InputWriter);
  if (auto st = coding.Run(exchange.Context()); !st) {
    Logger->Error("websocket session ended with error", {{"error", st.error().Message()}});
  }
  if (Notifier != nullptr) Notifier->Detach(session);
  session->Close();
}

}  // namespace wexlam::core
