// The WebSocket client under the tunnel: TLS verification with an extra CA,
// the HTTP CONNECT proxy, the handshake limit and cancellation.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "core/ws_client.h"
#include "internal/ioutils/tls_errors.h"
#include "tests/core/relay_fake_relay.h"
#include "tests/support/tcp_peer.h"
#include "tls_test_server.h"

namespace wexlam::core {
namespace {

using namespace std::chrono_literals;

// Builds a proxy lookup that answers empty for every variable name, so the dial goes straight to
// the server whatever the process environment holds.
ProxyEnv NoProxy() {
  return [](const std::string&) { return std::optional<std::string>(); };
}

// Reads one byte at a time so that nothing past the blank line ending the head is taken from the
// socket, which leaves the first tunnelled bytes for Splice. On EOF or a read error it returns
// whatever was read.
std::string ReadHead(int fd) {
  std::string head;
  char ch;
  while (head.find("\r\n\r\n") == std::string::npos && ::read(fd, &ch, 1) == 1) head += ch;
  return head;
}

// Copies one direction until EOF, a read error, or a send that fails or is short. It then
// half-closes the destination, so that peer sees EOF while the other direction keeps flowing.
// MSG_NOSIGNAL stops a closed peer from raising SIGPIPE.
void Splice(int from, int to) {
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(from, buf, sizeof buf);
    if (n <= 0 || ::send(to, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
  }
  ::shutdown(to, SHUT_WR);
}

TEST(RelayWsClient, VerifiesTheServerWithTheExtraCA) {
  const auto& pki = ioutils::testing::TestPki::Get();
  ioutils::testing::TlsTestServer https(pki.serverCert, pki.serverKey);
  const std::string url = "wss://localhost:" + std::to_string(https.Port()) + "/relay/agent";

  struct Case {
    std::string caFile;
    bool insecure;
    bool wantCertError;
  } cases[] = {{pki.caCert, false, false}, {"", true, false}, {"", false, true}};
  for (const auto& c : cases) {
    WsDialOptions opts;
    opts.tls = *ioutils::NewTLSConfig(c.caFile, c.insecure);
    opts.proxyEnv = NoProxy();
    std::optional<WsRefusal> refusal;
    // refusal is expected to be filled only when the server answered over HTTP but refused the
    // upgrade.
    auto s = DialWebSocket(runtime::Background(), url, opts, &refusal);
    ASSERT_FALSE(s);
    if (c.wantCertError) {
      EXPECT_NE(runtime::As<ioutils::CertificateError>(s.error()), nullptr) << s.error().Message();
      EXPECT_FALSE(refusal);
    } else {
      // TLS passed; the HTTPS server's plain answer refuses the upgrade.
      EXPECT_TRUE(runtime::Is(s.error(), ErrBadHandshake)) << s.error().Message();
      ASSERT_TRUE(refusal);
      EXPECT_EQ(refusal->status, 200);
      EXPECT_EQ(refusal->body, "ok");
    }
  }
}

TEST(RelayWsClient, TunnelsThroughAnHttpConnectProxy) {
  testrelay::Relay relay;
  std::mutex mu;
  std::string proxyHead;
  // The fake proxy records the CONNECT head, opens its own connection to the relay on loopback and
  // answers 200. It then splices both directions on two threads until each side has closed.
  auto proxy = testing::TcpListener::Start(0, [&](testing::TcpConn& c) {
    const int client = c.Fd();
    std::string head = ReadHead(client);
    {
      std::lock_guard lock(mu);
      proxyHead = head;
    }
    // The proxy resolves the name itself; here every name is this machine.
    int up = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(relay.Port()));
    if (::connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
    ::send(client, ok.data(), ok.size(), MSG_NOSIGNAL);
    // back is joined before up is closed, so the descriptor stays open while the reverse copy uses
    // it.
    std::thread back([&] { Splice(up, client); });
    Splice(client, up);
    back.join();
    ::close(up);
  });
  ASSERT_TRUE(proxy);

  WsDialOptions opts;
  opts.proxyEnv = [&](const std::string& name) -> std::optional<std::string> {
    if (name == "http_proxy") return "http://u:p@127.0.0.1:" + std::to_string(proxy->Port());
    return std::nullopt;
  };
  opts.headers = {{"Authorization", "Bearer x"}};
  // The relay.invalid name is not resolvable locally, so a successful dial shows the name was
  // handed unresolved to the proxy in the CONNECT line.
  const std::string host = "relay.invalid:" + std::to_string(relay.Port());
  auto s = DialWebSocket(runtime::Background(), "ws://" + host + "/relay/agent?a=1", opts);
  ASSERT_TRUE(s) << s.error().Message();
  auto conn = relay.Accept();
  ASSERT_TRUE(conn);
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(proxyHead.starts_with("CONNECT " + host + " HTTP/1.1\r\n")) << proxyHead;
    // The proxy URL's userinfo must come through as a Basic Proxy-Authorization header.
    EXPECT_NE(proxyHead.find("Proxy-Authorization: Basic dTpw\r\n"), std::string::npos) << proxyHead;
  }
  // Through the tunnel the relay still sees the original path with its query, and a Host header
  // carrying the port.
  EXPECT_EQ(relay.Requests().at(0).target, "/relay/agent?a=1");
  EXPECT_EQ(relay.Requests().at(0).headers.at("Host"), host);

  // Frames pass both ways through the tunnel.
  tunnel::Frame ping{"ping", "", 0, 3, ""};
  ASSERT_TRUE(conn->Send(ping));
  auto m = (*s)->Read();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->type, kBinaryMessage);
  EXPECT_EQ(tunnel::UnmarshalBinary(m->data)->Sequence, 3u);
  tunnel::HeaderBytes h;
  // The header and the payload go to Write separately. The relay must see them as one frame whose
  // payload is hello and whose sequence is 9.
  ASSERT_TRUE(tunnel::EncodeHeader("session_data", std::string(32, 'a'), 2, 9, 5, h));
  ASSERT_TRUE((*s)->Write(kBinaryMessage, std::string_view(h.data(), h.size()), "hello"));
  auto got = conn->Next();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->BinaryPayload, "hello");
  EXPECT_EQ(got->Sequence, 9u);
  conn->Drop();  // ends the proxy's splice before the proxy goes away
}

