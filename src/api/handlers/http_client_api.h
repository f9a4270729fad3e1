// The HttpClientService methods: each request is sent by the HTTP client
// service from the agent service's current working directory.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "api/gen/http_client_service.h"
#include "services/httpclient/service.h"

namespace wexlam::handlers {

namespace v1 = wexlam::dev::agent::v1;

class HTTPClientAPIService final : public apigen::HttpClientServiceServer {
 public:
  // Aborts when workingDir is empty: the container always provides it.
  HTTPClientAPIService(std::function<std::string()> workingDir, std::unique_ptr<httpclient::Service> client);

  runtime::Result<v1::ExecuteHttpRequestResponse> ExecuteHttpRequest(
      const runtime::Context& ctx, const v1::ExecuteHttpRequestRequest& request) override;

 private:
  std::function<std::string()> workingDir_;
  std::unique_ptr<httpclient::Service> client_;
};

}  // namespace wexlam::handlers
