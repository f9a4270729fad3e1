// Test certificates made with the openssl command line at run time (no key
// is kept in the repository) and a small HTTPS server on loopback.
#pragma once

#include <memory>
#include <string>

#include "test_util.h"

namespace wexlam::ioutils::testing {

// A CA and a server certificate for "localhost" and 127.0.0.1 signed by it,
// generated once per test process.
struct TestPki {
  std::string caCert;
  std::string serverCert;
  std::string serverKey;

  static const TestPki& Get();

 private:
  TempDir dir_;
  TestPki();
};

// Serves one connection at a time on 127.0.0.1: completes the TLS handshake,
// reads a request head and answers "HTTP/1.1 200 OK" with the body "ok".
class TlsTestServer {
 public:
  TlsTestServer(const std::string& certFile, const std::string& keyFile);
  ~TlsTestServer();
  TlsTestServer(const TlsTestServer&) = delete;
  TlsTestServer& operator=(const TlsTestServer&) = delete;

  int Port() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A loopback port on which nothing listens.
int UnusedPort();

}  // namespace wexlam::ioutils::testing
