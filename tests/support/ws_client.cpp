#include "tests/support/ws_client.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace wexlam::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

struct WsClient::Impl {
  asio::io_context io;
  websocket::stream<tcp::socket> ws{io};
};

WsClient::WsClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WsClient::~WsClient() { Close(); }

std::unique_ptr<WsClient> WsClient::Connect(int port, const std::string& path,
                                            const std::map<std::string, std::string>& headers, int* status) {
  auto impl = std::make_unique<Impl>();
  boost::system::error_code ec;
  impl->ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)),
                                ec);
  if (ec) return nullptr;
  impl->ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    for (const auto& [k, v] : headers) req.set(k, v);
  }));
  impl->ws.read_message_max(0);
  websocket::response_type res;
  impl->ws.handshake(res, "127.0.0.1:" + std::to_string(port), path, ec);
  if (status != nullptr) *status = static_cast<int>(res.result_int());
  if (ec) return nullptr;
  return std::unique_ptr<WsClient>(new WsClient(std::move(impl)));
}

bool WsClient::SendText(const std::string& text) {
  boost::system::error_code ec;
  impl_->ws.text(true);
  impl_->ws.write(asio::buffer(text), ec);
  return !ec;
}

bool WsClient::SendBinary(const std::string& data) {
  boost::system::error_code ec;
  impl_->ws.binary(true);
  impl_->ws.write(asio::buffer(data), ec);
  return !ec;
}

std::optional<std::string> WsClient::Read(std::chrono::milliseconds timeout) {
  // Beast may already hold a buffered message, so the read itself is
  // bounded: a watchdog shuts the socket down when the time is up.
  std::mutex mu;
  std::condition_variable cv;
  bool finished = false;
  bool timedOut = false;
  std::thread watchdog([&] {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, timeout, [&] { return finished; })) {
      timedOut = true;
      ::shutdown(impl_->ws.next_layer().native_handle(), SHUT_RDWR);
    }
  });
  beast::flat_buffer buf;
  boost::system::error_code ec;
  impl_->ws.read(buf, ec);
  {
    std::lock_guard lock(mu);
    finished = true;
  }
  cv.notify_all();
  watchdog.join();
  if (ec || timedOut) return std::nullopt;
  lastText_ = impl_->ws.got_text();
  return beast::buffers_to_string(buf.data());
}

void WsClient::Close() {
  if (!impl_) return;
  boost::system::error_code ec;
  impl_->ws.next_layer().shutdown(tcp::socket::shutdown_both, ec);
  impl_->ws.next_layer().close(ec);
}

int WsClient::NativeHandle() const { return impl_->ws.next_layer().native_handle(); }

}  // namespace wexlam::testing
