/*
 * An HTTP/1 server on Boost.Beast, optionally over TLS. Serve accepts in a loop and starts one
 * thread per connection, each with a shared ConnRecord. ServeConn does the TLS handshake when
 * configured. ServeStream then reads requests, wraps each in an ExchangeImpl and dispatches it
 * through the Router until keep-alive ends or a handler upgrades to a WebSocket. DeadlineScope
 * arms a deadline around each blocking step, and a watchdog thread shuts down any connection whose
 * deadline has passed. Close sets closing, cancels the server context, shuts down the listener and
 * the connections, and joins all threads.
 */
#include "tools/devserver/http_server.h"

#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "internal/ioutils/asio_error.h"
#include "internal/runtime/quote.h"
#include "internal/runtime/sync.h"
#include "tools/devserver/json_response.h"
#include "utils/wsgate/shared_stream.h"

namespace wexlam::devserver {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using runtime::Clock;

namespace {

// One accepted connection as the server's bookkeeping sees it: the socket
// to shut down on Close or when an I/O deadline passes.
struct ConnRecord {
  // Guards fd, deadline and ws between the connection thread, the watchdog and Close.
  std::mutex mu;
  int fd = -1;  // the socket while this connection's thread owns it
  // Set only while a blocking step is armed; empty means the watchdog leaves this connection
  // alone.
  std::optional<Clock::time_point> deadline;
  // Weak so the record does not keep an upgraded WebSocket alive; set on upgrade, when fd becomes
  // -1.
  std::weak_ptr<WebSocketConn> ws;
  // Set when ServeConn has finished, letting the accept loop join and drop the record.
  bool done = false;
  std::thread thread;

  // The deadline is absolute: a 30 s timeout armed at time t expires at t + 30 s.
  void Arm(Clock::duration d) {
    std::lock_guard lock(mu);
    deadline = Clock::now() + d;
  }
  void Disarm() {
    std::lock_guard lock(mu);
    deadline.reset();
  }
  // Wakes whatever this connection's thread is blocked on.
  void Shutdown() {
    // The WebSocket is taken out under mu but shut down after mu is released, so its own lock is
    // never taken while holding the record's.
    std::shared_ptr<WebSocketConn> upgraded;
    {
      std::lock_guard lock(mu);
      // shutdown rather than close: it wakes blocked reads and writes without freeing the
      // descriptor number, which the owning thread closes later.
      if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
      upgraded = ws.lock();
    }
    if (upgraded) upgraded->Shutdown();
  }
  void ShutdownIfExpired(Clock::time_point now) {
    std::shared_ptr<WebSocketConn> upgraded;
    {
      std::lock_guard lock(mu);
      // No deadline armed, or not yet reached: nothing to do.
      if (!deadline || now < *deadline) return;
      if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
      upgraded = ws.lock();
    }
    if (upgraded) upgraded->Shutdown();
  }
};

// Arms a connection's deadline for one blocking step.
class DeadlineScope {
 public:
  // Disarms in the destructor on every exit path, so a finished step never trips the watchdog.
  DeadlineScope(ConnRecord& rec, Clock::duration d) : rec_(rec) { rec_.Arm(d); }
  ~DeadlineScope() { rec_.Disarm(); }

