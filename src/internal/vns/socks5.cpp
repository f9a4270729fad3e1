/*
 * Implements the SOCKS5 proxy with worker threads that all block in accept on the shared listener;
 * each worker negotiates and relays the connection it accepted. Negotiation reads the greeting and
 * request through a small buffer, dials the target with the injected dialer and replies with the
 * bound address. It then hands any bytes the client sent early to a nonblocking relay that polls
 * both sockets. mu_ guards the closed flag, the first fatal accept error, the count of workers in
 * accept and the worker list. Close or a fatal accept error wakes Serve; the destructor cancels
 * the context and joins every worker.
 */
#include "internal/vns/socks5.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "internal/ioutils/dial.h"
#include "internal/runtime/panic.h"
#include "internal/runtime/mutex.h"
#include "internal/runtime/thread.h"

namespace wexlam::vns {

namespace {

// Protocol bytes: the version, the authentication methods, the commands and the address types as
// they appear on the wire.
constexpr unsigned char kVersion = 5;
constexpr unsigned char kMethodNoAuth = 0;
constexpr unsigned char kMethodNoneAcceptable = 255;
constexpr unsigned char kCmdConnect = 1;
constexpr unsigned char kCmdUdpAssociate = 3;
constexpr unsigned char kAddrIPv4 = 1;
constexpr unsigned char kAddrDomain = 3;
constexpr unsigned char kAddrIPv6 = 4;

// The end-of-stream errors of a full read: nothing came, or part of it.
const runtime::Error kEOF = runtime::NewError("EOF");
const runtime::Error kUnexpectedEOF = runtime::NewError("unexpected EOF");

// Reads of the negotiation through a small buffer: each message of the
// client usually arrives whole and costs one read instead of one per field.
// Bytes past the request (data the client sent before the reply) stay in
// the buffer for the relay.
class clientReader {
 public:
  explicit clientReader(ioutils::StreamConn& c) : c_(c) {}

  // Fills exactly n bytes, refilling the buffer only when it is empty. End of stream before any
  // byte of this call gives kEOF, and after some gives kUnexpectedEOF. This separates a client
  // that hangs up between messages from one cut off mid-field. An n of 0 returns at once.
  runtime::Status readFull(unsigned char* dst, size_t n) {
    size_t got = 0;
    while (got < n) {
      if (pos_ == len_) {
        pos_ = len_ = 0;
        auto r = c_.Read(reinterpret_cast<char*>(buf_), sizeof buf_);
        if (!r) return runtime::Fail(r.error());
        if (*r == 0) return runtime::Fail(got == 0 ? kEOF : kUnexpectedEOF);
        len_ = *r;
      }
      const size_t k = std::min(n - got, len_ - pos_);
      std::memcpy(dst + got, buf_ + pos_, k);
      pos_ += k;
      got += k;
    }
    return runtime::Ok();
  }
  // The bytes already read from the connection that readFull has not consumed; valid only until
  // the next readFull.
  std::string_view Pending() const { return {reinterpret_cast<const char*>(buf_) + pos_, len_ - pos_}; }

