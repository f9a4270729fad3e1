#include "tests/support/tcp_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <random>

namespace wexlam::testing {

namespace {

sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

}  // namespace

std::unique_ptr<TcpConn> TcpConn::Connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  sockaddr_in addr = loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return nullptr;
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return std::make_unique<TcpConn>(fd);
}

TcpConn::~TcpConn() {
  if (fd_ >= 0) ::close(fd_);
}

bool TcpConn::WriteAll(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void TcpConn::ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }

std::optional<std::string> TcpConn::ReadSome(size_t max, std::chrono::milliseconds timeout) {
  pollfd p{fd_, POLLIN, 0};
  int rc;
  do {
    rc = ::poll(&p, 1, static_cast<int>(timeout.count()));
  } while (rc < 0 && errno == EINTR);
  if (rc <= 0) return std::nullopt;
  std::string buf(max, '\0');
  ssize_t n;
  do {
    n = ::recv(fd_, buf.data(), buf.size(), 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return std::nullopt;
  buf.resize(static_cast<size_t>(n));
  return buf;
}

std::optional<std::string> TcpConn::ReadToEnd(std::chrono::milliseconds timeout, std::string* partial) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string out;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto chunk = left.count() > 0 ? ReadSome(256 * 1024, left) : std::nullopt;
    if (!chunk) {
      if (partial != nullptr) *partial = std::move(out);
      return std::nullopt;
    }
    if (chunk->empty()) return out;
    out += *chunk;
  }
}

std::optional<std::string> TcpConn::ReadExactly(size_t n, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string out;
  while (out.size() < n) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto chunk = left.count() > 0 ? ReadSome(std::min<size_t>(n - out.size(), 256 * 1024), left) : std::nullopt;
    if (!chunk || chunk->empty()) return std::nullopt;
    out += *chunk;
  }
  return out;
}

std::unique_ptr<TcpListener> TcpListener::Start(int port, Handler serve) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr = loopback(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    ::close(fd);
    return nullptr;
  }
  return std::unique_ptr<TcpListener>(new TcpListener(fd, std::move(serve)));
}

TcpListener::TcpListener(int fd, Handler serve) : fd_(fd), serve_(std::move(serve)) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

void TcpListener::acceptLoop() {
  for (;;) {
    int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    std::lock_guard lock(mu_);
    if (closing_) {
      if (conn >= 0) ::close(conn);
      return;
    }
    if (conn < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    open_.push_back(conn);
    workers_.emplace_back([this, conn] {
      TcpConn c(conn);
      serve_(c);
      std::lock_guard done(mu_);
      std::erase(open_, conn);
      // The descriptor closes with `c`, after it has left open_, so the
      // destructor never shuts down a reused number.
    });
  }
}

TcpListener::~TcpListener() {
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    closing_ = true;
    for (int c : open_) ::shutdown(c, SHUT_RDWR);
  }
  ::shutdown(fd_, SHUT_RDWR);
  acceptor_.join();
  {
    std::lock_guard lock(mu_);
    workers.swap(workers_);
  }
  for (auto& w : workers) w.join();
  ::close(fd_);
}

std::string PatternBytes(size_t size, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string out(size, '\0');
  for (size_t i = 0; i < size; i += 4) {
    const uint32_t v = gen();
    for (size_t k = 0; k < 4 && i + k < size; ++k) out[i + k] = static_cast<char>(v >> (8 * k));
  }
  return out;
}

}  // namespace wexlam::testing
