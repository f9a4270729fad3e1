// Checks of a request's method, URL, time limit and headers, and the
// canonical form of header names.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/runtime/error.h"
#include "services/httpclient/service.h"

namespace wexlam::httpclient {

// Trimmed and upper-cased; must be an HTTP token.
runtime::Result<std::string> validateMethod(std::string_view raw);

// The trimmed URL, which must be an absolute http or https URL with a host.
runtime::Result<std::string> validateHTTPRequestURL(std::string_view raw);

// 0 is the default; more than kMaxTimeoutMs is refused.
runtime::Result<std::chrono::milliseconds> resolveHTTPRequestTimeout(uint32_t timeoutMs);

// The request's headers in order under their canonical names; empty names,
// Host, names that are no token and values with CR, LF or NUL are refused.
runtime::Result<std::vector<std::pair<std::string, std::string>>> buildHeaders(
    const google::protobuf::RepeatedPtrField<v1::HttpHeader>& headers);

// "content-type" -> "Content-Type": the first letter and every letter after
// a hyphen in upper case, the others in lower case.
std::string CanonicalHeaderName(std::string_view name);

// Whether s is a non-empty HTTP token (the characters allowed in methods and
// header names).
bool IsToken(std::string_view s);

// Whether s holds a CR, LF or NUL, which would end or split a header line.
bool HasLineBreakOrNul(std::string_view s);

}  // namespace wexlam::httpclient
