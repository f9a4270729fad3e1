// Plain TCP ends for tests: a blocking client connection with half-close,
// and a loopback listener that serves each accepted connection on a thread
// of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace wexlam::testing {

class TcpConn {
 public:
  // Connects to 127.0.0.1:port; nullptr when refused.
  static std::unique_ptr<TcpConn> Connect(int port);
  explicit TcpConn(int fd) : fd_(fd) {}
  ~TcpConn();
  TcpConn(const TcpConn&) = delete;
  TcpConn& operator=(const TcpConn&) = delete;

  int Fd() const { return fd_; }
  bool WriteAll(std::string_view data);
  // Half-close: the peer reads the end of the stream, reading goes on.
  void ShutdownWrite();
  // Up to `max` bytes; "" at the end of the stream; nullopt on an error or
  // when nothing came within `timeout`.
  std::optional<std::string> ReadSome(size_t max, std::chrono::milliseconds timeout);
  // Everything up to the end of the stream; nullopt when the stream did not
  // end within `timeout` (what came so far is in `partial`, if given).
  std::optional<std::string> ReadToEnd(std::chrono::milliseconds timeout, std::string* partial = nullptr);
  // Exactly n bytes; nullopt when the stream ended or stalled first.
  std::optional<std::string> ReadExactly(size_t n, std::chrono::milliseconds timeout);

 private:
  int fd_;
};

// Listens on 127.0.0.1:port and hands every accepted connection to
// `serve` on its own thread. The destructor stops accepting, shuts the open
// connections down and joins every thread.
class TcpListener {
 public:
  using Handler = std::function<void(TcpConn&)>;
  // nullptr when the port cannot be bound; port 0 picks a free one.
  static std::unique_ptr<TcpListener> Start(int port, Handler serve);
  ~TcpListener();
  int Port() const { return port_; }

 private:
  TcpListener(int fd, Handler serve);
  void acceptLoop();

  int fd_;
  int port_ = 0;
  Handler serve_;
  std::mutex mu_;
  bool closing_ = false;                      // guarded by mu_
  std::vector<int> open_;                     // guarded by mu_
  std::vector<std::thread> workers_;          // guarded by mu_
  std::thread acceptor_;
};

// A deterministic pseudo-random byte string: a transfer that drops,
// repeats or reorders a chunk cannot match it by accident.
std::string PatternBytes(size_t size, uint32_t seed);

}  // namespace wexlam::testing
