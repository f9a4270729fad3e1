// A SOCKS version 5 server (RFC 1928) for the phone's "s:" sessions: no
// authentication, CONNECT to an IPv4 address, a host name or an IPv6
// address; BIND and UDP ASSOCIATE are refused. 10.0.2.2, the Android
// emulator's name for its host, means this machine's loopback address.
#pragma once

#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "internal/ioutils/stream_conn.h"
#include "internal/runtime/context.h"
#include "internal/runtime/mutex.h"
#include "internal/runtime/error.h"
#include "internal/runtime/log.h"
#include "internal/runtime/unique_fd.h"

namespace wexlam::vns {

// Reply codes.
inline constexpr unsigned char kSocks5Succeeded = 0;
inline constexpr unsigned char kSocks5HostUnreachable = 4;
inline constexpr unsigned char kSocks5CommandNotSupported = 7;

// Bytes held by one copy step in each direction of a relayed connection.
inline constexpr size_t kSocks5CopyBufferBytes = 32 * 1024;
// Workers kept waiting in accept between connections; a burst starts more,
// which end when it is over.
inline constexpr size_t kSocks5IdleWorkers = 4;
// Bytes of the client's greeting and request read at once (the longest
// greeting is 257 bytes, the longest request 262).
inline constexpr size_t kSocks5NegotiationBufferBytes = 512;

// The outgoing connector: every address of the name in turn, no time limit
// of its own; ending the context aborts it.
using Socks5Dialer =
    std::function<runtime::Result<runtime::UniqueFd>(const runtime::Context&, const std::string& host, int port)>;

// A listening TCP socket on host:port (port 0 picks a free one). Errors
// read like "listen tcp 127.0.0.1:17082: bind: address already in use".
runtime::Result<runtime::UniqueFd> ListenTCP(const std::string& host, int port);
// The port a bound socket has, 0 when unknown.
int LocalPort(int fd);

class socks5ProxyServer {
 public:
  // A null logger uses the process's default logger; an invalid listener is
  // a programming error that stops the process. The default dialer is
  // ioutils::DialTCPSocket.
  socks5ProxyServer(runtime::LoggerPtr logger, runtime::UniqueFd listener, Socks5Dialer dialer = nullptr);
  // Ends every open connection and joins its tasks.
  ~socks5ProxyServer();
  socks5ProxyServer(const socks5ProxyServer&) = delete;
  socks5ProxyServer& operator=(const socks5ProxyServer&) = delete;

  // Accepts until Close, each connection on a task of its own at a time
  // (tasks are kept for later connections). Ok after Close; another accept
  // error ends it with that error.
  runtime::Status Serve();
  // Closes the listener (Serve returns); open connections go on.
  runtime::Status Close();
  int Port() const { return port_; }

  // One connection from greeting to the end of the relay: the error that
  // ended it, nothing for a clean end. Used by handleConnection; public for
  // tests and the fuzzer.
  runtime::Status negotiate(ioutils::StreamConn& client);

 private:
  struct Worker;
  runtime::Status startWorkerLocked() REQUIRES(mu_);
  void workerLoop(Worker& self);
  void handleConnection(std::unique_ptr<ioutils::StreamConn> client, const std::string& remoteAddr);
  void reapLocked() REQUIRES(mu_);

  runtime::LoggerPtr logger_;
  runtime::UniqueFd listener_;
  int port_ = 0;
  Socks5Dialer dialer_;
  // Ends open connections when the server goes away.
  runtime::Context ctx_;
  runtime::CancelFunc cancel_;

  runtime::Mutex mu_;
  std::condition_variable_any stopped_;  // Close, or an accept error
  bool closed_ GUARDED_BY(mu_) = false;
  std::optional<runtime::Error> acceptErr_ GUARDED_BY(mu_);
  size_t accepting_ GUARDED_BY(mu_) = 0;  // workers in accept
  std::list<std::shared_ptr<Worker>> workers_ GUARDED_BY(mu_);
};

std::unique_ptr<socks5ProxyServer> NewSocks5ProxyServer(runtime::LoggerPtr logger, runtime::UniqueFd listener);

}  // namespace wexlam::vns