 private:
  ioutils::StreamConn& c_;
  unsigned char buf_[kSocks5NegotiationBufferBytes];
  size_t pos_ = 0;
  size_t len_ = 0;
};

// Prefixes the cause's message with the step being done and keeps the cause in the chain, so
// runtime::Is still finds kEOF after wrapping.
runtime::Error wrap(const runtime::Error& cause, std::string_view what) {
  return runtime::Wrapf(cause, "{}: {}", what, cause.Message());
}

// The peer address as text for logs; empty for a family other than IPv4 or IPv6.
std::string sockaddrText(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(ss);
    ::inet_ntop(AF_INET, &in.sin_addr, buf, sizeof buf);
    return fmt::format("{}:{}", buf, ntohs(in.sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(ss);
    ::inet_ntop(AF_INET6, &in6.sin6_addr, buf, sizeof buf);
    return fmt::format("[{}]:{}", buf, ntohs(in6.sin6_port));
  }
  return "";
}

// The reply: version, code, reserved, then the bound address of `fd` (the
// local end of the outgoing connection), or 0.0.0.0:0 without one. One
// write.
runtime::Status writeSocks5Reply(ioutils::StreamConn& c, unsigned char code, int boundFd = -1) {
  // Starts with the version, the code and the reserved zero byte; the initializer list makes the
  // trailing 0 a real third character.
  std::string reply{static_cast<char>(kVersion), static_cast<char>(code), 0};
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // Without a descriptor, or when getsockname fails, the all-zero IPv4 address goes out.
  const bool bound = boundFd >= 0 && ::getsockname(boundFd, reinterpret_cast<sockaddr*>(&ss), &len) == 0;
  auto put = [&reply](const void* p, size_t n) { reply.append(static_cast<const char*>(p), n); };
  uint16_t port = 0;  // network order
  if (bound && ss.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(ss);
    reply += static_cast<char>(kAddrIPv4);
    put(&in.sin_addr, 4);
    port = in.sin_port;
  } else if (bound && ss.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(ss);
    // An IPv4-mapped local address is reported as plain IPv4, taken from its last four bytes.
    if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) {
      reply += static_cast<char>(kAddrIPv4);
      put(in6.sin6_addr.s6_addr + 12, 4);
    } else {
      reply += static_cast<char>(kAddrIPv6);
      put(&in6.sin6_addr, 16);
    }
    port = in6.sin6_port;
  } else {
    reply += static_cast<char>(kAddrIPv4);
    reply.append(4, '\0');
  }
  // The port is already in network order, so its two bytes are copied as they are; it is 0 when
  // unbound.
  put(&port, 2);
  return c.WriteAll(reply);
}

// "host:port", an IPv6 host in square brackets.
std::string joinHostPort(const std::string& host, int port) {
  // Any colon marks an IPv6 literal: host ::1 and port 80 give [::1]:80.
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// One parsed request. host is the address as text or the domain as sent; the command is not
// checked until negotiate.
struct socks5Request {
  unsigned char command = 0;
  std::string host;
  int port = 0;
  std::string target;  // host:port as requested
};

runtime::Result<std::string> readSocks5Address(clientReader& c, unsigned char type) {
  switch (type) {
    case kAddrIPv4: {
      unsigned char a[4];
      if (auto st = c.readFull(a, 4); !st) return runtime::Fail(wrap(st.error(), "read IPv4 address"));
      return fmt::format("{}.{}.{}.{}", a[0], a[1], a[2], a[3]);
    }
    case kAddrDomain: {
      unsigned char n;
      if (auto st = c.readFull(&n, 1); !st) return runtime::Fail(wrap(st.error(), "read domain length"));
      // A length byte of 0 is refused; the length's one byte caps a name at 255 bytes.
      if (n == 0) return runtime::Fail(runtime::NewError("domain name cannot be empty"));
      std::string name(n, '\0');
      if (auto st = c.readFull(reinterpret_cast<unsigned char*>(name.data()), n); !st) {
        return runtime::Fail(wrap(st.error(), "read domain name"));
      }
      return name;
    }
    case kAddrIPv6: {
      in6_addr a;
      if (auto st = c.readFull(a.s6_addr, 16); !st) return runtime::Fail(wrap(st.error(), "read IPv6 address"));
      char buf[INET6_ADDRSTRLEN] = {};
      if (IN6_IS_ADDR_V4MAPPED(&a)) {
        ::inet_ntop(AF_INET, a.s6_addr + 12, buf, sizeof buf);
      } else {
        ::inet_ntop(AF_INET6, &a, buf, sizeof buf);
      }
      return std::string(buf);
    }
    default:
      return runtime::Fail(runtime::Errorf("unsupported SOCKS address type {}", type));
  }
}

runtime::Result<socks5Request> readSocks5Request(clientReader& c) {
  unsigned char h[4];
  // The header holds the version, the command, the reserved byte and the address type, in that
  // order.
  if (auto st = c.readFull(h, 4); !st) return runtime::Fail(wrap(st.error(), "read request header"));
  if (h[0] != kVersion) return runtime::Fail(runtime::Errorf("unsupported SOCKS request version {}", h[0]));
  if (h[2] != 0) return runtime::Fail(runtime::Errorf("invalid SOCKS reserved byte {}", h[2]));
  auto host = readSocks5Address(c, h[3]);
  if (!host) return runtime::Fail(host.error());
  unsigned char p[2];
  if (auto st = c.readFull(p, 2); !st) return runtime::Fail(wrap(st.error(), "read target port"));
  socks5Request req;
  req.command = h[1];
  req.host = std::move(*host);
  // The port is big-endian: bytes 0x1F 0x90 give 8080.
  req.port = (p[0] << 8) | p[1];
  req.target = joinHostPort(req.host, req.port);
  return req;
}

// One direction of the relay: bytes read from `src` wait in `buf` until
// `dst` has taken them all.
struct copySocks5Stream {
  int src;
  int dst;
  // Allocated without zeroing, since only bytes read into it are ever sent.
  std::unique_ptr<char[]> buf = std::make_unique_for_overwrite<char[]>(kSocks5CopyBufferBytes);
  // buf[off, len) is the part not yet sent; both reset to 0 once it is all out.
  size_t off = 0;
  size_t len = 0;
  bool ended = false;  // `src` has ended and `dst` is half-closed

  // A direction stays active while its source is open or bytes still wait, so data read before end
  // of stream is still delivered.
  bool Active() const { return !ended || len > 0; }

  // Moves what is possible without waiting, a few reads at most, so that
  // a busy direction does not starve the other. Fails with the side's error.
  runtime::Status Step() {
    // Each pass first drains buf into dst, then reads again. A send that cannot finish returns Ok
    // and leaves the rest for POLLOUT. At most four reads are made per call, and none after end of
    // stream.
    for (int reads = 0;;) {
      while (off < len) {
        // MSG_NOSIGNAL turns a send to a closed peer into EPIPE instead of SIGPIPE; MSG_DONTWAIT
        // makes each call nonblocking without changing the socket's mode.
        const ssize_t n = ::send(dst, buf.get() + off, len - off, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
          if (errno == EINTR) continue;
          if (errno == EAGAIN || errno == EWOULDBLOCK) return runtime::Ok();
          return runtime::Fail(runtime::ErrnoError(errno));
        }
        off += static_cast<size_t>(n);
      }
      off = len = 0;
      if (ended || reads++ == 4) return runtime::Ok();
      const ssize_t n = ::recv(src, buf.get(), kSocks5CopyBufferBytes, MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return runtime::Ok();
        return runtime::Fail(runtime::ErrnoError(errno));
      }
      if (n == 0) {
        ended = true;
        ::shutdown(dst, SHUT_WR);  // the half-close travels on
        return runtime::Ok();
      }
      len = static_cast<size_t>(n);
    }
  }
};

// Both directions on this task, waiting on both sockets at once; a
// half-close travels to the other side. The first error ends both
// directions and is returned. `pending` (what the client sent ahead of the
// reply) goes to the target first.
runtime::Status relaySocks5Traffic(ioutils::StreamConn& client, ioutils::StreamConn& target, std::string_view pending) {
  copySocks5Stream up{client.Fd(), target.Fd()};
  copySocks5Stream down{target.Fd(), client.Fd()};
  // The early bytes seed the upload buffer, so the first Step sends them before reading the client
  // again. The 512-byte negotiation buffer is far below the copy buffer, so the cap never cuts
  // them.
  std::memcpy(up.buf.get(), pending.data(), std::min(pending.size(), kSocks5CopyBufferBytes));
  up.len = std::min(pending.size(), kSocks5CopyBufferBytes);
  while (up.Active() || down.Active()) {
    // On any error both connections are aborted and the other direction is dropped, so neither
    // peer waits on a dead relay.
    for (auto* d : {&up, &down}) {
      if (!d->Active()) continue;
      if (auto st = d->Step(); !st) {
        client.Abort();
        target.Abort();
        return st;
      }
    }
    pollfd fds[2];
    nfds_t n = 0;
    // A direction waits either for data from its source or for room at its
    // destination.
    for (auto* d : {&up, &down}) {
      // A direction with unsent bytes waits for room at dst; otherwise, while its source is open,
      // it waits for input. A finished direction is not polled.
      if (d->len > d->off) {
        fds[n++] = {d->dst, POLLOUT, 0};
      } else if (!d->ended) {
        fds[n++] = {d->src, POLLIN, 0};
      }
    }
    // No descriptor to wait on means both directions have ended.
    if (n == 0) break;
    // No timeout: the loop wakes only on socket readiness. An interrupted poll just goes back to
    // Step.
    if (::poll(fds, n, -1) < 0 && errno != EINTR) return runtime::Fail(runtime::ErrnoError(errno));
  }
  return runtime::Ok();
}

}  // namespace

// Shared by the worker list and the thread's lambda. done marks a thread that is returning, so
// reapLocked can join it.
struct socks5ProxyServer::Worker {
  std::thread thread;
  std::atomic<bool> done{false};
};

runtime::Result<runtime::UniqueFd> ListenTCP(const std::string& host, int port) {
  const std::string where = fmt::format("listen tcp {}", joinHostPort(host, port));
  sockaddr_storage ss{};
  socklen_t len = 0;
  auto& in = reinterpret_cast<sockaddr_in&>(ss);
  auto& in6 = reinterpret_cast<sockaddr_in6&>(ss);
  // The host must be a numeric address: names are refused, not resolved.
  if (::inet_pton(AF_INET, host.c_str(), &in.sin_addr) == 1) {
    in.sin_family = AF_INET;
    in.sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof in;
  } else if (::inet_pton(AF_INET6, host.c_str(), &in6.sin6_addr) == 1) {
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof in6;
  } else {
    return runtime::Fail(runtime::Errorf("{}: invalid address", where));
  }
  runtime::UniqueFd fd(::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.Valid()) return runtime::Fail(wrap(runtime::ErrnoError(errno), where + ": socket"));
  const int one = 1;
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    return runtime::Fail(wrap(runtime::ErrnoError(errno), where + ": bind"));
  }
  if (::listen(fd.Get(), SOMAXCONN) != 0) return runtime::Fail(wrap(runtime::ErrnoError(errno), where + ": listen"));
  return fd;
}

int LocalPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in&>(ss).sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6&>(ss).sin6_port);
  return 0;
}

