#include "services/portforward/proxy.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/pct_string_view.hpp>
#include <boost/url/rfc/pchars.hpp>
#include <fmt/format.h>

#include "internal/ioutils/asio_error.h"
#include "internal/ioutils/dial.h"
#include "internal/ioutils/socket_interrupter.h"
#include "internal/ioutils/tls_asio.h"
#include "internal/runtime/quote.h"
#include "services/portforward/routing.h"
#include "services/portforward/upstream_conn.h"

namespace wexlam::portforward {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace urls = boost::urls;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";

// Headers that describe one connection, not the message (RFC 9110 7.6.1).
constexpr std::string_view kHopByHop[] = {"Connection", "Proxy-Connection", "Keep-Alive", "Proxy-Authenticate",
                                          "Proxy-Authorization", "Te", "Trailer", "Transfer-Encoding", "Upgrade"};

// The characters a forwarded path keeps as they are.
constexpr urls::grammar::lut_chars kPathChars = urls::pchars + '/';

bool hasToken(std::string_view list, std::string_view token) {
  size_t start = 0;
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    if (comma == std::string_view::npos) comma = list.size();
    if (runtime::ToLower(runtime::TrimSpace(list.substr(start, comma - start))) == token) return true;
    start = comma + 1;
  }
  return false;
}

std::string_view view(beast::string_view v) { return {v.data(), v.size()}; }

// The protocol a request or answer asks to switch to, or "".
template <class Fields>
std::string upgradeType(const Fields& fields) {
  for (auto [it, end] = fields.equal_range(http::field::connection); it != end; ++it) {
    if (hasToken(view(it->value()), "upgrade")) return std::string(view(fields[http::field::upgrade]));
  }
  return "";
}

// Drops the hop-by-hop headers and those the Connection header names.
template <class Fields>
void removeHopByHop(Fields& fields) {
  std::vector<std::string> named;
  for (auto [it, end] = fields.equal_range(http::field::connection); it != end; ++it) {
    std::string_view list = view(it->value());
    size_t start = 0;
    while (start <= list.size()) {
      size_t comma = list.find(',', start);
      if (comma == std::string_view::npos) comma = list.size();
      if (auto name = runtime::TrimSpace(list.substr(start, comma - start)); !name.empty()) named.emplace_back(name);
      start = comma + 1;
    }
  }
  for (const auto& n : named) fields.erase(n);
  for (auto h : kHopByHop) fields.erase(h);
}

// What an answer of the proxy itself must match in the client's request.
struct ClientRequest {
  unsigned version = 11;
  bool keepAlive = false;
  bool head = false;
};

// A complete small answer of the proxy itself. A request body it did not
// read (`bodyRead` false) would be taken for the next request, so the
// connection then ends.
bool respond(tcp::socket& socket, const ClientRequest& to, bool bodyRead, http::status status,
             std::string_view contentType, std::string body, std::optional<std::string> location = std::nullopt) {
  const bool keep = to.keepAlive && bodyRead;
  http::response<http::string_body> res{status, to.version};
  res.set(http::field::content_type, contentType);
  res.set("X-Content-Type-Options", "nosniff");
  if (location) res.set(http::field::location, *location);
  res.body() = std::move(body);
  res.keep_alive(keep);
  res.prepare_payload();
  error_code ec;
  http::response_serializer<http::string_body> sr{res};
  if (to.head) {
    http::write_header(socket, sr, ec);
  } else {
    http::write(socket, sr, ec);
  }
  return keep && !ec;
}

