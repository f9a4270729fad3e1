// The development server for tests, and the TLS certificates it serves.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/process.h"

namespace wexlam::testing {

// A test CA and a server certificate it signed for 127.0.0.1 and localhost,
// made with the openssl command line in dir.
struct TestCerts {
  std::string caCert, serverCert, serverKey;
  static TestCerts Generate(const std::string& dir);
};

std::string DevserverBinary();

// `wexlam-devserver init-dev` into dir; returns the new user's token.
std::string InitDevUser(const std::string& dir, int role = 0, const std::string& email = "dev@localhost");

// The development server on 127.0.0.1, on a port the system picks (the
// server prints it, and its bridges' ports, once it accepts connections).
// Ended with its owner.
class DevServer {
 public:
  struct Options {
    std::string usersFile;
    std::string messagesFile;
    std::string downloadsDir;
    std::string tlsCert, tlsKey;
    std::string logDir;  // where its output goes (a directory of its own when empty)
    // Further switches, such as fault injection or the ping interval.
    std::vector<std::string> extraArgs;
    // Bridges ("--bridge 127.0.0.1:0=<agent id>:<kind>"), one per entry of
    // "<agent id>:<kind>", each on a port the system picks.
    std::vector<std::string> bridges;
  };
  // Starts the server and waits until it says where it listens; nullptr
  // when it does not come up (its output then says why: Log()).
  static std::unique_ptr<DevServer> Start(const Options& options, std::string* log = nullptr);
  ~DevServer() = default;

  int Port() const { return port_; }
  // The listening port of the i-th bridge of Options::bridges.
  int BridgePort(size_t i) const { return bridgePorts_.at(i); }
  // http://127.0.0.1:<port>, or https:// with a certificate.
  std::string URL() const;
  // The server's output so far.
  std::string Log() const;

 private:
  DevServer() = default;
  Options options_;
  std::unique_ptr<TempDir> ownLogDir_;
  std::string logPath_;
  ChildProcess process_;
  int port_ = 0;
  std::vector<int> bridgePorts_;
};

}  // namespace wexlam::testing
