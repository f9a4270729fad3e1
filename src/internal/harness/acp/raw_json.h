// A small scanner that keeps the exact text of JSON values: a JSON-RPC id
// must be echoed byte for byte, and params and results are decoded later by
// whoever knows their shape.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/runtime/error.h"

namespace wexlam::acp {

struct RawMember {
  std::string key;         // decoded key
  std::string_view value;  // the value's exact text, without surrounding white space
};

// Validates `text` as one JSON object and lists its top-level members in
// order (a repeated key appears each time). The views point into `text`.
runtime::Result<std::vector<RawMember>> SplitObject(std::string_view text);

}  // namespace wexlam::acp
