// A guard for header fields that the agent puts into its own HTTP requests.
#pragma once

#include <string_view>

#include "internal/runtime/error.h"

namespace wexlam::ioutils {

// Fails when a header name or value holds CR, LF or NUL: such a value would
// end the header line early and let the rest pass as a header (or request)
// of its own. The error names the header, never its value, since values are
// often secrets: "invalid value for header \"Authorization\"".
runtime::Status CheckHeaderField(std::string_view name, std::string_view value);

}  // namespace wexlam::ioutils
