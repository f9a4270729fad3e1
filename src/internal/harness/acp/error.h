// Errors of the ACP layer.
#pragma once

#include <cstdint>
#include <string>

#include <boost/json/value.hpp>

#include "internal/runtime/error.h"

namespace wexlam::acp {

// A JSON-RPC error answer of the ACP peer, also an error value in its own
// right ("acp error <code>: <message>"). The harness layer finds it through
// any wrapping with runtime::As<acp::Error>.
class Error final : public runtime::ErrorNode {
 public:
  Error() = default;
  Error(int64_t code, std::string message, std::string data = {})
      : code(code), message(std::move(message)), data(std::move(data)) {}

  std::string Message() const override;
  // This error as an error value.
  runtime::Error ToError() const { return runtime::MakeError<Error>(*this); }
  // {"code":..,"message":..,"data":..} with "data" left out when empty.
  boost::json::object ToJson() const;

  int64_t code = 0;
  std::string message;
  std::string data;  // raw JSON text of the "data" member, or empty
};

// "acp transport is not configured": a client used without a transport.
extern const runtime::Error ErrNoTransport;

}  // namespace wexlam::acp
