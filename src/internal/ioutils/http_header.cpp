/*
 * Rejects header names and values that hold CR, LF or NUL, and keeps the offending value's text
 * out of the error.
 */
#include "internal/ioutils/http_header.h"

#include "internal/runtime/quote.h"

namespace wexlam::ioutils {

namespace {
// The explicit length 3 keeps the NUL in the set; a plain literal would end at it.
bool breaksLine(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; }
}  // namespace

runtime::Status CheckHeaderField(std::string_view name, std::string_view value) {
  if (breaksLine(name)) return runtime::Fail(runtime::Errorf("invalid header name {}", runtime::Quote(name)));
  if (breaksLine(value)) {
    return runtime::Fail(runtime::Errorf("invalid value for header {}", runtime::Quote(name)));
  }
  return runtime::Ok();
}

}  // namespace wexlam::ioutils
