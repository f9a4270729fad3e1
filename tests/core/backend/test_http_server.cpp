/*
 * Serves HTTP on loopback: the constructor binds a free port and starts a thread that takes one
 * connection at a time. For each connection it reads the request head, parses it, records it under
 * mu_, and writes the handler's response before closing. Request bodies are never read. The
 * destructor stops the listener and then joins the thread.
 */
#include "tests/core/backend/test_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

namespace wexlam::testing {

namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

void writeAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE; an error or zero-byte send ends the
    // write silently.
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

}  // namespace

TestHttpServer::TestHttpServer(Handler handler) : handler_(std::move(handler)) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listenFd_, 16);
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  // Bound with port 0, so the system picks a free port, which getsockname reads back.
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { Serve(); });
}

TestHttpServer::~TestHttpServer() {
  ::shutdown(listenFd_, SHUT_RDWR);
  ::close(listenFd_);
  thread_.join();
}

std::vector<SeenRequest> TestHttpServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void TestHttpServer::Serve() {
  for (;;) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    std::string data;
    char buf[4096];
    // Stops at the blank line that ends the head, after 5 s of silence, or at EOF; whatever
    // arrived is parsed anyway.
    while (data.find("\r\n\r\n") == std::string::npos) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) break;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      data.append(buf, static_cast<size_t>(n));
    }
    SeenRequest req;
    size_t lineEnd = data.find("\r\n");
    std::string first = data.substr(0, lineEnd);
    size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
    // For "GET /x HTTP/1.1", sp1 is 3 and sp2 is 6, giving target "/x"; with a single space sp2
    // equals sp1, so both fields stay empty.
    if (sp1 != std::string::npos && sp2 > sp1) {
      req.method = first.substr(0, sp1);
      req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    }
    size_t pos = lineEnd == std::string::npos ? data.size() : lineEnd + 2;
    while (pos < data.size()) {
      size_t end = data.find("\r\n", pos);
      // An empty line ends the headers.
      if (end == std::string::npos || end == pos) break;
      std::string line = data.substr(pos, end - pos);
      size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        // A repeated header keeps its last value.
        req.headers[lower(line.substr(0, colon))] = value;
      }
      pos = end + 2;
    }
    {
      std::lock_guard lock(mu_);
      // Recorded before the handler runs, so Requests() already holds it once the client has its
      // response.
      requests_.push_back(req);
    }
    CannedResponse resp = handler_(req);
    std::string out = "HTTP/1.1 " + std::to_string(resp.status) + " " + resp.reason + "\r\n";
    for (const auto& [k, v] : resp.headers) out += k + ": " + v + "\r\n";
    out += "Content-Length: " + std::to_string(resp.body.size()) + "\r\nConnection: close\r\n\r\n";
    if (req.method != "HEAD") out += resp.body;
    writeAll(fd, out);
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
  }
}

}  // namespace wexlam::testing