TEST(RelayWsClient, AHeaderValueWithALineBreakIsNeverSent) {
  testrelay::Relay relay;
  WsDialOptions opts;
  opts.proxyEnv = NoProxy();
  // A CR LF in the value would add a header of its own. The dial must fail before any byte reaches
  // the relay, as the empty Requests list shows.
  opts.headers = {{"Authorization", "Bearer tok\r\nX-Injected: yes"}};
  auto s = DialWebSocket(runtime::Background(), "ws://127.0.0.1:" + std::to_string(relay.Port()) + "/relay/agent",
                         opts);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "invalid value for header \"Authorization\"");
  EXPECT_TRUE(relay.Requests().empty());
}

TEST(RelayWsClient, SilentServerEndsByCancelOrHandshakeLimit) {
  // The silent peer reads and discards everything and never answers. The handshake therefore ends
  // only by cancellation or by the time limit.
  auto silent = testing::TcpListener::Start(0, [](testing::TcpConn& c) {
    char b;
    while (::read(c.Fd(), &b, 1) > 0) {
    }
  });
  ASSERT_TRUE(silent);
  const std::string url = "ws://127.0.0.1:" + std::to_string(silent->Port()) + "/relay/agent";
  WsDialOptions opts;
  opts.proxyEnv = NoProxy();

  auto [ctx, cancel] = runtime::WithCancel(runtime::Background());
  // The dial runs on another thread with a copy of the context and is cancelled while it waits for
  // the upgrade response. The 10 s bound keeps a hung dial from stalling the test.
  auto canceled = std::async(std::launch::async, [&, c = ctx] { return DialWebSocket(c, url, opts); });
  std::this_thread::sleep_for(100ms);
  cancel();
  ASSERT_EQ(canceled.wait_for(10s), std::future_status::ready);
  auto r1 = canceled.get();
  ASSERT_FALSE(r1);
  EXPECT_TRUE(runtime::Is(r1.error(), runtime::ErrCanceled)) << r1.error().Message();

  // Same options with no cancellation, so only the handshake limit can end this dial.
  opts.handshakeTimeout = 100ms;
  auto r2 = DialWebSocket(runtime::Background(), url, opts);
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().Message(), "websocket: handshake timed out");
}

}  // namespace
}  // namespace wexlam::core
