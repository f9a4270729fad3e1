// A minimal relay for tests: accepts the agent's upgrade on a free loopback
// port (or refuses it with a chosen status and body), records the request,
// and lets a test exchange tunnel frames over each accepted connection.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "utils/tunnel/frame.h"

namespace wexlam::core::testrelay {

struct UpgradeRequest {
  std::string target;
  std::map<std::string, std::string> headers;
};

// One accepted tunnel connection, seen from the relay.
class Conn {
 public:
  struct Impl;
  explicit Conn(std::unique_ptr<Impl> impl);
  ~Conn();

  bool Send(const tunnel::Frame& frame);
  // The next frame from the agent, or nullopt after `timeout` or the end.
  std::optional<tunnel::Frame> Next(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The next frame of `type`, skipping (and keeping in `skipped`) others.
  std::optional<tunnel::Frame> NextOfType(std::string_view type,
                                          std::chrono::milliseconds timeout = std::chrono::seconds(10),
                                          std::vector<tunnel::Frame>* skipped = nullptr);
  // Ends the connection abruptly (no close handshake).
  void Drop();
  // Stops reading after the message under way (the agent's writes then
  // back up into the socket buffers), and starts again.
  void PauseReading();
  void ResumeReading();
  // True once the agent's side ended the connection.
  bool WaitEnded(std::chrono::milliseconds timeout);

 private:
  std::unique_ptr<Impl> impl_;
};

class Relay {
 public:
  Relay();
  ~Relay();
  int Port() const { return port_; }
  std::string BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/base?x=1"; }

  // Refuse every upgrade with this answer (status 0: accept).
  void Refuse(int status, std::string body);

  // The next accepted connection.
  std::shared_ptr<Conn> Accept(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Upgrade requests seen so far.
  std::vector<UpgradeRequest> Requests();

 private:
  void serve();
  struct State;
  std::unique_ptr<State> state_;
  int port_ = 0;
  std::thread thread_;
};

// A session id of 32 hex digits made of one repeated digit, with a prefix.
std::string SessionID(char digit, std::string_view prefix = "");

}  // namespace wexlam::core::testrelay
