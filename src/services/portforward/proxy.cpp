#include "services/portforward/proxy.h"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ssl.hpp>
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

// Copies one message body from `in` to `out`, piece by piece. The header
// of `p.get()` has been written through `sr` already (or is written by the
// first step). Fails with the side's error.
template <class In, class Out, bool isRequest>
error_code relayBody(In& in, beast::flat_buffer& inBuf, http::parser<isRequest, http::buffer_body>& p, Out& out,
                     http::serializer<isRequest, http::buffer_body>& sr, bool& inFailed) {
  std::vector<char> buf(kProxyCopyBufferBytes);
  error_code ec;
  do {
    if (!p.is_done()) {
      p.get().body().data = buf.data();
      p.get().body().size = buf.size();
      http::read(in, inBuf, p, ec);
      if (ec == http::error::need_buffer) ec = {};
      if (ec) {
        inFailed = true;
        return ec;
      }
      p.get().body().size = buf.size() - p.get().body().size;
      p.get().body().data = buf.data();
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

// After a switch of protocols both sides are plain byte streams: each
// direction copies until its source ends, then half-closes its
// destination.
void pipeUpgraded(tcp::socket& client, beast::flat_buffer& clientBuf, tcp::socket& target,
                  beast::flat_buffer& targetBuf) {
  auto copy = [](tcp::socket& from, beast::flat_buffer& pending, tcp::socket& to) {
    error_code ec;
    if (pending.size() > 0) {
      asio::write(to, pending.data(), ec);
      pending.consume(pending.size());
    }
    std::vector<char> buf(kProxyCopyBufferBytes);
    while (!ec) {
      const size_t n = from.read_some(asio::buffer(buf), ec);
      if (n > 0 && !ec) asio::write(to, asio::buffer(buf.data(), n), ec);
    }
    if (ec == asio::error::eof) {
      ::shutdown(to.native_handle(), SHUT_WR);
    } else {
      // A broken direction ends both.
      ::shutdown(from.native_handle(), SHUT_RDWR);
      ::shutdown(to.native_handle(), SHUT_RDWR);
    }
  };
  std::thread up([&] { copy(client, clientBuf, target); });
  copy(target, targetBuf, client);
  up.join();
}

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

  bool fail(const runtime::Error& err) {
    logger->Warn("port forward proxy request failed",
                 {{"id", rec.ID}, {"target", targetURL}, {"error", err.Message()}});
    if (answered) return false;  // the client sees the connection end
    return respond(r.socket, client, bodyRead, http::status::bad_gateway, kTextPlain,
                   fmt::format("Port forward {} failed: {}\n", rec.Label, err.Message()));
  }

  template <class Stream>
  bool run(Stream& up, tcp::socket* upSocket) {
    http::request_parser<http::buffer_body> reqParser{std::move(r.parser)};
    auto& req = reqParser.get();
    const std::string upgrade = upgradeType(req);
    const bool expectContinue = hasToken(view(req[http::field::expect]), "100-continue");

    // The head as the target sees it. The body keeps its framing: a known
    // length stays, anything else goes chunked.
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

    if (expectContinue && !reqParser.is_done()) {
      error_code ec;
      asio::write(r.socket, asio::buffer(std::string_view("HTTP/1.1 100 Continue\r\n\r\n")), ec);
      if (ec) return false;
    }
    if (!reqParser.is_done()) r.buffer.reserve(kProxyCopyBufferBytes);
    http::request_serializer<http::buffer_body> reqWriter{req};
    bool clientFailed = false;
    if (auto ec = relayBody(r.socket, r.buffer, reqParser, up, reqWriter, clientFailed)) {
      if (clientFailed) return false;  // the client went away mid-request
      return fail(ioutils::FromErrorCode(ec));
    }
    bodyRead = true;
    const bool headRequest = req.method() == http::verb::head;

    // The answer.
    // Reads take what the buffer has room for (at least 512 bytes): without
    // room reserved up front a large body would arrive 512 bytes per call.
    beast::flat_buffer upBuf;
    upBuf.reserve(kProxyCopyBufferBytes);
    std::optional<http::response_parser<http::buffer_body>> resParser;
    error_code ec;
    for (;;) {
      resParser.emplace();
      resParser->body_limit(boost::none);
      resParser->header_limit(64 * 1024);
      if (headRequest) resParser->skip(true);
      http::read_header(up, upBuf, *resParser, ec);
      if (ec) return fail(ioutils::FromErrorCode(ec));
      // Interim answers other than a switch of protocols are passed on as
      // they are; the final answer follows.
      const unsigned status = resParser->get().result_int();
      if (status < 100 || status >= 200 || status == 101) break;
      auto& interim = resParser->get();
      removeHopByHop(interim);
      interim.version(11);
      http::response_serializer<http::buffer_body> sr{interim};
      http::write_header(r.socket, sr, ec);
      if (ec) return false;
    }
    auto& res = resParser->get();
    const bool switching = res.result() == http::status::switching_protocols;
    if (switching && (upgrade.empty() || upSocket == nullptr)) {
      return fail(runtime::NewError(upgrade.empty() ? "the target switched protocols without being asked"
                                                    : "protocol upgrades through https forwards are not supported"));
    }
    const std::string resUpgrade = switching ? upgradeType(res) : "";
    const bool knownLength = res.has_content_length();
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
      if (ec) return false;
      r.detach();
      pipeUpgraded(r.socket, r.buffer, *upSocket, upBuf);
      return false;
    }
    const unsigned status = res.result_int();
    const bool bodyless = headRequest || status == 204 || status == 304;
    const bool keepAlive = client.keepAlive;
    if (!bodyless && !knownLength) res.chunked(true);
    res.keep_alive(keepAlive);
    http::response_serializer<http::buffer_body> resWriter{res};
    answered = true;
    bool targetFailed = false;
    if (auto bodyErr = relayBody(up, upBuf, *resParser, r.socket, resWriter, targetFailed)) {
      if (targetFailed) fail(ioutils::FromErrorCode(bodyErr));
      return false;
    }
    return keepAlive;
  }
};

}  // namespace

