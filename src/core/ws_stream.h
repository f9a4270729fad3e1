// A WebSocket stream shared by one reader thread and any number of writer
// threads, used by both the client (relay tunnel) and the server (/ws)
// sides. Include only from translation units that already use Beast.
//
// A Beast stream must not be used by two threads at once (a read answers
// pings by writing, and a TLS session is one state machine), yet a reader
// blocked on an idle connection must not keep writers out. Every use of the
// stream therefore happens under one mutex, and the socket under the stream
// (GatedSocket) is non-blocking: when the reader would block, it gives the
// mutex up while it waits for data and takes it back before going on. The
// reader's Beast operation is then suspended exactly where an asynchronous
// read would be, with a read outstanding while writes proceed, a state Beast
// and the TLS engine are built for. Reads and writes run on the calling
// threads: no hand-over to an I/O thread on the way.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "core/ws_client.h"

namespace wexlam::core {

namespace wsdetail {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;
using tcp = asio::ip::tcp;

inline const runtime::Error& ClosedConnError() {
  static const runtime::Error kClosed = runtime::NewError("use of closed network connection");
  return kClosed;
}

inline runtime::Error FromEc(const error_code& ec) {
  if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category()) {
    return runtime::ErrnoError(ec.value());
  }
  return runtime::NewError(ec.message());
}

// Who may use the stream, and how long a write may wait for the peer.
struct StreamGate {
  std::mutex mu;
  // While Read runs: the reader's hold on `mu`, which the socket lets go
  // while the reader waits for data.
  std::unique_lock<std::mutex>* readerLock = nullptr;
  std::thread::id reader;
  // A write that cannot make progress for this long fails (the peer stopped
  // reading). Zero: no bound.
  std::atomic<runtime::Clock::duration::rep> writeTimeout{0};
  bool writeTimedOut = false;  // under mu
};

// Waits until fd is ready for `events`; false when timeoutMs passed first.
inline bool WaitFd(int fd, short events, int timeoutMs) {
  pollfd p{fd, events, 0};
  for (;;) {
    const int n = ::poll(&p, 1, timeoutMs);
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return true;  // let the next call on the socket report it
  }
}

inline int TimeoutMs(runtime::Clock::duration::rep ticks) {
  if (ticks <= 0) return -1;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(runtime::Clock::duration(ticks)).count();
  return static_cast<int>(std::min<long long>(ms, std::numeric_limits<int>::max()));
}

// A TCP socket in non-blocking mode that waits for readiness itself, so that
// the reader can let go of the stream's mutex while it waits. Only the
// synchronous stream operations are provided: the stream is used from
// blocking calls on the caller's thread.
class GatedSocket {
 public:
  using executor_type = tcp::socket::executor_type;
  using next_layer_type = tcp::socket;
  using lowest_layer_type = tcp::socket::lowest_layer_type;

  GatedSocket(tcp::socket socket, StreamGate& gate) : socket_(std::move(socket)), gate_(&gate) {
    error_code ignored;
    socket_.non_blocking(true, ignored);
  }

  executor_type get_executor() noexcept { return socket_.get_executor(); }
  tcp::socket& next_layer() noexcept { return socket_; }
  lowest_layer_type& lowest_layer() noexcept { return socket_.lowest_layer(); }

  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers, error_code& ec) {
    for (;;) {
      const size_t n = socket_.read_some(buffers, ec);
      if (ec != asio::error::would_block && ec != asio::error::try_again) return n;
      ec = {};
      StreamGate& gate = *gate_;
      if (gate.readerLock != nullptr && gate.reader == std::this_thread::get_id()) {
        gate.readerLock->unlock();
        WaitFd(socket_.native_handle(), POLLIN, -1);
        gate.readerLock->lock();
      } else if (!WaitFd(socket_.native_handle(), POLLIN, TimeoutMs(gate.writeTimeout.load()))) {
        // A writer whose TLS session wants input holds the stream meanwhile:
        // bounded like any write.
        gate.writeTimedOut = true;
        ec = asio::error::timed_out;
        return 0;
      }
    }
  }