 private:
  ConnRecord& rec_;
};

// Stream is wsgate::GatedSocket or ssl::stream<wsgate::GatedSocket>: one
// reader and any number of writers (a tunnel's frames come from many
// sessions) share the WebSocket.
template <typename Stream>
class WsConnImpl final : public WebSocketConn {
 public:
  // The gate and stream move in together; from then on the SharedStream coordinates the single
  // reader with any number of writers.
  WsConnImpl(std::unique_ptr<wsgate::StreamGate> gate, Stream&& stream, std::shared_ptr<ConnRecord> rec,
             Clock::duration ioTimeout, size_t maxMessageBytes)
      : stream_(std::move(gate), std::move(stream)), rec_(std::move(rec)), ioTimeout_(ioTimeout) {
    fd_ = stream_.fd();
    auto& ws = stream_.ws();
    // A message larger than maxMessageBytes fails the read.
    ws.read_message_max(maxMessageBytes);
    // With auto-fragmenting off, each Write goes out as a single frame.
    ws.auto_fragment(false);
    ws.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(http::field::server, "wexlam-devserver"); }));
    // A peer that takes nothing for this long loses the connection.
    stream_.SetWriteTimeout(std::chrono::duration_cast<wsgate::Clock::duration>(ioTimeout));
  }

  runtime::Status Accept(const http::request<http::string_body>& req) {
    boost::system::error_code ec;
    // The handshake reply is bounded by ioTimeout through the connection's watchdog.
    DeadlineScope d(*rec_, ioTimeout_);
    stream_.ws().accept(req, ec);
    if (ec) return runtime::Fail(runtime::Wrap(ioutils::FromErrorCode(ec), "websocket: accept"));
    return runtime::Ok();
  }

  runtime::Result<WsMessage> Read() override {
    WsMessage m;
    // Read errors, including the peer's close, come back as runtime errors.
    if (auto ec = stream_.Read(m.data, m.text)) return runtime::Fail(ioutils::FromErrorCode(ec));
    return m;
  }

  runtime::Status Write(bool text, std::string_view data) override {
    // Done turns a timed-out write into a shutdown, so the reader is woken as well.
    return Done(stream_.Write(text, asio::buffer(data.data(), data.size())));
  }

  void Close() override {
    (void)Done(stream_.Close(websocket::close_code::normal));
    Shutdown();
  }

  void Shutdown() override {
    // shutdown(2) is safe from any thread and wakes a blocked read or write;
    // the descriptor itself is closed with the stream, so it cannot be
    // reused while this object lives.
    std::lock_guard lock(mu_);
    // shut_ makes repeated calls from Close, Done, the watchdog or ServeStream issue shutdown(2)
    // once.
    if (!shut_) {
      shut_ = true;
      ::shutdown(fd_, SHUT_RDWR);
    }
  }

 private:
  runtime::Status Done(const typename wsgate::SharedStream<Stream>::WriteResult& r) {
    if (r.timedOut) {
      Shutdown();
      return runtime::Fail(runtime::NewError("websocket: write timed out"));
    }
    if (r.ec) return runtime::Fail(ioutils::FromErrorCode(r.ec));
    return runtime::Ok();
  }

  wsgate::SharedStream<Stream> stream_;
  std::shared_ptr<ConnRecord> rec_;
  Clock::duration ioTimeout_;
  int fd_;
  std::mutex mu_;
  bool shut_ = false;
};

template <typename Stream>
class ExchangeImpl final : public Exchange {
 public:
  ExchangeImpl(Request req, http::request<http::string_body>& raw, Stream& stream,
               std::unique_ptr<wsgate::StreamGate>& gate, std::shared_ptr<ConnRecord> rec, runtime::Context ctx,
               const ServerOptions& options)
      : req_(std::move(req)), raw_(raw), stream_(stream), gate_(gate), rec_(std::move(rec)), ctx_(std::move(ctx)),
        options_(options) {}

  const Request& Req() const override { return req_; }
  const runtime::Context& Context() const override { return ctx_; }
  bool Responded() const override { return responded_; }

  runtime::Status Respond(const Response& r) override {
    // After an upgrade the stream belongs to the WebSocket, so no HTTP response can be written.
    if (upgraded_) return runtime::Fail(runtime::NewError("http: response after websocket upgrade"));
    responded_ = true;
    status_ = r.status;
    boost::system::error_code ec;
    if (!r.bodyFile.empty()) {
      http::response<http::file_body> res{static_cast<http::status>(r.status), raw_.version()};
      // Opens the file for sequential reading; the body's size later feeds Content-Length.
      res.body().open(r.bodyFile.c_str(), beast::file_mode::scan, ec);
      if (ec) {
        // An unopenable file becomes a 500 JSON error, which has no bodyFile, so this recursion
        // happens at most once.
        return Respond(ErrorResponse(500, "cannot open file", ioutils::FromErrorCode(ec).Message()));
      }
      return Send(res, r);
    }
    http::response<http::string_body> res{static_cast<http::status>(r.status), raw_.version()};
    res.body() = r.body;
    return Send(res, r);
  }