socks5ProxyServer::socks5ProxyServer(runtime::LoggerPtr logger, runtime::UniqueFd listener, Socks5Dialer dialer)
    : logger_(logger ? std::move(logger) : runtime::DefaultLogger()),
      listener_(std::move(listener)),
      dialer_(dialer ? std::move(dialer) : Socks5Dialer(&ioutils::DialTCPSocket)) {
  if (!listener_.Valid()) runtime::Panic("socks5 proxy requires a listener");
  // Read once here, so Port() gives the real port even when the listener was bound to port 0.
  port_ = LocalPort(listener_.Get());
  // The server's own cancelable context: the destructor's cancel_ fires the OnDone hooks that
  // abort live connections.
  auto [ctx, cancel] = runtime::WithCancel(runtime::Background());
  ctx_ = ctx;
  cancel_ = std::move(cancel);
}

socks5ProxyServer::~socks5ProxyServer() {
  (void)Close();
  cancel_();
  // The workers are moved out under the lock and joined outside it, because each finishing worker
  // takes mu_ itself.
  std::list<std::shared_ptr<Worker>> workers;
  {
    runtime::LockGuard lock(mu_);
    workers.swap(workers_);
  }
  for (auto& w : workers) {
    if (w->thread.joinable()) w->thread.join();
  }
}

