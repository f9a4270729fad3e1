/*
 * Opens client WebSockets. ParseWsURL splits the URL, ProxyForHost picks an optional HTTP proxy,
 * and ConnectTCP dials the first reachable address. ProxyConnect then asks that proxy for a
 * tunnel, an optional TLS handshake follows, and Upgrade performs the WebSocket handshake. A
 * SocketInterrupter watches the current socket and fires when the dial context ends, so a blocking
 * step aborts on cancellation or when the handshake limit passes. The socket, its io_context and
 * any TLS context are moved into a SharedWebSocket.
 */
#include "core/ws_client.h"

#include "core/socket_interrupter.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <array>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "core/ws_stream.h"
#include "internal/ioutils/http_header.h"
#include "internal/ioutils/tls_asio.h"
#include "internal/runtime/base64.h"
#include "internal/runtime/quote.h"

namespace wexlam::core {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace urls = boost::urls;
using tcp = asio::ip::tcp;
using boost::system::error_code;

const runtime::Error ErrBadHandshake = runtime::NewError("websocket: bad handshake");

namespace {

using wsdetail::FromErrorCode;


struct ParsedWsURL {
  bool tls = false;
  std::string host;        // without brackets
  std::string port;
  std::string hostHeader;  // host[:port] as in the URL
  std::string target;      // path and query
};

runtime::Result<ParsedWsURL> ParseWsURL(std::string_view url) {
  auto u = urls::parse_uri(url);
  if (!u) return runtime::Fail(runtime::Errorf("malformed ws or wss URL {}", runtime::Quote(url)));
  ParsedWsURL p;
  const std::string scheme = runtime::ToLower(u->scheme());
  if (scheme == "wss") {
    p.tls = true;
  } else if (scheme != "ws") {
    return runtime::Fail(runtime::Errorf("malformed ws or wss URL {}", runtime::Quote(url)));
  }
  p.host = u->host_type() == urls::host_type::ipv6 ? std::string(u->host_address()) : std::string(u->host());
  if (p.host.empty()) return runtime::Fail(runtime::Errorf("malformed ws or wss URL {}", runtime::Quote(url)));
  p.port = u->has_port() ? std::string(u->port()) : (p.tls ? "443" : "80");
  p.hostHeader = std::string(u->encoded_host_and_port());
  p.target = u->encoded_path().empty() ? "/" : std::string(u->encoded_path());
  if (u->has_query()) p.target += "?" + std::string(u->encoded_query());
  return p;
}

// Resolves and connects `sock` to host:port, one address after the other.
runtime::Status ConnectTCP(tcp::socket& sock, asio::io_context& ioc, const std::string& host,
                           const std::string& port, SocketInterrupter& interrupter, const runtime::Context& ctx) {
  tcp::resolver resolver(ioc);
  error_code ec;
  auto results = resolver.resolve(host, port, ec);
  if (ec) return runtime::Fail(runtime::Wrapf(FromErrorCode(ec), "dial tcp: lookup {}: {}", host, FromErrorCode(ec).Message()));
  runtime::Error last = runtime::NewError("no addresses");
  std::string lastAddr = host + ":" + port;
  for (const auto& entry : results) {
    // A done context stops trying further addresses; the caller's failed() then reports the
    // context's error instead of the connect error.
    if (ctx.Done()) break;
    const tcp::endpoint ep = entry.endpoint();
    error_code ignored;
    interrupter.Watch(-1);  // before the descriptor number can be reused
    if (sock.is_open()) sock.close(ignored);
    sock.open(ep.protocol(), ec);
    if (ec) {
      last = FromErrorCode(ec);
      continue;
    }
    interrupter.Watch(sock.native_handle());
    sock.connect(ep, ec);
    if (!ec) return runtime::Ok();
    last = FromErrorCode(ec);
    // Remembers the address that failed last, bracketing IPv6 as in "[2001:db8::1]:443", for the
    // final error message.
    lastAddr = ep.address().is_v6() ? fmt::format("[{}]:{}", ep.address().to_string(), ep.port())
                                    : fmt::format("{}:{}", ep.address().to_string(), ep.port());
  }
  return runtime::Fail(runtime::Wrapf(last, "dial tcp {}: connect: {}", lastAddr, last.Message()));
}

// Asks an HTTP proxy for a tunnel to target (host:port).
runtime::Status ProxyConnect(tcp::socket& sock, const ProxyTarget& proxy, const ParsedWsURL& target) {
  // A host containing ':' is an IPv6 literal and must be bracketed in the CONNECT target, e.g.
  // "::1" and "443" give "[::1]:443".
  const std::string authority = target.host.find(':') != std::string::npos
                                    ? fmt::format("[{}]:{}", target.host, target.port)
                                    : fmt::format("{}:{}", target.host, target.port);
  http::request<http::empty_body> req{http::verb::connect, authority, 11};
  req.set(http::field::host, authority);
  // Basic credentials go out when either the user or the password is set, as base64 of
  // "user:password".
  if (!proxy.user.empty() || !proxy.password.empty()) {
    req.set(http::field::proxy_authorization,
            "Basic " + runtime::Base64Encode(proxy.user + ":" + proxy.password));
  }
  error_code ec;
  http::write(sock, req, ec);
  if (ec) return runtime::Fail(runtime::Wrapf(FromErrorCode(ec), "proxy: {}", FromErrorCode(ec).Message()));
  beast::flat_buffer buf;
  http::response_parser<http::empty_body> parser;
  parser.skip(true);  // a CONNECT answer has no body
  http::read_header(sock, buf, parser, ec);
  if (ec) return runtime::Fail(runtime::Wrapf(FromErrorCode(ec), "proxy: {}", FromErrorCode(ec).Message()));
  const auto& res = parser.get();
  if (res.result_int() != 200) {
    return runtime::Fail(runtime::Errorf("proxy: CONNECT {} answered {} {}", authority, res.result_int(),
                                         std::string_view(res.reason())));
  }
  // Bytes read past the answer's header would belong to the tunnel but sit in this local buffer,
  // which is discarded, so any such bytes end the dial.
  if (buf.size() != 0) return runtime::Fail(runtime::NewError("proxy: unexpected data after the CONNECT answer"));
  return runtime::Ok();
}

template <class Next>
runtime::Status Upgrade(websocket::stream<Next>& ws, const ParsedWsURL& target, const WsDialOptions& options,
                        std::optional<WsRefusal>* refusal) {
  // Every custom header is validated before the handshake, so a bad name or value fails the dial
  // before anything is sent.
  for (const auto& [k, v] : options.headers) {
    if (auto st = ioutils::CheckHeaderField(k, v); !st) return st;
  }
  // The decorator sets each custom header on the upgrade request in order; it refers to
  // options.headers rather than copying them.
  ws.set_option(websocket::stream_base::decorator([&headers = options.headers](websocket::request_type& req) {
    for (const auto& [k, v] : headers) req.set(k, v);
  }));
  ws.read_message_max(options.readMessageMax);
  ws.auto_fragment(false);
  ws.write_buffer_bytes(options.writeBufferBytes);
  websocket::response_type res;
  error_code ec;
  ws.handshake(res, target.hostHeader, target.target, ec);
  // A declined upgrade yields ErrBadHandshake, storing the answer's status and body when refusal
  // is given; any other error is mapped from the error code.
  if (ec == websocket::error::upgrade_declined) {
    if (refusal != nullptr) *refusal = WsRefusal{static_cast<int>(res.result_int()), res.body()};
    return runtime::Fail(ErrBadHandshake);
  }
  if (ec) return runtime::Fail(FromErrorCode(ec));
  return runtime::Ok();
}

}  // namespace

runtime::Status SetTcpKeepalive(int fd) {
  const int on = 1;
  // With these values a silent peer is dropped after about 15 + 5 * 3 = 30 seconds, and data
  // unacknowledged for 30000 ms ends the connection.
  const int idle = static_cast<int>(kTcpKeepIdle.count());
  const int intvl = static_cast<int>(kTcpKeepInterval.count());
  const int cnt = kTcpKeepCount;
  const unsigned int userTimeout = static_cast<unsigned int>(kTcpUserTimeout.count());
  // The calls short-circuit, so errno belongs to the first option that failed and later options
  // are not set.
  if (::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intvl, sizeof intvl) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &cnt, sizeof cnt) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeout, sizeof userTimeout) != 0) {
    return runtime::Fail(runtime::Wrap(runtime::ErrnoError(errno), "setting TCP keepalive"));
  }
  return runtime::Ok();
}

