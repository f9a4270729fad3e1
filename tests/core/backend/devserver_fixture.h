// Running the development server and making TLS certificates for tests.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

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

class DevServer {
 public:
  struct Options {
    int port = 0;
    std::string usersFile;
    std::string messagesFile;
    std::string downloadsDir;
    std::string tlsCert, tlsKey;
    std::string logDir;  // where its output goes
    // Further switches, such as fault injection, bridges or the ping
    // interval.
    std::vector<std::string> extraArgs;
  };
  // Starts the server and waits until it accepts connections; nullptr when
  // it does not come up.
  static std::unique_ptr<DevServer> Start(const Options& options);
  ~DevServer();

  std::string URL() const;
  // The server's output so far (empty without a log directory).
  std::string Log() const;

 private:
  DevServer(pid_t pid, Options options) : pid_(pid), options_(std::move(options)) {}
  pid_t pid_;
  Options options_;
};

}  // namespace wexlam::testing