runtime::Status socks5ProxyServer::Close() {
  runtime::LockGuard lock(mu_);
  // Close can be called again: later calls return Ok without touching the listener.
  if (closed_) return runtime::Ok();
  closed_ = true;
  stopped_.notify_all();
  // Wakes the waiting accepts; the descriptor is closed with the server.
  if (::shutdown(listener_.Get(), SHUT_RDWR) != 0 && errno != ENOTCONN) {
    return runtime::Fail(runtime::Wrap(runtime::ErrnoError(errno), "close listener"));
  }
  return runtime::Ok();
}

runtime::Status socks5ProxyServer::Serve() {
  // mu_ stays held from the closed_ check through starting the first worker; the wait releases it.
  runtime::UniqueLock lock(mu_);
  if (closed_) return runtime::Ok();
  if (auto st = startWorkerLocked(); !st) return st;
  // Serve serves no connection itself. It returns only on Close or on the first fatal accept
  // error, while the workers keep each other going.
  stopped_.wait(lock, [this]() REQUIRES(mu_) { return closed_ || acceptErr_.has_value(); });
  if (closed_) return runtime::Ok();
  return runtime::Fail(*acceptErr_);
}

runtime::Status socks5ProxyServer::startWorkerLocked() {
  // Joining finished workers here keeps the list from growing over a long run.
  reapLocked();
  auto w = std::make_shared<Worker>();
  // Counts the new worker as being in accept, and undoes the count if its thread cannot start.
  ++accepting_;
  // The lambda holds its own reference to the Worker, keeping it alive for the thread whatever
  // happens to the list entry.
  auto t = runtime::StartThread([this, w] { workerLoop(*w); });
  if (!t) {
    --accepting_;
    return runtime::Fail(t.error());
  }
  w->thread = std::move(*t);
  workers_.push_back(std::move(w));
  return runtime::Ok();
}

