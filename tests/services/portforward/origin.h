// A local web server for the port forward tests: answers every path from
// the request it got, so a test sees what a proxy sent on.
//   /redirect?<location>  302 with that Location and a cookie
//   /page                 an HTML page whose script opens ./ws, sends
//                         "reload?" and then requests ./done?<the answer>
//   /big                  kBigBytes of pattern bytes (seed 3)
//   /upload               "<size> <SHA-1>" of the body
//   /ws                   a WebSocket echo ("echo:" before each message)
//   anything else         the request head: "target: ..." and one
//                         "name: value" line per header
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/httpserve/server.h"

namespace wexlam::testing {

inline constexpr size_t kBigBytes = 64u << 20;

class Origin {
 public:
  explicit Origin(const std::string& host = "127.0.0.1");
  ~Origin();
  int Port() const { return server_.Port(); }
  // The request targets served so far, in order.
  std::vector<std::string> Targets() const;

  struct Seen {
    std::mutex mu;
    std::vector<std::string> targets;
  };

 private:
  std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
  httpserve::Server server_;
  std::thread thread_;
};

}  // namespace wexlam::testing
