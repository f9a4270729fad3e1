// HTTP requests sent from this machine on the phone's behalf: validation of
// the request, its body (raw, URL-encoded form or multipart with files from
// the working directory), the exchange, and the answer as data.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "internal/runtime/context.h"
#include "internal/runtime/error.h"
#include "wexlam/dev/agent/v1/http_client.pb.h"

namespace wexlam::httpclient {

namespace v1 = wexlam::dev::agent::v1;

inline constexpr std::chrono::milliseconds kDefaultTimeout{10000};
inline constexpr uint32_t kMaxTimeoutMs = 30000;
// The answer's body is kept up to this many bytes; one more is read to tell
// that it was cut.
inline constexpr size_t kMaxResponseBodyBytes = 262144;
// `body_encoding` of an answer whose body is not valid UTF-8: the body field
// then carries the bytes in standard base64. Text bodies travel as they are
// and leave `body_encoding` empty.
inline constexpr std::string_view kBodyEncodingBase64 = "base64";

class Service {
 public:
  virtual ~Service() = default;
  // Sends the request and returns the answer; an HTTP error status is an
  // answer like any other. A request of the wrong shape fails before any
  // traffic. Ending ctx ends the exchange.
  virtual runtime::Result<v1::ExecuteHttpRequestResponse> ExecuteRequest(
      const runtime::Context& ctx, std::string_view workingDir,
      const v1::ExecuteHttpRequestRequest* request) const = 0;
};

// The stateless implementation; calls may run at the same time.
std::unique_ptr<Service> NewService();

}  // namespace wexlam::httpclient