  runtime::Result<std::shared_ptr<WebSocketConn>> UpgradeWebSocket(size_t maxMessageBytes) override {
    // A connection that tried to upgrade is never reused for further requests, whether or not the
    // upgrade succeeds.
    keepAlive_ = false;
    if (!websocket::is_upgrade(raw_)) {
      // The 400 is written before failing, so the client still gets an answer.
      Respond(ErrorResponse(400, "websocket upgrade required"));
      keepAlive_ = false;
      return runtime::Fail(runtime::NewError("websocket: the request is not an upgrade"));
    }
    responded_ = true;
    upgraded_ = true;
    status_ = 101;
    // gate_ and stream_ refer to ServeConn's locals; moving out of them is why ServeConn must not
    // close its stream after an upgrade.
    auto conn = std::make_shared<WsConnImpl<Stream>>(std::move(gate_), std::move(stream_), rec_, options_.ioTimeout,
                                                     maxMessageBytes);
    {
      // From here the WebSocket owns the socket and may close it at any
      // time, so the record reaches it only through the object.
      std::lock_guard lock(rec_->mu);
      rec_->fd = -1;
      rec_->ws = conn;
    }
    // A failed handshake still leaves the request marked upgraded: the stream now lives in conn
    // and goes away with it.
    if (auto st = conn->Accept(raw_); !st) return runtime::Fail(st.error());
    return std::shared_ptr<WebSocketConn>(conn);
  }

  int Status() const { return status_; }
  bool KeepAlive() const { return keepAlive_; }
  bool Upgraded() const { return upgraded_; }
  // Read from the record, so it yields null once no one holds the WebSocket any longer.
  std::shared_ptr<WebSocketConn> Upgrade() const {
    std::lock_guard lock(rec_->mu);
    return rec_->ws.lock();
  }

 private:
  template <typename Body>
  runtime::Status Send(http::response<Body>& res, const Response& r) {
    // Caller headers are inserted after the content type and server name, so a repeated name is
    // added rather than replaced.
    if (!r.contentType.empty()) res.set(http::field::content_type, r.contentType);
    res.set(http::field::server, "wexlam-devserver");
    for (const auto& [k, v] : r.headers) res.insert(k, v);
    // Keep-alive mirrors what the client's request asked for.
    res.keep_alive(raw_.keep_alive());
    // Sets Content-Length from the body, including a file body's size.
    res.prepare_payload();
    http::serializer<false, Body> sr{res};
    boost::system::error_code ec;
    // The deadline is armed per write, so a long download to a live client
    // keeps going while a client that stops reading is cut off.
    while (!sr.is_done() && !ec) {
      DeadlineScope d(*rec_, options_.ioTimeout);
      http::write_some(stream_, sr, ec);
    }
    // A failed write also ends keep-alive.
    keepAlive_ = raw_.keep_alive() && !ec;
    if (ec) return runtime::Fail(ioutils::FromErrorCode(ec));
    return runtime::Ok();
  }

  Request req_;
  http::request<http::string_body>& raw_;
  Stream& stream_;
  std::unique_ptr<wsgate::StreamGate>& gate_;  // moves to the WebSocket with the stream
  std::shared_ptr<ConnRecord> rec_;
  runtime::Context ctx_;
  const ServerOptions& options_;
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
  // Only origin-form targets such as "/a?b" are accepted; absolute-form or "*" leads to a 400.
  auto url = boost::urls::parse_origin_form(r.target);
  if (!url) return false;
  // Path and query stay percent-encoded, and routes see them that way.
  r.path = std::string(url->encoded_path());
  r.query = std::string(url->encoded_query());
  return true;
}

}  // namespace

