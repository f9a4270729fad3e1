// The accept loop shared by every server of both programs: one listener,
// one task per connection, a record per connection through which the loop
// can end it, a cap on connections open at once, and a watchdog that ends
// connections whose deadline passed or whose own check says so (an idle
// WebSocket).
#pragma once

#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "internal/httpserve/listener.h"
#include "internal/runtime/mutex.h"
#include "internal/runtime/context.h"
#include "internal/runtime/error.h"
#include "internal/runtime/log.h"
#include "internal/runtime/unique_fd.h"

namespace wexlam::httpserve {

using Clock = runtime::Clock;

// The result of Serve once the loop was stopped.
extern const runtime::Error ErrServerClosed;  // "http: Server closed"

// What happens to a new peer when the cap is reached.
enum class AtCap {
  kWait,    // nothing is accepted until a connection ends: peers wait in the listen queue
  kRefuse,  // the peer is accepted and closed at once (and logged)
};

// One accepted connection as the loop sees it. Its task sets what the loop
// may need to end it; every member is safe from any thread.
class Conn {
 public:
  // The socket that Abort shuts down, or -1. The task sets -1 before it
  // closes the descriptor or hands it on, so that no shutdown can reach a
  // descriptor number the system has given to another socket.
  void SetFd(int fd);
  void ForgetFd() { SetFd(-1); }
  // What Abort calls besides shutting the socket down: ending what the
  // connection became (an upgraded WebSocket, a relayed session). Called at
  // once when the connection was already aborted.
  void SetAborter(std::function<void()> abort);
  // The watchdog aborts the connection once `deadline` has passed, until
  // ClearDeadline.
  void SetDeadline(Clock::time_point deadline);
  void ClearDeadline();
  // Called by the watchdog on every round while set; returning false ends
  // the connection.
  void SetCheck(std::function<bool(Clock::time_point)> check);
  // A request is in progress: a graceful Drain waits for it, while it ends
  // an idle connection at once.
  void SetBusy(bool busy);
  // The connection carries an upgraded protocol: Drain neither waits for it
  // nor ends it (Close still does).
  void SetDetached();

  // Ends the connection: shuts its socket down and calls the aborter.
  void Abort();
  bool Aborted() const;

 private:
  friend class AcceptLoop;
  // Aborts when the deadline passed or the check fails.
  void Watch(Clock::time_point now);

  mutable runtime::Mutex mu_;
  int fd_ GUARDED_BY(mu_) = -1;
  std::optional<Clock::time_point> deadline_ GUARDED_BY(mu_);
  std::function<void()> aborter_ GUARDED_BY(mu_);
  std::function<bool(Clock::time_point)> check_ GUARDED_BY(mu_);
  bool busy_ GUARDED_BY(mu_) = false;
  bool detached_ GUARDED_BY(mu_) = false;
  bool aborted_ GUARDED_BY(mu_) = false;
  // Owned by the loop.
  bool done_ = false;                    // guarded by AcceptLoop::mu_
  std::thread thread_;
};

struct AcceptLimits {
  size_t maxConnections = 256;
  AtCap atCap = AtCap::kWait;
  // How often the watchdog looks at the connections.
  Clock::duration watchInterval = std::chrono::seconds(1);
};

class AcceptLoop {
 public:
  // `what` names the loop in log records ("http", "bridge").
  AcceptLoop(runtime::LoggerPtr logger, AcceptLimits limits, std::string what);
  ~AcceptLoop();
  AcceptLoop(const AcceptLoop&) = delete;
  AcceptLoop& operator=(const AcceptLoop&) = delete;

  // Binds and listens (see Listener::Listen). After Drain or Close it fails
  // with ErrServerClosed: a loop stopped before it listened never serves.
  runtime::Status Listen(const std::string& host, int port, const std::string& what = "listen");
  int Port() const { return listener_.Port(); }

  // The task of one connection; it owns the descriptor.
  using ServeFn = std::function<void(Conn&, runtime::UniqueFd)>;
  // Accepts until Drain or Close and runs `serve` for each connection on a
  // thread of its own; returns ErrServerClosed then, or the accept error
  // that is not passing. A connection whose thread cannot be started is
  // closed at once (and logged); the loop goes on.
  runtime::Status Serve(const ServeFn& serve);

  bool Closing() const;

  // Stops accepting, ends idle connections at once and waits up to
  // `timeout` for busy ones (context.DeadlineExceeded when they outlast it).
  // Detached connections are not waited for.
  runtime::Status Drain(Clock::duration timeout);

  // Stops accepting, ends every connection and joins their tasks.
  void Close();

 private:
  void StopLocked() REQUIRES(mu_);
  void ReapFinishedLocked() REQUIRES(mu_);
  void Watch();

  const runtime::LoggerPtr logger_;
  const AcceptLimits limits_;
  const std::string what_;
  Listener listener_;

  mutable runtime::Mutex mu_;
  std::condition_variable_any cv_;
  bool closing_ GUARDED_BY(mu_) = false;
  std::list<std::shared_ptr<Conn>> conns_ GUARDED_BY(mu_);
};

}  // namespace wexlam::httpserve
