/*
 * Runs a test relay on a loopback port. A listener thread reads each HTTP upgrade and records it.
 * It then either answers with the configured refusal or completes the WebSocket handshake and
 * queues a Conn for Accept. Each Conn moves its socket onto its own io_context and thread, where a
 * chain of async reads decodes frames into a deque that Next and WaitEnded wait on under mu and
 * cv. Send and Drop post their work to that thread and block until it runs, so test threads never
 * touch the stream directly.
 */
#include "tests/core/relay_fake_relay.h"

#include <sys/socket.h>

#include <future>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace wexlam::core::testrelay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// For example, SessionID('7', "s:") gives "s:" followed by 32 '7' characters, 34 characters in
// all.
std::string SessionID(char digit, std::string_view prefix) { return std::string(prefix) + std::string(32, digit); }

// The connection's reads and writes all run on its own I/O thread (Beast
// streams allow one read and one write in flight there, not concurrent
// blocking calls from two threads).
struct Conn::Impl {
  // The accepted socket moves over to this connection's own I/O context.
  explicit Impl(tcp::socket s) : ws(io, tcp::v4(), s.release()) {}
  ~Impl() {
    // Releasing the guard and stopping the context lets run() return even while a read is pending.
    // The join happens before the members, ws included, are destroyed.
    work.reset();
    io.stop();
    if (thread.joinable()) thread.join();
  }
  asio::io_context io;
  // Keeps io.run() from returning while no handler is queued, as when reads are parked between
  // PauseReading and ResumeReading.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{asio::make_work_guard(io)};
  websocket::stream<tcp::socket> ws;
  std::mutex writeMu;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<tunnel::Frame> frames;
  bool ended = false;
  bool paused = false;  // guarded by mu
  bool parked = false;  // guarded by mu: no read is posted while paused
  beast::flat_buffer readBuf;
  std::thread thread;

  // Each completion re-arms the next read unless reading is paused. An error marks the connection
  // ended and wakes every waiter. A message that does not unmarshal is discarded, and reading goes
  // on.
  void ReadNext() {
    ws.async_read(readBuf, [this](boost::system::error_code ec, size_t) {
      if (ec) {
        std::lock_guard lock(mu);
        ended = true;
        cv.notify_all();
        return;
      }
      std::string data(static_cast<const char*>(readBuf.data().data()), readBuf.size());
      readBuf.consume(readBuf.size());
      {
        std::lock_guard lock(mu);
        if (auto f = tunnel::UnmarshalBinary(data)) {
          frames.push_back(std::move(*f));
          cv.notify_all();
        }
        // Checked after the frame is queued, so the message under way is still delivered. parked
        // tells ResumeReading that the chain stopped and must be restarted once.
        if (paused) {
          parked = true;
          return;
        }
      }
      ReadNext();
    });
  }
};

Conn::Conn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
  // The first read is posted before the thread starts and runs as soon as io.run() begins.
  asio::post(impl_->io, [i = impl_.get()] { i->ReadNext(); });
  impl_->thread = std::thread([i = impl_.get()] { i->io.run(); });
}

Conn::~Conn() { Drop(); }

bool Conn::Send(const tunnel::Frame& frame) {
  auto data = frame.MarshalBinary();
  if (!data) return false;
  // writeMu keeps at most one async_write in flight. The promise and data are captured by
  // reference, which holds only because this call blocks on the future until the handler has run.
  std::lock_guard lock(impl_->writeMu);
  std::promise<boost::system::error_code> done;
  asio::post(impl_->io, [&] {
    impl_->ws.binary(true);
    impl_->ws.async_write(asio::buffer(*data), [&](boost::system::error_code ec, size_t) { done.set_value(ec); });
  });
  // False on a marshal failure or a write error.
  return !done.get_future().get();
}

std::optional<tunnel::Frame> Conn::Next(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mu);
  // wait_for returns false only on timeout. Frames queued before the end are still handed out
  // before nullopt is returned.
  if (!impl_->cv.wait_for(lock, timeout, [&] { return !impl_->frames.empty() || impl_->ended; })) return std::nullopt;
  if (impl_->frames.empty()) return std::nullopt;
  tunnel::Frame f = std::move(impl_->frames.front());
  impl_->frames.pop_front();
  return f;
}

std::optional<tunnel::Frame> Conn::NextOfType(std::string_view type, std::chrono::milliseconds timeout,
                                              std::vector<tunnel::Frame>* skipped) {
  // The deadline is fixed once, so skipped frames do not extend the total wait. With a 10s timeout
  // and 3s spent on skipped frames, the next Next call gets about 7s.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto f = Next(left);
    if (!f) return std::nullopt;
    if (f->Type == type) return f;
    if (skipped != nullptr) skipped->push_back(std::move(*f));
  }
}

