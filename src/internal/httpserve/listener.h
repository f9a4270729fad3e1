// A listening TCP socket: bind and listen with errors that name the address
// ("listen tcp 127.0.0.1:17080: bind: address already in use"), blocking
// accept, and a shutdown that wakes a blocked accept from another thread.
#pragma once

#include <atomic>
#include <string>

#include "internal/runtime/error.h"
#include "internal/runtime/unique_fd.h"

namespace wexlam::httpserve {

class Listener {
 public:
  Listener() = default;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Binds host (a literal IPv4 or IPv6 address) and port and listens. A port
  // outside 0..65535 fails ("bind: invalid port") instead of wrapping round
  // to another port; port 0 lets the system choose. `what` starts the error
  // texts ("listen", "bridge listen").
  runtime::Status Listen(const std::string& host, int port, const std::string& what = "listen");
  bool Open() const { return fd_.Valid(); }
  // The port actually bound; 0 before Listen succeeded. Safe from any
  // thread.
  int Port() const { return port_.load(); }

  // Waits for the next connection. After Shutdown it fails at once.
  runtime::Result<runtime::UniqueFd> Accept();
  // Whether an Accept error is passing (a connection aborted by its peer,
  // descriptors or buffers exhausted for now): the caller pauses briefly
  // and accepts again.
  static bool Transient(const runtime::Error& err);

  // Wakes a blocked Accept and makes every later one fail; safe from any
  // thread. The descriptor is closed with the object.
  void Shutdown();

 private:
  runtime::UniqueFd fd_;
  std::atomic<int> port_{0};
};

}  // namespace wexlam::httpserve
