#include "internal/runtime/mutex.h"
#include "internal/httpserve/server.h"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <map>
#include <mutex>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "internal/httpserve/stream_route.h"
#include "internal/ioutils/asio_error.h"
#include "internal/runtime/quote.h"
#include "utils/wsgate/shared_stream.h"

namespace wexlam::httpserve {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using ioutils::FromErrorCode;

namespace {

constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";

// Arms a connection's deadline for one blocking step.
class DeadlineScope {
 public:
  DeadlineScope(Conn& conn, Clock::duration d) : conn_(conn) { conn_.SetDeadline(Clock::now() + d); }
  ~DeadlineScope() { conn_.ClearDeadline(); }

 private:
  Conn& conn_;
};

// An upgraded connection on the shared stream. Next is wsgate::GatedSocket
// or ssl::stream<wsgate::GatedSocket>.
template <class Next>
class WsConn final : public WebSocket {
 public:
  // `ioc` only has to outlive the stream: no operation ever runs on it.
  WsConn(std::shared_ptr<asio::io_context> ioc, std::unique_ptr<wsgate::StreamGate> gate, Next&& next,
         const Options& options, size_t maxMessageBytes)
      : ioc_(std::move(ioc)), stream_(std::move(gate), std::move(next)), idleTimeout_(options.webSocketIdleTimeout) {
    fd_ = stream_.fd();
    auto& ws = stream_.ws();
    ws.read_message_max(maxMessageBytes);
    ws.auto_fragment(false);
    if (!options.serverHeader.empty()) {
      ws.set_option(websocket::stream_base::decorator(
          [name = options.serverHeader](websocket::response_type& res) { res.set(http::field::server, name); }));
    }
    stream_.SetWriteTimeout(std::chrono::duration_cast<wsgate::Clock::duration>(options.writeTimeout));
    lastSeen_ = stream_.BytesReceived();
    lastAt_ = Clock::now();
  }
  ~WsConn() override { Shutdown(); }

  runtime::Status Accept(const http::request<http::string_body>& req) {
    boost::system::error_code ec;
    stream_.ws().accept(req, ec);
    if (ec) return runtime::Fail(runtime::Wrap(FromErrorCode(ec), "websocket: accept"));
    return runtime::Ok();
  }

  runtime::Result<WsMessage> Read() override {
    WsMessage m;
    if (auto ec = stream_.Read(m.data, m.text)) return runtime::Fail(shut_.load() ? ErrClosedConn : FromErrorCode(ec));
    return m;
  }

  runtime::Status Write(bool text, std::string_view data, std::string_view more) override {
    if (shut_.load()) return runtime::Fail(ErrClosedConn);
    std::array<asio::const_buffer, 2> parts{asio::buffer(data.data(), data.size()),
                                            asio::buffer(more.data(), more.size())};
    return Done(stream_.Write(text, parts));
  }

  void Close() override {
    if (!shut_.load()) (void)Done(stream_.Close(websocket::close_code::normal));
    Shutdown();
  }

  void Shutdown() override {
    // shutdown(2) is safe from any thread and wakes a blocked read or write;
    // the descriptor itself is closed with the stream, so it cannot be
    // reused while this object lives.
    if (!shut_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);
  }

  // The watchdog's idle check: false once nothing has arrived for the idle
  // time-out while the reader waited. Time spent by the handler between
  // reads is not idle time: the peer's bytes wait in the socket meanwhile.
  bool Check(Clock::time_point now) {
    runtime::LockGuard lock(idleMu_);
    const auto seen = stream_.BytesReceived();
    if (seen != lastSeen_ || !stream_.ReaderWaiting()) {
      lastSeen_ = seen;
      lastAt_ = now;
      pinged_ = false;
      return true;
    }
    if (now - lastAt_ >= idleTimeout_) return false;
    if (!pinged_ && now - lastAt_ >= idleTimeout_ / 2) pinged_ = stream_.TryPing();
    return true;
  }

 private:
  runtime::Status Done(const typename wsgate::SharedStream<Next>::WriteResult& r) {
    if (r.timedOut) {
      // The peer stopped reading: give the connection up rather than block
      // every writer behind this one.
      Shutdown();
      return runtime::Fail(runtime::NewError("websocket: write timed out"));
    }
    if (r.ec) return runtime::Fail(shut_.load() ? ErrClosedConn : FromErrorCode(r.ec));
    return runtime::Ok();
  }

