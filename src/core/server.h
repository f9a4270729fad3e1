// What every session of the agent needs, and the /ws entry point.
#pragma once

#include <map>
#include <optional>
#include <memory>
#include <string>
#include <utility>

#include "core/session_connection.h"
#include "internal/httpserve/exchange.h"
#include "internal/jsonrpc/jsonrpc.h"
#include "internal/runtime/log.h"
#include "internal/runtime/mutex.h"

namespace wexlam::core {

class ResumptionManager;
class relaySessionConnection;

// Attaches sessions to the notification stream: an attached session gets
// the notifications it has not received yet, then every new one.
class SessionAttacher {
 public:
  virtual ~SessionAttacher() = default;
  virtual void Attach(const std::shared_ptr<SessionConnection>& conn) = 0;
  virtual void Detach(const std::shared_ptr<SessionConnection>& conn) = 0;
};

// The session ID of every local /ws connection: a new local connection
// continues from what the previous one already received.
inline constexpr const char* kLocalSessionID = "coding-session";

// Upper bound of one message received on /ws. Large enough for any file a
// phone writes through the API; it keeps one peer from exhausting memory.
inline constexpr size_t kMaxWebSocketMessageBytes = 64u << 20;

// Open relay sessions by id, used only by the relay layer. The map is
// reached only through Update (held for writing) and Read (held for
// reading). Lock order: the table before a session's own lock.
class RelaySessionTable {
 public:
  using Map = std::map<std::string, std::shared_ptr<relaySessionConnection>>;

  template <class F>
  decltype(auto) Update(F&& fn) EXCLUDES(mu_) {
    runtime::LockGuard lock(mu_);
    return std::forward<F>(fn)(sessions_);
  }
  template <class F>
  decltype(auto) Read(F&& fn) const EXCLUDES(mu_) {
    runtime::SharedLock lock(mu_);
    return std::forward<F>(fn)(std::as_const(sessions_));
  }

 private:
  mutable runtime::SharedMutex mu_;
  Map sessions_ GUARDED_BY(mu_);
};

struct WexlamDevServer {
  runtime::LoggerPtr Logger;
  SessionAttacher* Notifier = nullptr;  // may be absent
  const jsonrpc::Registry* RPCRegistry = nullptr;
  TerminalInputWriter* InputWriter = nullptr;  // may be absent
  // The relay tunnel's resumption state; outlives every tunnel connection.
  std::shared_ptr<ResumptionManager> Resumption;

  // Open relay sessions by id, used only by the relay layer.
  RelaySessionTable sessions;

  // The handler of the /ws route.
  void HandleWebsocket(httpserve::Exchange& exchange) const;
};

// The Origin rule of /ws: no Origin (a client that is not a browser), or an
// Origin whose host (with port) equals the request's Host, ignoring case,
// and both name a loopback address or "localhost" (so a web page whose name
// was rebound to 127.0.0.1 is refused).
bool OriginAllowed(std::optional<std::string_view> origin, std::optional<std::string_view> host);

}  // namespace wexlam::core
