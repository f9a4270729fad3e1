// Connections from the /ports/ reverse proxy to the forwards' targets, kept
// open between requests: a request that finds an idle connection to its
// target skips the connect (and, for https, the TLS handshake).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "internal/runtime/mutex.h"
#include "internal/runtime/context.h"
#include "internal/runtime/error.h"

namespace boost::asio::ssl {
class context;
}

namespace wexlam::portforward {

// Idle connections kept per forward; more are closed when their request ends.
inline constexpr size_t kUpstreamMaxIdlePerForward = 32;
// An idle connection unused for this long is closed.
inline constexpr std::chrono::seconds kUpstreamIdleTimeout{30};

struct UpstreamConn;  // upstream_conn.h

struct UpstreamPoolOptions {
  size_t maxIdlePerForward = kUpstreamMaxIdlePerForward;
  runtime::Clock::duration idleTimeout = kUpstreamIdleTimeout;
};

// Idle connections by forward id. Safe from any thread; a task of its own
// closes the connections that stayed idle too long (without it, when the
// system refuses the thread, nothing is kept).
class UpstreamPool {
 public:
  explicit UpstreamPool(UpstreamPoolOptions options = {});
  ~UpstreamPool();
  UpstreamPool(const UpstreamPool&) = delete;
  UpstreamPool& operator=(const UpstreamPool&) = delete;

  // The most recently used idle connection of the forward that is still
  // usable (marked `reused`), or nullptr.
  std::unique_ptr<UpstreamConn> Take(std::string_view forwardID);
  // Keeps a connection whose exchange ended cleanly; it is closed instead
  // when the forward has its maximum of idle connections already.
  void Put(std::string_view forwardID, std::unique_ptr<UpstreamConn> conn);
  size_t IdleCount(std::string_view forwardID) const;

  // The TLS client context of https targets (the system's roots,
  // certificates checked), set up on first use and shared by every
  // connection. The pool must outlive the connections taken from it.
  runtime::Result<boost::asio::ssl::context*> TlsContext();

 private:
  void reapIdle();

  UpstreamPoolOptions options_;
  mutable runtime::Mutex mu_;
  std::condition_variable_any wake_;
  bool closing_ GUARDED_BY(mu_) = false;
  // Set once, before the connections that use it.
  std::unique_ptr<boost::asio::ssl::context> tls_ GUARDED_BY(mu_);
  // Oldest first.
  std::map<std::string, std::deque<std::unique_ptr<UpstreamConn>>, std::less<>> idle_ GUARDED_BY(mu_);
  // Started with the first idle connection.
  std::thread reaper_ GUARDED_BY(mu_);
};

}  // namespace wexlam::portforward