  // Declared first: destroyed after the stream that uses it.
  std::shared_ptr<asio::io_context> ioc_;
  wsgate::SharedStream<Next> stream_;
  const Clock::duration idleTimeout_;
  int fd_;
  std::atomic<bool> shut_{false};
  runtime::Mutex idleMu_;
  std::uint64_t lastSeen_ GUARDED_BY(idleMu_) = 0;
  Clock::time_point lastAt_ GUARDED_BY(idleMu_);
  bool pinged_ GUARDED_BY(idleMu_) = false;
};

// The connection's transport while it serves HTTP: a blocking socket for
// plain HTTP (moved onto the shared stream on upgrade), or TLS over a gated
// socket from the start (the TLS session moves into the WebSocket whole).
using PlainStream = tcp::socket;
using TlsStream = ssl::stream<wsgate::GatedSocket>;

struct Transport {
  // TLS: the connection's own. Shared with the WebSocket the session moves
  // into: the moved-from TLS stream of the serving thread still holds
  // timers of this context until that thread's frame ends, which may be
  // after the WebSocket is gone.
  std::shared_ptr<asio::io_context> ioc;
  std::unique_ptr<wsgate::StreamGate> gate;    // TLS: moves with the stream
};

template <class Stream>
class ExchangeImpl final : public Exchange {
 public:
  ExchangeImpl(Request req, http::request<http::string_body>& raw, Stream& stream, Transport& transport, Conn& conn,
               runtime::Context ctx, const Options& options)
      : req_(std::move(req)), raw_(raw), stream_(stream), transport_(transport), conn_(conn), ctx_(std::move(ctx)),
        options_(options) {}

  const Request& Req() const override { return req_; }
  const runtime::Context& Context() const override { return ctx_; }
  bool Responded() const override { return responded_; }

  using Exchange::Respond;
  runtime::Status Respond(const Response& r) override {
    if (upgraded_) return runtime::Fail(runtime::NewError("http: response after websocket upgrade"));
    responded_ = true;
    status_ = r.status;
    boost::system::error_code ec;
    if (!r.bodyFile.empty()) {
      http::response<http::file_body> res{static_cast<http::status>(r.status), raw_.version()};
      res.body().open(r.bodyFile.c_str(), beast::file_mode::scan, ec);
      if (ec) return Respond(500, std::string(kTextPlain), "cannot open file: " + FromErrorCode(ec).Message() + "\n");
      return Send(res, r);
    }
    http::response<http::string_body> res{static_cast<http::status>(r.status), raw_.version()};
    res.body() = r.body;
    return Send(res, r);
  }

  runtime::Result<std::shared_ptr<WebSocket>> UpgradeWebSocket(size_t maxMessageBytes) override {
    keepAlive_ = false;
    if (!websocket::is_upgrade(raw_)) {
      Respond(400, std::string(kTextPlain), "websocket upgrade required\n");
      keepAlive_ = false;
      return runtime::Fail(runtime::NewError("websocket: the client is not using the websocket protocol: "
                                             "'upgrade' token not found in 'Connection' header"));
    }
    responded_ = true;
    upgraded_ = true;
    status_ = 101;
    // From here the WebSocket owns the socket and may close it at any time:
    // the record reaches it only through the object, and a graceful
    // shutdown does not wait for it.
    conn_.ForgetFd();
    conn_.SetDetached();
    std::shared_ptr<WsConn<Next>> ws;
    if constexpr (std::is_same_v<Stream, PlainStream>) {
      boost::system::error_code ec;
      const auto protocol = stream_.local_endpoint(ec).protocol();
      auto ioc = std::make_unique<asio::io_context>(1);
      tcp::socket moved(*ioc);
      const int fd = stream_.release(ec);
      if (!ec) moved.assign(protocol, fd, ec);
      if (ec) return runtime::Fail(runtime::Wrap(FromErrorCode(ec), "websocket: accept"));
      auto gate = std::make_unique<wsgate::StreamGate>();
      wsgate::GatedSocket gated(std::move(moved), *gate);
      ws = std::make_shared<WsConn<Next>>(std::move(ioc), std::move(gate), std::move(gated), options_,
                                          maxMessageBytes);
    } else {
      ws = std::make_shared<WsConn<Next>>(transport_.ioc, std::move(transport_.gate), std::move(stream_),
                                          options_, maxMessageBytes);
    }
    std::weak_ptr<WsConn<Next>> weak = ws;
    conn_.SetAborter([weak] {
      if (auto c = weak.lock()) c->Shutdown();
    });
    {
      DeadlineScope d(conn_, options_.writeTimeout);
      if (auto st = ws->Accept(raw_); !st) return runtime::Fail(st.error());
    }
    conn_.SetCheck([weak](Clock::time_point now) {
      auto c = weak.lock();
      return !c || c->Check(now);
    });
    ws_ = ws;
    return std::shared_ptr<WebSocket>(ws);
  }