bool HandlePortForwardProxy(const runtime::LoggerPtr& logger, const PortForwardManager& forwards,
                            httpserve::StreamRequest& r) {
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

  auto fd = ioutils::DialTCPSocket(r.ctx, rec->LocalHost, static_cast<int>(rec->LocalPort));
  if (!fd) return ex.fail(fd.error());
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  ::getsockname(fd->Get(), reinterpret_cast<sockaddr*>(&local), &len);
  asio::io_context io(1);
  tcp::socket up(io);
  error_code ec;
  up.assign(local.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd->Release(), ec);
  if (ec) return ex.fail(ioutils::FromErrorCode(ec));
  // Closing the server ends a target that does not answer.
  ioutils::SocketInterrupter interrupter;
  interrupter.Watch(up.native_handle());
  runtime::DoneCallback onDone = r.ctx.OnDone([&interrupter] { interrupter.Fire(); });

  if (rec->Protocol != "https") return ex.run(up, &up);

  ssl::context sslCtx(ssl::context::tls_client);
  const ioutils::TlsConfig tlsConfig;  // the system's roots, certificates checked
  if (auto st = ioutils::ConfigureContext(tlsConfig, sslCtx); !st) return ex.fail(st.error());
  ssl::stream<tcp::socket&> tls(up, sslCtx);
  if (auto st = ioutils::PrepareStream(tlsConfig, tls, rec->LocalHost); !st) return ex.fail(st.error());
  tls.handshake(ssl::stream_base::client, ec);
  if (ec) return ex.fail(ioutils::ClassifyAsioSslError(ec, SSL_get_verify_result(tls.native_handle())));
  // No TLS close exchange: a target that never answers it must not hold
  // the connection. The socket simply closes.
  return ex.run(tls, nullptr);
}

}  // namespace wexlam::portforward
