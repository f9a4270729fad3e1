// The harness failure in the form the API reports it, and the mapping of any
// harness error onto it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/jsonrpc/error.h"
#include "internal/runtime/error.h"
#include "wexlam/dev/agent/v1/common.pb.h"

namespace wexlam::harness {

// A harness failure: from the agent or the harness process
// (ERROR_SOURCE_AGENT), or an error answer of the ACP peer
// (ERROR_SOURCE_ACP). As an error node it is found through any wrapping; as
// a JSON-RPC ErrorMapper it decides the error a client sees.
class StructuredError final : public runtime::ErrorNode, public jsonrpc::ErrorMapper {
 public:
  StructuredError() = default;
  StructuredError(dev::agent::v1::ErrorSource source, std::string message, std::optional<int32_t> code = {},
                  std::string dataJSON = {})
      : source(source), message(std::move(message)), code(code), dataJSON(std::move(dataJSON)) {}

  // The trimmed message, or "unexpected harness error" when blank; with a
  // code, "<message> (<code>)".
  std::string Error() const;
  std::string Message() const override { return Error(); }

  // The API's ErrorInfo: trimmed message and data, code only when set.
  dev::agent::v1::ErrorInfo ToProto() const;

  // -32603 "<method> failed: <message>" with an errorInfoJSON object as data
  // (keys "source", "message", "code", "dataJson", each left out when empty).
  std::optional<jsonrpc::Error> ToJSONRPCError(std::string_view method) const override;

  // This error as an error value.
  runtime::Error ToError() const { return runtime::MakeError<StructuredError>(*this); }

  // Lower-case members, as in acp::Error: the name Message is taken by the
  // error node's text.
  dev::agent::v1::ErrorSource source = dev::agent::v1::ERROR_SOURCE_UNSPECIFIED;
  std::string message;
  std::optional<int32_t> code;
  std::string dataJSON;  // raw JSON text of the ACP error's data, or empty
};

// The structured form of a harness failure, nullopt for no error:
//   - a StructuredError in the chain is returned as it is;
//   - an ACP error answer in the chain becomes source ACP with its code, its
//     message ("ACP request failed" when blank) and its data;
//   - anything else becomes source AGENT with the error's text
//     ("unexpected harness error" when blank).
// The result always has a non-empty message.
std::optional<StructuredError> DescribeError(const std::optional<runtime::Error>& err);
StructuredError DescribeError(const runtime::Error& err);

}  // namespace wexlam::harness
