/*
 * Runs a blocking HTTP/1.1 server on Boost.Beast with one thread per accepted connection. Serve
 * accepts up to maxConnections and records each connection in a ConnRecord. Each task, ServeConn,
 * reads request heads and hands them either to a stream prefix handler, which gets the raw socket
 * and parser, or to an exact or prefix handler through an Exchange that can respond or upgrade to
 * a WebSocket. A watchdog thread started by Serve shuts down sockets whose read deadline has
 * passed. Impl::mu guards the connection list and closing, and cv wakes Serve, Shutdown and the
 * watchdog; each ConnRecord's own mu guards its socket pointer, flags and deadline. Listen comes
 * before Serve, and Shutdown or Close end it.
 */
#include "core/http_server.h"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <list>
#include <map>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "core/http_stream_route.h"
#include "core/ws_stream.h"
#include "internal/runtime/quote.h"
#include "internal/runtime/sync.h"
#include "internal/runtime/thread.h"

namespace wexlam::core {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// Returned by Listen and Serve once Shutdown, Close or the end of Serve has set closing.
const runtime::Error ErrServerClosed = runtime::NewError("http: Server closed");

namespace {

using wsdetail::FromErrorCode;

}  // namespace

// One accepted TCP connection and its task.
struct ConnRecord {
  // Guards the fields below except done; the watchdog, Shutdown and ReapFinishedLocked take it
  // while already holding the server's mu, never the other way round.
  std::mutex mu;
  // Shutdown shuts down idle connections at once and waits for the ones that are not idle.
  bool idle = true;  // waiting for the next request head
  // While a request is being read: when the watchdog closes the connection.
  runtime::Clock::time_point readDeadline = runtime::Clock::time_point::max();
  // Written under the server's mu at the end of ServeConn, then read under this mu; once true, the
  // thread is about to return and can be joined.
  bool done = false;
  // Set by a stream route's callback; Shutdown neither waits for nor shuts down such a connection.
  bool detached = false;  // a stream route keeps it for an upgraded protocol
  // Points at the socket on ServeConn's stack; cleared before that socket is closed or released,
  // so holders of mu never shut down a descriptor that is no longer the loop's.
  tcp::socket* socket = nullptr;  // while the HTTP loop owns it
  // Weak, so the record does not keep the WebSocket alive; Close closes it while it lives, and
  // Shutdown skips it.
  std::weak_ptr<SocketConnection> upgraded;
  std::thread thread;

  // Shuts down rather than closes, so the owning task's blocked read or write fails while the task
  // still owns and closes the descriptor.
  void ShutdownSocket() {
    std::lock_guard lock(mu);
    if (socket != nullptr) ::shutdown(socket->native_handle(), SHUT_RDWR);
    if (auto ws = upgraded.lock()) ws->Close();
  }
};

struct HttpServer::Impl {
  runtime::LoggerPtr logger;
  HttpServerOptions options;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  // Handle* fill these tables without locking and connection tasks read them without locking, so
  // routes are added before Serve accepts.
  std::map<std::string, HttpHandler> exact;
  std::vector<std::pair<std::string, HttpHandler>> prefixes;
  std::vector<std::pair<std::string, HttpStreamHandler>> streamPrefixes;

  std::mutex mu;
  std::condition_variable cv;
  // Written under mu; connection threads also read it under their own lock.
  std::atomic<bool> closing{false};
  std::list<std::shared_ptr<ConnRecord>> conns;  // guarded by mu
  // The bound port, 0 until Listen succeeds; read from any thread.
  std::atomic<int> boundPort{0};

  // The server's own lifetime context: ends on Close.
  runtime::Context serverCtx;
  runtime::CancelFunc cancelServer;

