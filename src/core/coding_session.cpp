#include "core/coding_session.h"

#include <optional>

#include "internal/runtime/quote.h"
#include "internal/runtime/sync.h"
#include "internal/runtime/thread.h"
#include "internal/termstream/stream_frame.h"

namespace wexlam::core {

const runtime::Error ErrMessageTooLarge = runtime::NewError("message too large");

namespace {
constexpr int kLevelDebug = static_cast<int>(runtime::Level::kDebug);
}

std::string LogID(const std::optional<std::string>& rawID) {
  if (!rawID) return "";
  std::string_view v = runtime::TrimSpace(*rawID);
  while (!v.empty() && v.front() == '"') v.remove_prefix(1);
  while (!v.empty() && v.back() == '"') v.remove_suffix(1);
  return std::string(v);
}

runtime::Status CodingSession::Run(const runtime::Context& ctx) {
  // A reader task reads ahead of the requests being handled, so that a peer
  // that goes away is noticed while a request still runs: the requests run
  // under a context that ends then, and work for a phone that left (a
  // listing, an HTTP request) stops. Requests are still handled one at a
  // time, in order; what was read before the end is still handled.
  auto [requestCtx, endRequests] = runtime::WithCancel(ctx);
  runtime::BoundedQueue<SessionMessage> pending(kReadAheadMessages);
  std::optional<runtime::Error> readErr;  // written by the reader before it closes `pending`
  auto reader = runtime::StartThread([&] {
    for (;;) {
      decltype(conn_->ReadMessage()) msg = runtime::Fail(runtime::NewError("no message read"));
      try {
        msg = conn_->ReadMessage();
      } catch (const std::exception& e) {
        // Out of memory for one huge message, say: this session ends, the
        // agent and its other sessions go on.
        readErr = runtime::Errorf("reading the next message failed: {}", e.what());
        break;
      }
      if (!msg) break;  // the peer went away
      if (msg->type != kTextMessage && msg->type != kBinaryMessage) continue;
      if (pending.Push(std::move(*msg), kReadAheadWait) != decltype(pending)::PushResult::kOk) break;
    }
    endRequests();
    pending.Close();
  });
  // No thread for the reader: this session is refused, the agent goes on.
  if (!reader) return runtime::Fail(runtime::Wrap(reader.error(), "serving the session"));

  runtime::Status result = runtime::Ok();
  while (auto msg = pending.Pop(runtime::Background())) {
    if (auto st = HandleMessageGuarded(requestCtx, msg->data); !st) {
      result = st;
      break;
    }
  }
  if (!result) {
    // The reader may be waiting for the peer: ending the connection frees it.
    pending.Close();
    (void)conn_->Close();
  }
  reader->join();
  if (result && readErr) return runtime::Fail(*readErr);
  return result;
}

runtime::Status CodingSession::HandleMessageGuarded(const runtime::Context& ctx, std::string_view data) {
  // The dispatcher already turns a throwing handler into an error response;
  // this catches what is left (parsing, serialising, a writer that throws)
  // so that one bad message never ends the thread, let alone the process.
  std::string what;
  try {
    return HandleMessage(ctx, data);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown exception";
  }
  logger_->Error("JSON-RPC message handling failed", {{"error", what}});
  try {
    jsonrpc::Response resp;
    resp.error = jsonrpc::InternalError("handling the request failed: " + what);
    return Send(resp);
  } catch (...) {
    return runtime::Fail(runtime::NewError("handling the request failed: " + what));
  }
}

bool CodingSession::TryTerminalInput(const runtime::Context& ctx, std::string_view data, runtime::Status& result) {
  auto frame = termstream::ParseTerminalInputFrame(data);
  if (!frame) return false;
  jsonrpc::Response resp;
  if (terminalInputWrite_ == nullptr) {
    resp.error = jsonrpc::NewError(jsonrpc::kInternalError, "terminal input is not available");
    result = Send(resp);
    return true;
  }
  auto payload = termstream::DecodeTerminalFramePayload(&*frame);
  if (!payload) {
    resp.error = jsonrpc::NewError(jsonrpc::kInvalidParams, "terminal payload must be base64 encoded");
    result = Send(resp);
    return true;
  }
  if (auto st = terminalInputWrite_->WriteTerminalInput(ctx, frame->session_id, *payload); !st) {
    resp.error = jsonrpc::NewError(jsonrpc::kInvalidParams, st.error().Message());
    result = Send(resp);
    return true;
  }
  result = runtime::Ok();
  return true;
}

runtime::Status CodingSession::HandleMessage(const runtime::Context& ctx, std::string_view data) {
  runtime::Status handled;
  if (TryTerminalInput(ctx, data, handled)) return handled;

  auto req = jsonrpc::ParseRequest(data);
  if (!req) {
    logger_->Warn("JSON-RPC parse error", {{"error", req.error().Message()}});
    jsonrpc::Response resp;
    resp.error = jsonrpc::NewError(jsonrpc::kParseError, req.error().Message());
    return Send(resp);
  }
  const bool debug = logger_->Enabled(kLevelDebug);
  if (debug) {
    logger_->Debug("JSON-RPC request received",
                   {{"id", LogID(req->id)}, {"method", std::string(runtime::TrimSpace(req->method))}});
  }
  if (jsonrpc::IsValidRequest(*req)) {
    std::optional<jsonrpc::Response> resp = rpcRegistry_->Dispatch(ctx, &*req);
    if (resp) return Send(*resp);
    if (debug) {
      logger_->Debug("JSON-RPC request handled without response",
                     {{"id", LogID(req->id)}, {"method", std::string(runtime::TrimSpace(req->method))}});
    }
    return runtime::Ok();
  }
  logger_->Warn("JSON-RPC invalid request",
                {{"id", LogID(req->id)}, {"jsonrpc", req->jsonrpc}, {"method", req->method}});
  jsonrpc::Response resp;
  resp.id = req->id;
  resp.error = jsonrpc::NewError(jsonrpc::kInvalidRequest, "requests must use jsonrpc 2.0 and include a method");
  return Send(resp);
}

runtime::Status CodingSession::Send(const jsonrpc::Response& response) {
  if (response.error) {
    logger_->Warn("JSON-RPC response sent with error", {{"id", LogID(response.id)},
                                                        {"code", boost::json::value(response.error->code)},
                                                        {"message", response.error->message}});
  } else if (logger_->Enabled(kLevelDebug)) {
    logger_->Debug("JSON-RPC response sent", {{"id", LogID(response.id)}});
  }
  auto st = conn_->WriteJSON(jsonrpc::SerializeResponse(response));
  if (st || !runtime::Is(st.error(), ErrMessageTooLarge) || response.error) return st;
  // An answer the transport cannot carry fails this request only; the
  // session (and the relay tunnel) carry on.
  jsonrpc::Response tooLarge;
  tooLarge.id = response.id;
  tooLarge.error = jsonrpc::InternalError(st.error().Message());
  return Send(tooLarge);
}

}  // namespace wexlam::core
