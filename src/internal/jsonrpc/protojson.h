// Conversion between API messages and their proto3 JSON form, with the
// default options of the mapping (lowerCamelCase names, defaults left out,
// enums by name, 64-bit integers as strings).
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <google/protobuf/message.h>

#include "internal/jsonrpc/error.h"

namespace wexlam::jsonrpc {

// The proto3 JSON text of `message`; nullptr gives "null". Fails with -32603
// "failed to marshal protobuf message: <reason>" when the message cannot be
// represented, notably a string field holding invalid UTF-8 (the library
// would silently drop the bad bytes; we never send altered text).
std::expected<std::string, Error> MarshalMessage(const google::protobuf::Message* message);

// Decodes request params into `target` (a fresh message). Params that are
// empty, only white space or the literal null leave `target` untouched and
// succeed. Otherwise the text must be a JSON object of the target's type:
// JSON and schema field names, enums by name or number and 64-bit integers as
// strings or numbers are accepted; an unknown field is refused. Decoding
// errors give -32602 with the decoder's message; a null target gives -32602
// "target message cannot be nil".
std::optional<Error> UnmarshalParams(std::string_view raw, google::protobuf::Message* target);

}  // namespace wexlam::jsonrpc
