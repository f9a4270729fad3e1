/*
 * Binds the six TerminalService tab methods into a JSON-RPC registry, each schema name from
 * method_names.h paired through detail::Unary with the TerminalServiceServer member that serves
 * it.
 */
#include "api/gen/terminal_service.h"

#include "api/gen/method_names.h"
#include "api/gen/unary_handler.h"

namespace wexlam::apigen {

void RegisterTerminalServiceJSONRPCHandlers(jsonrpc::Registry* registry, TerminalServiceServer* impl) {
  using S = TerminalServiceServer;
  using detail::Unary;
  // A method left out of this list stays unregistered, even though TerminalServiceServer declares
  // it.
  detail::RegisterService("RegisterTerminalServiceJSONRPCHandlers", registry, impl,
      Unary(kTerminalServiceGetTerminalStateMethod, &S::GetTerminalState),
      Unary(kTerminalServiceOpenTerminalTabMethod, &S::OpenTerminalTab),
      Unary(kTerminalServiceSelectTerminalTabMethod, &S::SelectTerminalTab),
      Unary(kTerminalServiceClearTerminalTabMethod, &S::ClearTerminalTab),
      Unary(kTerminalServiceResizeTerminalTabMethod, &S::ResizeTerminalTab),
      Unary(kTerminalServiceCloseTerminalTabMethod, &S::CloseTerminalTab));
}

}  // namespace wexlam::apigen
