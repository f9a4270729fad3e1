// A bare WebSocket echo server on the same library and threading model as
// the agent's /ws (Beast, blocking sockets, one thread per connection): the
// baseline that JSON-RPC round trips are compared with.
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

int main(int argc, char** argv) {
  int port = argc > 1 ? std::atoi(argv[1]) : 0;
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
  std::printf("listening %d\n", acceptor.local_endpoint().port());
  std::fflush(stdout);
  for (;;) {
    tcp::socket socket(io);
    acceptor.accept(socket);
    socket.set_option(tcp::no_delay(true));
    std::thread([s = std::move(socket)]() mutable {
      boost::system::error_code ec;
      websocket::stream<tcp::socket> ws(std::move(s));
      ws.accept(ec);
      if (ec) return;
      for (;;) {
        beast::flat_buffer buf;
        ws.read(buf, ec);
        if (ec) return;
        ws.text(ws.got_text());
        ws.write(buf.data(), ec);
        if (ec) return;
      }
    }).detach();  // the benchmark server runs until it is killed
  }
}
