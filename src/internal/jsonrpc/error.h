// JSON-RPC error objects, their link to ordinary error values, and the
// mapping of a handler's failure to the error a client sees.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "internal/runtime/error.h"

namespace wexlam::jsonrpc {

// The standard JSON-RPC 2.0 error codes.
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;

// The `error` member of a response.
struct Error {
  int code = 0;
  std::string message;
  // Extra data as compact JSON text; absent when none was attached.
  std::optional<std::string> data;

  // Stores `value` as compact JSON in `data`. A value that cannot be sent as
  // UTF-8 text leaves `data` unchanged. Returns *this for chaining.
  Error& WithData(const boost::json::value& value);

  // "jsonrpc error <code>: <message>", the text used when this error travels
  // as an ordinary error value.
  std::string Text() const;

  friend bool operator==(const Error&, const Error&) = default;
};

// An Error with `message` trimmed of surrounding white space.
Error NewError(int code, std::string_view message);

// -32601 "method \"<trimmed method>\" was not found".
Error MethodNotFoundError(std::string_view method);
// -32603 with the trimmed message.
Error InternalError(std::string_view message);

// The link of an error chain that carries a JSON-RPC Error, so that a service
// can fail with a precise JSON-RPC error through layers of wrapping.
class RPCErrorNode final : public runtime::ErrorNode {
 public:
  explicit RPCErrorNode(Error error) : error_(std::move(error)) {}
  std::string Message() const override { return error_.Text(); }
  const Error& Value() const { return error_; }

 private:
  Error error_;
};

runtime::Error ToRuntimeError(Error error);

// Implemented by error node types that know their own JSON-RPC form. Such a
// type derives from both runtime::ErrorNode and ErrorMapper; WrapError finds
// it anywhere in the chain.
class ErrorMapper {
 public:
  virtual ~ErrorMapper();
  // The error to send for a failure of `method` (a "Service.Method" label),
  // or nullopt to fall back to the generic internal error.
  virtual std::optional<Error> ToJSONRPCError(std::string_view method) const = 0;
};

// The JSON-RPC error for a failed call of `methodLabel`:
//   - a JSON-RPC Error anywhere in the chain is returned unchanged;
//   - else an ErrorMapper in the chain that yields an Error decides;
//   - else -32603 "<label> failed: <error text>".
// Always returns an Error; the optional mirrors "no error in, none out" for
// callers holding an optional error.
std::optional<Error> WrapError(std::string_view methodLabel, const runtime::Error& err);
std::optional<Error> WrapError(std::string_view methodLabel, const std::optional<runtime::Error>& err);

}  // namespace wexlam::jsonrpc
