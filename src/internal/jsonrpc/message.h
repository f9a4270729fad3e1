// The JSON-RPC 2.0 envelope: requests as received, responses and
// notifications as written.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/jsonrpc/error.h"
#include "internal/runtime/error.h"

namespace wexlam::jsonrpc {

inline constexpr std::string_view kVersion = "2.0";

struct Request {
  std::string jsonrpc;
  // The exact JSON text of the `id` member (number, string or null), echoed
  // unchanged in the response; absent when the request had no `id`.
  std::optional<std::string> id;
  std::string method;
  // The exact JSON text of `params`, decoded later by the method's handler.
  std::optional<std::string> params;
};

// Decodes one session message as a request, in a single pass over the text.
// Like a general-purpose JSON decoder: the whole text must be one valid JSON
// value; a non-object (a batch array included) fails, except the literal null,
// which yields an empty request; unknown members are ignored; when a key
// repeats, the last one wins; `jsonrpc` and `method` must be strings (or null,
// leaving them empty). The error text is the decoder's message.
//
// Invalid UTF-8: inside `jsonrpc` and `method` each bad byte becomes U+FFFD,
// as the decoder does for strings; the same replacement is applied to the
// `id` text so that a response never carries invalid UTF-8; `params` is kept
// byte for byte and the proto3 decoder refuses bad bytes in it (-32602).
runtime::Result<Request> ParseRequest(std::string_view text);

// True when the request may be dispatched: `jsonrpc` is exactly "2.0" and
// `method` is not empty (a method of only blanks passes and is then not
// found).
bool IsValidRequest(const Request& request);

// True when the request expects no response: its `id` is absent or null.
bool IsNotification(const Request& request);

struct Response {
  std::optional<std::string> id;      // raw JSON text
  std::optional<std::string> result;  // raw JSON text
  std::optional<Error> error;
};

// Compact JSON with the members in the order jsonrpc, id, result, error:
//   {"jsonrpc":"2.0","id":7,"result":{}}
//   {"jsonrpc":"2.0","id":"a","error":{"code":-32601,"message":"...","data":...}}
// Absent members are left out.
std::string SerializeResponse(const Response& response);

// {"jsonrpc":"2.0","method":"<method>","params":<paramsJson>}; params are left
// out when paramsJson is empty.
std::string SerializeNotification(std::string_view method, std::string_view paramsJson);

}  // namespace wexlam::jsonrpc
