#include "services/httpclient/service.h"

#include <algorithm>
#include <map>

#include "core/backend/http_transfer.h"
#include "internal/ioutils/tls_config.h"
#include "internal/jsonrpc/json_text.h"
#include "internal/runtime/base64.h"
#include "internal/runtime/quote.h"
#include "services/httpclient/body.h"
#include "services/httpclient/request_checks.h"

namespace wexlam::httpclient {

using core::backend::HttpRequest;
using core::backend::HttpResponse;
using runtime::Error;
using runtime::Result;

namespace {

// Keeps the first kMaxResponseBodyBytes + 1 bytes and then stops the
// transfer: the rest of the body is never read.
class CappedBody final : public core::backend::ResponseHandler {
 public:
  runtime::Status OnData(std::string_view data) override {
    constexpr size_t kKeep = kMaxResponseBodyBytes + 1;
    body_.append(data.substr(0, kKeep - body_.size()));
    if (body_.size() >= kKeep) return runtime::Fail(Full());
    return runtime::Ok();
  }
  static const Error& Full() {
    static const Error e = runtime::NewError("response body limit reached");
    return e;
  }
  std::string& Body() { return body_; }

 private:
  std::string body_;
};

// Names canonical and sorted in byte order, each name's values in the order
// received.
void toProtoHTTPHeaders(const std::vector<std::pair<std::string, std::string>>& received,
                        v1::ExecuteHttpRequestResponse& out) {
  std::map<std::string, std::vector<std::string>> byName;
  for (const auto& [name, value] : received) byName[CanonicalHeaderName(name)].push_back(value);
  for (const auto& [name, values] : byName) {
    for (const auto& value : values) {
      v1::HttpHeader* h = out.add_headers();
      h->set_name(name);
      // Header bytes that are not UTF-8 would make the answer unsendable.
      h->set_value(runtime::IsValidUTF8(value) ? value : jsonrpc::ReplaceInvalidUTF8(value));
    }
  }
}

// Methods whose empty body is still announced (Content-Length: 0).
bool sendsEmptyBody(std::string_view method) { return method == "POST" || method == "PUT" || method == "PATCH"; }

class service final : public Service {
 public:
  Result<v1::ExecuteHttpRequestResponse> ExecuteRequest(const runtime::Context& ctx, std::string_view workingDir,
                                                        const v1::ExecuteHttpRequestRequest* request) const override {
    if (request == nullptr) return runtime::Fail(runtime::NewError("request cannot be nil"));
    auto method = validateMethod(request->method());
    if (!method) return runtime::Fail(method.error());
    auto url = validateHTTPRequestURL(request->url());
    if (!url) return runtime::Fail(url.error());
    auto timeout = resolveHTTPRequestTimeout(request->timeout_ms());
    if (!timeout) return runtime::Fail(timeout.error());
    auto body = buildHTTPRequestBody(workingDir, *request);
    if (!body) return runtime::Fail(body.error());
    auto headers = buildHeaders(request->headers());
    if (!headers) return runtime::Fail(headers.error());

    HttpRequest req;
    req.method = *method;
    req.url = *url;
    req.headers = std::move(*headers);
    // The body's framing is the client's to write: a length or coding given
    // as a header would no longer match what is sent.
    std::erase_if(req.headers, [](const auto& h) {
      return h.first == "Content-Length" || h.first == "Transfer-Encoding" || h.first == "Trailer";
    });
    req.followRedirects = request->follow_redirects();
    if (body->replacesContentType) {
      std::erase_if(req.headers, [](const auto& h) { return h.first == "Content-Type"; });
      if (!body->contentType.empty()) req.headers.emplace_back("Content-Type", body->contentType);
    }
    req.multipart = std::move(body->multipart);
    if (body->raw && (!body->raw->empty() || sendsEmptyBody(req.method))) req.body = std::move(body->raw);

    // The system's trust store, whatever --insecure says for the agent's own
    // connections.
    core::backend::HttpClient client(ioutils::TlsConfig{}, *timeout);
    CappedBody sink;
    const auto started = std::chrono::steady_clock::now();
    auto res = client.Do(ctx, req, sink);
    if (!res.response) return runtime::Fail(runtime::Wrapf(*res.err, "HTTP request failed: {}", *res.err));
    if (res.err && !runtime::Is(*res.err, CappedBody::Full())) {
      return runtime::Fail(runtime::Wrapf(*res.err, "failed to read HTTP response body: {}", *res.err));
    }

    const HttpResponse& answer = *res.response;
    v1::ExecuteHttpRequestResponse out;
    out.set_status_code(static_cast<uint32_t>(answer.status));
    std::string& bodyBytes = sink.Body();
    if (bodyBytes.size() > kMaxResponseBodyBytes) {
      bodyBytes.resize(kMaxResponseBodyBytes);
      out.set_body_truncated(true);
    }
    // A body that is not UTF-8 (binary, or text cut inside a character) is
    // sent in base64 rather than altered or refused by the JSON encoding.
    if (runtime::IsValidUTF8(bodyBytes)) {
      out.set_body(std::move(bodyBytes));
    } else {
      out.set_body(runtime::Base64Encode(bodyBytes));
      out.set_body_encoding(std::string(kBodyEncodingBase64));
    }
    out.set_final_url(answer.redirects > 0 && !answer.url.empty() ? answer.url : *url);
    toProtoHTTPHeaders(answer.headers, out);
    out.set_duration_ms(static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count()));
    return out;
  }
};

}  // namespace

std::unique_ptr<Service> NewService() { return std::make_unique<service>(); }

}  // namespace wexlam::httpclient