void socks5ProxyServer::reapLocked() {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if ((*it)->done.load()) {
      (*it)->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

// Each worker waits in accept and serves the connection it got itself, so
// a connection costs neither a thread start nor a hand-over between
// threads. Before serving, a worker makes sure another one is waiting in
// accept; after serving, it waits in accept again unless enough others do.
void socks5ProxyServer::workerLoop(Worker& self) {
  for (;;) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    // errno is saved at once, before taking the lock can change it.
    const int fd = ::accept4(listener_.Get(), reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
    const int err = errno;
    {
      runtime::UniqueLock lock(mu_);
      // This worker is no longer in accept, whatever the result.
      --accepting_;
      // After Close or a fatal error, a connection accepted meanwhile is closed unserved.
      if (closed_ || acceptErr_) {
        if (fd >= 0) ::close(fd);
        self.done = true;
        return;
      }
      if (fd < 0) {
        if (err == EINTR || err == ECONNABORTED || err == EMFILE || err == ENFILE || err == ENOBUFS ||
            err == ENOMEM) {
          // Transient: keep serving (the pause avoids a busy loop when out
          // of descriptors).
          ++accepting_;
          lock.unlock();
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
          continue;
        }
        // Only the first fatal error is stored; the other workers find acceptErr_ set when they
        // wake and leave.
        acceptErr_ = runtime::Wrap(runtime::ErrnoError(err), "accept");
        stopped_.notify_all();
        ::shutdown(listener_.Get(), SHUT_RDWR);  // the other workers end too
        self.done = true;
        return;
      }
      // Without another worker (the system refused the thread), this one
      // accepts again once its connection has ended.
      if (accepting_ == 0) (void)startWorkerLocked();
    }
    // Relayed bytes go out as they come, as on the outgoing side: small
    // writes of interactive protocols are not held back for an ACK.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (auto client = ioutils::StreamConn::Wrap(runtime::UniqueFd(fd))) {
      handleConnection(std::move(*client), sockaddrText(ss));
    }
    runtime::LockGuard lock(mu_);
    // Keeps at most kSocks5IdleWorkers in accept between connections. With 4 already waiting this
    // worker ends; with 3 it becomes the fourth.
    if (closed_ || acceptErr_ || accepting_ >= kSocks5IdleWorkers) {
      self.done = true;
      return;
    }
    ++accepting_;
  }
}

void socks5ProxyServer::handleConnection(std::unique_ptr<ioutils::StreamConn> client, const std::string& remoteAddr) {
  {
    // An end of the server's context aborts the client while negotiate runs, including the relay.
    runtime::DoneCallback onDone = ctx_.OnDone([&client] { client->Abort(); });
    runtime::Status st = negotiate(*client);
    // A failure from end of stream, with kEOF in the chain or EOF in the message, is not logged,
    // because a client hanging up is no warning.
    if (!st && !runtime::Is(st.error(), kEOF) && st.error().Message().find("EOF") == std::string::npos) {
      logger_->Warn("SOCKS5 negotiation failed", {{"remote_addr", remoteAddr}, {"error", st.error().Message()}});
    }
  }
  // The client is aborted after every outcome, so the connection ends here whether or not
  // negotiate already ended it.
  client->Abort();
}

runtime::Status socks5ProxyServer::negotiate(ioutils::StreamConn& client) {
  clientReader in(client);
  unsigned char head[2];
  if (auto st = in.readFull(head, 2); !st) return runtime::Fail(wrap(st.error(), "read greeting header"));
  if (head[0] != kVersion) return runtime::Fail(runtime::Errorf("unsupported SOCKS version {}", head[0]));
  // 255 is the most a one-byte count can ask for. A count of 0 reads nothing and ends in the
  // refusal below.
  unsigned char methods[255];
  if (auto st = in.readFull(methods, head[1]); !st) return runtime::Fail(wrap(st.error(), "read auth methods"));
  if (std::find(methods, methods + head[1], kMethodNoAuth) == methods + head[1]) {
    const char refuse[] = {static_cast<char>(kVersion), static_cast<char>(kMethodNoneAcceptable)};
    if (auto st = client.WriteAll(std::string_view(refuse, 2)); !st) {
      return runtime::Fail(wrap(st.error(), "write no acceptable auth methods response"));
    }
    // The refusal reaches the client before the error is returned.
    return runtime::Fail(runtime::NewError("client does not support no-auth SOCKS5"));
  }
  const char accept[] = {static_cast<char>(kVersion), static_cast<char>(kMethodNoAuth)};
  if (auto st = client.WriteAll(std::string_view(accept, 2)); !st) {
    return runtime::Fail(wrap(st.error(), "write auth selection"));
  }

  auto req = readSocks5Request(in);
  if (!req) return runtime::Fail(req.error());
  logger_->Debug("SOCKS5 request received",
                 {{"command", boost::json::value(req->command)}, {"target", req->target}});

  std::string dialHost = req->host;
  // Only the host that is dialed changes; logs and errors keep the target as requested.
  if (dialHost == "10.0.2.2") {
    dialHost = "127.0.0.1";
    logger_->Debug("Rewriting android magic alias to localhost", {{"port", boost::json::value(req->port)}});
  }

  if (req->command == kCmdConnect) {
    auto fd = dialer_(ctx_, dialHost, req->port);
    if (!fd) {
      // A dial failure of any kind reaches the client as host unreachable before the error is
      // returned.
      if (auto st = writeSocks5Reply(client, kSocks5HostUnreachable); !st) {
        return runtime::Fail(wrap(st.error(), "write connect failure reply"));
      }
      return runtime::Fail(runtime::Wrapf(fd.error(), "dial target {}: {}", req->target, fd.error().Message()));
    }
    // The raw descriptor is kept before the UniqueFd moves into the connection, for the
    // getsockname in the success reply.
    const int rawFd = fd->Get();
    auto target = ioutils::StreamConn::Wrap(std::move(*fd));
    if (!target) return runtime::Fail(target.error());
    if (auto st = writeSocks5Reply(client, kSocks5Succeeded, rawFd); !st) {
      return runtime::Fail(wrap(st.error(), "write success reply"));
    }
    logger_->Info("SOCKS5 connection established", {{"target", req->target}});
    // From here an end of the server context aborts the target too; the client's hook is set in
    // handleConnection.
    runtime::DoneCallback onDone = ctx_.OnDone([&target] { (*target)->Abort(); });
    // The relay's result, an error or Ok once both directions have closed, becomes the
    // negotiation's result.
    return relaySocks5Traffic(client, **target, in.Pending());
  }
  if (req->command == kCmdUdpAssociate) {
    logger_->Debug("SOCKS5 UDP Associate requested but not supported");
    (void)writeSocks5Reply(client, kSocks5CommandNotSupported);
    return runtime::Ok();
  }
  // BIND and any other command get "command not supported", then an error naming the command.
  if (auto st = writeSocks5Reply(client, kSocks5CommandNotSupported); !st) {
    return runtime::Fail(wrap(st.error(), "reject unsupported command"));
  }
  return runtime::Fail(runtime::Errorf("unsupported SOCKS5 command {}", req->command));
}

std::unique_ptr<socks5ProxyServer> NewSocks5ProxyServer(runtime::LoggerPtr logger, runtime::UniqueFd listener) {
  // Builds the server with the default dialer.
  return std::make_unique<socks5ProxyServer>(std::move(logger), std::move(listener));
}

}  // namespace wexlam::vns