  // Exact match first, then prefixes in the order they were added, first match winning: with
  // prefixes "/a" then "/api", "/api/x" goes to the "/a" handler.
  const HttpHandler* Route(std::string_view path) const {
    if (auto it = exact.find(std::string(path)); it != exact.end()) return &it->second;
    for (const auto& [prefix, h] : prefixes) {
      if (path.substr(0, prefix.size()) == prefix) return &h;
    }
    return nullptr;
  }

  // ServeConn consults this only when no exact route has the path; the first added matching prefix
  // wins.
  const HttpStreamHandler* StreamRoute(std::string_view path) const {
    for (const auto& [prefix, h] : streamPrefixes) {
      if (path.substr(0, prefix.size()) == prefix) return &h;
    }
    return nullptr;
  }

  void ServeConn(std::shared_ptr<ConnRecord> rec, tcp::socket socket);
  void ReapFinishedLocked();
  void WatchReadDeadlines();
};

namespace {

// Wraps one parsed request for an HttpHandler; it holds references into ServeConn's loop iteration
// (request, socket, record, context), so it lives no longer than that iteration.
class Exchange final : public HttpExchange {
 public:
  Exchange(http::request<http::string_body>& req, tcp::socket& socket, ConnRecord& rec,
           const runtime::Context& ctx, runtime::LoggerPtr logger, runtime::Clock::duration writeTimeout)
      : req_(req), socket_(socket), rec_(rec), ctx_(ctx), logger_(std::move(logger)), writeTimeout_(writeTimeout) {
    target_ = std::string_view(req_.target().data(), req_.target().size());
    // No decoding: "/x?y=1" gives the path "/x".
    path_ = target_.substr(0, target_.find('?'));
  }

  std::string_view Method() const override {
    auto m = req_.method_string();
    return {m.data(), m.size()};
  }
  std::string_view Target() const override { return target_; }
  std::string_view Path() const override { return path_; }
  std::optional<std::string_view> Header(std::string_view name) const override {
    auto it = req_.find(beast::string_view(name.data(), name.size()));
    if (it == req_.end()) return std::nullopt;
    return std::string_view(it->value().data(), it->value().size());
  }
  const runtime::Context& Context() const override { return ctx_; }

  // Writes synchronously on the connection's socket; a write error clears keepAlive_ so that
  // ServeConn ends the connection after the handler.
  runtime::Status Respond(int status, std::string_view contentType, std::string_view body) override {
    http::response<http::string_body> res{static_cast<http::status>(status), req_.version()};
    if (!contentType.empty()) res.set(http::field::content_type, contentType);
    res.body() = std::string(body);
    res.keep_alive(req_.keep_alive());
    res.prepare_payload();
    boost::system::error_code ec;
    http::write(socket_, res, ec);
    responded_ = true;
    keepAlive_ = req_.keep_alive() && !ec;
    if (ec) return runtime::Fail(FromErrorCode(ec));
    return runtime::Ok();
  }