  int Status() const { return status_; }
  bool KeepAlive() const { return keepAlive_; }
  const std::shared_ptr<WebSocket>& Upgraded() const { return ws_; }
  bool WasUpgraded() const { return upgraded_; }

 private:
  // The stream under the WebSocket.
  using Next = std::conditional_t<std::is_same_v<Stream, PlainStream>, wsgate::GatedSocket, Stream>;

  template <typename Body>
  runtime::Status Send(http::response<Body>& res, const Response& r) {
    if (!r.contentType.empty()) res.set(http::field::content_type, r.contentType);
    if (!options_.serverHeader.empty()) res.set(http::field::server, options_.serverHeader);
    for (const auto& [k, v] : r.headers) res.insert(k, v);
    res.keep_alive(raw_.keep_alive());
    res.prepare_payload();
    http::serializer<false, Body> sr{res};
    boost::system::error_code ec;
    // The deadline is armed per write, so a long download to a live client
    // keeps going while a client that stops reading is cut off.
    while (!sr.is_done() && !ec) {
      DeadlineScope d(conn_, options_.writeTimeout);
      http::write_some(stream_, sr, ec);
    }
    keepAlive_ = raw_.keep_alive() && !ec;
    if (ec) return runtime::Fail(FromErrorCode(ec));
    return runtime::Ok();
  }

  Request req_;
  http::request<http::string_body>& raw_;
  Stream& stream_;
  Transport& transport_;
  Conn& conn_;
  runtime::Context ctx_;
  const Options& options_;
  std::shared_ptr<WebSocket> ws_;
  bool responded_ = false;
  bool keepAlive_ = true;
  bool upgraded_ = false;
  int status_ = 0;
};

// Copies a parsed request into our own type; false when the target is not
// a valid origin-form path and query.
bool ToRequest(const http::request<http::string_body>& raw, std::string remote, Request& r) {
  r.method = std::string(raw.method_string());
  r.target = std::string(raw.target());
  r.body = raw.body();
  r.remoteAddress = std::move(remote);
  for (const auto& f : raw) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  auto url = boost::urls::parse_origin_form(r.target);
  if (!url) return false;
  r.path = std::string(url->encoded_path());
  r.query = std::string(url->encoded_query());
  return true;
}

}  // namespace

struct Server::Impl {
  runtime::LoggerPtr logger;
  Options options;
  asio::io_context io;  // plain connections' sockets; no operation runs on it
  std::optional<ssl::context> tls;
  std::map<std::string, Handler> exact;
  std::vector<std::pair<std::string, Handler>> prefixes;
  std::vector<std::pair<std::string, StreamHandler>> streamPrefixes;

  // The server's own lifetime context: ends on Close.
  runtime::Context serverCtx;
  runtime::CancelFunc cancelServer;
  // Last: destroyed (connection tasks joined) before what they use.
  AcceptLoop loop;

  Impl(runtime::LoggerPtr l, Options o)
      : logger(l ? std::move(l) : std::make_shared<runtime::Logger>()),
        options(std::move(o)),
        loop(logger, AcceptLimits{options.maxConnections, options.atCap, WatchInterval(options)}, "http") {
    auto [ctx, cancel] = runtime::WithCancel(runtime::Background());
    serverCtx = ctx;
    cancelServer = std::move(cancel);
  }

