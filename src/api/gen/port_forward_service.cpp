/*
 * Binds the three PortForwardService methods (list, upsert and delete) into a JSON-RPC registry,
 * each schema name paired with its PortForwardServiceServer member.
 */
#include "api/gen/port_forward_service.h"

#include "api/gen/method_names.h"
#include "api/gen/unary_handler.h"

namespace wexlam::apigen {

void RegisterPortForwardServiceJSONRPCHandlers(jsonrpc::Registry* registry, PortForwardServiceServer* impl) {
  using S = PortForwardServiceServer;
  using detail::Unary;
  // As in the other register functions, the function's own name is passed first.
  detail::RegisterService("RegisterPortForwardServiceJSONRPCHandlers", registry, impl,
      Unary(kPortForwardServiceListPortForwardsMethod, &S::ListPortForwards),
      Unary(kPortForwardServiceUpsertPortForwardMethod, &S::UpsertPortForward),
      Unary(kPortForwardServiceDeletePortForwardMethod, &S::DeletePortForward));
}

}  // namespace wexlam::apigen
