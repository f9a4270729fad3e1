// An https origin for the port forward tests on 127.0.0.1, one thread per
// connection:
//   /ws             a WebSocket echo over TLS ("echo:" before each message)
//   anything else   200 "ok", the connection kept open
#pragma once

#include <atomic>
#include <memory>
#include <string>

namespace wexlam::testing {

class TlsOrigin {
 public:
  TlsOrigin(const std::string& certFile, const std::string& keyFile);
  ~TlsOrigin();
  TlsOrigin(const TlsOrigin&) = delete;
  TlsOrigin& operator=(const TlsOrigin&) = delete;

  int Port() const;
  // TCP connections accepted so far.
  int Connections() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace wexlam::testing
