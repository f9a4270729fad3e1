// Running the server: loads the configured files, registers the routes and
// serves until SIGINT or SIGTERM.
#pragma once

#include <string>

#include "internal/runtime/error.h"
#include "internal/runtime/log.h"

namespace wexlam::devserver {

struct ServeConfig {
  std::string listen;  // host:port
  std::string usersFile;
  std::string messagesFile;
  std::string downloadsDir;
  std::string tlsCert;
  std::string tlsKey;
};

// Returns when a stop signal arrived (Ok) or when start-up failed. Prints
// "wexlam-devserver listening on <scheme>://<host>:<port>" on standard
// output once it accepts connections.
runtime::Status RunServer(const ServeConfig& config, runtime::LoggerPtr logger);

}  // namespace wexlam::devserver
