/*
 * Binds HarnessService's version query and update into a JSON-RPC registry, pairing each schema
 * method name through detail::Unary with the HarnessServiceServer member that serves it.
 */
#include "api/gen/harness_service.h"

#include "api/gen/method_names.h"
#include "api/gen/unary_handler.h"

namespace wexlam::apigen {

void RegisterHarnessServiceJSONRPCHandlers(jsonrpc::Registry* registry, HarnessServiceServer* impl) {
  using S = HarnessServiceServer;
  using detail::Unary;
  detail::RegisterService("RegisterHarnessServiceJSONRPCHandlers", registry, impl,
      Unary(kHarnessServiceGetHarnessVersionMethod, &S::GetHarnessVersion),
      Unary(kHarnessServiceUpdateHarnessMethod, &S::UpdateHarness));
}

}  // namespace wexlam::apigen
