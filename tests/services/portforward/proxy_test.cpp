// The /ports/ reverse proxy on a real agent HTTP server in front of a real
// local origin: routing answers, what the origin sees, redirects and
// cookies coming back, bodies streamed both ways, a WebSocket passing
// through, and the failures answered with 502.
#include "services/portforward/proxy.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/httpserve/server.h"
#include "internal/ioutils/digest.h"
#include "tests/internal/ioutils/tls_test_server.h"
#include "tests/support/tcp_peer.h"
#include "tests/support/files.h"
#include "tests/support/process.h"
#include "tests/support/ws_client.h"
#include "tests/services/portforward/origin.h"
#include "tests/services/portforward/tls_origin.h"

namespace wexlam::portforward {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

using testing::kBigBytes;
using testing::Origin;

// Copies a Beast header value, which is a non-owning view, into a std::string so gtest can compare
// and print it.
std::string str(beast::string_view v) { return std::string(v.data(), v.size()); }

// One client connection to the agent, sending requests and reading answers
// in full.
class Client {
 public:
  // Each Client owns its io_context and makes only blocking calls, so no thread runs the context.
  // The socket connects here and stays open for every later request, which lets tests observe
  // reuse on one client connection.
  explicit Client(int port) : socket_(io_) {
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
  }

  // Writes one request and reads one full response on the kept socket. A failure is recorded with
  // EXPECT_FALSE and reported through ok, but a response object is still returned, so callers see
  // status 0 or an empty body rather than a crash.
  http::response<http::string_body> Do(http::request<http::string_body> req, bool* ok = nullptr) {
    req.version(11);
    // HTTP/1.1 requires Host; a test that sets its own keeps it.
    if (req.find(http::field::host) == req.end()) req.set(http::field::host, "agent");
    // Fills in the framing headers from the body, so callers only set the body.
    req.prepare_payload();
    boost::system::error_code ec;
    http::write(socket_, req, ec);
    http::response_parser<http::string_body> p;
    // Lifts Beast's default body size limit so large downloads such as /big are read whole.
    p.body_limit(boost::none);
    // A HEAD answer carries Content-Length but no body; without skip the parser would wait for
    // bytes that never come.
    if (req.method() == http::verb::head) p.skip(true);
    // The read is only tried after a successful write, so a failed write does not leave the test
    // blocked waiting for an answer.
    if (!ec) http::read(socket_, buf_, p, ec);
    if (ok != nullptr) *ok = !ec;
    EXPECT_FALSE(ec) << ec.message();
    return p.release();
  }

  // Headers are inserted, not set, so a name given twice is sent twice.
  http::response<http::string_body> Get(const std::string& target,
                                        std::initializer_list<std::pair<std::string, std::string>> headers = {}) {
    http::request<http::string_body> req{http::verb::get, target, 11};
    for (const auto& [k, v] : headers) req.insert(k, v);
    return Do(std::move(req));
  }

  // Raw access for tests that speak HTTP by hand on the same connection, such as the Expect:
  // 100-continue exchange.
  tcp::socket& Socket() { return socket_; }

 private:
  asio::io_context io_;
  tcp::socket socket_;
  beast::flat_buffer buf_;
};

// "name: value" lines of an echoed head, by lower-case name; "target" too.
std::map<std::string, std::string> EchoedHead(const std::string& body) {
  // Splits each line at its first ": " only, so a value containing ": " stays whole; a repeated
  // name keeps its last value. Names are lower-cased so head["x-forwarded-for"] matches whatever
  // case the origin echoed.
  std::map<std::string, std::string> out;
  std::istringstream in(body);
  for (std::string line; std::getline(in, line);) {
    const size_t colon = line.find(": ");
    std::string name = line.substr(0, colon);
    for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    out[name] = line.substr(colon + 2);
  }
  return out;
}

// A target that reads request heads (and Content-Length bodies) and answers
// each with 200 "ok" after `delay`, keeping the connection, except that
// after `answersPerConnection` answers it closes the connection: at once
// (`closeRightAway`) or when the next request has arrived, unanswered.
class ScriptedOrigin {
 public:
  // With all defaults the origin answers every request at once and never closes.
  struct Script {
    int answersPerConnection = -1;  // -1: no limit
    bool closeRightAway = false;
    std::chrono::milliseconds delay{0};
  };

