// One reader and several writers on one client WebSocket, over TCP and TLS,
// against an echo server that also pings: every message comes back intact,
// each writer's messages in their order, while the reader answers pings
// between the writers' frames.
#include <atomic>
#include <map>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <gtest/gtest.h>

#include "core/ws_client.h"
#include "internal/ioutils/tls_config.h"
#include "tls_test_server.h"

namespace wexlam::core {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// Accepts one WebSocket connection (TLS when given a certificate) and echoes
// every message, sending a ping after every third one.
class EchoServer {
 public:
  EchoServer(const std::string& certFile, const std::string& keyFile)
      : tls_(!certFile.empty()), acceptor_(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    if (tls_) {
      sslCtx_.use_certificate_chain_file(certFile);
      sslCtx_.use_private_key_file(keyFile, ssl::context::pem);
    }
    thread_ = std::thread([this] { Serve(); });
  }
  ~EchoServer() {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    thread_.join();
  }
  int Port() const { return acceptor_.local_endpoint().port(); }
  int Echoed() const { return echoed_.load(); }

 private:
  template <class Next>
  void Echo(websocket::stream<Next>& ws) {
    boost::system::error_code ec;
    ws.accept(ec);
    if (ec) return;
    for (int n = 1;; ++n) {
      beast::flat_buffer buf;
      ws.read(buf, ec);
      if (ec) return;
      ws.binary(!ws.got_text());
      ws.write(buf.data(), ec);
      if (ec) return;
      echoed_.fetch_add(1);
      if (n % 3 == 0) {
        ws.ping({}, ec);
        if (ec) return;
      }
    }
  }

  void Serve() {
    boost::system::error_code ec;
    tcp::socket sock(ioc_);
    acceptor_.accept(sock, ec);
    if (ec) return;
    if (!tls_) {
      websocket::stream<tcp::socket> ws(std::move(sock));
      Echo(ws);
      return;
    }
    websocket::stream<ssl::stream<tcp::socket>> ws(std::move(sock), sslCtx_);
    ws.next_layer().handshake(ssl::stream_base::server, ec);
    if (!ec) Echo(ws);
  }

  bool tls_;
  asio::io_context ioc_;
  ssl::context sslCtx_{ssl::context::tls_server};
  tcp::acceptor acceptor_;
  std::atomic<int> echoed_{0};
  std::thread thread_;
};

// Message `i` of writer `w`: a header the reader can parse, then a filler
// whose length varies from a few bytes to several TLS records.
std::string Message(int w, int i) {
  std::string m = std::to_string(w) + ":" + std::to_string(i) + ":";
  const size_t filler = (static_cast<size_t>(i) * 7919) % (300 * 1024) + 1;
  m.reserve(m.size() + filler);
  for (size_t k = 0; k < filler; ++k) m.push_back(static_cast<char>('a' + (k + i + w) % 26));
  return m;
}

TEST(WsStream, ConcurrentWritersAndAReaderThatAnswersPings) {
  const auto& pki = ioutils::testing::TestPki::Get();
  constexpr int kWriters = 3;
  constexpr int kPerWriter = 60;
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "wss" : "ws");
    EchoServer server(tls ? pki.serverCert : "", tls ? pki.serverKey : "");
    WsDialOptions opts;
    opts.tls = *ioutils::NewTLSConfig(pki.caCert, false);
    opts.proxyEnv = [](const std::string&) { return std::optional<std::string>(); };
    const std::string url =
        std::string(tls ? "wss" : "ws") + "://localhost:" + std::to_string(server.Port()) + "/echo";
    auto stream = DialWebSocket(runtime::Background(), url, opts);
    ASSERT_TRUE(stream) << stream.error().Message();
    auto& ws = **stream;
    ws.SetWriteTimeout(std::chrono::seconds(20));

    std::map<int, int> nextOf;  // writer -> next index expected
    std::atomic<bool> readerFailed{false};
    std::thread reader([&] {
      for (int got = 0; got < kWriters * kPerWriter; ++got) {
        auto msg = ws.Read();
        if (!msg) {
          ADD_FAILURE() << "read: " << msg.error().Message();
          readerFailed = true;
          return;
        }
        const int w = std::stoi(msg->data);
        const int i = std::stoi(msg->data.substr(msg->data.find(':') + 1));
        EXPECT_EQ(i, nextOf[w]) << "writer " << w;
        nextOf[w] = i + 1;
        EXPECT_EQ(msg->data, Message(w, i));
        EXPECT_EQ(msg->type, i % 2 == 0 ? kTextMessage : kBinaryMessage);
      }
    });
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&, w] {
        for (int i = 0; i < kPerWriter && !readerFailed; ++i) {
          const std::string m = Message(w, i);
          auto st = ws.Write(i % 2 == 0 ? kTextMessage : kBinaryMessage, m.substr(0, 5), m.substr(5));
          ASSERT_TRUE(st) << st.error().Message();
        }
      });
    }
    for (auto& t : writers) t.join();
    reader.join();
    EXPECT_EQ(server.Echoed(), kWriters * kPerWriter);
    for (int w = 0; w < kWriters; ++w) EXPECT_EQ(nextOf[w], kPerWriter);

    // Shutdown from another thread ends a reader blocked on the idle stream.
    std::thread blocked([&] { EXPECT_FALSE(ws.Read()); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ws.Shutdown();
    blocked.join();
    EXPECT_FALSE(ws.Write(kTextMessage, "late", ""));
  }
}

}  // namespace
}  // namespace wexlam::core
