// A WebSocket stream served by its own I/O thread, shared by the client
// (relay tunnel) and the server (/ws) sides. Include only from translation
// units that already use Beast.
#pragma once

#include <sys/socket.h>

#include <array>
#include <atomic>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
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

// One open WebSocket whose reads and writes all run on the stream's own I/O
// thread: a Beast stream must not be used by two threads at once (a read
// answers pings by writing). Next is tcp::socket or ssl::stream<tcp::socket>;
// the stream must have been created on `ioc`.
template <class Next>
class ThreadedWebSocket final : public WsClientStream {
 public:
  template <class... Args>
  ThreadedWebSocket(std::unique_ptr<asio::io_context> ioc, std::unique_ptr<ssl::context> sslCtx, Args&&... args)
      : ioc_(std::move(ioc)), sslCtx_(std::move(sslCtx)), ws_(std::forward<Args>(args)...) {
    fd_ = beast::get_lowest_layer(ws_).native_handle();
  }

  ~ThreadedWebSocket() override {
    Shutdown();
    if (thread_.joinable()) {
      work_.reset();
      ioc_->stop();
      thread_.join();
    }
  }

  websocket::stream<Next>& ws() { return ws_; }

  // Hands the stream to its I/O thread; from now on every operation on ws_
  // runs there.
  void Start() {
    work_.emplace(asio::make_work_guard(*ioc_));
    thread_ = std::thread([this] { ioc_->run(); });
  }

  runtime::Result<SessionMessage> Read() override {
    std::string data;
    auto buffer = asio::dynamic_buffer(data);
    std::promise<std::pair<error_code, bool>> done;
    auto fut = done.get_future();
    asio::post(*ioc_, [&] {
      ws_.async_read(buffer, [&](error_code ec, size_t) {
        done.set_value({ec, ws_.got_text()});
      });
    });
    auto [ec, text] = fut.get();
    if (ec) return runtime::Fail(shutdown_.load() ? ClosedConnError() : FromEc(ec));
    return SessionMessage{text ? kTextMessage : kBinaryMessage, std::move(data)};
  }

  runtime::Status Write(int type, std::string_view a, std::string_view b) override {
    std::lock_guard lock(writeMu_);
    if (shutdown_.load()) return runtime::Fail(ClosedConnError());
    std::array<asio::const_buffer, 2> parts{asio::buffer(a.data(), a.size()), asio::buffer(b.data(), b.size())};
    std::promise<error_code> done;
    auto fut = done.get_future();
    asio::post(*ioc_, [&] {
      ws_.binary(type != kTextMessage);
      ws_.async_write(parts, [&](error_code ec, size_t) { done.set_value(ec); });
    });
    const auto timeout = runtime::Clock::duration(writeTimeout_.load());
    bool timedOut = false;
    if (timeout.count() > 0 && fut.wait_for(timeout) == std::future_status::timeout) {
      // The peer stopped reading: give the connection up rather than block
      // every writer behind this one.
      timedOut = true;
      Shutdown();
    }
    error_code ec = fut.get();
    if (timedOut) return runtime::Fail(runtime::NewError("websocket: write timed out"));
    if (ec) return runtime::Fail(shutdown_.load() ? ClosedConnError() : FromEc(ec));
    return runtime::Ok();
  }

  void Shutdown() override {
    std::lock_guard lock(shutMu_);
    if (shutdown_.exchange(true)) return;
    // shutdown(2) is safe from any thread; pending operations on the I/O
    // thread complete with an error. The descriptor is closed with ws_.
    ::shutdown(fd_, SHUT_RDWR);
  }

  void SetWriteTimeout(runtime::Clock::duration timeout) override { writeTimeout_.store(timeout.count()); }

 private:
  // Declared first: destroyed after the stream that uses it.
  std::unique_ptr<asio::io_context> ioc_;
  std::unique_ptr<ssl::context> sslCtx_;
  websocket::stream<Next> ws_;
  int fd_ = -1;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::thread thread_;
  std::mutex writeMu_;
  std::mutex shutMu_;
  std::atomic<bool> shutdown_{false};
  std::atomic<runtime::Clock::duration::rep> writeTimeout_{0};
};

}  // namespace wsdetail

using wsdetail::ThreadedWebSocket;

}  // namespace wexlam::core
