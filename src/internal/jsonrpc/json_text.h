// Small JSON text helpers for the envelope: a validating scanner that keeps
// the exact source text of values (Boost.JSON's parser does not keep source
// spans, and `id` and `params` must travel unchanged), string decoding, and
// string encoding for the envelope we write.
#pragma once

#include <string>
#include <string_view>

#include "internal/runtime/error.h"

namespace wexlam::jsonrpc {

enum class JSONKind { kObject, kArray, kString, kNumber, kBool, kNull };

// "object", "array", "string", "number", "bool", "null".
std::string_view KindName(JSONKind kind);

// The kind of a value from its (validated) raw text.
JSONKind KindOf(std::string_view rawValue);

// Receives the members of a top-level object in source order.
class MemberVisitor {
 public:
  virtual ~MemberVisitor() = default;
  // rawKey is the key's text between its quotes (escapes not decoded);
  // rawValue is the value's exact text without surrounding white space.
  virtual void Member(std::string_view rawKey, std::string_view rawValue) = 0;
};

// Maximum nesting of arrays and objects accepted in one text.
inline constexpr int kMaxJSONDepth = 10000;

// Validates `text` as exactly one JSON value with optional surrounding white
// space, in one pass. When the value is an object, `visitor` (may be null)
// sees each top-level member as soon as it is scanned, before the rest of the
// text is checked: on an error, callers discard what they saw. Errors carry
// the decoder's message, for example
// "unexpected end of JSON input" or "invalid character 'x' looking for
// beginning of value".
runtime::Result<JSONKind> ScanJSON(std::string_view text, MemberVisitor* visitor);

// True when a raw (still escaped) key equals `name`.
bool KeyEquals(std::string_view rawKey, std::string_view name);

// Decodes the contents of a validated string literal given without its
// quotes. Bytes that are not valid UTF-8 and unpaired surrogate escapes
// become U+FFFD, as general-purpose JSON decoders do.
std::string DecodeStringBody(std::string_view body);

// `s` with every byte that is not part of valid UTF-8 replaced by U+FFFD.
std::string ReplaceInvalidUTF8(std::string_view s);

// Appends `s` as a JSON string literal: quotes, backslash escapes for '"',
// '\\' and control characters, and U+FFFD in place of invalid UTF-8 so the
// output is always valid UTF-8.
void AppendJSONString(std::string& out, std::string_view s);

}  // namespace wexlam::jsonrpc
