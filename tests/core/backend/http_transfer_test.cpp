// One exchange through an HTTP CONNECT proxy: the answer is the server's,
// not the proxy's "200 Connection established".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "core/backend/http_transfer.h"
#include "tests/support/devserver.h"
#include "tests/support/tcp_peer.h"
#include "tests/support/files.h"
#include "tests/support/process.h"
#include "tests/support/ws_client.h"

namespace wexlam::core::backend {
namespace {

// Copies bytes one way until EOF, a read error, or a failed or short send, then half-closes the
// destination so its peer sees end of stream while the other direction keeps running. MSG_NOSIGNAL
// stops a closed peer from raising SIGPIPE.
void splice(int from, int to) {
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(from, buf, sizeof buf);
    if (n <= 0 || ::send(to, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
  }
  ::shutdown(to, SHUT_WR);
}

// Accumulates the response body across however many OnData calls arrive.
class Collect final : public ResponseHandler {
 public:
  runtime::Status OnData(std::string_view data) override {
    body += data;
    return runtime::Ok();
  }
  std::string body;
};

TEST(HttpTransferTest, AnswerThroughAConnectProxyIsTheServers) {
  testing::TempDir tmp;
  auto certs = testing::TestCerts::Generate(tmp.path());
  auto server = testing::DevServer::Start(
      {.tlsCert = certs.serverCert, .tlsKey = certs.serverKey, .logDir = tmp.path()});
  ASSERT_TRUE(server);
  const int serverPort = std::stoi(server->URL().substr(server->URL().rfind(':') + 1));

  // Reads the CONNECT request one byte at a time up to the blank line, so no tunnelled bytes are
  // consumed. It then connects upstream, sends its own 200 with an X-Proxy header, and splices
  // both directions.
  auto proxy = testing::TcpListener::Start(0, [serverPort](testing::TcpConn& c) {
    std::string head;
    char ch;
    while (head.find("\r\n\r\n") == std::string::npos && ::read(c.Fd(), &ch, 1) == 1) head += ch;
    int up = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(serverPort));
    if (::connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    const std::string ok = "HTTP/1.1 200 Connection established\r\nX-Proxy: yes\r\n\r\n";
    ::send(c.Fd(), ok.data(), ok.size(), MSG_NOSIGNAL);
    // The thread captures by reference; joining before the lambda returns keeps up and c alive
    // while the thread runs.
    std::thread back([&] { splice(up, c.Fd()); });
    splice(c.Fd(), up);
    back.join();
    ::close(up);
  });
  ASSERT_TRUE(proxy);
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  ::setenv("https_proxy", ("http://127.0.0.1:" + std::to_string(proxy->Port())).c_str(), 1);

  auto tls = ioutils::NewTLSConfig(certs.caCert, false);
  ASSERT_TRUE(tls) << tls.error().Message();
  HttpClient client(*tls, std::chrono::seconds(10));
  HttpRequest req;
  req.url = "https://localhost:" + std::to_string(serverPort) + "/download/agent/none/manifest.json";
  Collect body;
  auto res = client.Do(runtime::Background(), req, body);
  ::unsetenv("https_proxy");
  ASSERT_TRUE(res.response) << (res.err ? res.err->Message() : "");
  EXPECT_EQ(res.response->status, 404);
  // The proxy's own response header must not appear in the response the client reports.
  for (const auto& [name, value] : res.response->headers) EXPECT_NE(name, "X-Proxy");
  EXPECT_NE(body.body.find("no downloads are configured"), std::string::npos) << body.body;
}

}  // namespace
}  // namespace wexlam::core::backend
