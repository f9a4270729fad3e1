// One WebSocket shared by a reader thread and any number of writer threads,
// on blocking calls from those threads: the agent's relay client and the
// server library internal/httpserve (the agent's /ws, the development
// relay) use it.
//
// A Beast stream must not be used by two threads at once (a read answers
// pings by writing, and a TLS session is one state machine), yet a reader
// blocked on an idle connection must not keep writers out, nor a writer
// waiting for a slow peer keep the reader out. Every use of the stream
// therefore happens under one mutex, and the socket under the stream
// (GatedSocket) is non-blocking: the reader, or a writer, that would block
// gives the mutex up while it waits and takes it back before going on. Its
// Beast operation is then suspended where an asynchronous one would be, with
// a read and a write outstanding at once, a state Beast and the TLS engine
// are built for; the one thing Beast does not order in its blocking calls, a
// control frame written by the reader, is queued behind the message under
// way (FrameGate). Reads and writes run on the calling threads: no hand-over
// to an I/O thread on the way.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace wexlam::wsgate {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Who may use the stream. A reader waiting for data and a writer waiting for
// the peer to take data both let go of `mu`, so neither blocks the other;
// `writerBusy` keeps a second writer (and the reader's control frames) out
// of a message that is half sent.
struct StreamGate {
  std::mutex mu;
  std::condition_variable writerDone;
  // While Read runs: the reader's hold on `mu`.
  std::unique_lock<std::mutex>* readerLock = nullptr;
  std::thread::id reader;
  // While a message (or the reader's own control frame) is being sent.
  bool writerBusy = false;
  std::unique_lock<std::mutex>* writerLock = nullptr;
  std::thread::id writer;
  // A wait for the peer longer than this fails the stream (the peer stopped
  // reading). Zero: no bound.
  std::atomic<Clock::duration::rep> writeTimeout{0};
  bool writeTimedOut = false;
  // Bytes received so far, and whether the reader is waiting for the peer:
  // what an idle check looks at without taking `mu`.
  std::atomic<std::uint64_t> bytesIn{0};
  std::atomic<bool> readerWaiting{false};

  bool IsReader() const { return readerLock != nullptr && reader == std::this_thread::get_id(); }
  bool IsWriter() const { return writerBusy && writer == std::this_thread::get_id(); }

  // Takes the writer role, waiting (without holding `mu`) for the current
  // writer to finish. `lock` holds `mu`.
  void BeginWrite(std::unique_lock<std::mutex>& lock) {
    writerDone.wait(lock, [this] { return !writerBusy; });
    writerBusy = true;
    writer = std::this_thread::get_id();
    writerLock = &lock;
  }
  void EndWrite() {
    writerBusy = false;
    writerLock = nullptr;
    writerDone.notify_all();
  }

  // Runs `wait` without holding `mu` when the calling thread holds it as the
  // reader or the writer.
  template <class F>
  auto Unlocked(F&& wait) {
    std::unique_lock<std::mutex>* held = IsReader() ? readerLock : IsWriter() ? writerLock : nullptr;
    if (held != nullptr) held->unlock();
    auto result = wait();
    if (held != nullptr) held->lock();
    return result;
  }
};

// Waits until fd is ready for `events`; false when timeoutMs passed first.
inline bool WaitFd(int fd, short events, int timeoutMs) {
  pollfd p{fd, events, 0};
  for (;;) {
    const int n = ::poll(&p, 1, timeoutMs);
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return true;  // let the next call on the socket report it
  }
}

inline int TimeoutMs(Clock::duration::rep ticks) {
  if (ticks <= 0) return -1;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(Clock::duration(ticks)).count();
  return static_cast<int>(std::min<long long>(ms, std::numeric_limits<int>::max()));
}

inline bool WouldBlock(const error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

// The throwing forms of read_some and write_some that the stream concepts
// ask for, on top of a layer's error_code forms (which are what Beast's
// calls with an error_code use).
template <class Layer>
struct ThrowingStreamOps {
  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers) {
    return OrThrow([&](error_code& ec) { return static_cast<Layer&>(*this).read_some(buffers, ec); });
  }
  template <class ConstBufferSequence>
  size_t write_some(const ConstBufferSequence& buffers) {
    return OrThrow([&](error_code& ec) { return static_cast<Layer&>(*this).write_some(buffers, ec); });
  }

 private:
  template <class Op>
  static size_t OrThrow(Op&& op) {
    error_code ec;
    const size_t n = op(ec);
    if (ec) boost::throw_exception(boost::system::system_error(ec));
    return n;
  }
};

