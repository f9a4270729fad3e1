// Running the server: loads the configured files, registers the routes and
// serves until SIGINT or SIGTERM.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/httpserve/server.h"
#include "internal/runtime/error.h"
#include "internal/runtime/log.h"
#include "tools/devserver/agent_link.h"
#include "tools/devserver/router.h"

namespace wexlam::devserver {

struct ServeConfig {
  std::string listen;  // host:port
  std::string usersFile;
  std::string messagesFile;
  std::string downloadsDir;
  std::string tlsCert;
  std::string tlsKey;
  RelayOptions relay;
  std::vector<std::string> bridges;  // "<host:port>=<agent id>:<p|s>" each
};

// The development server's HTTP front: the server library with a peer
// beyond the cap closed at once, its own "Server" header, one log record per
// request, and every path handed to `router` (which must outlive it).
std::unique_ptr<httpserve::Server> NewHttpFront(const Router& router, runtime::LoggerPtr logger,
                                                std::optional<httpserve::TlsFiles> tls = std::nullopt);

// Returns when a stop signal arrived (Ok) or when start-up failed. Prints
// "wexlam-devserver listening on <scheme>://<host>:<port>" on standard
// output once it accepts connections, then one line
// "wexlam-devserver bridge listening on <host>:<port>" per bridge.
runtime::Status RunServer(const ServeConfig& config, runtime::LoggerPtr logger);

}  // namespace wexlam::devserver
