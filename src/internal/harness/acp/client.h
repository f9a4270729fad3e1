// The ACP protocol layer: initialize, session/new, session/prompt, the
// session/update notifications that carry the reply, and the permission
// requests that the adapter answers.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/harness/acp/error.h"
#include "internal/harness/acp/messages.h"
#include "internal/harness/acp/transport.h"
#include "internal/runtime/context.h"
#include "internal/runtime/log.h"

namespace wexlam::acp {

using UpdateHandler = std::function<void(const SessionUpdateNotification&)>;
using PermissionHandler = std::function<std::expected<PermissionResponse, Error>(const PermissionRequest&)>;

// The protocol version the client speaks in "initialize".
inline constexpr int64_t kProtocolVersion = 1;

// A client is a small value: its handlers, and the transport it is bound
// to, if any. WithTransport makes a new client per child process, so one
// configured client serves any number of runs. Handlers installed on a
// transport hold copies of the client's handlers, never the client itself.
class AcpClient {
 public:
  AcpClient(runtime::LoggerPtr logger, std::string name, std::string version);

  // A client with the same logger, name, version and handlers, bound to
  // `transport`: its notification handler is installed there, and the
  // "session/request_permission" handler when a permission handler is set.
  AcpClient WithTransport(std::shared_ptr<IAcpTransport> transport) const;

  const std::shared_ptr<IAcpTransport>& Transport() const { return transport_; }
  const std::string& Name() const { return name_; }
  const std::string& Version() const { return version_; }

  void SetUpdateHandler(UpdateHandler handler) { updateHandler_ = std::move(handler); }
  void SetPermissionHandler(PermissionHandler handler) { permissionHandler_ = std::move(handler); }

  // The handler for the transport's notifications: "session/update" goes to
  // the update handler; everything else is ignored.
  NotificationHandler NotificationHandlerFunc() const;

  // Without transport each of these fails with ErrNoTransport and sends
  // nothing.
  runtime::Status Initialize(const runtime::Context& ctx) const;
  runtime::Result<NewSessionResponse> NewSession(const runtime::Context& ctx, std::string_view cwd) const;
  // Returns when the harness has finished the turn; the reply text arrives
  // meanwhile through the update handler.
  runtime::Result<PromptResponse> Prompt(const runtime::Context& ctx, std::string_view sessionID,
                                         std::string_view text) const;

  // The two handlers, exposed for tests and for wiring by hand.
  static void HandleNotification(const runtime::LoggerPtr& logger, const UpdateHandler& handler,
                                 std::string_view method, std::string_view rawParams);
  static HandlerReply HandlePermissionRequest(const runtime::LoggerPtr& logger, const PermissionHandler& handler,
                                              std::string_view rawParams);

 private:
  template <typename T>
  runtime::Result<T> CallFor(const runtime::Context& ctx, std::string_view method, boost::json::value params) const;

  runtime::LoggerPtr logger_;
  std::shared_ptr<IAcpTransport> transport_;
  std::string name_;
  std::string version_;
  UpdateHandler updateHandler_;
  PermissionHandler permissionHandler_;
};

AcpClient NewAcpClient(runtime::LoggerPtr logger, std::string name, std::string version);

}  // namespace wexlam::acp