// The TCP socket under the stream, in non-blocking mode, waiting for
// readiness itself so that waits happen without the stream's mutex. Bytes
// the kernel does not take at once are copied into `pending_` before the
// wait: the caller's buffer may be shared (the TLS engine's output buffer),
// and what another thread writes meanwhile queues behind them, in order.
// Only the synchronous stream operations are provided.
class GatedSocket : public ThrowingStreamOps<GatedSocket> {
 public:
  using ThrowingStreamOps::read_some;
  using ThrowingStreamOps::write_some;
  using executor_type = tcp::socket::executor_type;
  using next_layer_type = tcp::socket;
  using lowest_layer_type = tcp::socket::lowest_layer_type;

  GatedSocket(tcp::socket socket, StreamGate& gate) : socket_(std::move(socket)), gate_(&gate) {
    error_code ignored;
    socket_.non_blocking(true, ignored);
  }

  executor_type get_executor() noexcept { return socket_.get_executor(); }
  tcp::socket& next_layer() noexcept { return socket_; }
  lowest_layer_type& lowest_layer() noexcept { return socket_.lowest_layer(); }
  int fd() { return socket_.native_handle(); }

  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers, error_code& ec) {
    for (;;) {
      const size_t n = socket_.read_some(buffers, ec);
      if (!WouldBlock(ec)) {
        if (n > 0) gate_->bytesIn.fetch_add(n, std::memory_order_relaxed);
        return n;
      }
      ec = {};
      StreamGate& gate = *gate_;
      if (gate.IsReader()) {
        gate.readerWaiting.store(true);
        gate.Unlocked([&] { return WaitFd(fd(), POLLIN, -1); });
        gate.readerWaiting.store(false);
        continue;
      }
      // Anyone else reading (before the stream is shared, or a writer whose
      // TLS session wants input) keeps the stream meanwhile: the TLS engine's
      // input buffer must not be filled by two threads. Bounded like a write.
      if (!WaitFd(fd(), POLLIN, TimeoutMs(gate.writeTimeout.load()))) {
        gate.writeTimedOut = true;
        ec = asio::error::timed_out;
        return 0;
      }
    }
  }

  template <class ConstBufferSequence>
  size_t write_some(const ConstBufferSequence& buffers, error_code& ec) {
    ec = {};
    const size_t size = asio::buffer_size(buffers);
    if (pending_.empty()) {
      const size_t n = socket_.write_some(buffers, ec);
      if (!ec && n == size) return n;
      if (ec && !WouldBlock(ec)) return 0;
      ec = {};
      Append(buffers, n);
    } else {
      Append(buffers, 0);
    }
    StreamGate& gate = *gate_;
    // While a writer is busy, only it sends: what others write waits in
    // `pending_` behind the writer's bytes.
    if (gate.writerBusy && !gate.IsWriter()) return size;
    const bool took = !gate.writerBusy && gate.IsReader();
    if (took) {
      gate.writerBusy = true;
      gate.writer = std::this_thread::get_id();
      gate.writerLock = gate.readerLock;
    }
    Flush(ec);
    if (took) gate.EndWrite();
    return ec ? 0 : size;
  }

  // Sends what waits in `pending_`.
  void Flush(error_code& ec) {
    while (!pending_.empty()) {
      const size_t n = socket_.write_some(asio::buffer(pending_.data() + sent_, pending_.size() - sent_), ec);
      if (!ec) {
        sent_ += n;
        if (sent_ == pending_.size()) {
          pending_.clear();
          sent_ = 0;
        }
        continue;
      }
      if (!WouldBlock(ec)) return;
      ec = {};
      if (!gate_->Unlocked([&] { return WaitFd(fd(), POLLOUT, TimeoutMs(gate_->writeTimeout.load())); })) {
        gate_->writeTimedOut = true;
        ec = asio::error::timed_out;
        return;
      }
    }
  }

 private:
  template <class ConstBufferSequence>
  void Append(const ConstBufferSequence& buffers, size_t skip) {
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      asio::const_buffer b(*it);
      const size_t drop = std::min(skip, b.size());
      skip -= drop;
      pending_.append(static_cast<const char*>(b.data()) + drop, b.size() - drop);
    }
  }

  tcp::socket socket_;
  StreamGate* gate_;
  std::string pending_;  // under the gate's mutex
  size_t sent_ = 0;
};