  runtime::Result<std::shared_ptr<SocketConnection>> UpgradeWebSocket(std::string sessionID,
                                                                     size_t maxMessageBytes) override {
    // Set before anything can fail, so ServeConn neither writes its 404 nor reads another request
    // on this socket, whatever the outcome.
    responded_ = true;
    keepAlive_ = false;
    if (!websocket::is_upgrade(req_)) {
      Respond(400, "text/plain; charset=utf-8", "Bad Request\n");
      keepAlive_ = false;
      return runtime::Fail(runtime::NewError("websocket: the client is not using the websocket protocol: "
                                             "'upgrade' token not found in 'Connection' header"));
    }
    // The socket moves to an io_context of the WebSocket's own, which lives
    // as long as the stream (see SharedWebSocket).
    boost::system::error_code ec;
    // Taken before release, since a released socket can no longer report its endpoint.
    const auto protocol = socket_.local_endpoint(ec).protocol();
    auto ioc = std::make_unique<asio::io_context>(1);
    tcp::socket moved(*ioc);
    {
      // The pointer is cleared in the same locked step as the release, so the watchdog and
      // Shutdown never act on the descriptor the WebSocket now owns.
      std::lock_guard lock(rec_.mu);
      rec_.socket = nullptr;
      const int fd = socket_.release(ec);
      if (!ec) moved.assign(protocol, fd, ec);
    }
    if (ec) return runtime::Fail(runtime::Wrap(FromErrorCode(ec), "websocket: accept"));
    auto stream = std::make_unique<SharedWebSocket<GatedSocket>>(std::move(ioc), nullptr, std::move(moved));
    auto& ws = stream->ws();
    ws.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(http::field::server, "wexlam-agent"); }));
    // Caps the size of one received message; auto_fragment(false) sends each message as a single
    // frame.
    ws.read_message_max(maxMessageBytes);
    ws.auto_fragment(false);
    // Answers the handshake using the request head and body that the loop has already read.
    ws.accept(req_, ec);
    if (ec) return runtime::Fail(runtime::Wrap(FromErrorCode(ec), "websocket: accept"));
    stream->SetWriteTimeout(writeTimeout_);
    auto conn = std::make_shared<SocketConnection>(std::move(stream), std::move(sessionID));
    {
      std::lock_guard lock(rec_.mu);
      // Recorded so that Close can close the WebSocket too.
      rec_.upgraded = conn;
    }
    upgraded_ = true;
    return conn;
  }

  bool responded() const { return responded_; }
  bool keepAlive() const { return keepAlive_; }
  bool upgraded() const { return upgraded_; }

 private:
  http::request<http::string_body>& req_;
  tcp::socket& socket_;
  ConnRecord& rec_;
  const runtime::Context& ctx_;
  runtime::LoggerPtr logger_;
  runtime::Clock::duration writeTimeout_;
  std::string_view target_;
  std::string_view path_;
  bool responded_ = false;
  bool keepAlive_ = false;
  bool upgraded_ = false;
};

}  // namespace

namespace {
// A request (head, then body) must arrive by `deadline`; the watchdog shuts
// down a connection that is late. Stream routes run without one.
void SetReadDeadline(ConnRecord& rec, runtime::Clock::time_point deadline) {
  std::lock_guard lock(rec.mu);
  rec.readDeadline = deadline;
}
}  // namespace

