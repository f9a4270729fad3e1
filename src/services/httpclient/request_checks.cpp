/*
 * Validates the fields of an outgoing HTTP request one at a time, each returning the normalised
 * value or an error that names the problem. Method and header names must be HTTP tokens, so they
 * cannot carry spaces or line breaks into the request line or a header line, and header values are
 * refused when they hold CR, LF or NUL. The checks are independent of each other and do no I/O.
 */
#include "services/httpclient/request_checks.h"

#include <boost/url/parse.hpp>

#include "internal/runtime/quote.h"

namespace wexlam::httpclient {

using runtime::Result;

namespace {

bool isTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // OR with 0x20 maps an upper-case ASCII letter onto its lower-case form ('A' 0x41 becomes 'a'
  // 0x61); no byte other than a letter lands in a-z.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!isTokenChar(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// The explicit length of 3 keeps the NUL in the set, which a plain C string would end at.
bool HasLineBreakOrNul(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != s.npos; }

std::string CanonicalHeaderName(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // The next letter is upper-cased only after a hyphen: "x-CUSTOM-id" becomes "X-Custom-Id", and
    // digits pass unchanged.
    upper = c == '-';
  }
  return out;
}

Result<std::string> validateMethod(std::string_view raw) {
  // Trims and upper-cases, so " get " becomes "GET".
  std::string method = runtime::ToUpper(runtime::TrimSpace(raw));
  if (method.empty()) return runtime::Fail(runtime::NewError("method cannot be empty"));
  // Anything else would change the request line itself.
  if (!IsToken(method)) {
    return runtime::Fail(
        runtime::Errorf("failed to create HTTP request: invalid method {}", runtime::Quote(method)));
  }
  return method;
}

Result<std::string> validateHTTPRequestURL(std::string_view raw) {
  std::string_view text = runtime::TrimSpace(raw);
  if (text.empty()) return runtime::Fail(runtime::NewError("url cannot be empty"));
  // This parser also accepts relative references, so absoluteness is checked separately below.
  auto parsed = boost::urls::parse_uri_reference(text);
  if (!parsed) {
    return runtime::Fail(runtime::Errorf("invalid url: parse {}: {}", runtime::Quote(text), parsed.error().message()));
  }
  if (!parsed->has_scheme()) return runtime::Fail(runtime::NewError("url must be absolute"));
  const std::string scheme = runtime::ToLower(parsed->scheme());
  if (scheme != "http" && scheme != "https") {
    return runtime::Fail(runtime::NewError("url scheme must be http or https"));
  }
  if (runtime::TrimSpace(parsed->encoded_host()).empty()) {
    return runtime::Fail(runtime::NewError("url must include a host"));
  }
  // Returns the trimmed text as given, not a re-serialised form of the parsed URL.
  return std::string(text);
}

Result<std::chrono::milliseconds> resolveHTTPRequestTimeout(uint32_t timeoutMs) {
  // 0 selects the default; exactly kMaxTimeoutMs is still accepted.
  if (timeoutMs == 0) return kDefaultTimeout;
  if (timeoutMs > kMaxTimeoutMs) return runtime::Fail(runtime::Errorf("timeout_ms cannot exceed {}", kMaxTimeoutMs));
  return std::chrono::milliseconds(timeoutMs);
}

Result<std::vector<std::pair<std::string, std::string>>> buildHeaders(
    const google::protobuf::RepeatedPtrField<v1::HttpHeader>& headers) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& h : headers) {
    std::string_view name = runtime::TrimSpace(h.name());
    if (name.empty()) return runtime::Fail(runtime::NewError("header name cannot be empty"));
    // Compared after trimming and lower-casing, so " HOST " is refused too.
    if (runtime::ToLower(name) == "host") return runtime::Fail(runtime::NewError("host header cannot be overridden"));
    if (!IsToken(name)) return runtime::Fail(runtime::Errorf("invalid header name {}", runtime::Quote(name)));
    if (HasLineBreakOrNul(h.value())) {
      return runtime::Fail(
          runtime::Errorf("header {} value cannot contain CR, LF or NUL characters", runtime::Quote(name)));
    }
    // Only the name is trimmed and canonicalised; the value is kept byte for byte, and repeated
    // names stay as separate entries in their given order.
    out.emplace_back(CanonicalHeaderName(name), h.value());
  }
  return out;
}

}  // namespace wexlam::httpclient