struct Server::Impl {
  const Router& router;
  runtime::LoggerPtr logger;
  ServerOptions options;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::optional<ssl::context> tls;

  std::mutex mu;
  bool closing = false;                           // guarded by mu
  std::list<std::shared_ptr<ConnRecord>> conns;  // guarded by mu

  // Parent of every request's context; Close cancels it so running handlers can see shutdown.
  runtime::Context serverCtx;
  runtime::CancelFunc cancelServer;

  std::thread watchdog;
  runtime::Signal stopWatchdog;

  Impl(const Router& r, runtime::LoggerPtr l, ServerOptions o) : router(r), logger(std::move(l)), options(std::move(o)) {
    auto [ctx, cancel] = runtime::WithCancel(runtime::Background());
    serverCtx = ctx;
    cancelServer = std::move(cancel);
  }

  bool Closing() {
    std::lock_guard lock(mu);
    return closing;
  }

  runtime::Status LoadTls() {
    const TlsFiles& files = *options.tls;
    // The protocol floor is TLS 1.2: SSLv2, SSLv3, TLS 1.0 and 1.1 are disabled.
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
    // Catches a key from another pair, which the two loads alone would accept.
    if (SSL_CTX_check_private_key(tls->native_handle()) != 1) {
      return runtime::Fail(runtime::Errorf("TLS key {} does not match certificate {}", runtime::Quote(files.keyFile),
                                           runtime::Quote(files.certFile)));
    }
    return runtime::Ok();
  }

  void ServeConn(std::shared_ptr<ConnRecord> rec, tcp::socket socket) {
    boost::system::error_code ec;
    auto ep = socket.remote_endpoint(ec);
    // Empty when the peer address cannot be read, e.g. after the peer has already gone.
    const std::string remote = ec ? std::string() : fmt::format("{}:{}", ep.address().to_string(), ep.port());
    {
      std::lock_guard lock(rec->mu);
      // The record gets the raw descriptor so Shutdown and the watchdog can wake this thread.
      rec->fd = socket.native_handle();
    }
    // The socket is non-blocking under a gate from the start, so that an
    // upgraded connection (TLS session included) can be shared by a reader
    // and writers (see utils/wsgate).
    auto gate = std::make_unique<wsgate::StreamGate>();
    wsgate::GatedSocket gated(std::move(socket), *gate);
    if (tls) {
      ssl::stream<wsgate::GatedSocket> stream(std::move(gated), *tls);
      {
        DeadlineScope d(*rec, options.ioTimeout);
        // The TLS handshake is bounded by ioTimeout as well.
        stream.handshake(ssl::stream_base::server, ec);
      }
      bool upgraded = false;
      if (ec) {
        logger->Debug("tls handshake failed", {{"remote", remote}, {"error", ec.message()}});
      } else {
        upgraded = ServeStream(rec, stream, gate, remote);
      }
      // Finish runs before the close so that no shutdown(2) can reach a reused descriptor number.
      Finish(*rec);
      // An upgraded stream has moved into the WebSocket and is closed there.
      if (!upgraded) beast::get_lowest_layer(stream).close(ec);
    } else {
      const bool upgraded = ServeStream(rec, gated, gate, remote);
      Finish(*rec);
      if (!upgraded) beast::get_lowest_layer(gated).close(ec);
    }
    {
      std::lock_guard lock(mu);
      // Marks the record reapable; the thread is joined later by the accept loop or Close.
      rec->done = true;
    }
  }

  // The socket is about to be closed: forget its descriptor first so that
  // no shutdown(2) can reach a descriptor number reused by another socket.
  static void Finish(ConnRecord& rec) {
    std::lock_guard lock(rec.mu);
    rec.fd = -1;
    rec.deadline.reset();
  }