// Handles the requests of one connection, one at a time; the socket lives in this frame and is
// published through rec->socket so that other threads can shut it down.
void HttpServer::Impl::ServeConn(std::shared_ptr<ConnRecord> rec, tcp::socket socket) {
  {
    std::lock_guard lock(rec->mu);
    rec->socket = &socket;
  }
  // Kept across requests because it may already hold bytes of the next pipelined request.
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    // Stream routes take bodies of any size; the limit of the other routes
    // is applied once the route is known.
    parser.body_limit(boost::none);
    // The head limit is the smaller of maxRequestBytes and 64 KiB: with maxRequestBytes of 16384,
    // heads are capped at 16384 bytes.
    parser.header_limit(static_cast<std::uint32_t>(std::min<size_t>(options.maxRequestBytes, 64 * 1024)));
    boost::system::error_code ec;
    // The deadline covers only the read and is reset to max afterwards, so the watchdog never cuts
    // off a handler that takes long.
    SetReadDeadline(*rec, runtime::Clock::now() + options.requestReadTimeout);
    http::read_header(socket, buffer, parser, ec);
    SetReadDeadline(*rec, runtime::Clock::time_point::max());
    // Any read error, including the peer closing or the watchdog's shutdown, ends the connection.
    if (ec) break;
    {
      std::lock_guard lock(rec->mu);
      rec->idle = false;
    }
    const std::string_view target(parser.get().target().data(), parser.get().target().size());
    const std::string_view headPath = target.substr(0, target.find('?'));
    // An exact route for the same path wins over a stream prefix.
    const HttpStreamHandler* sh = exact.contains(std::string(headPath)) ? nullptr : StreamRoute(headPath);
    if (sh != nullptr) {
      // Derived from the server context, so Close cancels the work of a stream handler.
      auto [connCtx, cancelConn] = runtime::WithCancel(serverCtx);
      const auto remote = socket.remote_endpoint(ec);
      HttpStreamRequest sr{socket, buffer, parser, connCtx, ec ? std::string() : remote.address().to_string(),
                           [rec] {
                             std::lock_guard lock(rec->mu);
                             rec->detached = true;
                           }};
      // False from the handler ends the connection; true means the socket is ready for the next
      // request head.
      if (!(*sh)(sr)) break;
      std::lock_guard lock(rec->mu);
      rec->idle = true;
      if (closing) break;
      continue;
    }
    // A declared length over the limit ends the connection without a response; bodies without a
    // declared length are stopped by the body_limit during the read.
    if (parser.content_length() && *parser.content_length() > options.maxRequestBytes) break;
    parser.body_limit(options.maxRequestBytes);
    // The parser may already be done, for a request without a body or when the buffer already
    // holds the whole body.
    if (!parser.is_done()) {
      SetReadDeadline(*rec, runtime::Clock::now() + options.requestReadTimeout);
      http::read(socket, buffer, parser, ec);
      SetReadDeadline(*rec, runtime::Clock::time_point::max());
    }
    if (ec) break;
    http::request<http::string_body> req = parser.release();
    auto [connCtx, cancelConn] = runtime::WithCancel(serverCtx);
    Exchange ex(req, socket, *rec, connCtx, logger, options.writeTimeout);
    if (const HttpHandler* h = Route(ex.Path())) {
      (*h)(ex);
    }
    // Sent both when no route matches and when the handler wrote nothing.
    if (!ex.responded()) ex.Respond(404, "text/plain; charset=utf-8", "404 page not found\n");
    // After an upgrade the socket belongs to the WebSocket, so the loop must not touch it again.
    if (ex.upgraded() || !ex.keepAlive()) break;
    {
      std::lock_guard lock(rec->mu);
      rec->idle = true;
      // Checked after marking idle, so a connection that finishes its request during Shutdown ends
      // instead of waiting for another request.
      if (closing) break;
    }
  }
  {
    // The pointer is cleared under the record's lock before closing, so no other thread shuts down
    // a descriptor number that may be reused.
    std::lock_guard lock(rec->mu);
    rec->socket = nullptr;
    boost::system::error_code ignored;
    if (socket.is_open()) {
      socket.shutdown(tcp::socket::shutdown_both, ignored);
      socket.close(ignored);
    }
  }
  {
    // Marked under the server's mu and then notified, which wakes Serve waiting at the cap and
    // Shutdown waiting for busy connections.
    std::lock_guard lock(mu);
    rec->done = true;
  }
  cv.notify_all();
}

// Called with mu held; joins only connections marked done, whose threads are already past their
// last lock.
void HttpServer::Impl::ReapFinishedLocked() {
  for (auto it = conns.begin(); it != conns.end();) {
    bool finished;
    {
      std::lock_guard lock((*it)->mu);
      finished = (*it)->done;
    }
    if (finished) {
      if ((*it)->thread.joinable()) (*it)->thread.join();
      it = conns.erase(it);
    } else {
      ++it;
    }
  }
}

// Shuts down the connections whose request has not arrived in time; the
// blocked read in their task then fails and the task ends.
void HttpServer::Impl::WatchReadDeadlines() {
  // The check interval is a quarter of requestReadTimeout, clamped to between 10 ms and 1 s: 30 s
  // gives 1 s, 20 ms gives 10 ms, so a late connection can outlive its deadline by up to one
  // interval.
  const auto interval = std::clamp<runtime::Clock::duration>(options.requestReadTimeout / 4,
                                                             std::chrono::milliseconds(10), std::chrono::seconds(1));
  std::unique_lock lock(mu);
  while (!closing) {
    // The cv is shared, so other notifications wake this loop early, which only costs an extra
    // scan.
    cv.wait_for(lock, interval);
    const auto now = runtime::Clock::now();
    for (auto& rec : conns) {
      std::lock_guard l2(rec->mu);
      if (rec->socket != nullptr && rec->readDeadline <= now) {
        ::shutdown(rec->socket->native_handle(), SHUT_RDWR);
      }
    }
  }
}

