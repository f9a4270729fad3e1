// Measures WebSocket request/response round trips on one connection.
// Usage: ws_rtt <port> <path> <message> <count>
// Prints the mean round-trip time in microseconds.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: ws_rtt <port> <path> <message> <count>\n");
    return 2;
  }
  const std::string port = argv[1];
  const std::string path = argv[2];
  const std::string message = argv[3];
  const int count = std::atoi(argv[4]);
  asio::io_context io;
  websocket::stream<tcp::socket> ws(io);
  tcp::resolver resolver(io);
  asio::connect(ws.next_layer(), resolver.resolve("127.0.0.1", port));
  ws.next_layer().set_option(tcp::no_delay(true));
  ws.handshake("127.0.0.1:" + port, path);
  beast::flat_buffer buf;
  // One round trip: send the message, then block until one reply message arrives. Clearing `buf`
  // first leaves only this reply in it.
  auto once = [&] {
    ws.write(asio::buffer(message));
    buf.clear();
    ws.read(buf);
  };
  // Untimed rounds before the clock starts. `count / 10 + 1` gives at least one, e.g. 101 for a
  // count of 1000.
  for (int i = 0; i < count / 10 + 1; ++i) once();  // warm-up
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) once();
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // The timed total in microseconds divided by the round count, e.g. 250000 µs over 1000 rounds
  // prints 250.000.
  std::printf("%.3f\n", std::chrono::duration<double, std::micro>(elapsed).count() / count);
  return 0;
}
