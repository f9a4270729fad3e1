// The JSON-RPC layer of ACP: one JSON object per line over a child's
// standard streams. It numbers and sends requests, matches answers to them,
// hands notifications to a handler in order, and answers the requests the
// agent sends to its client.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <boost/json/value.hpp>

#include "internal/harness/acp/error.h"
#include "internal/process/streams.h"
#include "internal/runtime/context.h"
#include "internal/runtime/log.h"
#include "internal/runtime/sync.h"
#include "internal/runtime/mutex.h"
#include "internal/runtime/task_group.h"

namespace wexlam::acp {

// What a request handler answers: an error, or a result (JSON null when
// absent).
struct HandlerReply {
  std::optional<boost::json::value> result;
  std::optional<Error> error;
};

// Takes the request's raw params text (empty when it had none).
using RequestHandler = std::function<HandlerReply(std::string_view rawParams)>;
// Takes the method and the raw params text.
using NotificationHandler = std::function<void(std::string_view method, std::string_view rawParams)>;

class IAcpTransport {
 public:
  virtual ~IAcpTransport() = default;
  // Sends a request and waits for its answer. Returns the answer's raw
  // "result" text (empty when it had none); an error answer comes back as an
  // acp::Error.
  virtual runtime::Result<std::string> Call(const runtime::Context& ctx, std::string_view method,
                                            std::optional<boost::json::value> params) = 0;
  virtual runtime::Status Close() = 0;
  virtual void RegisterRequestHandler(std::string method, RequestHandler handler) = 0;
  virtual void SetNotificationHandler(NotificationHandler handler) = 0;
};

class AcpTransport final : public IAcpTransport {
 public:
  // The longest line (one message) read from the peer. A longer one ends
  // the transport with the error "ACP message longer than N bytes".
  static constexpr size_t kMaxLineBytes = 16 << 20;
  // The peer's requests answered at once, each on a task of its own. At
  // this many the read loop waits for one to end before it reads on: the
  // peer is held up, and every request still gets its answer.
  static constexpr size_t kMaxPeerRequestTasks = 16;

  // Use NewAcpTransport.
  AcpTransport(runtime::LoggerPtr logger, std::unique_ptr<process::InputStream> reader,
               std::unique_ptr<process::OutputStream> writer);
  // Closes the transport, stops the read loop (interrupting a blocked read)
  // and waits for the request tasks. Must not run on one of the transport's
  // own tasks (handlers must not own the transport).
  ~AcpTransport() override;

  AcpTransport(const AcpTransport&) = delete;
  AcpTransport& operator=(const AcpTransport&) = delete;

  runtime::Result<std::string> Call(const runtime::Context& ctx, std::string_view method,
                                    std::optional<boost::json::value> params) override;

  // Closes the peer's input once. Pending and later calls end with the final
  // error. The read loop keeps reading what the peer still prints until its
  // output ends. Returns the final error: the failure stored by a close or
  // read error, else process::ErrEOF (callers treat that as a clean close).
  // After a failure it leaves the peer's input open to its owner.
  runtime::Status Close() override;

  // Request handlers run on a task of their own per request, at most
  // kMaxPeerRequestTasks at once; they must not wait for the read loop (a
  // Call on this transport). A request that gets no task because the
  // system refuses a thread is answered with an internal error. The
  // notification handler runs on the read loop, one notification at a time:
  // it must not wait for a Call on this transport (the answer could not be
  // read while it runs).
  void RegisterRequestHandler(std::string method, RequestHandler handler) override;
  void SetNotificationHandler(NotificationHandler handler) override;

  // Blocks until the transport has closed or failed (for owners that wait
  // for the peer to go away).
  void WaitClosed() const { closed_.Wait(); }

 private:
  friend std::shared_ptr<AcpTransport> NewAcpTransport(runtime::LoggerPtr, std::unique_ptr<process::InputStream>,
                                                       std::unique_ptr<process::OutputStream>);
  struct Inbound;
  struct PendingCall;

  void Start();
  void ReadLoop();
  void HandleLine(std::string_view line);
  void Dispatch(Inbound msg);
  void ServeRequest(Inbound msg, std::optional<RequestHandler> handler);
  void StartTask(const std::string& id, const std::string& method, std::function<void()> fn);
  runtime::Status WriteLine(const runtime::Context& ctx, std::string line);
  void Fail(const runtime::Error& err);
  // Fires `closed_` once and releases every waiting call.
  bool FireClosed();
  runtime::Error CloseErr() const;

  const runtime::LoggerPtr logger_;
  const std::unique_ptr<process::InputStream> reader_;
  const std::unique_ptr<process::OutputStream> writer_;  // also what closes the peer's input

  runtime::Mutex writeMu_;  // one whole line at a time

  runtime::Mutex pendingMu_;
  std::map<std::string, std::shared_ptr<PendingCall>> pending_ GUARDED_BY(pendingMu_);
  bool pendingClosed_ GUARDED_BY(pendingMu_) = false;

  std::atomic<uint64_t> nextID_{0};

  runtime::SharedMutex notifyMu_;
  NotificationHandler notify_ GUARDED_BY(notifyMu_);

  runtime::SharedMutex requestHandlersMu_;
  std::map<std::string, RequestHandler, std::less<>> requestHandlers_ GUARDED_BY(requestHandlersMu_);

  // Fired once, by Close or by a failure, whichever comes first; the firing
  // itself is decided under pendingMu_ (pendingClosed_).
  runtime::Signal closed_;
  std::atomic<bool> stopping_{false};  // set by the destructor

  mutable runtime::Mutex errMu_;
  std::optional<runtime::Error> err_ GUARDED_BY(errMu_);

  // Ended by the destructor: a read loop waiting for a free task gives up.
  runtime::Context stopCtx_;
  runtime::CancelFunc stop_;
  // Tasks answering the peer's requests; waited for at destruction.
  runtime::TaskGroup tasks_{kMaxPeerRequestTasks};

  std::jthread readLoop_;
};

// Builds the transport and starts its read loop. `writer` carries lines to
// the peer and is closed by Close().
std::shared_ptr<AcpTransport> NewAcpTransport(runtime::LoggerPtr logger, std::unique_ptr<process::InputStream> reader,
                                              std::unique_ptr<process::OutputStream> writer);

}  // namespace wexlam::acp
