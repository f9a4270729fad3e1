/*
 * Binds HttpClientService's single method into a JSON-RPC registry, pairing its schema name
 * through detail::Unary with the HttpClientServiceServer member that serves it.
 */
#include "api/gen/http_client_service.h"

#include "api/gen/method_names.h"
#include "api/gen/unary_handler.h"

namespace wexlam::apigen {

void RegisterHttpClientServiceJSONRPCHandlers(jsonrpc::Registry* registry, HttpClientServiceServer* impl) {
  using S = HttpClientServiceServer;
  using detail::Unary;
  detail::RegisterService("RegisterHttpClientServiceJSONRPCHandlers", registry, impl,
      Unary(kHttpClientServiceExecuteHttpRequestMethod, &S::ExecuteHttpRequest));
}

}  // namespace wexlam::apigen