  explicit ScriptedOrigin(Script script) : script_(script) {
    // Port 0 picks a free port; serve runs once for each accepted connection.
    listener_ = testing::TcpListener::Start(0, [this](testing::TcpConn& c) { serve(c); });
  }
  int Port() const { return listener_->Port(); }
  // Tests use this count to tell a reused connection from a newly dialed one.
  int Connections() const { return connections_.load(); }

 private:
  // For each request it reads a full head, skips a Content-Length body, then either answers or
  // returns. Returning ends the connection.
  void serve(testing::TcpConn& c) {
    ++connections_;
    std::string pending;
    // answered counts the answers already sent on this connection; it starts at 0 and only grows,
    // so a limit of -1 never matches.
    for (int answered = 0;; ++answered) {
      // With closeRightAway, the connection ends before another read once the last allowed answer
      // is sent, so it sits in the agent's pool already closed.
      if (answered == script_.answersPerConnection && script_.closeRightAway) return;
      size_t end;
      // Bytes past the head stay in pending for the body or the next request, since one read can
      // hold more than one.
      while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
        auto got = c.ReadSome(64 * 1024, 10s);
        if (!got || got->empty()) return;
        pending += *got;
      }
      std::string head = pending.substr(0, end + 4);
      pending.erase(0, end + 4);
      // Lower-cased so the Content-Length search matches any capitalisation the proxy sends.
      for (auto& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      size_t length = 0;
      // 18 is the length of "\r\ncontent-length: " (2 + 14 + 2). stoul stops at the "\r" that ends
      // the value, so "content-length: 3\r\n" gives 3. With no header the length stays 0.
      if (size_t at = head.find("\r\ncontent-length: "); at != std::string::npos) {
        length = std::stoul(head.substr(at + 18));
      }
      while (pending.size() < length) {
        auto got = c.ReadSome(64 * 1024, 10s);
        if (!got || got->empty()) return;
        pending += *got;
      }
      pending.erase(0, length);
      // Without closeRightAway, the request over the limit has been read in full and is dropped
      // unanswered. To the agent this looks like the target closing just as a request went out on
      // a kept connection.
      if (answered == script_.answersPerConnection) return;  // closed, unanswered
      std::this_thread::sleep_for(script_.delay);
      // A fixed two-byte "ok" with Content-Length, so the connection can stay open for the next
      // request.
      if (!c.WriteAll("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")) return;
    }
  }

  Script script_;
  // Atomic because serve runs on listener threads while the test reads the count.
  std::atomic<int> connections_{0};
  std::unique_ptr<testing::TcpListener> listener_;
};

// Sets an environment variable for one test.
class ScopedEnv {
 public:
  // Overwrites any existing value. Only the pointer to the name is kept, so the name must outlive
  // the object, as string literals do.
  ScopedEnv(const char* name, const std::string& value) : name_(name) { ::setenv(name, value.c_str(), 1); }
  ~ScopedEnv() { ::unsetenv(name_); }

