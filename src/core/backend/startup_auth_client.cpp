/*
 * Implements the client of the startup auth backend: identity lookup, token verification and
 * gateway messages, all as JSON over HttpClient. Each public call builds a path and a decoder
 * lambda and goes through doJSON, which resolves the path against the base URL, adds the bearer
 * token and metadata headers, and collects the body in a BodyCollector. doJSON then sends non-2xx
 * answers to decodeAPIError and 2xx bodies through ParseJSONBody to the decoder. EncodeForm builds
 * the query for gateway messages, and ResolveEndpoint joins paths to the base URL.
 */
#include "core/backend/startup_auth_client.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <boost/url/url.hpp>

#include "core/backend/json_fields.h"
#include "internal/ioutils/tls_config.h"
#include "internal/ioutils/tls_errors.h"
#include "internal/runtime/quote.h"

namespace wexlam::core::backend {

namespace json = boost::json;
namespace urls = boost::urls;
using runtime::Error;
using runtime::Result;
using runtime::Status;

namespace {

// Keeps the body of the answer in memory: all of a success body (up to
// kMaxResponseBody), only the first kMaxErrorBody bytes of a failure body.
class BodyCollector final : public ResponseHandler {
 public:
  Status OnResponse(const HttpResponse& r) override {
    // Decides which size limit OnData applies to the body that follows.
    success_ = r.status >= 200 && r.status <= 299;
    return runtime::Ok();
  }
  Status OnData(std::string_view data) override {
    const size_t limit = success_ ? kMaxResponseBody : kMaxErrorBody;
    // body_ never grows past the limit, so this subtraction cannot wrap.
    const size_t room = limit - body_.size();
    body_.append(data.substr(0, room));
    // Example: a 4096-byte limit, 4000 bytes held and a 200-byte chunk append 96 bytes and then
    // fail. A chunk that exactly fills the room still succeeds.
    if (data.size() > room) {
      // doJSON ignores the transfer error for a non-2xx status and decodes the truncated body, so
      // this stop costs nothing.
      if (!success_) return runtime::Fail(errEnough());  // the rest is not needed
      // For a 2xx answer this error reaches doJSON as res.err and becomes a decode failure.
      return runtime::Fail(runtime::Errorf("response body exceeds {} bytes", kMaxResponseBody));
    }
    return runtime::Ok();
  }
  const std::string& Body() const { return body_; }

  // Stops the transfer once the part of a failure body that is shown has
  // arrived; not an error for the caller.
  static const Error& errEnough() {
    // Built once and shared by every call.
    static const Error e = runtime::NewError("error body limit reached");
    return e;
  }