  static Clock::duration WatchInterval(const Options& o) {
    using namespace std::chrono_literals;
    const auto shortest = std::min({o.headTimeout, o.writeTimeout, o.webSocketIdleTimeout / 2});
    return std::clamp<Clock::duration>(shortest / 4, Clock::duration(10ms), Clock::duration(1s));
  }

  const Handler* Route(const std::string& path) const {
    if (auto it = exact.find(path); it != exact.end()) return &it->second;
    for (const auto& [prefix, h] : prefixes) {
      if (path.starts_with(prefix)) return &h;
    }
    return nullptr;
  }

  const StreamHandler* StreamRoute(std::string_view path) const {
    if (exact.contains(std::string(path))) return nullptr;
    for (const auto& [prefix, h] : streamPrefixes) {
      if (path.starts_with(prefix)) return &h;
    }
    return nullptr;
  }

  runtime::Status LoadTls() {
    const TlsFiles& files = *options.tls;
    tls.emplace(ssl::context::tls_server);
    boost::system::error_code ec;
    tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                         ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1,
                     ec);
    tls->use_certificate_chain_file(files.certFile, ec);
    if (ec) {
      return runtime::Fail(runtime::Errorf("loading TLS certificate {}: {}", runtime::Quote(files.certFile), ec.message()));
    }
    tls->use_private_key_file(files.keyFile, ssl::context::pem, ec);
    if (ec) {
      return runtime::Fail(runtime::Errorf("loading TLS key {}: {}", runtime::Quote(files.keyFile), ec.message()));
    }
    if (SSL_CTX_check_private_key(tls->native_handle()) != 1) {
      return runtime::Fail(runtime::Errorf("TLS key {} does not match certificate {}", runtime::Quote(files.keyFile),
                                           runtime::Quote(files.certFile)));
    }
    return runtime::Ok();
  }

