/*
 * Defines the no-transport error and renders an ACP error both as text and as a JSON-RPC error
 * object.
 */
#include "internal/harness/acp/error.h"

#include <boost/json/parse.hpp>

namespace wexlam::acp {

const runtime::Error ErrNoTransport = runtime::NewError("acp transport is not configured");

std::string Error::Message() const { return fmt::format("acp error {}: {}", code, message); }

boost::json::object Error::ToJson() const {
  boost::json::object o;
  o["code"] = code;
  o["message"] = message;
  if (!data.empty()) {
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(data, ec);
    // Data that is not valid JSON is dropped rather than sent as a string.
    if (!ec) o["data"] = std::move(v);
  }
  return o;
}

}  // namespace wexlam::acp