void Conn::Drop() {
  std::promise<void> done;
  asio::post(impl_->io, [&] {
    boost::system::error_code ec;
    // Shuts the socket without a close frame. The pending read then fails and marks the connection
    // ended. Errors are ignored, so the destructor's second Drop is harmless.
    impl_->ws.next_layer().shutdown(tcp::socket::shutdown_both, ec);
    done.set_value();
  });
  done.get_future().wait();
}

void Conn::PauseReading() {
  std::lock_guard lock(impl_->mu);
  impl_->paused = true;
}

void Conn::ResumeReading() {
  std::lock_guard lock(impl_->mu);
  impl_->paused = false;
  if (impl_->parked) {
    impl_->parked = false;
    asio::post(impl_->io, [i = impl_.get()] { i->ReadNext(); });
  }
}

bool Conn::WaitEnded(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->ended; });
}

struct Relay::State {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::mutex mu;
  std::condition_variable cv;
  int refuseStatus = 0;
  std::string refuseBody;
  std::vector<UpgradeRequest> requests;
  std::deque<std::shared_ptr<Conn>> accepted;
  std::vector<std::shared_ptr<Conn>> all;
  std::atomic<bool> stopping{false};
};

Relay::Relay() : state_(std::make_unique<State>()) {
  // Port 0 lets the OS choose a free port, which is read back after listen.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  state_->acceptor.open(ep.protocol());
  state_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  state_->acceptor.bind(ep);
  state_->acceptor.listen();
  port_ = state_->acceptor.local_endpoint().port();
  thread_ = std::thread([this] { serve(); });
}

Relay::~Relay() {
  state_->stopping = true;
  ::shutdown(state_->acceptor.native_handle(), SHUT_RDWR);
  thread_.join();
  std::lock_guard lock(state_->mu);
  // Drops only the relay's references; Conns a test still holds stay alive.
  state_->accepted.clear();
  state_->all.clear();
}

void Relay::Refuse(int status, std::string body) {
  std::lock_guard lock(state_->mu);
  state_->refuseStatus = status;
  state_->refuseBody = std::move(body);
}

std::shared_ptr<Conn> Relay::Accept(std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mu);
  if (!state_->cv.wait_for(lock, timeout, [&] { return !state_->accepted.empty(); })) return nullptr;
  auto c = state_->accepted.front();
  state_->accepted.pop_front();
  return c;
}

std::vector<UpgradeRequest> Relay::Requests() {
  std::lock_guard lock(state_->mu);
  return state_->requests;
}

void Relay::serve() {
  for (;;) {
    tcp::socket sock(state_->io);
    boost::system::error_code ec;
    state_->acceptor.accept(sock, ec);
    if (ec || state_->stopping) return;
    beast::flat_buffer buf;
    http::request<http::string_body> req;
    http::read(sock, buf, req, ec);
    // A client that never sends a complete request is dropped when sock leaves scope.
    if (ec) continue;
    UpgradeRequest rec;
    rec.target = std::string(req.target());
    for (const auto& h : req) rec.headers[std::string(h.name_string())] = std::string(h.value());
    int status;
    std::string body;
    {
      std::lock_guard lock(state_->mu);
      // The request is recorded even when it is refused. Copying the refusal under the lock makes
      // a Refuse call from the test apply to the next upgrade.
      state_->requests.push_back(rec);
      status = state_->refuseStatus;
      body = state_->refuseBody;
    }
    if (status != 0) {
      http::response<http::string_body> res{static_cast<http::status>(status), req.version()};
      res.set(http::field::content_type, "text/plain");
      res.body() = body;
      res.prepare_payload();
      http::write(sock, res, ec);
      sock.shutdown(tcp::socket::shutdown_both, ec);
      continue;
    }
    auto impl = std::make_unique<Conn::Impl>(std::move(sock));
    // Zero removes Beast's message size limit, so oversized frames reach the agent-facing code
    // intact.
    impl->ws.read_message_max(0);
    // Uses the request already read, since http::read consumed it from the socket.
    impl->ws.accept(req, ec);
    if (ec) continue;
    auto conn = std::make_shared<Conn>(std::move(impl));
    std::lock_guard lock(state_->mu);
    state_->accepted.push_back(conn);
    state_->all.push_back(conn);
    state_->cv.notify_all();
  }
}

}  // namespace wexlam::core::testrelay
