// HttpClientService: HTTP requests executed on the phone's behalf.
#pragma once

#include "internal/jsonrpc/registry.h"
#include "internal/runtime/context.h"
#include "internal/runtime/error.h"
#include "wexlam/dev/agent/v1/http_client.pb.h"

namespace wexlam::apigen {

namespace v1 = wexlam::dev::agent::v1;

class HttpClientServiceServer {
 public:
  virtual ~HttpClientServiceServer() = default;

  virtual runtime::Result<v1::ExecuteHttpRequestResponse> ExecuteHttpRequest(
      const runtime::Context& ctx, const v1::ExecuteHttpRequestRequest& request) = 0;
};

// Registers the HttpClientService methods with `registry`, each calling `impl`, which
// must outlive the registry. Aborts when either is null.
void RegisterHttpClientServiceJSONRPCHandlers(jsonrpc::Registry* registry, HttpClientServiceServer* impl);

}  // namespace wexlam::apigen