  void ServeConn(Conn& conn, runtime::UniqueFd fd) {
    sockaddr_storage local{};
    socklen_t len = sizeof(local);
    ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&local), &len);
    const auto protocol = local.ss_family == AF_INET6 ? tcp::v6() : tcp::v4();
    Transport transport;
    if (tls) transport.ioc = std::make_shared<asio::io_context>(1);
    tcp::socket socket(tls ? *transport.ioc : io);
    boost::system::error_code ec;
    socket.assign(protocol, fd.Get(), ec);
    if (ec) {
      conn.ForgetFd();  // fd still owns the descriptor and closes it
      return;
    }
    fd.Release();
    socket.set_option(tcp::no_delay(true), ec);
    auto ep = socket.remote_endpoint(ec);
    const std::string remoteIp = ec ? std::string() : ep.address().to_string();
    const std::string remote = ec ? std::string() : fmt::format("{}:{}", remoteIp, ep.port());
    if (!tls) {
      const bool upgraded = ServeStream(conn, socket, transport, remote, remoteIp);
      // Forget the descriptor before it is closed (see Conn::SetFd).
      conn.ForgetFd();
      if (!upgraded) Close(socket);
      return;
    }
    // The socket is non-blocking under a gate from the start, so that an
    // upgraded connection (its TLS session included) can be shared by a
    // reader and writers (see utils/wsgate).
    transport.gate = std::make_unique<wsgate::StreamGate>();
    TlsStream stream(wsgate::GatedSocket(std::move(socket), *transport.gate), *tls);
    bool upgraded = false;
    {
      DeadlineScope d(conn, options.headTimeout);
      stream.handshake(ssl::stream_base::server, ec);
    }
    if (ec) {
      logger->Debug("tls handshake failed", {{"remote", remote}, {"error", ec.message()}});
    } else {
      upgraded = ServeStream(conn, stream, transport, remote, remoteIp);
    }
    conn.ForgetFd();
    if (!upgraded) Close(beast::get_lowest_layer(stream));
  }

  static void Close(tcp::socket& socket) {
    boost::system::error_code ignored;
    if (!socket.is_open()) return;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }

  // Serves requests until the connection ends; true when it was upgraded to
  // a WebSocket (the stream has then been moved away).
  template <class Stream>
  bool ServeStream(Conn& conn, Stream& stream, Transport& transport, const std::string& remote,
                   const std::string& remoteIp) {
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      // Stream routes take bodies of any size; the limit of the other routes
      // is applied once the route is known.
      parser.body_limit(boost::none);
      parser.header_limit(static_cast<std::uint32_t>(std::min<size_t>(options.maxRequestBytes, 64 * 1024)));
      boost::system::error_code ec;
      {
        DeadlineScope d(conn, options.headTimeout);
        http::read_header(stream, buffer, parser, ec);
      }
      if (ec) return false;
      conn.SetBusy(true);
      if constexpr (std::is_same_v<Stream, PlainStream>) {
        const std::string_view target(parser.get().target().data(), parser.get().target().size());
        if (const StreamHandler* sh = StreamRoute(target.substr(0, target.find('?')))) {
          auto [connCtx, cancelConn] = runtime::WithCancel(serverCtx);
          StreamRequest sr{stream, buffer, parser, connCtx, remoteIp, [&conn] { conn.SetDetached(); }};
          if (!(*sh)(sr)) return false;
          conn.SetBusy(false);
          if (loop.Closing()) return false;
          continue;
        }
      }
      if (parser.content_length() && *parser.content_length() > options.maxRequestBytes) return false;
      parser.body_limit(options.maxRequestBytes);
      if (!parser.is_done()) {
        DeadlineScope d(conn, options.headTimeout);
        http::read(stream, buffer, parser, ec);
      }
      if (ec) return false;
      http::request<http::string_body> raw = parser.release();
      Request req;
      const bool valid = ToRequest(raw, remote, req);
      auto [ctx, cancel] = runtime::WithCancel(serverCtx);
      ExchangeImpl<Stream> ex(std::move(req), raw, stream, transport, conn, ctx, options);
      if (!valid) {
        ex.Respond(400, std::string(kTextPlain), "400 bad request target\n");
      } else if (const Handler* h = Route(ex.Req().path)) {
        (*h)(ex);
      }
      if (!ex.Responded()) ex.Respond(404, std::string(kTextPlain), "404 page not found\n");
      if (options.logRequests) {
        // Only the path is logged: queries may carry resume tokens and the
        // like, and headers carry bearer tokens.
        logger->Info("request", {{"method", ex.Req().method},
                                 {"path", ex.Req().path.empty() ? ex.Req().target : ex.Req().path},
                                 {"status", ex.Status()},
                                 {"remote", remote}});
      }
      if (ex.WasUpgraded()) {
        // The handler has returned, so the upgraded connection ends now.
        if (ex.Upgraded()) ex.Upgraded()->Shutdown();
        return true;
      }
      if (!ex.KeepAlive() || loop.Closing()) return false;
      conn.SetBusy(false);
      if (loop.Closing()) return false;
    }
  }
};

Server::Server(runtime::LoggerPtr logger, Options options)
    : impl_(std::make_unique<Impl>(std::move(logger), std::move(options))) {}

Server::~Server() { Close(); }

void Server::HandleExact(std::string path, Handler handler) { impl_->exact[std::move(path)] = std::move(handler); }

void Server::HandlePrefix(std::string prefix, Handler handler) {
  impl_->prefixes.emplace_back(std::move(prefix), std::move(handler));
}

void Server::HandleStreamPrefix(std::string prefix, StreamHandler handler) {
  impl_->streamPrefixes.emplace_back(std::move(prefix), std::move(handler));
}

runtime::Status Server::Listen(const std::string& host, int port) {
  if (impl_->options.tls) {
    if (auto st = impl_->LoadTls(); !st) return st;
  }
  return impl_->loop.Listen(host, port);
}

int Server::Port() const { return impl_->loop.Port(); }

runtime::Status Server::Serve() {
  return impl_->loop.Serve([this](Conn& conn, runtime::UniqueFd fd) { impl_->ServeConn(conn, std::move(fd)); });
}

runtime::Status Server::Shutdown(Clock::duration timeout) { return impl_->loop.Drain(timeout); }

void Server::Close() {
  impl_->cancelServer();
  impl_->loop.Close();
}

}  // namespace wexlam::httpserve