HttpServer::HttpServer(runtime::LoggerPtr logger, HttpServerOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->logger = std::move(logger);
  impl_->options = options;
  auto [ctx, cancel] = runtime::WithCancel(runtime::Background());
  impl_->serverCtx = ctx;
  impl_->cancelServer = std::move(cancel);
}

HttpServer::~HttpServer() { Close(); }

// Replaces any handler already registered for the same path; the prefix variants append, so
// earlier prefixes keep precedence.
void HttpServer::HandleExact(std::string path, HttpHandler handler) { impl_->exact[std::move(path)] = std::move(handler); }

void HttpServer::HandlePrefix(std::string prefix, HttpHandler handler) {
  impl_->prefixes.emplace_back(std::move(prefix), std::move(handler));
}

void HttpServer::HandleStreamPrefix(std::string prefix, HttpStreamHandler handler) {
  impl_->streamPrefixes.emplace_back(std::move(prefix), std::move(handler));
}

runtime::Status HttpServer::Listen(const std::string& host, int port) {
  const std::string where = fmt::format("listen tcp {}:{}", host, port);
  // An out-of-range port must not wrap around to another port.
  if (port < 0 || port > 65535) return runtime::Fail(runtime::NewError(where + ": bind: invalid port"));
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (ec) return runtime::Fail(runtime::Errorf("listen tcp {}:{}: invalid address", host, port));
  tcp::endpoint ep(addr, static_cast<unsigned short>(port));
  // Under mu, so that Shutdown or Close either finds the listener open and
  // shuts it down, or comes first and the listener never opens: a server
  // stopped before it listened must not start serving afterwards.
  std::lock_guard lock(impl_->mu);
  if (impl_->closing) return runtime::Fail(ErrServerClosed);
  impl_->acceptor.open(ep.protocol(), ec);
  if (ec) return runtime::Fail(runtime::Wrap(FromErrorCode(ec), where + ": socket"));
  // A failure here is not reported, because bind overwrites ec.
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  impl_->acceptor.bind(ep, ec);
  if (ec) {
    runtime::Error err = runtime::Wrap(FromErrorCode(ec), where + ": bind");
    impl_->acceptor.close(ec);
    return runtime::Fail(err);
  }
  impl_->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return runtime::Fail(runtime::Wrap(FromErrorCode(ec), where + ": listen"));
  // Read back from the socket, so that listening on port 0 reports the port the kernel chose.
  impl_->boundPort = impl_->acceptor.local_endpoint(ec).port();
  return runtime::Ok();
}

int HttpServer::Port() const { return impl_->boundPort.load(); }

