/*
 * Turns any harness error into one StructuredError and renders it three ways: as plain text, as
 * the API's ErrorInfo, and as a JSON-RPC internal error with a data object. DescribeError searches
 * an error's chain for a StructuredError first, then for an ACP error answer, and otherwise falls
 * back to the agent source. Texts bound for the API go through UTF-8 replacement, while Error()
 * only trims.
 */
#include "services/harness/structured_error.h"

#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "internal/harness/acp/error.h"
#include "internal/jsonrpc/json_text.h"
#include "internal/runtime/quote.h"

namespace wexlam::harness {

namespace v1 = dev::agent::v1;

namespace {

constexpr std::string_view kUnexpected = "unexpected harness error";

std::string Trimmed(std::string_view s) { return std::string(runtime::TrimSpace(s)); }

// Error texts often carry what a tool printed, in any encoding; the API's
// messages hold text only, and one invalid byte would make the whole
// notification impossible to encode.
std::string TrimmedText(std::string_view s) { return jsonrpc::ReplaceInvalidUTF8(runtime::TrimSpace(s)); }

}  // namespace

std::string StructuredError::Error() const {
  std::string text = Trimmed(message);
  if (text.empty()) text = kUnexpected;
  // Example: message "  boom " with code 7 gives "boom (7)".
  if (code) return fmt::format("{} ({})", text, *code);
  return text;
}

v1::ErrorInfo StructuredError::ToProto() const {
  v1::ErrorInfo info;
  info.set_source(source);
  info.set_message(TrimmedText(message));
  if (code) info.set_code(*code);
  info.set_data_json(TrimmedText(dataJSON));
  return info;
}

std::optional<jsonrpc::Error> StructuredError::ToJSONRPCError(std::string_view method) const {
  const std::string label = Trimmed(method);
  std::string text = TrimmedText(message);
  // With method "x" and a blank message, the text becomes "x failed: x failed" and data.message
  // becomes "x failed".
  if (text.empty()) text = label + " failed";

  jsonrpc::Error rpc = jsonrpc::NewError(jsonrpc::kInternalError, fmt::format("{} failed: {}", label, text));

  // errorInfoJSON: every member is left out when empty.
  boost::json::object data;
  // The name of an enum value the generated code does not know is empty, so in that case source is
  // left out.
  if (const std::string& name = v1::ErrorSource_Name(source); !name.empty()) data["source"] = name;
  if (!text.empty()) data["message"] = text;
  if (code) data["code"] = *code;
  if (std::string d = TrimmedText(dataJSON); !d.empty()) data["dataJson"] = d;
  rpc.WithData(data);
  return rpc;
}

StructuredError DescribeError(const runtime::Error& err) {
  if (const auto* structured = runtime::As<StructuredError>(err)) return *structured;
  if (const auto* acpErr = runtime::As<acp::Error>(err)) {
    std::string text = Trimmed(acpErr->message);
    if (text.empty()) text = "ACP request failed";
    // The ACP code is narrowed to int32, and its data is kept as trimmed raw JSON text.
    return StructuredError(v1::ERROR_SOURCE_ACP, std::move(text), static_cast<int32_t>(acpErr->code),
                           Trimmed(acpErr->data));
  }
  std::string text = Trimmed(err.Message());
  if (text.empty()) text = kUnexpected;
  return StructuredError(v1::ERROR_SOURCE_AGENT, std::move(text));
}

std::optional<StructuredError> DescribeError(const std::optional<runtime::Error>& err) {
  if (!err) return std::nullopt;
  return DescribeError(*err);
}

}  // namespace wexlam::harness
