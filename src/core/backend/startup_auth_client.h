// The client of the backend's REST endpoints used outside the relay tunnel:
// the signed-in user (/auth/me), token verification (/auth/verify) and the
// messages shown at start (/gateway/messages). Every call is a GET against
// the backend's base URL, answered with JSON or a JSON error.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

#include "core/backend/http_transfer.h"
#include "internal/runtime/context.h"
#include "internal/runtime/error.h"

namespace wexlam::core::backend {

// The account role. Only 1 has a meaning to the agent: such users are also
// offered release candidates. Callers use 0 when the user is unknown.
using UserRole = int64_t;
inline constexpr UserRole kRoleReleaseCandidates = 1;

// The answer of GetMe.
struct startupUser {
  int64_t ID = 0;                   // "id"
  std::string Email;                // "email"
  std::optional<std::string> Name;  // "name"; absent or null: no name
  UserRole Role = 0;                // "role"
  std::string CreatedAt;            // "created_at", RFC 3339 text
  std::string UpdatedAt;            // "updated_at", RFC 3339 text
};

// The answer of VerifyToken: {"user": {"id": ..., "email": ...}}.
struct startupTokenVerification {
  struct VerifiedUser {
    int64_t ID = 0;
    std::string Email;
  };
  VerifiedUser User;
};

struct GatewayMessage {
  std::string Text;        // "text"
  std::string Severity;    // "severity": "info", "warning", "error" or other
  bool Dismissible = false;  // "dismissible"
};

// The error body the backend may send with a failure status.
struct startupErrorResponse {
  std::string Message;  // "message"
  std::string Details;  // "details", optional
};

// What the agent tells the backend about itself with every request.
struct AgentMetadata {
  std::string agentVersion;
  std::string platform;
  std::string platformVersion;
  std::string harness;
  std::string harnessVersion;
};

// Path of the token verification endpoint.
inline constexpr std::string_view kVerifyTokenPath = "/auth/verify";

// The client's own limit for each request, whatever the caller's deadline.
inline constexpr std::chrono::seconds kRequestTimeout{10};
// Largest success body decoded; the backend's answers are a few hundred bytes.
inline constexpr size_t kMaxResponseBody = 8 << 20;
// How much of a failure body goes into the error.
inline constexpr size_t kMaxErrorBody = 4096;

class StartupAuthClient {
 public:
  // Looks up the signed-in user. A blank token fails without a request:
  // "identity retrieval requires a bearer token".
  runtime::Result<startupUser> GetMe(const runtime::Context& ctx, std::string_view token) const;

  // Verifies the token and learns the user's id and e-mail. A blank token
  // fails without a request: "token verification requires a bearer token".
  runtime::Result<startupTokenVerification> VerifyToken(const runtime::Context& ctx,
                                                        std::string_view token) const;

  // The messages to show at start (possibly none). Sends the metadata as
  // query values and no bearer token.
  runtime::Result<std::vector<GatewayMessage>> GetGatewayMessages(const runtime::Context& ctx) const;

  // Sets the metadata sent as headers (and as the gateway query). Empty
  // after construction; set before the first call, not concurrently.
  void SetMetadata(AgentMetadata metadata) { metadata_ = std::move(metadata); }
  const AgentMetadata& Metadata() const { return metadata_; }

 private:
  friend runtime::Result<StartupAuthClient> NewStartupAuthClient(boost::urls::url_view baseURL,
                                                                 std::string_view caCertPath,
                                                                 bool insecureSkipVerify);
  using Decoder = std::function<runtime::Status(const boost::json::value&)>;

  StartupAuthClient(boost::urls::url baseURL, HttpClient httpClient)
      : baseURL_(std::move(baseURL)), httpClient_(std::move(httpClient)) {}

  // One exchange: resolves path against the base URL, sends body (JSON) and
  // the bearer token when given, decodes a 2xx answer with decode (when
  // given) and turns any other status into decodeAPIError's error.
  runtime::Status doJSON(const runtime::Context& ctx, std::string_view method, std::string_view path,
                         const boost::json::value* body, std::string_view token,
                         const Decoder& decode) const;
  void applyMetadata(HttpRequest& request) const;
  runtime::Error decodeAPIError(std::string_view method, std::string_view path, long status,
                                std::string_view body) const;

  boost::urls::url baseURL_;
  HttpClient httpClient_;
  AgentMetadata metadata_;
};

// The error of an answer with a failure status (its text is
// decodeAPIError's), so that callers can tell a refusal by the server from
// a request that never got an answer.
class APIStatusError final : public runtime::ErrorNode {
 public:
  APIStatusError(long status, std::string message) : status_(status), message_(std::move(message)) {}
  std::string Message() const override { return message_; }
  long Status() const { return status_; }

 private:
  long status_;
  std::string message_;
};

// Builds a client whose TLS configuration comes from NewTLSConfig (system
// roots plus the optional CA file, or no verification when insecure); its
// error is returned unchanged.
runtime::Result<StartupAuthClient> NewStartupAuthClient(boost::urls::url_view baseURL,
                                                        std::string_view caCertPath,
                                                        bool insecureSkipVerify);

// Form encoding of query values (space as "+", keys in the given order).
std::string EncodeForm(const std::vector<std::pair<std::string, std::string>>& values);

// Resolves an endpoint path (possibly with a query) against a base URL:
// a path beginning with "/" replaces the base URL's path.
runtime::Result<std::string> ResolveEndpoint(boost::urls::url_view baseURL, std::string_view path);

}  // namespace wexlam::core::backend