 private:
  bool success_ = false;
  std::string body_;
};

std::string bearer(std::string_view token) { return "Bearer " + std::string(token); }

Status decodeUser(const json::value& v, startupUser& u) {
  constexpr std::string_view rec = "startupUser";
  auto obj = AsObject(v, rec);
  if (!obj) return runtime::Fail(obj.error());
  if (*obj == nullptr) return runtime::Ok();
  const json::object& o = **obj;
  // Fields are read in order, and the first mismatched member ends decoding with fields filled so
  // far left in `u`.
  if (auto st = ReadInt64(o, "id", rec, u.ID); !st) return st;
  if (auto st = ReadString(o, "email", rec, u.Email); !st) return st;
  if (auto st = ReadOptionalString(o, "name", rec, u.Name); !st) return st;
  if (auto st = ReadInt64(o, "role", rec, u.Role); !st) return st;
  if (auto st = ReadString(o, "created_at", rec, u.CreatedAt); !st) return st;
  return ReadString(o, "updated_at", rec, u.UpdatedAt);
}

Status decodeVerification(const json::value& v, startupTokenVerification& out) {
  constexpr std::string_view rec = "startupTokenVerification";
  auto obj = AsObject(v, rec);
  if (!obj) return runtime::Fail(obj.error());
  if (*obj == nullptr) return runtime::Ok();
  // A missing "user" leaves `out` empty. A null "user" passes through AsObject as nullptr and is
  // also accepted.
  auto it = (*obj)->find("user");
  if (it == (*obj)->end()) return runtime::Ok();
  auto user = AsObject(it->value(), "startupTokenVerification.user");
  if (!user) return runtime::Fail(user.error());
  if (*user == nullptr) return runtime::Ok();
  // Only the user's id and email are read from the verification answer.
  if (auto st = ReadInt64(**user, "id", "startupTokenVerification.user", out.User.ID); !st) return st;
  return ReadString(**user, "email", "startupTokenVerification.user", out.User.Email);
}

Status decodeGatewayMessages(const json::value& v, std::vector<GatewayMessage>& out) {
  auto obj = AsObject(v, "gatewayMessagesResponse");
  if (!obj) return runtime::Fail(obj.error());
  if (*obj == nullptr) return runtime::Ok();
  auto it = (*obj)->find("agent_messages");
  // A missing or null array gives an empty list without error.
  if (it == (*obj)->end() || it->value().is_null()) return runtime::Ok();
  if (!it->value().is_array()) {
    return runtime::Fail(runtime::NewError(
        "json: cannot unmarshal non-array into field gatewayMessagesResponse.agent_messages"));
  }
  constexpr std::string_view rec = "GatewayMessage";
  for (const json::value& item : it->value().get_array()) {
    GatewayMessage m;
    auto mo = AsObject(item, rec);
    if (!mo) return runtime::Fail(mo.error());
    // A null item still yields a GatewayMessage with zero fields, so positions in the array are
    // kept.
    if (*mo != nullptr) {
      if (auto st = ReadString(**mo, "text", rec, m.Text); !st) return st;
      if (auto st = ReadString(**mo, "severity", rec, m.Severity); !st) return st;
      if (auto st = ReadBool(**mo, "dismissible", rec, m.Dismissible); !st) return st;
    }
    out.push_back(std::move(m));
  }
  return runtime::Ok();
}

}  // namespace

std::string EncodeForm(const std::vector<std::pair<std::string, std::string>>& values) {
  urls::encoding_opts opts;
  // Spaces become '+' and every byte outside the unreserved set is percent-encoded. Example:
  // ("harness", "my tool") gives "harness=my+tool".
  opts.space_as_plus = true;
  std::string out;
  for (const auto& [k, v] : values) {
    // Pairs are joined in the given order, and an empty value gives "key=".
    if (!out.empty()) out += '&';
    out += urls::encode(k, urls::unreserved_chars, opts);
    out += '=';
    out += urls::encode(v, urls::unreserved_chars, opts);
  }
  return out;
}

Result<std::string> ResolveEndpoint(urls::url_view baseURL, std::string_view path) {
  auto ref = urls::parse_uri_reference(path);
  if (!ref) return runtime::Fail(runtime::NewError(ref.error().message()));
  urls::url dest;
  auto rv = urls::resolve(baseURL, *ref, dest);
  if (!rv) return runtime::Fail(runtime::NewError(rv.error().message()));
  return std::string(dest.buffer());
}

Result<StartupAuthClient> NewStartupAuthClient(urls::url_view baseURL, std::string_view caCertPath,
                                               bool insecureSkipVerify) {
  // TLS setup errors, such as an unreadable CA file, fail the constructor before any request.
  auto tls = ioutils::NewTLSConfig(caCertPath, insecureSkipVerify);
  if (!tls) return runtime::Fail(tls.error());
  return StartupAuthClient(urls::url(baseURL),
                           HttpClient(std::move(*tls), std::chrono::milliseconds(kRequestTimeout)));
}

Result<startupUser> StartupAuthClient::GetMe(const runtime::Context& ctx, std::string_view token) const {
  // Trimming first means a token of only white space is rejected here rather than sent.
  token = runtime::TrimSpace(token);
  if (token.empty()) return runtime::Fail(runtime::NewError("identity retrieval requires a bearer token"));
  startupUser user;
  auto st = doJSON(ctx, "GET", "/auth/me", nullptr, token,
                   [&user](const json::value& v) { return decodeUser(v, user); });
  if (!st) return runtime::Fail(st.error());
  return user;
}

Result<startupTokenVerification> StartupAuthClient::VerifyToken(const runtime::Context& ctx,
                                                                std::string_view token) const {
  token = runtime::TrimSpace(token);
  if (token.empty()) return runtime::Fail(runtime::NewError("token verification requires a bearer token"));
  startupTokenVerification out;
  auto st = doJSON(ctx, "GET", kVerifyTokenPath, nullptr, token,
                   [&out](const json::value& v) { return decodeVerification(v, out); });
  if (!st) return runtime::Fail(st.error());
  return out;
}

Result<std::vector<GatewayMessage>> StartupAuthClient::GetGatewayMessages(
    const runtime::Context& ctx) const {
  // Keys in alphabetical order.
  std::vector<std::pair<std::string, std::string>> query;
  if (!metadata_.agentVersion.empty()) query.emplace_back("agent_version", metadata_.agentVersion);
  if (!metadata_.harness.empty()) query.emplace_back("harness", metadata_.harness);
  if (!metadata_.harnessVersion.empty()) query.emplace_back("harness_version", metadata_.harnessVersion);
  if (!metadata_.platform.empty()) {
    query.emplace_back("platform", metadata_.platform);
    // The platform version is sent only with a platform, and then always, even as
    // "platform_version=".
    query.emplace_back("platform_version", metadata_.platformVersion);
  }
  std::string path = "/gateway/messages";
  if (!query.empty()) path += "?" + EncodeForm(query);

  std::vector<GatewayMessage> messages;
  // An empty token means doJSON adds no Authorization header.
  auto st = doJSON(ctx, "GET", path, nullptr, "",
                   [&messages](const json::value& v) { return decodeGatewayMessages(v, messages); });
  if (!st) return runtime::Fail(st.error());
  return messages;
}

Status StartupAuthClient::doJSON(const runtime::Context& ctx, std::string_view method,
                                 std::string_view path, const json::value* body,
                                 std::string_view token, const Decoder& decode) const {
  // The path may carry a query, which resolution keeps.
  auto endpoint = ResolveEndpoint(baseURL_, path);
  if (!endpoint) {
    return runtime::Fail(runtime::Wrapf(endpoint.error(), "failed to resolve endpoint {}: {}",
                                        runtime::Quote(path), endpoint.error()));
  }
  HttpRequest request;
  request.method = std::string(method);
  request.url = *endpoint;
  if (body != nullptr) {
    request.body = json::serialize(*body);
    // Metadata headers are appended after these, so they follow Content-Type and Authorization in
    // the request.
    request.headers.emplace_back("Content-Type", "application/json");
  }
  if (!token.empty()) request.headers.emplace_back("Authorization", bearer(token));
  applyMetadata(request);

  BodyCollector collector;
  TransferResult res = httpClient_.Do(ctx, request, collector);
  if (!res.response) {
    Error wrapped = runtime::Wrapf(*res.err, "request failed for {} {}: {}", method, path, *res.err);
    // No response means the request itself failed. HandleTLSError gets the wrapped error, which
    // keeps method and path in the message.
    return runtime::Fail(ioutils::HandleTLSError(wrapped));
  }
  const long status = res.response->status;
  if (status < 200 || status > 299) {
    // The body may be truncated to kMaxErrorBody. Any transfer error, including the collector's
    // own stop, is ignored on this path.
    return runtime::Fail(decodeAPIError(method, path, status, collector.Body()));
  }
  // Without a decoder a 2xx answer succeeds even when receiving its body failed.
  if (!decode) return runtime::Ok();  // the body is not wanted
  auto decodeFailed = [&](const Error& cause) {
    return runtime::Fail(runtime::Wrapf(cause, "failed to decode response for {} {}: {}", method, path, cause));
  };
  // A 2xx transfer error, such as an oversized body or an ended context, is checked before parsing
  // so that a partial body is never decoded.
  if (res.err) return decodeFailed(*res.err);
  auto value = ParseJSONBody(collector.Body());
  if (!value) return decodeFailed(value.error());
  if (auto st = decode(*value); !st) return decodeFailed(st.error());
  return runtime::Ok();
}

void StartupAuthClient::applyMetadata(HttpRequest& request) const {
  const AgentMetadata& m = metadata_;
  if (!m.agentVersion.empty()) request.headers.emplace_back("X-Agent-Version", m.agentVersion);
  // Example: platform "linux" and version "6.1" give "X-Platform: linux--6.1".
  if (!m.platform.empty()) request.headers.emplace_back("X-Platform", m.platform + "--" + m.platformVersion);
  if (!m.harness.empty()) request.headers.emplace_back("X-Agent-Harness", m.harness);
  if (!m.harnessVersion.empty()) request.headers.emplace_back("X-Agent-Harness-Version", m.harnessVersion);
}

Error StartupAuthClient::decodeAPIError(std::string_view method, std::string_view path, long status,
                                        std::string_view body) const {
  auto Status = [status](std::string message) { return runtime::MakeError<APIStatusError>(status, std::move(message)); };
  body = body.substr(0, kMaxErrorBody);
  boost::system::error_code ec;
  // json::parse wants the whole text to be one value, unlike ParseJSONBody, so trailing text sends
  // the body to the raw-text fallback.
  json::value v = json::parse(body, ec);
  if (!ec && v.is_object()) {
    startupErrorResponse resp;
    const json::object& o = v.get_object();
    // A non-string message or details makes the read fail and also sends the answer to the
    // raw-text fallback.
    if (ReadString(o, "message", "startupErrorResponse", resp.Message) &&
        ReadString(o, "details", "startupErrorResponse", resp.Details)) {
      std::string_view message = runtime::TrimSpace(resp.Message);
      std::string_view details = runtime::TrimSpace(resp.Details);
      if (!message.empty()) {
        if (!details.empty()) {
          // Example: {"message":"bad token","details":"expired"} with 401 gives "GET /auth/me
          // returned 401: bad token (expired)".
          return Status(fmt::format("{} {} returned {}: {} ({})", method, path, status, message, details));
        }
        return Status(fmt::format("{} {} returned {}: {}", method, path, status, message));
      }
    }
  }
  // A non-JSON body, or a JSON one with no usable message, is quoted as raw trimmed text, and an
  // empty body gives only the status.
  std::string_view text = runtime::TrimSpace(body);
  if (!text.empty()) return Status(fmt::format("{} {} returned {}: {}", method, path, status, text));
  return Status(fmt::format("{} {} returned {}", method, path, status));
}

}  // namespace wexlam::core::backend
