// The table of routes. Each part of the server (account, gateway, downloads,
// and later the relay and phone routes) registers its own routes here from
// its own file; the HTTP server only calls Dispatch.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tools/devserver/exchange.h"

namespace wexlam::devserver {

using Handler = std::function<void(Exchange&)>;
// A handler that only computes an answer.
using SimpleHandler = std::function<Response(const Request&)>;

// Wraps a SimpleHandler as a Handler.
Handler Simple(SimpleHandler h);

class Router {
 public:
  // An exact path. Registering the same method and path twice is a
  // programming error and aborts.
  void Handle(std::string method, std::string path, Handler handler);
  // Every path that starts with `prefix` (which should end in "/"); the
  // longest matching prefix wins.
  void HandlePrefix(std::string method, std::string prefix, Handler handler);

  // Calls the route's handler. Unknown paths answer 404 and known paths with
  // another method 405 (with "Allow"), both with a JSON error body. A handler
  // that returns without answering gets a 500 answer.
  void Dispatch(Exchange& ex) const;

 private:
  using Methods = std::map<std::string, Handler>;
  const Methods* Find(const std::string& path) const;

  std::map<std::string, Methods> exact_;
  std::vector<std::pair<std::string, Methods>> prefixes_;  // longest first
};

}  // namespace wexlam::devserver
