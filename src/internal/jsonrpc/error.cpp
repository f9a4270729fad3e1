#include "internal/jsonrpc/error.h"

#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include "internal/runtime/quote.h"

namespace wexlam::jsonrpc {

Error& Error::WithData(const boost::json::value& value) {
  std::string encoded = boost::json::serialize(value);
  // The serializer copies string bytes as they are; a response must be valid
  // UTF-8 text, so such a value counts as one that cannot be encoded.
  if (runtime::IsValidUTF8(encoded)) data = std::move(encoded);
  return *this;
}

std::string Error::Text() const { return fmt::format("jsonrpc error {}: {}", code, message); }

Error NewError(int code, std::string_view message) {
  return Error{code, std::string(runtime::TrimSpace(message)), std::nullopt};
}

Error MethodNotFoundError(std::string_view method) {
  return NewError(kMethodNotFound,
                  fmt::format("method {} was not found", runtime::Quote(runtime::TrimSpace(method))));
}

Error InternalError(std::string_view message) { return NewError(kInternalError, message); }

runtime::Error ToRuntimeError(Error error) {
  return runtime::MakeError<RPCErrorNode>(std::move(error));
}

ErrorMapper::~ErrorMapper() = default;

std::optional<Error> WrapError(std::string_view methodLabel, const runtime::Error& err) {
  if (const auto* rpc = runtime::As<RPCErrorNode>(err)) return rpc->Value();
  const std::string_view label = runtime::TrimSpace(methodLabel);
  // The outermost mapper decides; when it declines, the generic form is used.
  if (const auto* mapper = runtime::As<ErrorMapper>(err)) {
    if (std::optional<Error> mapped = mapper->ToJSONRPCError(label)) return mapped;
  }
  return NewError(kInternalError, fmt::format("{} failed: {}", label, err.Message()));
}

std::optional<Error> WrapError(std::string_view methodLabel,
                               const std::optional<runtime::Error>& err) {
  if (!err) return std::nullopt;
  return WrapError(methodLabel, *err);
}

}  // namespace wexlam::jsonrpc