  template <class ConstBufferSequence>
  size_t write_some(const ConstBufferSequence& buffers, error_code& ec) {
    for (;;) {
      const size_t n = socket_.write_some(buffers, ec);
      if (ec != asio::error::would_block && ec != asio::error::try_again) return n;
      ec = {};
      if (!WaitFd(socket_.native_handle(), POLLOUT, TimeoutMs(gate_->writeTimeout.load()))) {
        gate_->writeTimedOut = true;
        ec = asio::error::timed_out;
        return 0;
      }
    }
  }

  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers) {
    error_code ec;
    const size_t n = read_some(buffers, ec);
    if (ec) boost::throw_exception(boost::system::system_error(ec));
    return n;
  }

  template <class ConstBufferSequence>
  size_t write_some(const ConstBufferSequence& buffers) {
    error_code ec;
    const size_t n = write_some(buffers, ec);
    if (ec) boost::throw_exception(boost::system::system_error(ec));
    return n;
  }

 private:
  tcp::socket socket_;
  StreamGate* gate_;
};

// The WebSocket closing handshake ends with this: only our sending half is
// shut. The descriptor stays open until the stream is destroyed, so that a
// concurrent Shutdown can never reach a reused descriptor number.
inline void teardown(beast::role_type, GatedSocket& socket, error_code& ec) {
  ec = {};
  ::shutdown(socket.next_layer().native_handle(), SHUT_WR);
}

// Next is GatedSocket or ssl::stream<GatedSocket>.
template <class Next>
class SharedWebSocket final : public WsClientStream {
 public:
  // The stream is built from the open TCP socket (and, for TLS, the context
  // `sslCtx`, which it keeps alive). `ioc` only has to outlive the stream:
  // no operation ever runs on it.
  SharedWebSocket(std::unique_ptr<asio::io_context> ioc, std::unique_ptr<ssl::context> sslCtx, tcp::socket socket)
      : ioc_(std::move(ioc)), sslCtx_(std::move(sslCtx)), ws_(MakeNext(std::move(socket))) {
    fd_ = beast::get_lowest_layer(ws_).native_handle();
  }

  ~SharedWebSocket() override { Shutdown(); }

  // For the opening handshake, before the stream is shared.
  websocket::stream<Next>& ws() { return ws_; }

  runtime::Result<SessionMessage> Read() override {
    std::lock_guard oneReader(readMu_);
    std::string data;
    auto buffer = asio::dynamic_buffer(data);
    std::unique_lock lock(gate_.mu);
    gate_.reader = std::this_thread::get_id();
    gate_.readerLock = &lock;
    error_code ec;
    ws_.read(buffer, ec);
    gate_.readerLock = nullptr;
    const bool text = ws_.got_text();
    lock.unlock();
    if (ec) return runtime::Fail(shutdown_.load() ? ClosedConnError() : FromEc(ec));
    return SessionMessage{text ? kTextMessage : kBinaryMessage, std::move(data)};
  }

  runtime::Status Write(int type, std::string_view a, std::string_view b) override {
    if (shutdown_.load()) return runtime::Fail(ClosedConnError());
    std::array<asio::const_buffer, 2> parts{asio::buffer(a.data(), a.size()), asio::buffer(b.data(), b.size())};
    error_code ec;
    bool timedOut = false;
    {
      std::lock_guard lock(gate_.mu);
      ws_.binary(type != kTextMessage);
      ws_.write(parts, ec);
      timedOut = std::exchange(gate_.writeTimedOut, false);
    }
    if (timedOut) {
      // The peer stopped reading: give the connection up rather than block
      // every writer behind this one.
      Shutdown();
      return runtime::Fail(runtime::NewError("websocket: write timed out"));
    }
    if (ec) return runtime::Fail(shutdown_.load() ? ClosedConnError() : FromEc(ec));
    return runtime::Ok();
  }

  void Shutdown() override {
    if (shutdown_.exchange(true)) return;
    // shutdown(2) is safe from any thread and wakes a reader or writer
    // waiting on the descriptor; it is closed with the stream.
    ::shutdown(fd_, SHUT_RDWR);
  }

  void SetWriteTimeout(runtime::Clock::duration timeout) override { gate_.writeTimeout.store(timeout.count()); }

 private:
  Next MakeNext(tcp::socket socket) {
    if constexpr (std::is_same_v<Next, GatedSocket>) {
      return GatedSocket(std::move(socket), gate_);
    } else {
      return Next(GatedSocket(std::move(socket), gate_), *sslCtx_);
    }
  }

  // Declared first: destroyed after the stream that uses them.
  std::unique_ptr<asio::io_context> ioc_;
  std::unique_ptr<ssl::context> sslCtx_;
  StreamGate gate_;
  websocket::stream<Next> ws_;
  int fd_ = -1;
  std::mutex readMu_;
  std::atomic<bool> shutdown_{false};
};

}  // namespace wsdetail

using wsdetail::GatedSocket;
using wsdetail::SharedWebSocket;

}  // namespace wexlam::core