// Copies one message body from `in` to `out`, piece by piece, through
// `buf` (made on first use). The header of `p.get()` has been written
// through `sr` already (or is written by the first step). Fails with the
// side's error.
template <class In, class Out, bool isRequest>
error_code relayBody(In& in, beast::flat_buffer& inBuf, http::parser<isRequest, http::buffer_body>& p, Out& out,
                     http::serializer<isRequest, http::buffer_body>& sr, std::unique_ptr<char[]>& buf,
                     bool& inFailed) {
  error_code ec;
  do {
    if (!p.is_done()) {
      if (!buf) buf = std::make_unique_for_overwrite<char[]>(kProxyCopyBufferBytes);
      p.get().body().data = buf.get();
      p.get().body().size = kProxyCopyBufferBytes;
      http::read(in, inBuf, p, ec);
      if (ec == http::error::need_buffer) ec = {};
      if (ec) {
        inFailed = true;
        return ec;
      }
      p.get().body().size = kProxyCopyBufferBytes - p.get().body().size;
      p.get().body().data = buf.get();
      p.get().body().more = !p.is_done();
    } else {
      p.get().body().data = nullptr;
      p.get().body().size = 0;
      p.get().body().more = false;
    }
    http::write(out, sr, ec);
    if (ec == http::error::need_buffer) ec = {};
    if (ec) return ec;
  } while (!p.is_done() || !sr.is_done());
  return {};
}

// One direction of an upgraded connection: reads from `from` and writes to
// `to` until `from` ends (then half-closes `to`) or either side fails (then
// both sockets are shut down, which ends the other direction too).
template <class From, class To>
class Pump {
 public:
  Pump(From& from, To& to, int fromFd, int toFd) : from_(from), to_(to), fromFd_(fromFd), toFd_(toFd) {}

  // Bytes read ahead of the switch go first.
  void Start(beast::flat_buffer& pending) {
    if (pending.size() == 0) return read();
    auto self = std::make_shared<beast::flat_buffer>(std::move(pending));
    asio::async_write(to_, self->data(), [this, self](const error_code& ec, size_t) {
      if (ec) return broken();
      read();
    });
  }

 private:
  void read() {
    from_.async_read_some(asio::buffer(buf_.get(), kProxyCopyBufferBytes), [this](const error_code& ec, size_t n) {
      if (ec == asio::error::eof || ec == ssl::error::stream_truncated) {
        ::shutdown(toFd_, SHUT_WR);
        return;
      }
      if (ec) return broken();
      asio::async_write(to_, asio::buffer(buf_.get(), n), [this](const error_code& wec, size_t) {
        if (wec) return broken();
        read();
      });
    });
  }
  void broken() {
    ::shutdown(fromFd_, SHUT_RDWR);
    ::shutdown(toFd_, SHUT_RDWR);
  }

  From& from_;
  To& to_;
  int fromFd_;
  int toFd_;
  std::unique_ptr<char[]> buf_ = std::make_unique_for_overwrite<char[]>(kProxyCopyBufferBytes);
};