runtime::Result<std::unique_ptr<WsClientStream>> DialWebSocket(const runtime::Context& ctx, std::string_view url,
                                                              const WsDialOptions& options,
                                                              std::optional<WsRefusal>* refusal) {
  auto target = ParseWsURL(url);
  if (!target) return runtime::Fail(target.error());
  auto proxy = ProxyForHost(options.proxyEnv, target->tls, target->host);
  if (!proxy) return runtime::Fail(proxy.error());

  // Order matters: the callback registration must go before the cancel
  // function, whose destruction ends dialCtx.
  auto [dialCtx, cancelDial] = runtime::WithTimeout(ctx, options.handshakeTimeout);
  SocketInterrupter interrupter;
  runtime::DoneCallback onDone = dialCtx.OnDone([&interrupter] { interrupter.Fire(); });

  // The error of an attempt that the context cut short is the context's.
  auto failed = [&](runtime::Error err) -> runtime::Result<std::unique_ptr<WsClientStream>> {
    // No more shutdowns once the socket may be closed by the caller's unwinding.
    onDone.Reset();
    // The caller's cancellation is checked first, so a canceled dial reports ctx's error even
    // though dialCtx has ended too; an ended dialCtx with ctx still live means the handshake limit
    // passed.
    if (ctx.Done()) return runtime::Fail(*ctx.Err());
    if (dialCtx.Done()) return runtime::Fail(runtime::NewError("websocket: handshake timed out"));
    return runtime::Fail(std::move(err));
  };

  auto ioc = std::make_unique<asio::io_context>(1);
  tcp::socket sock(*ioc);
  // With a proxy the TCP connection goes to the proxy, and the target is reached through the
  // CONNECT tunnel.
  const std::string& dialHost = *proxy ? (*proxy)->host : target->host;
  const std::string& dialPort = *proxy ? (*proxy)->port : target->port;
  if (auto st = ConnectTCP(sock, *ioc, dialHost, dialPort, interrupter, dialCtx); !st) return failed(st.error());
  error_code ec;
  sock.set_option(tcp::no_delay(true), ec);
  if (options.keepalive) {
    if (auto st = SetTcpKeepalive(sock.native_handle()); !st) return failed(st.error());
  }
  if (*proxy) {
    if (auto st = ProxyConnect(sock, **proxy, *target); !st) return failed(st.error());
  }

  if (!target->tls) {
    auto impl = std::make_unique<SharedWebSocket<GatedSocket>>(std::move(ioc), nullptr, std::move(sock));
    if (auto st = Upgrade(impl->ws(), *target, options, refusal); !st) return failed(st.error());
    // Dropping the callback before returning keeps the end of dialCtx, when cancelDial is
    // destroyed, from shutting the socket now owned by the returned stream.
    onDone.Reset();
    return std::unique_ptr<WsClientStream>(std::move(impl));
  }

  auto sslCtx = std::make_unique<ssl::context>(ssl::context::tls_client);
  if (auto st = ioutils::ConfigureContext(options.tls, *sslCtx); !st) return failed(st.error());
  auto impl = std::make_unique<SharedWebSocket<ssl::stream<GatedSocket>>>(std::move(ioc), std::move(sslCtx),
                                                                         std::move(sock));
  auto& tlsStream = impl->transport();
  // TLS is prepared with the target's host, not the proxy's, since the TLS session runs end to end
  // through the tunnel.
  if (auto st = ioutils::PrepareStream(options.tls, tlsStream, target->host); !st) return failed(st.error());
  tlsStream.handshake(ssl::stream_base::client, ec);
  // The failed handshake is classified together with the certificate verification result, so
  // certificate problems come back as certificate errors.
  if (ec) return failed(ioutils::ClassifyAsioSslError(ec, SSL_get_verify_result(tlsStream.native_handle())));
  if (auto st = Upgrade(impl->ws(), *target, options, refusal); !st) return failed(st.error());
  onDone.Reset();
  return std::unique_ptr<WsClientStream>(std::move(impl));
}

}  // namespace wexlam::core