  // Serves requests until the connection ends; true when it was upgraded to
  // a WebSocket (the stream has then been moved away).
  template <typename Stream>
  bool ServeStream(const std::shared_ptr<ConnRecord>& rec, Stream& stream, std::unique_ptr<wsgate::StreamGate>& gate,
                   const std::string& remote) {
    // The buffer lives across requests, so bytes already read past one request start the next.
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(options.maxRequestBytes);
      // Headers are capped at 64 KiB or the request limit, whichever is smaller; e.g. a 16 KiB
      // maxRequestBytes gives a 16 KiB header cap.
      parser.header_limit(static_cast<std::uint32_t>(std::min<size_t>(options.maxRequestBytes, 64 * 1024)));
      boost::system::error_code ec;
      {
        DeadlineScope d(*rec, options.ioTimeout);
        http::read(stream, buffer, parser, ec);
      }
      // Any read error, including a clean close between requests or a deadline shutdown, ends the
      // connection.
      if (ec) return false;
      http::request<http::string_body> raw = parser.release();
      Request req;
      const bool valid = ToRequest(raw, remote, req);
      // Each request gets a child of serverCtx, so Close cancels every running request at once.
      auto [ctx, cancel] = runtime::WithCancel(serverCtx);
      ExchangeImpl<Stream> ex(std::move(req), raw, stream, gate, rec, ctx, options);
      if (valid) {
        router.Dispatch(ex);
      } else {
        // An unparsable target is answered 400 without reaching the router.
        ex.Respond(ErrorResponse(400, "bad request target"));
      }
      // Only the path is logged: queries may carry resume tokens and the
      // like, and headers carry bearer tokens.
      logger->Info("request", {{"method", ex.Req().method},
                               {"path", ex.Req().path.empty() ? ex.Req().target : ex.Req().path},
                               {"status", ex.Status()},
                               {"remote", remote}});
      if (ex.Upgraded()) {
        // The handler has returned, so the upgraded connection ends now.
        if (auto ws = ex.Upgrade()) ws->Shutdown();
        return true;
      }
      // Closing is checked after each response, so a keep-alive client does not keep Close
      // waiting.
      if (!ex.KeepAlive() || Closing()) return false;
    }
  }

  // Runs with mu held; each record's own mu is taken only briefly to read done.
  void ReapFinishedLocked() {
    for (auto it = conns.begin(); it != conns.end();) {
      bool finished;
      {
        std::lock_guard lock((*it)->mu);
        finished = (*it)->done;
      }
      if (finished) {
        // Join returns promptly, since setting done is the thread's last step.
        if ((*it)->thread.joinable()) (*it)->thread.join();
        it = conns.erase(it);
      } else {
        ++it;
      }
    }
  }

  void WatchDeadlines() {
    using namespace std::chrono_literals;
    // Polls at a quarter of ioTimeout, clamped to 10 ms through 1 s; e.g. 30 s gives 1 s and 20 ms
    // gives 10 ms.
    const auto period =
        std::clamp<Clock::duration>(options.ioTimeout / 4, Clock::duration(10ms), Clock::duration(1s));
    // WaitFor returns true once stopWatchdog fires, ending the loop.
    while (!stopWatchdog.WaitFor(period)) {
      std::lock_guard lock(mu);
      const auto now = Clock::now();
      for (auto& rec : conns) rec->ShutdownIfExpired(now);
    }
  }
};

Server::Server(const Router& router, runtime::LoggerPtr logger, ServerOptions options)
    : impl_(std::make_unique<Impl>(router, std::move(logger), std::move(options))) {}

Server::~Server() { Close(); }

