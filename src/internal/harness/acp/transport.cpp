#include "internal/harness/acp/transport.h"

#include <boost/json/serialize.hpp>

#include "internal/harness/acp/json_fields.h"
#include "internal/harness/acp/raw_json.h"
#include "internal/runtime/quote.h"
#include "internal/runtime/mutex.h"
#include "internal/runtime/thread.h"

namespace wexlam::acp {

using runtime::Attr;

namespace {

// Read size of the read loop; lines longer than this are assembled across
// reads, up to kMaxLineBytes.
constexpr size_t kReadBufferSize = 64 * 1024;

}  // namespace

// One message from the peer: a response, a request or a notification.
// The id, params and result keep their exact JSON text.
struct AcpTransport::Inbound {
  std::string id;
  std::string method;
  std::string params;
  std::string result;
  std::optional<Error> error;
};

// The answer slot of one call in flight.
struct AcpTransport::PendingCall {
  runtime::Mutex mu;
  std::condition_variable_any cv;
  std::optional<Inbound> response GUARDED_BY(mu);  // the first answer wins
  bool released GUARDED_BY(mu) = false;  // the transport closed or failed

  void Deliver(Inbound msg) {
    {
      runtime::LockGuard lock(mu);
      if (response) return;
      response = std::move(msg);
    }
    cv.notify_all();
  }
  void Release() {
    {
      runtime::LockGuard lock(mu);
      released = true;
    }
    cv.notify_all();
  }
};

namespace {

runtime::Result<Error> DecodeError(std::string_view raw) {
  auto members = SplitObject(raw);
  if (!members) return runtime::Fail(runtime::Wrap(members.error(), "decoding error member"));
  Error e;
  for (const RawMember& m : *members) {
    if (m.key == "data") {
      e.data = m.value == "null" ? std::string() : std::string(m.value);
      continue;
    }
    if (m.key != "code" && m.key != "message") continue;
    auto v = jsonfields::Parse(m.value);
    if (!v) return runtime::Fail(v.error());
    boost::json::object one;
    one[m.key] = std::move(*v);
    jsonfields::Decoder d(one);
    d.Int("code", e.code).Str("message", e.message);
    if (d.Err()) return runtime::Fail(*d.Err());
  }
  return e;
}

}  // namespace

AcpTransport::AcpTransport(runtime::LoggerPtr logger, std::unique_ptr<process::InputStream> reader,
                           std::unique_ptr<process::OutputStream> writer)
    : logger_(logger ? std::move(logger) : std::make_shared<const runtime::Logger>()),
      reader_(std::move(reader)),
      writer_(std::move(writer)) {
  std::tie(stopCtx_, stop_) = runtime::WithCancel(runtime::Background());
}

std::shared_ptr<AcpTransport> NewAcpTransport(runtime::LoggerPtr logger, std::unique_ptr<process::InputStream> reader,
                                              std::unique_ptr<process::OutputStream> writer) {
  auto t = std::make_shared<AcpTransport>(std::move(logger), std::move(reader), std::move(writer));
  t->Start();
  return t;
}

void AcpTransport::Start() {
  auto loop = runtime::StartThread<std::jthread>([this] { ReadLoop(); });
  if (!loop) {
    // Nothing would read the peer's answers: every call fails with this.
    logger_->Error("ACP transport not started", {{"error", loop.error().Message()}});
    Fail(loop.error());
    return;
  }
  readLoop_ = std::move(*loop);
}

AcpTransport::~AcpTransport() {
  stopping_.store(true);
  (void)Close();
  stop_();
  reader_->Interrupt();
  if (readLoop_.joinable()) readLoop_.join();
  tasks_.Wait();
}

void AcpTransport::RegisterRequestHandler(std::string method, RequestHandler handler) {
  runtime::UniqueLock lock(requestHandlersMu_);
  requestHandlers_[std::move(method)] = std::move(handler);
}

void AcpTransport::SetNotificationHandler(NotificationHandler handler) {
  runtime::UniqueLock lock(notifyMu_);
  notify_ = std::move(handler);
}

runtime::Result<std::string> AcpTransport::Call(const runtime::Context& ctx, std::string_view method,
                                                std::optional<boost::json::value> params) {
  const std::string id = std::to_string(nextID_.fetch_add(1) + 1);
  auto call = std::make_shared<PendingCall>();
  {
    runtime::LockGuard lock(pendingMu_);
    if (pendingClosed_) call->Release();  // nobody waits yet: the notify reaches no one
    pending_[id] = call;
  }
  struct Unregister {
    AcpTransport* t;
    const std::string& id;
    ~Unregister() {
      runtime::LockGuard lock(t->pendingMu_);
      t->pending_.erase(id);
    }
  } unregister{this, id};

  logger_->Debug("ACP request started", {{"id", id}, {"method", method}});
  boost::json::object request;
  request["jsonrpc"] = "2.0";
  request["id"] = id;
  request["method"] = method;
  if (params) request["params"] = std::move(*params);
  if (auto st = WriteLine(ctx, boost::json::serialize(request)); !st) {
    logger_->Warn("ACP request write failed", {{"id", id}, {"method", method}, {"error", st.error().Message()}});
    return runtime::Fail(st.error());
  }

  std::optional<Inbound> response;
  {
    runtime::UniqueLock lock(call->mu);
    bool ready = call->cv.wait(lock, ctx.StopToken(), [&]() REQUIRES(call->mu) { return call->response || call->released; });
    if (!ready) {
      runtime::Error err = ctx.Err().value_or(runtime::ErrCanceled);
      logger_->Warn("ACP request cancelled", {{"id", id}, {"method", method}, {"error", err.Message()}});
      return runtime::Fail(err);
    }
    response = std::move(call->response);
  }
  if (!response) {
    runtime::Error err = CloseErr();
    logger_->Warn("ACP transport closed during request",
                  {{"id", id}, {"method", method}, {"error", err.Message()}});
    return runtime::Fail(err);
  }
  if (response->error) {
    const Error& e = *response->error;
    logger_->Warn("ACP request failed", {{"id", id},
                                         {"method", method},
                                         {"code", boost::json::value(e.code)},
                                         {"message", e.message},
                                         {"data", runtime::TrimSpace(e.data)}});
    return runtime::Fail(e.ToError());
  }
  logger_->Debug("ACP request completed", {{"id", id}, {"method", method}});
  return std::move(response->result);
}

runtime::Status AcpTransport::Close() {
  if (FireClosed()) {
    if (auto st = writer_->Close(); !st) {
      runtime::LockGuard lock(errMu_);
      if (!err_) err_ = st.error();
    }
  }
  return runtime::Fail(CloseErr());
}

bool AcpTransport::FireClosed() {
  {
    runtime::LockGuard lock(pendingMu_);
    if (pendingClosed_) return false;
    pendingClosed_ = true;
    for (auto& [id, call] : pending_) call->Release();
  }
  closed_.Fire();
  return true;
}

void AcpTransport::Fail(const runtime::Error& err) {
  {
    runtime::LockGuard lock(errMu_);
    if (!err_) err_ = err;
  }
  FireClosed();
}

runtime::Error AcpTransport::CloseErr() const {
  runtime::LockGuard lock(errMu_);
  return err_.value_or(process::ErrEOF);
}

runtime::Status AcpTransport::WriteLine(const runtime::Context& ctx, std::string line) {
  line.push_back('\n');
  runtime::LockGuard lock(writeMu_);
  return writer_->Write(ctx, line);
}

void AcpTransport::ReadLoop() {
  std::string buf;
  std::unique_ptr<char[]> chunk(new char[kReadBufferSize]);
  while (true) {
    auto n = reader_->Read(std::span<char>(chunk.get(), kReadBufferSize));
    if (!n) {
      if (!stopping_.load()) logger_->Warn("ACP transport read error", {{"error", n.error().Message()}});
      Fail(n.error());
      return;
    }
    if (*n == 0) {
      // A last line without its newline is incomplete and dropped.
      Fail(process::ErrEOF);
      return;
    }
    size_t scanFrom = buf.size();
    buf.append(chunk.get(), *n);
    size_t start = 0;
    for (size_t nl = buf.find('\n', scanFrom); nl != std::string::npos; nl = buf.find('\n', start)) {
      HandleLine(std::string_view(buf).substr(start, nl - start));
      start = nl + 1;
    }
    buf.erase(0, start);
    if (buf.size() > kMaxLineBytes) {
      // No line of the protocol is this long: the peer is broken. Ending
      // the transport fails the calls in flight instead of letting them
      // wait for an answer that was in the dropped text.
      runtime::Error err = runtime::Errorf("ACP message longer than {} bytes", kMaxLineBytes);
      logger_->Warn("ACP transport read error", {{"error", err.Message()}});
      Fail(err);
      return;
    }
  }
}

void AcpTransport::HandleLine(std::string_view line) {
  line = runtime::TrimSpace(line);
  if (line.empty()) return;
  // Tools sometimes print a tag or log prefix before the JSON on the same
  // line; read from the first brace or bracket.
  size_t first = line.find_first_of("{[");
  if (first != std::string_view::npos && first > 0) line.remove_prefix(first);

  if (line.front() == '{' && !runtime::IsValidUTF8(line)) {
    // JSON text is UTF-8: a message that is not cannot be read whole, and
    // dropping it as noise would lose the tool's text without a word.
    runtime::Error bad = runtime::NewError("ACP message is not valid UTF-8");
    logger_->Warn("ACP transport read error", {{"error", bad.Message()}});
    Fail(bad);
    return;
  }

  auto members = SplitObject(line);
  Inbound msg;
  std::optional<runtime::Error> err = members ? std::nullopt : std::optional(members.error());
  if (members) {
    for (const RawMember& m : *members) {
      if (m.key == "id") {
        msg.id = m.value;
      } else if (m.key == "params") {
        msg.params = m.value;
      } else if (m.key == "result") {
        msg.result = m.value;
      } else if (m.key == "method" || m.key == "jsonrpc") {
        if (m.value != "null" && m.value.front() != '"') {
          err = runtime::Errorf("cannot decode member {} as a string", runtime::Quote(m.key));
          break;
        }
        if (m.key == "method") {
          auto v = jsonfields::Parse(m.value);
          msg.method = v && v->is_string() ? std::string(v->as_string()) : std::string();
        }
      } else if (m.key == "error") {
        if (m.value == "null") {
          msg.error.reset();
          continue;
        }
        if (m.value.front() != '{') {
          err = runtime::NewError("cannot decode member \"error\" as an object");
          break;
        }
        auto e = DecodeError(m.value);
        if (!e) {
          err = e.error();
          break;
        }
        msg.error = std::move(*e);
      }
    }
  }
  if (err) {
    logger_->Warn("ACP transport parse error", {{"error", err->Message()}, {"line", line}});
    return;
  }
  Dispatch(std::move(msg));
}

void AcpTransport::Dispatch(Inbound msg) {
  if (msg.method.empty()) {
    // A response: ids travel as strings ("1") but peers may answer with the
    // number (1); both select the same call.
    std::string_view id = msg.id;
    while (!id.empty() && id.front() == '"') id.remove_prefix(1);
    while (!id.empty() && id.back() == '"') id.remove_suffix(1);
    if (id.empty()) return;
    std::shared_ptr<PendingCall> call;
    {
      runtime::LockGuard lock(pendingMu_);
      auto it = pending_.find(std::string(id));
      if (it == pending_.end()) return;
      call = it->second;
    }
    call->Deliver(std::move(msg));
    return;
  }
  if (!msg.id.empty()) {
    std::optional<RequestHandler> handler;
    {
      runtime::SharedLock lock(requestHandlersMu_);
      auto it = requestHandlers_.find(msg.method);
      if (it != requestHandlers_.end()) handler = it->second;
    }
    if (handler) {
      logger_->Debug("ACP server requested client method", {{"id", msg.id}, {"method", msg.method}});
    } else {
      logger_->Warn("ACP server requested unsupported client method",
                    {{"id", msg.id}, {"method", msg.method}, {"params", runtime::TrimSpace(msg.params)}});
    }
    // Answered on a task of its own: a handler may take a while, and the
    // read loop must keep delivering answers meanwhile.
    std::string id = msg.id;
    std::string method = msg.method;
    StartTask(id, method, [this, msg = std::move(msg), handler = std::move(handler)]() mutable {
      ServeRequest(std::move(msg), std::move(handler));
    });
    return;
  }
  logger_->Debug("ACP notification received", {{"method", msg.method}});
  NotificationHandler handler;
  {
    runtime::SharedLock lock(notifyMu_);
    handler = notify_;
  }
  // Called on the read loop itself, so notifications are handled one at a
  // time and in order, before any later response is delivered.
  if (handler) handler(msg.method, msg.params);
}

void AcpTransport::ServeRequest(Inbound msg, std::optional<RequestHandler> handler) {
  HandlerReply reply = handler ? (*handler)(msg.params)
                               : HandlerReply{std::nullopt, Error(-32601, "unsupported client method")};
  // The id is echoed exactly as received: a number stays a number.
  std::string line = R"({"jsonrpc":"2.0","id":)" + msg.id;
  if (reply.error) {
    line += R"(,"error":)" + boost::json::serialize(reply.error->ToJson());
  } else {
    line += R"(,"result":)" + (reply.result ? boost::json::serialize(*reply.result) : std::string("null"));
  }
  line += '}';
  if (auto st = WriteLine(runtime::Background(), std::move(line)); !st) {
    logger_->Warn("ACP server request response failed",
                  {{"id", msg.id}, {"method", msg.method}, {"error", st.error().Message()}});
  }
}

void AcpTransport::StartTask(const std::string& id, const std::string& method, std::function<void()> fn) {
  // At the cap this waits: the peer's further lines stay unread meanwhile.
  runtime::Status st = tasks_.StartWhenFree(stopCtx_, std::move(fn));
  if (st || stopCtx_.Done()) return;  // once stopping, nobody is answered
  logger_->Warn("ACP server request refused", {{"id", id}, {"method", method}, {"error", st.error().Message()}});
  std::string line = R"({"jsonrpc":"2.0","id":)" + id + R"(,"error":)" +
                     boost::json::serialize(Error(-32603, st.error().Message()).ToJson()) + "}";
  (void)WriteLine(runtime::Background(), std::move(line));
}

}  // namespace wexlam::acp