// The layer right under the WebSocket: keeps the reader's own frames (the
// answer to a ping, the closing frame) out of a message a writer has half
// sent, queueing them until that message is complete. Next is GatedSocket
// or ssl::stream<GatedSocket>.
template <class Next>
class FrameGate : public ThrowingStreamOps<FrameGate<Next>> {
 public:
  using ThrowingStreamOps<FrameGate<Next>>::read_some;
  using ThrowingStreamOps<FrameGate<Next>>::write_some;
  using executor_type = typename Next::executor_type;
  using next_layer_type = Next;

  template <class... Args>
  FrameGate(StreamGate& gate, Args&&... args) : next_(std::forward<Args>(args)...), gate_(&gate) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }

  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers, error_code& ec) {
    return next_.read_some(buffers, ec);
  }

  template <class ConstBufferSequence>
  size_t write_some(const ConstBufferSequence& buffers, error_code& ec) {
    if (gate_->writerBusy && !gate_->IsWriter()) {
      for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
        asio::const_buffer b(*it);
        queued_.append(static_cast<const char*>(b.data()), b.size());
      }
      ec = {};
      return asio::buffer_size(buffers);
    }
    return next_.write_some(buffers, ec);
  }

  // Sends the frames queued while the writer's message was under way; the
  // writer calls it at the end of its message.
  void FlushQueued(error_code& ec) {
    // More may queue up while this waits for the peer.
    while (!queued_.empty() && !ec) {
      std::string frames = std::move(queued_);
      queued_.clear();
      asio::write(next_, asio::buffer(frames), ec);
    }
  }

 private:
  Next next_;
  StreamGate* gate_;
  std::string queued_;  // under the gate's mutex
};

inline GatedSocket& Socket(GatedSocket& s) { return s; }
inline GatedSocket& Socket(ssl::stream<GatedSocket>& s) { return s.next_layer(); }

// The WebSocket closing handshake ends with this: only our sending half is
// shut (TLS included: the closing frames already ended the conversation).
// The descriptor stays open until the stream is destroyed, so that a
// concurrent Shutdown can never reach a reused descriptor number.
template <class Next>
void teardown(beast::role_type, FrameGate<Next>& stream, error_code& ec) {
  ec = {};
  ::shutdown(Socket(stream.next_layer()).fd(), SHUT_WR);
}

// The dynamic buffer a message is read into: a std::string that grows
// without zero-filling what the read is about to overwrite (a plain string
// buffer fills every prepared byte, again on each partial read of a large
// frame) and becomes the message's storage without a copy.
class MessageBuffer {
 public:
  using const_buffers_type = asio::const_buffer;
  using mutable_buffers_type = asio::mutable_buffer;

  explicit MessageBuffer(std::string& storage) : s_(&storage), size_(storage.size()) {}

  size_t size() const noexcept { return size_; }
  size_t max_size() const noexcept { return s_->max_size(); }
  size_t capacity() const noexcept { return s_->capacity(); }
  const_buffers_type data() const noexcept { return {s_->data(), size_}; }

  mutable_buffers_type prepare(size_t n) {
    if (n > max_size() - size_) throw std::length_error("websocket message too large");
    if (s_->size() < size_ + n) {
      // Geometric growth keeps a message read in many pieces linear.
      const size_t want = std::max(size_ + n, std::min(max_size(), s_->capacity() * 2));
      s_->resize_and_overwrite(want, [](char*, size_t len) { return len; });
    }
    return {s_->data() + size_, n};
  }
  void commit(size_t n) noexcept { size_ += std::min(n, s_->size() - size_); }
  void consume(size_t n) {
    n = std::min(n, size_);
    s_->erase(0, n);
    size_ -= n;
  }

  // Cuts the string to the committed bytes.
  void Finish() { s_->resize(size_); }

 private:
  std::string* s_;
  size_t size_;
};