 private:
  const char* name_;
};

class PortForwardProxyTest : public ::testing::Test {
 protected:
  // Virtual so a derived fixture can size the pool. SetUp runs after construction, so the override
  // is the one called.
  virtual UpstreamPoolOptions PoolOptions() const { return {}; }
  void SetUp() override {
    // The pid in the name keeps parallel test processes from sharing one log file.
    logPath_ = ::testing::TempDir() + "/proxy_test_" + std::to_string(::getpid()) + ".log";
    logFd_ = ::open(logPath_.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
    // Debug level, writing only to the test's log file, which Log() reads back.
    logger_ = std::make_shared<const runtime::Logger>(static_cast<int>(runtime::Level::kDebug), std::vector<int>{logFd_});
    manager_ = std::make_unique<memoryPortForwardManager>(logger_);
    upstreams_ = std::make_unique<UpstreamPool>(PoolOptions());
    agent_ = std::make_unique<httpserve::Server>(logger_);
    // Routes everything under /ports/ to the proxy as a stream handler. It shares the manager that
    // Forward fills and the pool that WaitIdle and the tests inspect.
    agent_->HandleStreamPrefix("/ports/", [this](httpserve::StreamRequest& r) {
      return HandlePortForwardProxy(logger_, *manager_, *upstreams_, r);
    });
    // Port 0 gives a free port, read back through agent_->Port().
    ASSERT_TRUE(agent_->Listen("127.0.0.1", 0));
    serve_ = std::thread([this] { (void)agent_->Serve(); });
  }
  // Closes the server so the Serve thread can finish and be joined, then removes the log file.
  void TearDown() override {
    agent_->Close();
    serve_.join();
    ::close(logFd_);
    ::unlink(logPath_.c_str());
  }

  // Registers a forward to host:port with the given label and protocol and returns its id. It
  // returns "" with a recorded failure when Upsert fails. The label appears in 502 bodies, as in
  // "Port forward Vite failed: ...".
  std::string Forward(int port, const std::string& label = "dev", const std::string& host = "127.0.0.1",
                      const std::string& protocol = "http") {
    auto rec = manager_->Upsert(runtime::Background(),
                                {.Label = label, .LocalHost = host, .LocalPort = static_cast<uint64_t>(port), .Protocol = protocol});
    EXPECT_TRUE(rec);
    return rec ? rec->ID : "";
  }

  // A connection goes back to the pool just after its answer reached the
  // client: waits for that before the next request.
  void WaitIdle(const std::string& id, size_t n) const {
    // Polls every 1 ms for at most 2 s and does not fail on timeout; callers check the count or
    // what follows.
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while (upstreams_->IdleCount(id) != n && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
  }

  // Reads the whole log file as written so far.
  std::string Log() const {
    std::ifstream in(logPath_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::string logPath_;
  int logFd_ = -1;
  runtime::LoggerPtr logger_;
  std::unique_ptr<memoryPortForwardManager> manager_;
  std::unique_ptr<UpstreamPool> upstreams_;
  std::unique_ptr<httpserve::Server> agent_;
  std::thread serve_;
};

TEST_F(PortForwardProxyTest, RoutingAnswers) {
  Origin origin;
  const std::string id = Forward(origin.Port());
  Client c(agent_->Port());

  // Three misses: no id, an id that was never forwarded, and that same id without a trailing
  // slash.
  for (const std::string path : {"/ports/", "/ports/0123456789abcdef/", "/ports/0123456789abcdef"}) {
    auto res = c.Get(path);
    EXPECT_EQ(res.result_int(), 404) << path;
    EXPECT_EQ(res.body(), "404 page not found\n") << path;
  }
  // A known id without the trailing slash is redirected to the slash form, and the query ?q=1 is
  // not carried into Location.
  auto redirect = c.Get("/ports/" + id + "?q=1");
  EXPECT_EQ(redirect.result_int(), 307);
  EXPECT_EQ(str(redirect[http::field::location]), "/ports/" + id + "/");

  auto root = c.Get("/ports/" + id + "/");
  EXPECT_EQ(root.result_int(), 200);
  // The /ports/<id> prefix is stripped, so the origin sees "/".
  EXPECT_EQ(EchoedHead(root.body())["target"], "/");
}

TEST_F(PortForwardProxyTest, OriginSeesTheForwardedRequest) {
  Origin origin;
  const std::string id = Forward(origin.Port());
  const std::string prefix = "/ports/" + id;
  Client c(agent_->Port());

  // Connection names X-Drop-Me, which makes that header hop-by-hop too, so it must be dropped
  // along with Keep-Alive and Proxy-Authorization. X-Custom is end-to-end and kept.
  auto res = c.Get(prefix + "/app/x?y=1", {{"X-Forwarded-For", "10.1.1.1"},
                                          {"Connection", "keep-alive, X-Drop-Me"},
                                          {"X-Drop-Me", "1"},
                                          {"Keep-Alive", "timeout=5"},
                                          {"Proxy-Authorization", "Basic eA=="},
                                          {"X-Custom", "kept"}});
  ASSERT_EQ(res.result_int(), 200) << res.body();
  auto head = EchoedHead(res.body());
  EXPECT_EQ(head["target"], "/app/x?y=1");
  // Host is rewritten to the target rather than the "agent" the client sent.
  EXPECT_EQ(head["host"], "127.0.0.1:" + std::to_string(origin.Port()));
  EXPECT_EQ(head["x-forwarded-prefix"], prefix);
  // The client's address is appended to the incoming X-Forwarded-For list.
  EXPECT_EQ(head["x-forwarded-for"], "10.1.1.1, 127.0.0.1");
  EXPECT_EQ(head["x-custom"], "kept");
  for (const char* dropped : {"x-drop-me", "keep-alive", "proxy-authorization"}) {
    EXPECT_EQ(head.count(dropped), 0u) << dropped << " reached the origin";
  }

  // The path is decoded, then encoded again for the origin; an incoming
  // prefix is passed on.
  auto encoded = c.Get(prefix + "/a%20b/%7Euser", {{"X-Forwarded-Prefix", "/custom"}});
  auto head2 = EchoedHead(encoded.body());
  // %20 is encoded again, while %7E comes back as "~" because a tilde needs no encoding in a path.
  EXPECT_EQ(head2["target"], "/a%20b/~user");
  EXPECT_EQ(head2["x-forwarded-prefix"], "/custom");
}

TEST_F(PortForwardProxyTest, RedirectsAreRewrittenAndCookiesPassThrough) {
  Origin origin;
  const std::string id = Forward(origin.Port());
  const std::string prefix = "/ports/" + id;
  const std::string self = "http://127.0.0.1:" + std::to_string(origin.Port());
  struct Case {
    std::string location;
    std::string want;
    std::string givenPrefix;
  };
  // A root-relative path gets the prefix. An absolute URL to the origin itself becomes the
  // prefixed path with its query. A foreign URL and a relative path are left alone. An incoming
  // X-Forwarded-Prefix replaces /ports/<id>.
  const Case cases[] = {
      {"/login", prefix + "/login", ""},
      {self + "/home?a=1", prefix + "/home?a=1", ""},
      {"http://example.com/x", "http://example.com/x", ""},
      {"relative/page", "relative/page", ""},
      {"/login", "/custom/login", "/custom"},
  };
  Client c(agent_->Port());
  for (const auto& tc : cases) {
    // The Location to redirect to travels in the query string of /redirect.
    http::request<http::string_body> req{http::verb::get, prefix + "/redirect?" + tc.location, 11};
    if (!tc.givenPrefix.empty()) req.set("X-Forwarded-Prefix", tc.givenPrefix);
    auto res = c.Do(std::move(req));
    EXPECT_EQ(res.result_int(), 302);
    EXPECT_EQ(str(res[http::field::location]), tc.want) << tc.location;
    // The cookie comes back unchanged, Path=/ included, in every case.
    EXPECT_EQ(str(res[http::field::set_cookie]), "session=abc; Path=/");
  }
}

TEST_F(PortForwardProxyTest, BodiesStreamBothWaysOnOneConnection) {
  Origin origin;
  const std::string prefix = "/ports/" + Forward(origin.Port());
  Client c(agent_->Port());

  // kBigBytes of pattern 3 are checked byte for byte; then an upload of the same size with pattern
  // 9 goes up on the same client connection.
  auto down = c.Get(prefix + "/big");
  ASSERT_EQ(down.result_int(), 200);
  EXPECT_EQ(down.body().size(), kBigBytes);
  EXPECT_TRUE(down.body() == testing::PatternBytes(kBigBytes, 3)) << "the download differs";

  const std::string upload = testing::PatternBytes(kBigBytes, 9);
  http::request<http::string_body> req{http::verb::post, prefix + "/upload", 11};
  req.body() = upload;
  auto up = c.Do(std::move(req));
  // The origin answers with the byte count and SHA-1 of what it received, so any truncation or
  // corruption on the way up shows here.
  EXPECT_EQ(up.body(), std::to_string(upload.size()) + " " + ioutils::Sha1Hex(upload));

  // Chunked, with a wait for "100 Continue" as curl does before large
  // uploads: the proxy answers it and passes the body on.
  const std::string chunk = testing::PatternBytes(100000, 4);
  std::string raw = "POST " + prefix + "/upload HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n"
                    "Expect: 100-continue\r\n\r\n";
  // Head only: the body is held back until the interim answer arrives.
  ASSERT_TRUE(asio::write(c.Socket(), asio::buffer(raw)));
  // "HTTP/1.1 100 Continue\r\n\r\n" is exactly 25 bytes (8 + 1 + 3 + 1 + 8 + 4), so a fixed-size
  // read takes the interim answer and nothing after it.
  char cont[25];
  asio::read(c.Socket(), asio::buffer(cont));
  EXPECT_EQ(std::string(cont, sizeof cont), "HTTP/1.1 100 Continue\r\n\r\n");
  // Two chunks of 100000 bytes, each sized in hex (186a0), then the zero-size last chunk; the
  // origin must report 200000 bytes.
  raw = fmt::format("{:x}\r\n{}\r\n{:x}\r\n{}\r\n0\r\n\r\n", chunk.size(), chunk, chunk.size(), chunk);
  asio::write(c.Socket(), asio::buffer(raw));
  beast::flat_buffer b;
  http::response<http::string_body> chunked;
  http::read(c.Socket(), b, chunked);
  EXPECT_EQ(chunked.body(), std::to_string(2 * chunk.size()) + " " + ioutils::Sha1Hex(chunk + chunk));
}

TEST_F(PortForwardProxyTest, WebSocketUpgradePassesThroughAndDoesNotHoldShutdown) {
  Origin origin;
  const std::string id = Forward(origin.Port());
  // The upgrade goes through the same /ports/<id>/ prefix, and each message comes back with
  // "echo:" in front.
  auto ws = testing::WsClient::Connect(agent_->Port(), "/ports/" + id + "/ws");
  ASSERT_TRUE(ws);
  ASSERT_TRUE(ws->SendText("hello"));
  EXPECT_EQ(ws->Read(), "echo:hello");
  // 200000 bytes, so the frame spans many socket reads in both directions.
  ASSERT_TRUE(ws->SendBinary(std::string(200000, 'z')));
  EXPECT_EQ(ws->Read(), "echo:" + std::string(200000, 'z'));

  const auto start = std::chrono::steady_clock::now();
  // An open WebSocket tunnel must not hold the graceful shutdown for its full 5 s; finishing in
  // under 2 s shows the tunnel was ended rather than waited on.
  EXPECT_TRUE(agent_->Shutdown(5s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST_F(PortForwardProxyTest, IPv6TargetIsReachedWithABracketedHost) {
  // The origin listens on ::1, and the Host sent to it must bracket the address, as "[::1]:port".
  Origin origin("::1");
  const std::string id = Forward(origin.Port(), "v6", "::1");
  Client c(agent_->Port());
  auto res = c.Get("/ports/" + id + "/x");
  ASSERT_EQ(res.result_int(), 200) << res.body();
  EXPECT_EQ(EchoedHead(res.body())["host"], "[::1]:" + std::to_string(origin.Port()));
}

TEST_F(PortForwardProxyTest, UnreachableOrUntrustedTargetsAnswer502) {
  // A port nobody listens on, so the dial is refused.
  const int unused = ioutils::testing::UnusedPort();
  const std::string refused = Forward(unused, "Vite");
  Client c(agent_->Port());
  auto res = c.Get("/ports/" + refused + "/");
  EXPECT_EQ(res.result_int(), 502);
  // The body names the forward by its label and carries the dial error text.
  EXPECT_EQ(res.body(), "Port forward Vite failed: dial tcp 127.0.0.1:" + std::to_string(unused) +
                            ": connect: connection refused\n");
  const std::string log = Log();
  // The failure is logged as JSON fields carrying the forward id and the target URL.
  EXPECT_NE(log.find(R"("msg":"port forward proxy request failed","id":")" + refused + R"(","target":"http://127.0.0.1:)" +
                     std::to_string(unused) + "\""),
            std::string::npos)
      << log;

  // A certificate the system does not trust.
  const auto& pki = ioutils::testing::TestPki::Get();
  // No SSL_CERT_FILE is set here, so this server's certificate is checked against the system's
  // roots and must be rejected.
  ioutils::testing::TlsTestServer tls(pki.serverCert, pki.serverKey);
  const std::string untrusted = Forward(tls.Port(), "secure", "127.0.0.1", "https");
  Client c2(agent_->Port());
  auto bad = c2.Get("/ports/" + untrusted + "/");
  EXPECT_EQ(bad.result_int(), 502);
  // Only the prefix is checked; the rest is TLS error text.
  EXPECT_TRUE(bad.body().starts_with("Port forward secure failed: ")) << bad.body();
}

// The system's roots are those of SSL_CERT_FILE, here the test CA: the
// forward checks the origin's certificate as it does for any https target.
TEST_F(PortForwardProxyTest, HttpsForwardsCarryRequestsAndWebSocketsOverTls) {
  const auto& pki = ioutils::testing::TestPki::Get();
  // Set before any request reaches the forward, and unset when the test ends.
  ScopedEnv trust("SSL_CERT_FILE", pki.caCert);
  testing::TlsOrigin origin(pki.serverCert, pki.serverKey);
  const std::string id = Forward(origin.Port(), "secure", "127.0.0.1", "https");
  Client c(agent_->Port());
  // Two requests with a wait for the idle connection in between; a single accepted TLS connection
  // shows the second request reused it.
  for (int i = 0; i < 2; ++i) {
    auto res = c.Get("/ports/" + id + "/");
    EXPECT_EQ(res.result_int(), 200) << res.body();
    EXPECT_EQ(res.body(), "ok");
    WaitIdle(id, 1);
  }
  EXPECT_EQ(origin.Connections(), 1) << "the TLS connection was not kept";

  auto ws = testing::WsClient::Connect(agent_->Port(), "/ports/" + id + "/ws");
  ASSERT_TRUE(ws);
  ASSERT_TRUE(ws->SendText("hello"));
  EXPECT_EQ(ws->Read(), "echo:hello");
  const std::string big(200000, 'z');
  ASSERT_TRUE(ws->SendBinary(big));
  EXPECT_EQ(ws->Read(), "echo:" + big);
  ws->Close();
}

TEST_F(PortForwardProxyTest, TargetConnectionsAreKeptAndReused) {
  // Default script: it answers every request and never closes.
  ScriptedOrigin origin({});
  const std::string id = Forward(origin.Port());
  Client c(agent_->Port());
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(c.Get("/ports/" + id + "/x").body(), "ok");
    // Waiting for the idle count keeps the next request from racing the connection's return to the
    // pool and dialing a new one.
    WaitIdle(id, 1);
  }
  // A second client gets the same kept connection.
  Client c2(agent_->Port());
  // The pool is kept per forward, not per client connection.
  EXPECT_EQ(c2.Get("/ports/" + id + "/y").body(), "ok");
  WaitIdle(id, 1);
  EXPECT_EQ(origin.Connections(), 1);
  EXPECT_EQ(upstreams_->IdleCount(id), 1u);
}

// A kept connection that the target closed while it sat idle is not used,
// whatever the method.
TEST_F(PortForwardProxyTest, AConnectionTheTargetClosedIsNotUsed) {
  // The origin answers once and closes at once, so the kept connection is dead by the time the
  // POST comes.
  ScriptedOrigin origin({.answersPerConnection = 1, .closeRightAway = true});
  const std::string id = Forward(origin.Port());
  Client c(agent_->Port());
  EXPECT_EQ(c.Get("/ports/" + id + "/").body(), "ok");
  WaitIdle(id, 1);
  std::this_thread::sleep_for(100ms);  // the close reaches the agent
  http::request<http::string_body> post{http::verb::post, "/ports/" + id + "/form", 11};
  post.body() = "a=1";
  // POST is not sent twice (see the next test), so a 200 here means the dead connection was
  // skipped before the request went out on it, and a second connection carried the request.
  auto res = c.Do(std::move(post));
  EXPECT_EQ(res.result_int(), 200) << res.body();
  EXPECT_EQ(origin.Connections(), 2);
}

// A target that closes a kept connection just as a request goes out on it:
// only a request that can safely go twice (idempotent, no body) is sent
// again, on a new connection; the others answer 502.
TEST_F(PortForwardProxyTest, OnlyIdempotentRequestsWithoutBodyAreSentAgain) {
  struct Case {
    const char* name;
    http::verb method;
    std::string body;
    int wantStatus;
    int wantConnections;
  };
  // GET and DELETE go again on a second connection; POST fails whether or not it has a body, and
  // so does PUT with a body.
  const Case cases[] = {
      {"GET", http::verb::get, "", 200, 2},
      {"DELETE", http::verb::delete_, "", 200, 2},
      {"POST without a body", http::verb::post, "", 502, 1},
      {"POST with a body", http::verb::post, "a=1", 502, 1},
      {"PUT with a body", http::verb::put, "data", 502, 1},
  };
  for (const auto& tc : cases) {
    // answersPerConnection 1 without closeRightAway means the second request is read and the
    // connection then closed unanswered. A fresh origin and forward per case keep the counts
    // apart.
    ScriptedOrigin origin({.answersPerConnection = 1});
    const std::string id = Forward(origin.Port(), tc.name);
    Client c(agent_->Port());
    // The first request leaves one kept connection in the pool.
    EXPECT_EQ(c.Get("/ports/" + id + "/").body(), "ok") << tc.name;
    WaitIdle(id, 1);
    http::request<http::string_body> req{tc.method, "/ports/" + id + "/again", 11};
    req.body() = tc.body;
    auto res = c.Do(std::move(req));
    EXPECT_EQ(res.result_int(), tc.wantStatus) << tc.name << ": " << res.body();
    EXPECT_EQ(origin.Connections(), tc.wantConnections) << tc.name;
  }
}

class PortForwardSmallPoolTest : public PortForwardProxyTest {
 protected:
  // At most two idle connections per forward, each dropped after 300 ms idle.
  UpstreamPoolOptions PoolOptions() const override { return {.maxIdlePerForward = 2, .idleTimeout = 300ms}; }
};

TEST_F(PortForwardSmallPoolTest, IdleConnectionsAreBoundedAndExpire) {
  // Each answer takes 300 ms, so the four concurrent requests all find the pool empty and dial
  // four connections.
  ScriptedOrigin origin({.delay = 300ms});
  const std::string id = Forward(origin.Port());
  std::vector<std::thread> clients;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i) {
    clients.emplace_back([&] {
      Client c(agent_->Port());
      if (c.Get("/ports/" + id + "/").body() == "ok") ++ok;
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(ok.load(), 4);
  EXPECT_EQ(origin.Connections(), 4);
  // Of the four connections handed back, only two are kept.
  WaitIdle(id, 2);
  EXPECT_EQ(upstreams_->IdleCount(id), 2u);
  // Within 3 s the 300 ms idle timeout must have emptied the pool.
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  while (upstreams_->IdleCount(id) != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(upstreams_->IdleCount(id), 0u) << "idle connections did not expire";
}

}  // namespace
}  // namespace wexlam::portforward
