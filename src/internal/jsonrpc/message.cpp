/*
 * Parses a JSON-RPC request envelope in one scanning pass and builds response and notification
 * envelopes by string concatenation. During ParseRequest, RequestVisitor receives each top-level
 * member from ScanJSON and fills in the Request. A type error it notes is reported only after the
 * whole text has proved well-formed. id and params are kept as raw JSON text, which
 * SerializeResponse can copy back unchanged.
 */
#include "internal/jsonrpc/message.h"

#include <fmt/format.h>

#include "internal/jsonrpc/json_text.h"
#include "internal/runtime/quote.h"

namespace wexlam::jsonrpc {
namespace {

// Collects the envelope members while the scanner validates the text; type
// errors are kept and reported once the text has proved valid JSON (syntax
// errors take precedence, as with a general decoder).
class RequestVisitor final : public MemberVisitor {
 public:
  explicit RequestVisitor(Request* out) : out_(out) {}

  // Keys match after escape decoding. Unknown keys are ignored, and a repeated key overwrites the
  // earlier value. id and params keep a value of any JSON kind as raw text.
  void Member(std::string_view rawKey, std::string_view rawValue) override {
    if (KeyEquals(rawKey, "id")) {
      out_->id = runtime::IsValidUTF8(rawValue) ? std::string(rawValue) : ReplaceInvalidUTF8(rawValue);
    } else if (KeyEquals(rawKey, "method")) {
      SetString("method", rawValue, &out_->method);
    } else if (KeyEquals(rawKey, "params")) {
      out_->params = std::string(rawValue);
    } else if (KeyEquals(rawKey, "jsonrpc")) {
      SetString("jsonrpc", rawValue, &out_->jsonrpc);
    }
  }

  const std::optional<std::string>& TypeError() const { return typeError_; }

 private:
  // A null leaves the target unchanged. Only the first type error is kept: "method":5 gives "json:
  // cannot unmarshal number into field Request.method of type string".
  void SetString(std::string_view field, std::string_view rawValue, std::string* target) {
    const JSONKind kind = KindOf(rawValue);
    if (kind == JSONKind::kString) {
      *target = DecodeStringBody(rawValue.substr(1, rawValue.size() - 2));
    } else if (kind != JSONKind::kNull && !typeError_) {
      typeError_ = fmt::format("json: cannot unmarshal {} into field Request.{} of type string",
                               KindName(kind), field);
    }
  }

  Request* out_;
  std::optional<std::string> typeError_;
};

}  // namespace

runtime::Result<Request> ParseRequest(std::string_view text) {
  Request request;
  RequestVisitor visitor(&request);
  runtime::Result<JSONKind> kind = ScanJSON(text, &visitor);
  if (!kind) return runtime::Fail(kind.error());
  // A top-level null yields an empty Request. Any other non-object, such as [1], fails with "json:
  // cannot unmarshal array into value of type Request".
  if (*kind == JSONKind::kNull) return Request{};
  if (*kind != JSONKind::kObject) {
    return runtime::Fail(runtime::Errorf("json: cannot unmarshal {} into value of type Request",
                                         KindName(*kind)));
  }
  if (visitor.TypeError()) return runtime::Fail(runtime::NewError(*visitor.TypeError()));
  return request;
}

bool IsValidRequest(const Request& request) {
  return request.jsonrpc == kVersion && !request.method.empty();
}

// The raw id has no surrounding white space, so an id written as null, even with spaces around it,
// compares equal to "null".
bool IsNotification(const Request& request) { return !request.id || *request.id == "null"; }

// id, result and data are inserted as raw text, so they must already be valid JSON. Only the error
// message is escaped here. The members are written in the order jsonrpc, id, result, error.
std::string SerializeResponse(const Response& response) {
  std::string out;
  out.reserve(48 + (response.id ? response.id->size() : 0) +
              (response.result ? response.result->size() : 0));
  out += R"({"jsonrpc":"2.0")";
  if (response.id) {
    out += R"(,"id":)";
    out += *response.id;
  }
  if (response.result) {
    out += R"(,"result":)";
    out += *response.result;
  }
  if (response.error) {
    const Error& e = *response.error;
    fmt::format_to(std::back_inserter(out), R"(,"error":{{"code":{},"message":)", e.code);
    AppendJSONString(out, e.message);
    if (e.data) {
      out += R"(,"data":)";
      out += *e.data;
    }
    out += '}';
  }
  out += '}';
  return out;
}

std::string SerializeNotification(std::string_view method, std::string_view paramsJson) {
  std::string out;
  out.reserve(40 + method.size() + paramsJson.size());
  out += R"({"jsonrpc":"2.0","method":)";
  AppendJSONString(out, method);
  // An empty params text leaves the params member out.
  if (!paramsJson.empty()) {
    out += R"(,"params":)";
    out += paramsJson;
  }
  out += '}';
  return out;
}

}  // namespace wexlam::jsonrpc