// Blocks the calling thread, accepting until the server closes or accept fails with a
// non-transient error.
runtime::Status HttpServer::Serve() {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    if (s.closing) return runtime::Fail(ErrServerClosed);
  }
  auto watchdog = runtime::StartThread([&s] { s.WatchReadDeadlines(); });
  if (!watchdog) return runtime::Fail(watchdog.error());
  // Ends the watchdog on every way out of the loop.
  struct StopWatchdog {
    Impl& s;
    std::thread& t;
    ~StopWatchdog() {
      {
        std::lock_guard lock(s.mu);
        s.closing = true;
      }
      s.cv.notify_all();
      t.join();
    }
  } stopWatchdog{s, *watchdog};

  for (;;) {
    {
      // At the cap, wait for a connection to end before accepting another.
      std::unique_lock lock(s.mu);
      // The predicate is evaluated again on each notification, including the one each ServeConn
      // sends when it finishes.
      s.cv.wait(lock, [&] {
        // Once closing, Close joins the tasks: reaping here too would join
        // one thread twice.
        if (s.closing) return true;
        s.ReapFinishedLocked();
        return s.conns.size() < s.options.maxConnections;
      });
      if (s.closing) return runtime::Fail(ErrServerClosed);
    }
    tcp::socket socket(s.io);
    boost::system::error_code ec;
    // Blocks without holding mu; Shutdown and Close unblock it by shutting down the listening
    // socket.
    s.acceptor.accept(socket, ec);
    std::lock_guard lock(s.mu);
    if (s.closing) return runtime::Fail(ErrServerClosed);
    s.ReapFinishedLocked();
    if (ec) {
      if (ec == asio::error::interrupted || ec == asio::error::connection_aborted ||
          ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space) {
        // Transient: keep serving (the pause avoids a busy loop when out of descriptors).
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      return runtime::Fail(runtime::Wrap(FromErrorCode(ec), "accept"));
    }
    socket.set_option(tcp::no_delay(true), ec);
    auto rec = std::make_shared<ConnRecord>();
    // The task cannot finish before it is recorded: it takes mu at its end.
    auto thread = runtime::StartThread([&s, rec, sock = std::move(socket)]() mutable { s.ServeConn(rec, std::move(sock)); });
    if (!thread) {
      // The socket went with the task that never ran: the peer sees the
      // connection closed.
      if (s.logger) s.logger->Warn("http connection refused", {{"error", thread.error().Message()}});
      continue;
    }
    rec->thread = std::move(*thread);
    s.conns.push_back(rec);
  }
}

// Stops accepting, shuts down idle connections and waits until no connection is busy; upgraded and
// detached connections are left running, and no thread is joined here.
runtime::Status HttpServer::Shutdown(runtime::Clock::duration timeout) {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    s.closing = true;
    if (s.acceptor.is_open()) ::shutdown(s.acceptor.native_handle(), SHUT_RDWR);
  }
  s.cv.notify_all();
  const auto deadline = runtime::Clock::now() + timeout;
  std::unique_lock lock(s.mu);
  for (;;) {
    bool busy = false;
    for (auto& rec : s.conns) {
      std::lock_guard l2(rec->mu);
      // Each pass rescans the connections: one that finished its request shows as idle on the next
      // pass and is shut down then.
      if (rec->done || !rec->upgraded.expired() || rec->detached) continue;
      if (rec->idle) {
        if (rec->socket != nullptr) ::shutdown(rec->socket->native_handle(), SHUT_RDWR);
      } else {
        busy = true;
      }
    }
    if (!busy) return runtime::Ok();
    // The wakeups come from connections marking themselves done; the result is ErrDeadlineExceeded
    // if some request is still running at the deadline.
    if (s.cv.wait_until(lock, deadline) == std::cv_status::timeout) {
      return runtime::Fail(runtime::ErrDeadlineExceeded);
    }
  }
}

// Also cancels the server context, shuts down every recorded connection, including upgraded ones,
// and joins their threads, skipping the calling thread if Close runs inside a connection's own
// task.
void HttpServer::Close() {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    s.closing = true;
    if (s.acceptor.is_open()) ::shutdown(s.acceptor.native_handle(), SHUT_RDWR);
  }
  s.cv.notify_all();
  s.cancelServer();
  // Copied under mu, then shut down and joined without it, because a finishing task needs mu to
  // mark itself done.
  std::list<std::shared_ptr<ConnRecord>> conns;
  {
    std::lock_guard lock(s.mu);
    conns = s.conns;
  }
  for (auto& rec : conns) rec->ShutdownSocket();
  for (auto& rec : conns) {
    if (rec->thread.joinable() && rec->thread.get_id() != std::this_thread::get_id()) rec->thread.join();
  }
  {
    std::lock_guard lock(s.mu);
    s.conns.clear();
  }
}

}  // namespace wexlam::core
