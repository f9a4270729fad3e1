// The relay client's WebSocket stream (ws and wss) on the shared stream of
// utils/wsgate; the servers' side is internal/httpserve. Include only from
// translation units that already use Beast.
#pragma once

#include <sys/socket.h>

#include <array>
#include <atomic>
#include <memory>

#include <boost/asio/io_context.hpp>

#include "core/ws_client.h"
#include "internal/ioutils/asio_error.h"
#include "utils/wsgate/shared_stream.h"

namespace wexlam::core {

namespace wsdetail {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using boost::system::error_code;
using tcp = asio::ip::tcp;

inline const runtime::Error& ClosedConnError() {
  static const runtime::Error kClosed = runtime::NewError("use of closed network connection");
  return kClosed;
}

using ioutils::FromErrorCode;

// Next is wsgate::GatedSocket (ws) or ssl::stream<wsgate::GatedSocket> (wss).
template <class Next>
class SharedWebSocket final : public WsClientStream {
 public:
  // The stream is built from the open TCP socket (and, for TLS, the context
  // `sslCtx`, which it keeps alive). `ioc` only has to outlive the stream:
  // no operation ever runs on it.
  SharedWebSocket(std::unique_ptr<asio::io_context> ioc, std::unique_ptr<ssl::context> sslCtx, tcp::socket socket)
      : ioc_(std::move(ioc)),
        sslCtx_(std::move(sslCtx)),
        stream_(wsgate::SharedStream<Next>::Open(std::move(socket), sslCtx_.get())),
        fd_(stream_.fd()) {}

  ~SharedWebSocket() override { Shutdown(); }

  // For the opening handshake, before the stream is shared.
  auto& ws() { return stream_.ws(); }
  Next& transport() { return stream_.transport(); }

  runtime::Result<SessionMessage> Read() override {
    std::string data;
    bool text = false;
    if (auto ec = stream_.Read(data, text)) return runtime::Fail(shutdown_.load() ? ClosedConnError() : FromErrorCode(ec));
    return SessionMessage{text ? kTextMessage : kBinaryMessage, std::move(data)};
  }

  runtime::Status Write(int type, std::string_view a, std::string_view b) override {
    if (shutdown_.load()) return runtime::Fail(ClosedConnError());
    std::array<asio::const_buffer, 2> parts{asio::buffer(a.data(), a.size()), asio::buffer(b.data(), b.size())};
    auto r = stream_.Write(type == kTextMessage, parts);
    if (r.timedOut) {
      // The peer stopped reading: give the connection up rather than block
      // every writer behind this one.
      Shutdown();
      return runtime::Fail(runtime::NewError("websocket: write timed out"));
    }
    if (r.ec) return runtime::Fail(shutdown_.load() ? ClosedConnError() : FromErrorCode(r.ec));
    return runtime::Ok();
  }

  void Shutdown() override {
    if (shutdown_.exchange(true)) return;
    // shutdown(2) is safe from any thread and wakes a reader or writer
    // waiting on the descriptor; it is closed with the stream.
    ::shutdown(fd_, SHUT_RDWR);
  }

  void SetWriteTimeout(runtime::Clock::duration timeout) override {
    stream_.SetWriteTimeout(std::chrono::duration_cast<wsgate::Clock::duration>(timeout));
  }

 private:
  // Declared first: destroyed after the stream that uses them.
  std::unique_ptr<asio::io_context> ioc_;
  std::unique_ptr<ssl::context> sslCtx_;
  wsgate::SharedStream<Next> stream_;
  int fd_;
  std::atomic<bool> shutdown_{false};
};

}  // namespace wsdetail

using wsdetail::SharedWebSocket;
using wsgate::GatedSocket;

}  // namespace wexlam::core