// After a switch of protocols both sides are byte streams, copied both ways
// on this task until both directions have ended. The client's socket is
// used through a second descriptor on the target connection's io_context,
// so that both directions (and the TLS layer, which takes one operation
// per direction at a time) run on this one thread.
template <class Up>
void pipeUpgraded(tcp::socket& client, beast::flat_buffer& clientBuf, UpstreamConn& conn, Up& up,
                  beast::flat_buffer& upBuf) {
  error_code ec;
  const auto protocol = client.local_endpoint(ec).protocol();
  if (ec) return;
  const int fd = ::fcntl(client.native_handle(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return;
  tcp::socket down(conn.io);
  down.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return;
  }
  const int upFd = conn.socket.native_handle();
  Pump<tcp::socket, Up> toTarget(down, up, fd, upFd);
  Pump<Up, tcp::socket> toClient(up, down, upFd, fd);
  toTarget.Start(clientBuf);
  toClient.Start(upBuf);
  conn.io.run();
}

// Methods whose request the target may receive twice without harm.
bool idempotent(http::verb m) {
  switch (m) {
    case http::verb::get:
    case http::verb::head:
    case http::verb::options:
    case http::verb::trace:
    case http::verb::put:
    case http::verb::delete_:
      return true;
    default:
      return false;
  }
}

// The ways a kept connection fails when the target has closed it.
bool closedByTarget(const error_code& ec) {
  return ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe || ec == ssl::error::stream_truncated;
}

// How one attempt on one target connection ended.
struct Outcome {
  bool clientKeeps = false;    // the client connection may carry another request
  bool targetKeeps = false;    // the target connection may go back to the pool
  bool retry = false;          // a kept connection was closed by the target; nothing was lost
};

struct Exchange {
  const runtime::LoggerPtr& logger;
  httpserve::StreamRequest& r;
  const PortForwardRecord& rec;
  std::string targetURL;
  std::string hostPort;
  std::string prefix;
  std::string outTarget;
  ClientRequest client;
  bool bodyRead = false;  // the client's request body has been consumed
  bool answered = false;  // bytes of an answer reached the client

  std::optional<http::request_parser<http::buffer_body>> reqParser{};
  std::string upgrade{};
  bool expectContinue = false;
  bool continueSent = false;
  bool replayable = false;  // may be sent again on another connection
  std::unique_ptr<char[]> copyBuf{};

  bool fail(const runtime::Error& err) {
    logger->Warn("port forward proxy request failed",
                 {{"id", rec.ID}, {"target", targetURL}, {"error", err.Message()}});
    if (answered) return false;  // the client sees the connection end
    return respond(r.socket, client, bodyRead, http::status::bad_gateway, kTextPlain,
                   fmt::format("Port forward {} failed: {}\n", rec.Label, err.Message()));
  }

  // The head as the target sees it. The body keeps its framing: a known
  // length stays, anything else goes chunked.
  void prepare() {
    reqParser.emplace(std::move(r.parser));
    auto& req = reqParser->get();
    upgrade = upgradeType(req);
    expectContinue = hasToken(view(req[http::field::expect]), "100-continue");
    replayable = idempotent(req.method()) && reqParser->is_done();
    const bool chunked = req.chunked();
    removeHopByHop(req);
    if (!upgrade.empty()) {
      req.set(http::field::connection, "Upgrade");
      req.set(http::field::upgrade, upgrade);
    }
    if (expectContinue) req.erase(http::field::expect);
    req.target(outTarget);
    req.version(11);
    req.set(http::field::host, hostPort);
    req.set("X-Forwarded-Prefix", prefix);
    if (!r.remoteAddr.empty()) {
      std::string xff(view(req["X-Forwarded-For"]));
      req.set("X-Forwarded-For", xff.empty() ? r.remoteAddr : xff + ", " + r.remoteAddr);
    }
    if (chunked) req.chunked(true);
  }

  template <class Stream>
  Outcome run(Stream& up, UpstreamConn& conn) {
    auto& req = reqParser->get();
    // A failure of a kept connection before anything came back may be the
    // target having closed it while it sat idle.
    auto targetFailed = [&](const error_code& ec) {
      if (conn.reused && replayable && closedByTarget(ec) && !r.ctx.Done()) return Outcome{.retry = true};
      return Outcome{.clientKeeps = fail(ioutils::FromErrorCode(ec))};
    };

    if (expectContinue && !reqParser->is_done() && !continueSent) {
      error_code ec;
      asio::write(r.socket, asio::buffer(std::string_view("HTTP/1.1 100 Continue\r\n\r\n")), ec);
      if (ec) return {};
      continueSent = true;
    }
    if (!reqParser->is_done()) r.buffer.reserve(kProxyCopyBufferBytes);
    http::request_serializer<http::buffer_body> reqWriter{req};
    bool clientFailed = false;
    if (auto ec = relayBody(r.socket, r.buffer, *reqParser, up, reqWriter, copyBuf, clientFailed)) {
      if (clientFailed) return {};  // the client went away mid-request
      return targetFailed(ec);
    }
    bodyRead = true;
    const bool headRequest = req.method() == http::verb::head;

    // The answer.
    // Reads take what the buffer has room for (at least 512 bytes): without
    // room reserved up front a large body would arrive 512 bytes per call.
    beast::flat_buffer& upBuf = conn.buffer;
    upBuf.reserve(kProxyCopyBufferBytes);
    std::optional<http::response_parser<http::buffer_body>> resParser;
    error_code ec;
    bool interimSent = false;
    for (;;) {
      resParser.emplace();
      resParser->body_limit(boost::none);
      resParser->header_limit(64 * 1024);
      if (headRequest) resParser->skip(true);
      http::read_header(up, upBuf, *resParser, ec);
      if (ec) return interimSent ? Outcome{.clientKeeps = fail(ioutils::FromErrorCode(ec))} : targetFailed(ec);
      // Interim answers other than a switch of protocols are passed on as
      // they are; the final answer follows.
      const unsigned status = resParser->get().result_int();
      if (status < 100 || status >= 200 || status == 101) break;
      auto& interim = resParser->get();
      removeHopByHop(interim);
      interim.version(11);
      http::response_serializer<http::buffer_body> sr{interim};
      http::write_header(r.socket, sr, ec);
      if (ec) return {};
      interimSent = true;
    }
    auto& res = resParser->get();
    const bool switching = res.result() == http::status::switching_protocols;
    if (switching && upgrade.empty()) {
      return {.clientKeeps = fail(runtime::NewError("the target switched protocols without being asked"))};
    }
    const std::string resUpgrade = switching ? upgradeType(res) : "";
    const bool knownLength = res.has_content_length();
    // The target keeps the connection open after this answer, whose end it
    // marks (no body that runs to the end of the stream).
    const bool targetKeeps = res.keep_alive() && !resParser->need_eof();
    removeHopByHop(res);
    if (auto loc = runtime::TrimSpace(view(res[http::field::location])); !loc.empty()) {
      res.set(http::field::location, rewritePortForwardLocation(loc, prefix, rec.Protocol, hostPort));
    }
    res.version(11);
    if (switching) {
      res.set(http::field::connection, "Upgrade");
      res.set(http::field::upgrade, resUpgrade);
      http::response_serializer<http::buffer_body> sr{res};
      http::write_header(r.socket, sr, ec);
      if (ec) return {};
      r.detach();
      pipeUpgraded(r.socket, r.buffer, conn, up, upBuf);
      return {};
    }
    const unsigned status = res.result_int();
    const bool bodyless = headRequest || status == 204 || status == 304;
    const bool keepAlive = client.keepAlive;
    if (!bodyless && !knownLength) res.chunked(true);
    res.keep_alive(keepAlive);
    http::response_serializer<http::buffer_body> resWriter{res};
    answered = true;
    bool upFailed = false;
    if (auto bodyErr = relayBody(up, upBuf, *resParser, r.socket, resWriter, copyBuf, upFailed)) {
      if (upFailed) fail(ioutils::FromErrorCode(bodyErr));
      return {};
    }
    return {.clientKeeps = keepAlive, .targetKeeps = targetKeeps};
  }
};

// A new connection to the forward's target, TLS set up for https. The
// socket is handed to `interrupter` as soon as it exists.
runtime::Result<std::unique_ptr<UpstreamConn>> connectUpstream(const runtime::Context& ctx,
                                                                const PortForwardRecord& rec, UpstreamPool& pool,
                                                                ioutils::SocketInterrupter& interrupter) {
  auto fd = ioutils::DialTCPSocket(ctx, rec.LocalHost, static_cast<int>(rec.LocalPort));
  if (!fd) return runtime::Fail(fd.error());
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  ::getsockname(fd->Get(), reinterpret_cast<sockaddr*>(&local), &len);
  auto conn = std::make_unique<UpstreamConn>();
  error_code ec;
  conn->socket.assign(local.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd->Release(), ec);
  if (ec) return runtime::Fail(ioutils::FromErrorCode(ec));
  interrupter.Watch(conn->socket.native_handle());
  if (rec.Protocol != "https") return conn;

  auto sslCtx = pool.TlsContext();
  if (!sslCtx) return runtime::Fail(sslCtx.error());
  conn->tls.emplace(conn->socket, **sslCtx);
  const ioutils::TlsConfig tlsConfig;  // the system's roots, certificates checked
  if (auto st = ioutils::PrepareStream(tlsConfig, *conn->tls, rec.LocalHost); !st) return runtime::Fail(st.error());
  conn->tls->handshake(ssl::stream_base::client, ec);
  if (ec) return runtime::Fail(ioutils::ClassifyAsioSslError(ec, SSL_get_verify_result(conn->tls->native_handle())));
  // No TLS close exchange ever: a target that never answers it must not
  // hold the connection. The socket simply closes.
  return conn;
}

}  // namespace