runtime::Status Server::Listen(const std::string& host, int port) {
  // TLS files load first, so a bad certificate fails before any socket is opened.
  if (impl_->options.tls) {
    if (auto st = impl_->LoadTls(); !st) return st;
  }
  boost::system::error_code ec;
  const std::string where = fmt::format("listen tcp {}:{}", host, port);
  auto addr = asio::ip::make_address(host, ec);
  if (ec) return runtime::Fail(runtime::Errorf("{}: invalid address", where));
  tcp::endpoint ep(addr, static_cast<unsigned short>(port));
  auto& acc = impl_->acceptor;
  acc.open(ep.protocol(), ec);
  if (ec) return runtime::Fail(runtime::Wrap(ioutils::FromErrorCode(ec), where + ": socket"));
  // Lets a restarted server bind while old connections linger in TIME_WAIT; an error here is
  // ignored.
  acc.set_option(tcp::acceptor::reuse_address(true), ec);
  acc.bind(ep, ec);
  if (ec) {
    runtime::Error err = runtime::Wrap(ioutils::FromErrorCode(ec), where + ": bind");
    // The acceptor is closed on bind failure so that a later Listen can open it again.
    acc.close(ec);
    return runtime::Fail(err);
  }
  acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return runtime::Fail(runtime::Wrap(ioutils::FromErrorCode(ec), where + ": listen"));
  return runtime::Ok();
}

int Server::Port() const {
  boost::system::error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  // 0 when nothing is bound.
  return ec ? 0 : ep.port();
}

runtime::Status Server::Serve() {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    // Serve after Close returns at once; only the first Serve starts the watchdog.
    if (s.closing) return runtime::Ok();
    if (!s.watchdog.joinable()) s.watchdog = std::thread([&s] { s.WatchDeadlines(); });
  }
  for (;;) {
    tcp::socket socket(s.io);
    boost::system::error_code ec;
    // Blocks until a connection arrives or Close shuts the listener down.
    s.acceptor.accept(socket, ec);
    std::lock_guard lock(s.mu);
    // Checked under mu after every accept, so Close ends the loop even if this accept succeeded;
    // that socket closes with its destructor.
    if (s.closing) return runtime::Ok();
    s.ReapFinishedLocked();
    if (ec) {
      if (ec == asio::error::interrupted || ec == asio::error::connection_aborted ||
          ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space) {
        // Transient: keep serving (the pause avoids a busy loop when out of
        // descriptors).
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      return runtime::Fail(runtime::Wrap(ioutils::FromErrorCode(ec), "accept"));
    }
    // Counted after reaping, so only connections not yet marked done count toward the limit.
    if (s.conns.size() >= s.options.maxConnections) {
      s.logger->Warn("connection limit reached; closing new connection",
                     {{"limit", static_cast<std::int64_t>(s.options.maxConnections)}});
      socket.close(ec);
      continue;
    }
    // Disables Nagle's algorithm so small frames go out without delay; failure is ignored.
    socket.set_option(tcp::no_delay(true), ec);
    auto rec = std::make_shared<ConnRecord>();
    s.conns.push_back(rec);
    // The record is listed before its thread starts, so Close finds every running connection.
    rec->thread = std::thread([&s, rec, sock = std::move(socket)]() mutable { s.ServeConn(rec, std::move(sock)); });
  }
}

void Server::Close() {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    // Set first so the accept loop and keep-alive loops stop at their next check.
    s.closing = true;
  }
  s.cancelServer();
  // shutdown on the listening socket wakes the blocked accept.
  if (s.acceptor.is_open()) ::shutdown(s.acceptor.native_handle(), SHUT_RDWR);
  std::list<std::shared_ptr<ConnRecord>> conns;
  {
    std::lock_guard lock(s.mu);
    // A copy, so connections are shut down and joined without holding mu, which their threads take
    // as they finish.
    conns = s.conns;
  }
  for (auto& rec : conns) rec->Shutdown();
  for (auto& rec : conns) {
    // The thread-id check avoids a self-join when Close runs on a connection's own thread.
    if (rec->thread.joinable() && rec->thread.get_id() != std::this_thread::get_id()) rec->thread.join();
  }
  {
    std::lock_guard lock(s.mu);
    s.conns.clear();
  }
  // The watchdog stops last, after the connections it watches have been joined.
  s.stopWatchdog.Fire();
  if (s.watchdog.joinable()) s.watchdog.join();
}

}  // namespace wexlam::devserver
