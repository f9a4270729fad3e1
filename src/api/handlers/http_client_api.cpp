/*
 * Forwards each HttpClientService request to the HTTP client service. The working directory is
 * read through the callback on every request, so a change of directory between requests is picked
 * up.
 */
#include "api/handlers/http_client_api.h"

#include "internal/runtime/panic.h"

namespace wexlam::handlers {

HTTPClientAPIService::HTTPClientAPIService(std::function<std::string()> workingDir,
                                           std::unique_ptr<httpclient::Service> client)
    : workingDir_(std::move(workingDir)), client_(std::move(client)) {
  if (!workingDir_) runtime::Panic("NewHTTPClientAPIService requires a non-nil workingDir function");
}

runtime::Result<v1::ExecuteHttpRequestResponse> HTTPClientAPIService::ExecuteHttpRequest(
    const runtime::Context& ctx, const v1::ExecuteHttpRequestRequest& request) {
  // A null client gives an error response instead of aborting. Only a missing workingDir callback
  // aborts, and that happens in the constructor.
  if (!client_) return runtime::Fail(runtime::NewError("http client api service is not initialized"));
  return client_->ExecuteRequest(ctx, workingDir_(), &request);
}

}  // namespace wexlam::handlers
