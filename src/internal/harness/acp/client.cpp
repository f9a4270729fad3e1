/*
 * Implements the ACP client by binding copies of the configured client to a transport and issuing
 * the protocol calls through it. WithTransport copies the client and installs on the transport a
 * notification handler and, when a permission handler is set, a "session/request_permission"
 * handler. Both capture copies of the logger and handlers, not the client. Initialize, NewSession
 * and Prompt build request records and send them through CallFor, which calls the transport and
 * decodes the raw answer with DecodeRecord. Incoming updates and permission requests are decoded
 * the same way and passed to the user's handlers.
 */
#include "internal/harness/acp/client.h"

#include <boost/json/serialize.hpp>

namespace wexlam::acp {

// A null logger is replaced by a default one, so HandlePermissionRequest can call logger->Debug
// without a null check.
AcpClient::AcpClient(runtime::LoggerPtr logger, std::string name, std::string version)
    : logger_(logger ? std::move(logger) : std::make_shared<const runtime::Logger>()),
      name_(std::move(name)),
      version_(std::move(version)) {}

AcpClient NewAcpClient(runtime::LoggerPtr logger, std::string name, std::string version) {
  return AcpClient(std::move(logger), std::move(name), std::move(version));
}

AcpClient AcpClient::WithTransport(std::shared_ptr<IAcpTransport> transport) const {
  // Copies every field, then overwrites only the transport; a null transport gives an unbound copy
  // whose calls fail with ErrNoTransport.
  AcpClient bound = *this;
  bound.transport_ = std::move(transport);
  if (bound.transport_) {
    // Installed from the copy, so later SetUpdateHandler calls on either client do not reach the
    // transport until Initialize installs the notification handler again.
    bound.transport_->SetNotificationHandler(bound.NotificationHandlerFunc());
    // Without a permission handler nothing is registered for the method here, and the permission
    // handler is not installed again later.
    if (bound.permissionHandler_) {
      bound.transport_->RegisterRequestHandler(
          "session/request_permission",
          [logger = bound.logger_, handler = bound.permissionHandler_](std::string_view params) {
            return HandlePermissionRequest(logger, handler, params);
          });
    }
  }
  return bound;
}

NotificationHandler AcpClient::NotificationHandlerFunc() const {
  // Captures by value, so the returned function stays valid after this client is changed or
  // destroyed.
  return [logger = logger_, handler = updateHandler_](std::string_view method, std::string_view params) {
    HandleNotification(logger, handler, method, params);
  };
}

void AcpClient::HandleNotification(const runtime::LoggerPtr& logger, const UpdateHandler& handler,
                                   std::string_view method, std::string_view rawParams) {
  // Any other method, and every notification while no update handler is set, is dropped without a
  // reply or log.
  if (method != "session/update" || !handler) return;
  SessionUpdateNotification notification;
  // Empty params deliver a default-constructed notification instead of a parse error.
  if (!rawParams.empty()) {
    auto decoded = DecodeRecord<SessionUpdateNotification>(rawParams);
    if (!decoded) return;  // an update we cannot read carries no text we could show
    notification = std::move(*decoded);
  }
  handler(notification);
}

HandlerReply AcpClient::HandlePermissionRequest(const runtime::LoggerPtr& logger, const PermissionHandler& handler,
                                                std::string_view rawParams) {
  // -32601 is the JSON-RPC "method not found" code, answered when no permission handler exists.
  if (!handler) return HandlerReply{std::nullopt, Error(-32601, "permission handler not configured")};
  PermissionRequest request;
  if (!rawParams.empty()) {
    auto decoded = DecodeRecord<PermissionRequest>(rawParams);
    // -32602 is the JSON-RPC "invalid params" code.
    if (!decoded) return HandlerReply{std::nullopt, Error(-32602, "invalid permission request params")};
    request = std::move(*decoded);
  }
  logger->Debug("ACP permission request received",
                {{"sessionID", request.sessionId},
                 {"toolCall", request.toolCall ? boost::json::value(request.toolCall->ToJson()) : nullptr}});
  auto answer = handler(request);
  // A handler error becomes the reply's error; a successful answer is serialized as the result.
  if (!answer) return HandlerReply{std::nullopt, answer.error()};
  return HandlerReply{boost::json::value(answer->ToJson()), std::nullopt};
}

template <typename T>
runtime::Result<T> AcpClient::CallFor(const runtime::Context& ctx, std::string_view method,
                                      boost::json::value params) const {
  // Checked before the call, so nothing is sent without a transport.
  if (!transport_) return runtime::Fail(ErrNoTransport);
  auto raw = transport_->Call(ctx, method, std::move(params));
  if (!raw) return runtime::Fail(raw.error());
  // An empty raw answer gives a default T instead of a parse failure.
  if (raw->empty()) return T{};
  return DecodeRecord<T>(*raw);
}

runtime::Status AcpClient::Initialize(const runtime::Context& ctx) const {
  if (!transport_) return runtime::Fail(ErrNoTransport);
  // Installed again: the update handler may have changed since binding.
  transport_->SetNotificationHandler(NotificationHandlerFunc());
  InitializeRequest request;
  request.protocolVersion = kProtocolVersion;
  request.clientInfo = ClientInfo{name_, version_};
  request.capabilities = boost::json::object();  // no file-system, terminal or other capability
  // The answer's protocol version is read but not checked.
  auto answer = CallFor<InitializeResponse>(ctx, "initialize", request.ToJson());
  if (!answer) return runtime::Fail(answer.error());
  return runtime::Ok();
}

runtime::Result<NewSessionResponse> AcpClient::NewSession(const runtime::Context& ctx, std::string_view cwd) const {
  NewSessionRequest request;
  // A fixed workspace id; NewSessionRequest::ToJson omits it only when empty, so it is always
  // sent.
  request.workspaceId = "wexlam-dev";
  request.cwd = std::string(cwd);
  return CallFor<NewSessionResponse>(ctx, "session/new", request.ToJson());
}

runtime::Result<PromptResponse> AcpClient::Prompt(const runtime::Context& ctx, std::string_view sessionID,
                                                  std::string_view text) const {
  PromptRequest request;
  request.sessionId = std::string(sessionID);
  // The prompt goes out as a single text content block.
  request.prompt.push_back(ContentBlock{"text", std::string(text)});
  return CallFor<PromptResponse>(ctx, "session/prompt", request.ToJson());
}

}  // namespace wexlam::acp