// A WebSocket over Next (GatedSocket, or ssl::stream<GatedSocket> for TLS)
// for one reader and any number of writers.
template <class Next>
class SharedStream {
 public:
  // `next` must have been built over `*gate`.
  SharedStream(std::unique_ptr<StreamGate> gate, Next&& next)
      : gate_(std::move(gate)), ws_(*gate_, std::move(next)) {}

  // Builds the stream over an open TCP socket; `sslCtx` only for TLS.
  static SharedStream Open(tcp::socket socket, ssl::context* sslCtx = nullptr) {
    auto gate = std::make_unique<StreamGate>();
    StreamGate& g = *gate;
    if constexpr (std::is_same_v<Next, GatedSocket>) {
      return SharedStream(std::move(gate), GatedSocket(std::move(socket), g));
    } else {
      return SharedStream(std::move(gate), Next(GatedSocket(std::move(socket), g), *sslCtx));
    }
  }

  // For the opening handshake, before the stream is shared.
  websocket::stream<FrameGate<Next>>& ws() { return ws_; }
  Next& transport() { return ws_.next_layer().next_layer(); }
  int fd() { return Socket(transport()).fd(); }

  // A wait for the peer longer than this fails the stream (zero: no bound).
  void SetWriteTimeout(Clock::duration timeout) { gate_->writeTimeout.store(timeout.count()); }

  // Reads one message into `data` (replacing it); `text` tells its kind.
  error_code Read(std::string& data, bool& text) {
    std::lock_guard oneReader(readMu_);
    data.clear();
    MessageBuffer buffer(data);
    std::unique_lock lock(gate_->mu);
    gate_->reader = std::this_thread::get_id();
    gate_->readerLock = &lock;
    error_code ec;
    ws_.read(buffer, ec);
    gate_->readerLock = nullptr;
    text = ws_.got_text();
    lock.unlock();
    buffer.Finish();
    return ec;
  }

  struct WriteResult {
    error_code ec;
    bool timedOut = false;  // the peer took nothing for the write timeout
  };

  // Writes one message made of `buffers`.
  template <class ConstBufferSequence>
  WriteResult Write(bool text, const ConstBufferSequence& buffers) {
    return WithWriter([&](error_code& ec) {
      ws_.text(text);
      ws_.write(buffers, ec);
    });
  }

  // Sends a ping unless a writer is under way or the socket cannot take it
  // now, so that it never waits for the peer; false when it sent none.
  bool TryPing() {
    std::unique_lock lock(gate_->mu, std::try_to_lock);
    if (!lock.owns_lock() || gate_->writerBusy || !WaitFd(fd(), POLLOUT, 0)) return false;
    gate_->BeginWrite(lock);
    error_code ec;
    ws_.ping({}, ec);
    error_code flushEc;
    ws_.next_layer().FlushQueued(flushEc);
    gate_->writeTimedOut = false;
    gate_->EndWrite();
    return !ec && !flushEc;
  }

  // Bytes received so far, and whether the reader waits for more; safe
  // from any thread.
  std::uint64_t BytesReceived() const { return gate_->bytesIn.load(std::memory_order_relaxed); }
  bool ReaderWaiting() const { return gate_->readerWaiting.load(); }

  // Sends a close frame and waits (bounded by the write timeout) for the
  // peer's; a concurrent reader then sees the stream closed.
  WriteResult Close(websocket::close_code code) {
    return WithWriter([&](error_code& ec) { ws_.close(code, ec); });
  }

 private:
  // Runs `op` with the writer role, then sends the reader's frames queued
  // meanwhile. The reader can only have run while this writer waited for the
  // peer inside a socket write, and every such write returns with the
  // socket's pending bytes sent, so once the queue is found empty nothing is
  // left behind.
  template <class Op>
  WriteResult WithWriter(Op&& op) {
    WriteResult r;
    std::unique_lock lock(gate_->mu);
    gate_->BeginWrite(lock);
    op(r.ec);
    error_code flushEc;
    ws_.next_layer().FlushQueued(flushEc);
    if (!r.ec) r.ec = flushEc;
    r.timedOut = std::exchange(gate_->writeTimedOut, false);
    gate_->EndWrite();
    return r;
  }

  std::unique_ptr<StreamGate> gate_;
  websocket::stream<FrameGate<Next>> ws_;
  std::mutex readMu_;
};

}  // namespace wexlam::wsgate
