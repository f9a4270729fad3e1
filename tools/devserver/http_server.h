// The development server's HTTP(S) front: blocking sockets, one thread per
// connection, plain HTTP or TLS, requests handed to a Router. Boost.Beast
// stays inside http_server.cpp.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "internal/runtime/error.h"
#include "internal/runtime/log.h"
#include "tools/devserver/router.h"

namespace wexlam::devserver {

struct TlsFiles {
  std::string certFile;  // PEM certificate chain
  std::string keyFile;   // PEM private key
};

struct ServerOptions {
  std::optional<TlsFiles> tls;
  // Upper bound of one request (head and body).
  size_t maxRequestBytes = 1 << 20;
  // A read or write that makes no progress for this long ends its
  // connection: an idle keep-alive connection, a stalled TLS handshake, or
  // a client that stopped reading a download.
  std::chrono::steady_clock::duration ioTimeout = std::chrono::seconds(60);
  // Connections served at once; further ones are closed at once.
  size_t maxConnections = 256;
};

class Server {
 public:
  // The router must outlive the server.
  Server(const Router& router, runtime::LoggerPtr logger, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Loads the TLS files when configured, then binds and listens. Port 0
  // picks a free port (see Port()).
  runtime::Status Listen(const std::string& host, int port);
  int Port() const;

  // Accepts until Close; then returns Ok.
  runtime::Status Serve();

  // Stops accepting, ends every connection (upgraded ones included) and
  // joins their threads. Safe to call from another thread than Serve's.
  void Close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace wexlam::devserver
