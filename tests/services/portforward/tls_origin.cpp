#include "tests/services/portforward/tls_origin.h"

#include <sys/socket.h>

#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <gtest/gtest.h>

namespace wexlam::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

struct TlsOrigin::Impl {
  asio::io_context io;
  ssl::context ctx{ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  std::atomic<int> connections{0};
  std::mutex mu;
  bool stopping = false;        // guarded by mu
  std::vector<int> open;        // guarded by mu
  std::vector<std::thread> workers;  // guarded by mu
  std::thread thread;

  // The descriptor number is taken before the socket moves into the TLS stream, so its entry in
  // open can be found again at the end.
  void serve(tcp::socket socket) {
    const int fd = socket.native_handle();
    boost::system::error_code ec;
    ssl::stream<tcp::socket> tls(std::move(socket), ctx);
    tls.handshake(ssl::stream_base::server, ec);
    beast::flat_buffer buf;
    while (!ec) {
      http::request<http::string_body> req;
      http::read(tls, buf, req, ec);
      if (ec) break;
      if (websocket::is_upgrade(req)) {
        websocket::stream<ssl::stream<tcp::socket>&> ws(tls);
        ws.accept(req, ec);
        while (!ec) {
          beast::flat_buffer msg;
          ws.read(msg, ec);
          if (ec) break;
          // Each reply uses the same frame type as the message it answers: text for text, binary
          // for binary.
          ws.text(ws.got_text());
          ws.write(asio::buffer("echo:" + beast::buffers_to_string(msg.data())), ec);
        }
        break;
      }
      http::response<http::string_body> res{http::status::ok, 11};
      res.body() = "ok";
      res.prepare_payload();
      http::write(tls, res, ec);
    }
    // Before the descriptor is closed and its number can be reused.
    std::lock_guard lock(mu);
    std::erase(open, fd);
  }
};

TlsOrigin::TlsOrigin(const std::string& certFile, const std::string& keyFile) : impl_(std::make_unique<Impl>()) {
  impl_->ctx.use_certificate_chain_file(certFile);
  impl_->ctx.use_private_key_file(keyFile, ssl::context::pem);
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  // Captures the raw Impl pointer; the destructor joins every thread before impl_ is freed, so the
  // pointer outlives all users.
  impl_->thread = std::thread([impl = impl_.get()] {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket s(impl->io);
      impl->acceptor.accept(s, ec);
      std::lock_guard lock(impl->mu);
      // Once stopping is set no worker is added; a socket accepted in that window is closed as s
      // goes out of scope.
      if (ec || impl->stopping) return;
      ++impl->connections;
      impl->open.push_back(s.native_handle());
      impl->workers.emplace_back([impl, s = std::move(s)]() mutable { impl->serve(std::move(s)); });
    }
  });
}

TlsOrigin::~TlsOrigin() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
    ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
    for (int fd : impl_->open) ::shutdown(fd, SHUT_RDWR);
  }
  impl_->thread.join();
  // workers is only appended by the accept thread, which has been joined, so it can be walked here
  // without the lock.
  for (auto& t : impl_->workers) t.join();
}

int TlsOrigin::Port() const { return impl_->acceptor.local_endpoint().port(); }

int TlsOrigin::Connections() const { return impl_->connections.load(); }

}  // namespace wexlam::testing