bool HandlePortForwardProxy(const runtime::LoggerPtr& logger, const PortForwardManager& forwards,
                            UpstreamPool& upstreams, httpserve::StreamRequest& r) {
  const auto& head = r.parser.get();
  const ClientRequest client{head.version(), head.keep_alive(), head.method() == http::verb::head};
  const bool bodyRead = r.parser.is_done();
  const std::string_view target = view(head.target());
  const size_t q = target.find('?');
  auto rawPath = urls::make_pct_string_view(target.substr(0, q));
  if (!rawPath) {
    return respond(r.socket, client, bodyRead, http::status::bad_request, kTextPlain, "400 Bad Request\n");
  }
  const std::string path = rawPath->decode();

  const auto split = splitPortForwardRequestPath(path);
  const auto rec = split ? forwards.Lookup(split->id) : std::nullopt;
  if (!rec) return respond(r.socket, client, bodyRead, http::status::not_found, kTextPlain, "404 page not found\n");
  if (!split->forwardedPath) {
    std::string location = fmt::format("{}{}/", kPortsPrefix, rec->ID);
    return respond(r.socket, client, bodyRead, http::status::temporary_redirect, "text/html; charset=utf-8",
                   fmt::format("<a href=\"{}\">Temporary Redirect</a>.\n\n", location), location);
  }

  const std::string hostPort = portForwardTargetHost(*rec);
  const std::string_view givenPrefix = view(head["X-Forwarded-Prefix"]);
  std::string outTarget = urls::encode(*split->forwardedPath, kPathChars);
  if (q != std::string_view::npos && q + 1 < target.size()) outTarget += target.substr(q);
  Exchange ex{logger,
              r,
              *rec,
              fmt::format("{}://{}", rec->Protocol, hostPort),
              hostPort,
              givenPrefix.empty() ? fmt::format("{}{}", kPortsPrefix, rec->ID) : std::string(givenPrefix),
              std::move(outTarget),
              client,
              bodyRead,
              false};
  ex.prepare();

  // A kept connection first; when the target turns out to have closed it,
  // the request goes once more on a new one.
  for (bool first = true;; first = false) {
    // Closing the server ends a target that does not answer.
    ioutils::SocketInterrupter interrupter;
    runtime::DoneCallback onDone = r.ctx.OnDone([&interrupter] { interrupter.Fire(); });
    std::unique_ptr<UpstreamConn> conn = first ? upstreams.Take(rec->ID) : nullptr;
    if (conn) {
      interrupter.Watch(conn->socket.native_handle());
    } else {
      auto made = connectUpstream(r.ctx, *rec, upstreams, interrupter);
      if (!made) return ex.fail(made.error());
      conn = std::move(*made);
    }
    const Outcome out = conn->tls ? ex.run(*conn->tls, *conn) : ex.run(conn->socket, *conn);
    if (out.retry && first) continue;
    if (out.retry) return ex.fail(runtime::NewError("the target closed the connection"));
    onDone.Reset();
    interrupter.Watch(-1);
    if (out.targetKeeps) upstreams.Put(rec->ID, std::move(conn));
    return out.clientKeeps;
  }
}

}  // namespace wexlam::portforward
