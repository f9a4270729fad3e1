/*
 * Registers the six WorkspaceService methods with a JSON-RPC registry. Each method becomes a unary
 * handler that decodes its params into the request type and calls the matching member of the
 * server.
 */
#include "api/gen/workspace_service.h"

#include "api/gen/method_names.h"
#include "api/gen/unary_handler.h"

namespace wexlam::apigen {

void RegisterWorkspaceServiceJSONRPCHandlers(jsonrpc::Registry* registry, WorkspaceServiceServer* impl) {
  using S = WorkspaceServiceServer;
  using detail::Unary;
  // The first argument is the function name used in the abort message when registry or impl is
  // null. Methods are registered in the order they are listed.
  detail::RegisterService("RegisterWorkspaceServiceJSONRPCHandlers", registry, impl,
      Unary(kWorkspaceServiceSetWorkingDirectoryMethod, &S::SetWorkingDirectory),
      Unary(kWorkspaceServiceGetWorkingDirectoryMethod, &S::GetWorkingDirectory),
      Unary(kWorkspaceServiceListDirectoryMethod, &S::ListDirectory),
      Unary(kWorkspaceServiceReadFileMethod, &S::ReadFile),
      Unary(kWorkspaceServiceWriteFileMethod, &S::WriteFile),
      Unary(kWorkspaceServiceCreateDirectoryMethod, &S::CreateDirectory));
}

}  // namespace wexlam::apigen
